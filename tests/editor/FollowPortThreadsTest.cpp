// Following chosen changes on the host's timeline with this build's real
// helper, against a scripting service on the test program's own port whose
// SetTimelineSelection answers late: stepping quickly through ten changes
// runs one helper at a time and leaves the host's selection on the tenth.

#include "tests/editor/EditorRig.h"
#include "tests/ptsl/support/HelperRun.h"
#include "tests/ptsl/support/TestService.h"
#include "ui/link/ProToolsLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace kvr::test
{
namespace
{

constexpr int setTimelineSelection = 81;
constexpr int64_t bOrigin = 1440000;

scripting::TimelineState review()
{
    scripting::TimelineState state;
    state.selection = { 0, 192000, 0, 192000, false, false };
    state.sessionName = "Review";
    state.tracks = { { "Mix v1", "TT_Audio", true }, { "Mix v2", "TT_Audio", false } };
    return state;
}

// Ten changes over B's four seconds, 15000 samples apart.
std::shared_ptr<const std::vector<ChangeRegion>> tenChanges()
{
    auto list = std::make_shared<std::vector<ChangeRegion>>();
    for (int i = 0; i < 10; ++i)
    {
        ChangeRegion r;
        r.kind = ChangeRegion::Kind::Level;
        r.bStart = 15000 * (i + 1);
        r.bEnd = r.bStart + 4800;
        r.aStart = r.bStart;
        r.aEnd = r.bEnd;
        r.lowHz = 1000.0f;
        r.highHz = 4000.0f;
        r.levelDb = 3.0f;
        list->push_back (r);
    }
    return list;
}

bool pumpUntil (const std::function<bool()>& done)
{
    const auto deadline = juce::Time::getMillisecondCounter() + 30000;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

TEST (FollowPortThreads, QuickStepsRunOneHelperAtATimeAndEndOnTheLastChange)
{
    EditorRig rig;
    TestService service (review());
    service.delay (setTimelineSelection, std::chrono::milliseconds (300));
    ProToolsLink::setHelperForTests (juce::File (helperPath()));

    auto& editor = rig.open();
    const auto pair = realPair();
    rig.load (A, pair->a);
    rig.load (B, pair->b);
    rig.putComparison (pair, tenChanges());
    editor.syncFromSession();
    editor.proToolsHost = true;
    editor.origins[B] = { bOrigin, bOrigin + 192000, "Review", "Mix v2" };

    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE (editor.keyPressed (juce::KeyPress (juce::KeyPress::downKey)));
    EXPECT_EQ (editor.selectedRegion, 9);
    ASSERT_TRUE (pumpUntil ([&editor] { return ! editor.proToolsSelects.running(); }));
    ProToolsLink::setHelperForTests ({});

    const auto selection = service.timeline().selection;
    EXPECT_EQ (selection.in, bOrigin + 150000);
    EXPECT_EQ (selection.out, bOrigin + 154800);
    const auto commands = service.commands();
    EXPECT_EQ (std::count (commands.begin(), commands.end(), setTimelineSelection), 2)
        << "the first step, then the last; the steps between were replaced while they waited";

    // Each run's two log lines follow each other: no run started while
    // another ran.
    juce::StringArray runs;
    for (const auto& line : juce::StringArray::fromLines (ProToolsLink::logFile().loadFileAsString()))
    {
        const auto entry = line.fromFirstOccurrenceOf ("  ", false, false);
        if (entry.startsWith ("run "))
            runs.add ("run");
        else if (entry.startsWith ("-> ") || line.contains ("  -> "))
            runs.add ("end");
    }
    EXPECT_EQ (runs, juce::StringArray ("run", "end", "run", "end"));
    EXPECT_TRUE (editor.statusLabel.getText().startsWith ("10  ")) << "no error from the host";
}

} // namespace
} // namespace kvr::test
