#pragma once

// The host's strip above the plug-in's view: the session's name, the
// selection in samples, and a lane per track with its clip where it sits on
// the timeline. A click on a clip selects it (its track and its extent); a
// drag across a lane selects that range on that track; a click beside a clip
// puts an empty selection there. The strip changes the timeline itself and
// then calls onChange; it shows what the timeline holds whenever refresh is
// called (the window calls it after every change, whoever made it).
//
// Message thread only.

#include "host/app/HostTimeline.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kvr::host
{

class HostStrip final : public juce::Component
{
public:
    HostStrip (HostTimeline& timeline, juce::String sessionName);

    /** After the strip changed the selection. */
    std::function<void()> onChange;

    /** Reads the timeline again and repaints. */
    void refresh();

    size_t lanesShown() const { return lanes.size(); }

    /** The strip's height for that many tracks. */
    static int heightFor (int tracks);

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    juce::Rectangle<int> laneArea (int track) const;
    /** The timeline position at x, 0 or more. */
    std::int64_t positionAt (float x) const;
    float xOf (std::int64_t position) const;
    int trackAt (float y) const;

    HostTimeline& timeline;
    const juce::String sessionName;
    std::vector<TrackLane> lanes;
    scripting::Selection selection;
    std::int64_t extent = 1;   // the timeline's shown length in samples

    int pressedTrack = -1;
    std::int64_t pressedAt = 0;
    bool dragging = false;
};

} // namespace kvr::host
