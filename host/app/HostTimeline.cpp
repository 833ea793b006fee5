/*
 * Keeps the tracks, the selection and the session name behind one mutex that each method holds for
 * its whole body, so callers get copies (lanes, passSource, state) rather than references into the
 * vector. selectClip and setSelection both write the selection, and passSource turns it into the
 * range a pass plays.
 */
#include "host/app/HostTimeline.h"

#include <algorithm>

namespace kvr::host
{

// The name gets a growing suffix until it is free: two clips both named Drums give Drums, then
// Drums 2, and a third gives Drums 3. A negative start is stored as 0.
int HostTimeline::addTrack (std::shared_ptr<ClipAudio> clip, std::int64_t start, const std::string& given)
{
    const std::lock_guard<std::mutex> hold (lock);
    const auto taken = [this] (const std::string& name) {
        return std::any_of (tracks.begin(), tracks.end(), [&] (const Track& t) { return t.name == name; });
    };
    const auto base = given.empty() ? clip->name().toStdString() : given;
    auto name = base;
    for (int n = 2; taken (name); ++n)
        name = base + " " + std::to_string (n);
    tracks.push_back ({ name, std::move (clip), std::max<std::int64_t> (start, 0), false });
    return int (tracks.size()) - 1;
}

std::string HostTimeline::trackName (int track) const
{
    const std::lock_guard<std::mutex> hold (lock);
    // An index out of range gives an empty name rather than failing.
    return track >= 0 && track < int (tracks.size()) ? tracks[size_t (track)].name : std::string();
}

void HostTimeline::selectClip (int track, std::optional<std::pair<std::int64_t, std::int64_t>> range)
{
    const std::lock_guard<std::mutex> hold (lock);
    if (track < 0 || track >= int (tracks.size()))
        return;
    for (auto& t : tracks)
        t.selected = false;
    auto& chosen = tracks[size_t (track)];
    chosen.selected = true;
    const auto length = chosen.clip->length();
    std::int64_t from = 0, to = length;
    if (range)
    {
        // to is clamped from from, so a reversed range becomes empty: with length 1000, range
        // (600, 200) gives from 600 and to 600, while (-50, 2000) gives the whole clip.
        from = std::clamp<std::int64_t> (range->first, 0, length);
        to = std::clamp<std::int64_t> (range->second, from, length);
    }
    selection.in = chosen.start + from;
    selection.out = chosen.start + to;
    // The rolls are set to the selection's own ends, so there is no pre- or post-roll.
    selection.preRollStart = selection.in;
    selection.postRollStop = selection.out;
}

std::vector<TrackLane> HostTimeline::lanes() const
{
    const std::lock_guard<std::mutex> hold (lock);
    std::vector<TrackLane> shown;
    for (const auto& track : tracks)
        shown.push_back ({ track.name, track.clip, track.start, track.selected });
    return shown;
}

std::optional<PassSource> HostTimeline::passSource() const
{
    const std::lock_guard<std::mutex> hold (lock);
    for (const auto& track : tracks)
    {
        if (! track.selected || track.clip == nullptr)
            continue;
        // The pass plays the part of the selection the clip covers.
        const auto in = std::max<std::int64_t> (selection.in, track.start);
        const auto out = std::min<std::int64_t> (selection.out, track.start + track.clip->length());
        // Only the first selected track with a clip is tried. When that clip misses the selection,
        // no pass runs even if a later selected track overlaps it. A clip at 1000 of length 500
        // with a selection from 800 to 1200 gives in 1000 and out 1200.
        if (out <= in)
            return std::nullopt;
        return PassSource { track.clip, in, out, track.start };
    }
    return std::nullopt;
}

scripting::TimelineState HostTimeline::state() const
{
    const std::lock_guard<std::mutex> hold (lock);
    scripting::TimelineState now;
    now.selection = selection;
    now.sessionName = session;
    for (const auto& track : tracks)
        now.tracks.push_back ({ track.name, "TT_Audio", track.selected });
    return now;
}

void HostTimeline::setSelection (const scripting::Selection& changed)
{
    const std::lock_guard<std::mutex> hold (lock);
    selection = changed;
}

void HostTimeline::selectOnly (const std::vector<std::string>& names)
{
    const std::lock_guard<std::mutex> hold (lock);
    for (auto& track : tracks)
        track.selected = std::find (names.begin(), names.end(), track.name) != names.end();
}

} // namespace kvr::host
