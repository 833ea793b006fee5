#pragma once

// What the scripting service shows of a host's timeline and lets a client
// change: the selection with its pre- and post-roll, the session's name and
// the tracks with their types and which are selected.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kvr::scripting
{

/** Positions in samples at the session's rate. */
struct Selection
{
    std::int64_t in = 0;
    std::int64_t out = 0;
    std::int64_t preRollStart = 0;
    std::int64_t postRollStop = 0;
    bool preRollEnabled = false;
    bool postRollEnabled = false;
};

struct Track
{
    std::string name;
    std::string type = "TT_Audio";   // as the service reports it: "TT_Audio", "TT_Midi", ...
    bool selected = false;
};

struct TimelineState
{
    Selection selection;
    std::string sessionName;
    std::vector<Track> tracks;   // in the session's order
};

/** The timeline a service serves. Called on the server's thread; a host that
    also reads or changes its timeline elsewhere guards it itself. */
class Timeline
{
public:
    virtual ~Timeline() = default;

    virtual TimelineState state() const = 0;
    /** Sets the selection (SetTimelineSelection). */
    virtual void setSelection (const Selection& selection) = 0;
    /** Selects exactly the tracks named, all of which exist (SelectTracksByName
        with SMode_Replace). */
    virtual void selectOnly (const std::vector<std::string>& names) = 0;
};

/** A timeline held in memory under a lock of its own: any thread may read or
    change it while a service serves it. */
class MemoryTimeline : public Timeline
{
public:
    explicit MemoryTimeline (TimelineState initial) : current (std::move (initial)) {}

    TimelineState state() const override
    {
        const std::lock_guard<std::mutex> hold (lock);
        return current;
    }

    void setSelection (const Selection& selection) override
    {
        const std::lock_guard<std::mutex> hold (lock);
        current.selection = selection;
    }

    void selectOnly (const std::vector<std::string>& names) override
    {
        const std::lock_guard<std::mutex> hold (lock);
        for (auto& track : current.tracks)
        {
            track.selected = false;
            for (const auto& name : names)
                track.selected = track.selected || track.name == name;
        }
    }

    void replace (TimelineState state)
    {
        const std::lock_guard<std::mutex> hold (lock);
        current = std::move (state);
    }

private:
    mutable std::mutex lock;
    TimelineState current;
};

} // namespace kvr::scripting
