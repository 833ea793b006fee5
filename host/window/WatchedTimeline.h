#pragma once

// The window's timeline as the scripting service sees it: the host's
// timeline, with a call after every change the service makes, so that the
// window shows and prints the selection the helper moved.

#include "host/app/HostTimeline.h"

#include <functional>

namespace kvr::host
{

class WatchedTimeline final : public scripting::Timeline
{
public:
    /** changed is called after each change, on the service's thread. */
    WatchedTimeline (HostTimeline& timeline, std::function<void()> changed)
        : timeline (timeline), changed (std::move (changed))
    {
    }

    scripting::TimelineState state() const override { return timeline.state(); }

    void setSelection (const scripting::Selection& selection) override
    {
        timeline.setSelection (selection);
        changed();
    }

    void selectOnly (const std::vector<std::string>& names) override
    {
        timeline.selectOnly (names);
        changed();
    }

private:
    HostTimeline& timeline;
    std::function<void()> changed;
};

} // namespace kvr::host
