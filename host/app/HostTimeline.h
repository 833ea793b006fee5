#pragma once

// The host stand-in's timeline: a track per clip, each clip at a position of
// its own on its track (the start unless told), a selection and a session
// name. Passes read the selection's audio from it; the scripting service shows
// it to the kvr-ptsl helper and lets the helper move the selection and choose
// tracks. Any thread may read or change it: one lock guards it.

#include "host/app/ClipAudio.h"
#include "host/service/Timeline.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kvr::host
{

/** What one pass plays: the selection on the first selected track, as far as
    that track's clip reaches. */
struct PassSource
{
    std::shared_ptr<ClipAudio> clip;
    std::int64_t in = 0;          // timeline position of the pass's first sample
    std::int64_t out = 0;         // one past its last
    std::int64_t clipStart = 0;   // timeline position of the clip's first sample

    std::int64_t length() const { return out - in; }
    /** The clip's own position of a timeline position. */
    std::int64_t clipPosition (std::int64_t timelinePosition) const { return timelinePosition - clipStart; }
};

/** One track as a window draws it. */
struct TrackLane
{
    std::string name;
    std::shared_ptr<ClipAudio> clip;
    std::int64_t start = 0;   // timeline position of the clip's first sample
    bool selected = false;
};

class HostTimeline final : public scripting::Timeline
{
public:
    /** The end of the timeline: a clip ends at this position at the latest.
        Every position up to it, and the sum of two, is exact both as an
        int64 and as a double (2^53), as the strip and the plug-in's times
        take it. */
    static constexpr std::int64_t end = std::int64_t (1) << 53;

    explicit HostTimeline (std::string sessionName) : session (std::move (sessionName)) {}

    /** A new track named name, or after the clip when name is empty (made
        unique with " 2", " 3", ...), holding the clip from timeline position
        start (0 or more, the clip ending by end); its index. */
    int addTrack (std::shared_ptr<ClipAudio> clip, std::int64_t start = 0, const std::string& name = {});

    std::string trackName (int track) const;

    /** Selects exactly that track, and its clip's extent, or [from, to) of
        the clip (its own positions, clamped to it) when given. */
    void selectClip (int track, std::optional<std::pair<std::int64_t, std::int64_t>> range = std::nullopt);

    /** The tracks in order, with their clips and which are selected. */
    std::vector<TrackLane> lanes() const;

    /** What a pass started now would play; none when the selection is empty
        or no selected track has a clip under it. */
    std::optional<PassSource> passSource() const;

    // scripting::Timeline
    scripting::TimelineState state() const override;
    void setSelection (const scripting::Selection& selection) override;
    void selectOnly (const std::vector<std::string>& names) override;

private:
    struct Track
    {
        std::string name;
        std::shared_ptr<ClipAudio> clip;
        std::int64_t start = 0;   // timeline position of the clip's first sample
        bool selected = false;
    };

    mutable std::mutex lock;
    std::string session;
    std::vector<Track> tracks;
    scripting::Selection selection;
};

} // namespace kvr::host
