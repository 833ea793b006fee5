// The keys the editor takes, and the duties of its 30 Hz tick.

#include "tests/editor/EditorRig.h"
#include "tests/session/SessionAccess.h"

#include <gtest/gtest.h>

namespace kvr::test
{
namespace
{

using juce::KeyPress;
using juce::ModifierKeys;

// With no drawer open, Escape is declined (false) so that the host receives it.
TEST (EditorKeys, EscapeClosesAnOpenDrawerAndIsLeftToTheHostOtherwise)
{
    EditorRig rig;
    auto& e = rig.open();
    EXPECT_FALSE (e.keyPressed (KeyPress (KeyPress::escapeKey)));

    e.showSettings (true);
    // Shift+Escape is declined even while the drawer is open.
    EXPECT_FALSE (e.keyPressed (KeyPress (KeyPress::escapeKey, ModifierKeys::shiftModifier, 0)))
        << "only a plain Escape";
    EXPECT_TRUE (e.keyPressed (KeyPress (KeyPress::escapeKey)));
    EXPECT_EQ (e.settingsDrawer, nullptr);
}

TEST (EditorKeys, DigitsChooseWhatIsHeardByTheCharacterTyped)
{
    struct Case
    {
        KeyPress key;
        bool used;
        int listen;
    };
    EditorRig rig;
    auto& e = rig.open();
    // All cases share one editor, so a declined key leaves the source the previous case set. Cmd+1
    // chooses 0 and Shift+1 ('!') keeps 0. '3' chooses 2, Alt+2 chooses 1, and '4' and Down then
    // keep 1.
    for (const auto& c : { Case { KeyPress ('1', ModifierKeys::commandModifier, '1'), true, 0 },
                           Case { KeyPress ('1', ModifierKeys::shiftModifier, '!'), false, 0 },
                           Case { KeyPress ('3', {}, '3'), true, 2 },
                           Case { KeyPress ('2', ModifierKeys::altModifier, '2'), true, 1 },
                           Case { KeyPress ('4', {}, '4'), false, 1 },
                           Case { KeyPress (KeyPress::downKey), false, 1 } })
    {
        EXPECT_EQ (e.keyPressed (c.key), c.used) << c.key.getTextDescription();
        EXPECT_EQ (rig.session.monitorSource.load(), c.listen) << c.key.getTextDescription();
        // The A monitor button is lit only while source 0 is chosen.
        EXPECT_EQ (e.monitorA.getToggleState(), c.listen == 0);
    }
}

TEST (EditorKeys, SpaceIsTheEditorsOnlyWhenPlain)
{
    EditorRig rig;
    auto& e = rig.open();
    EXPECT_TRUE (e.keyPressed (KeyPress (KeyPress::spaceKey)));
    // A modified space is left to the host.
    EXPECT_FALSE (e.keyPressed (KeyPress (KeyPress::spaceKey, ModifierKeys::commandModifier, ' ')));
}

TEST (EditorKeys, ArrowsStepThroughTheChangesHeldAtTheEnds)
{
    struct Case
    {
        int selected, count;
        bool down;
        int target;
    };
    // Selections hold at both ends: 4 of 5 going down stays 4, and 0 going up stays 0. With
    // nothing selected (-1), either key goes to 0. With no changes, the result is -1.
    for (const auto& c : { Case { 4, 5, true, 4 }, Case { 0, 5, false, 0 }, Case { -1, 5, true, 0 },
                           Case { -1, 5, false, 0 }, Case { 2, 5, true, 3 }, Case { 2, 5, false, 1 },
                           Case { 0, 0, true, -1 } })
        EXPECT_EQ (MainView::arrowTarget (c.selected, c.count, c.down), c.target)
            << c.selected << " of " << c.count << (c.down ? " down" : " up");
}

//==============================================================================
TEST (EditorTimer, ErrorsAreShownOnce)
{
    EditorRig rig;
    auto& e = rig.open();
    {
        const std::lock_guard<std::mutex> lock (rig.session.mutex);
        // The error is set as a worker would set it, under the session mutex.
        SessionTestAccess::lastError (rig.session) = "Capture refused.";
    }
    e.timerCallback();
    EXPECT_EQ (e.statusLabel.getText(), "Capture refused.");
    // A later status survives the next tick, so the error was taken from the session once and not
    // shown again.
    e.setStatus ("later");
    e.timerCallback();
    EXPECT_EQ (e.statusLabel.getText(), "later");
}

TEST (EditorTimer, TheGaugeShowsScanningOrAnalysing)
{
    EditorRig rig;
    auto& e = rig.open();
    e.timerCallback();
    EXPECT_EQ (e.busyGauge.state, BusyGauge::Idle);
    EXPECT_FALSE (e.busyGauge.isVisible());

    // A capture whose flags have not been stored counts as still being scanned.
    rig.load (B, music (1.0, 1));
    e.timerCallback();
    EXPECT_EQ (e.busyGauge.state, BusyGauge::Scanning) << "B's flags are not in yet";

    rig.session.analysisRunning = true;
    rig.session.analysisProgress = 0.4f;
    e.timerCallback();
    EXPECT_EQ (e.busyGauge.state, BusyGauge::Analysing) << "whatever the flags";
    EXPECT_FLOAT_EQ (e.busyGauge.progress, 0.4f);

    rig.session.analysisRunning = false;
    // An empty flag list still counts as arrived, so the gauge returns to Idle.
    rig.putFlags (B, {});
    e.timerCallback();
    EXPECT_EQ (e.busyGauge.state, BusyGauge::Idle);
}

TEST (EditorTimer, TheFlagsListsDotsStepEveryTwelfthTick)
{
    EditorRig rig;
    auto& e = rig.open();
    rig.load (A, music (1.0, 1));
    e.syncFromSession();
    ASSERT_TRUE (e.clickList.scanning);
    const int ticks = e.clickList.scanTicks;
    const int dots = e.clickList.dots;
    for (int i = 0; i < 11; ++i)
        e.timerCallback();
    // This counts the multiples of 12 crossed. Starting at ticks = 5, eleven ticks reach 16,
    // giving 16/12 - 5/12 = 1 step. Starting at 0, they give no step.
    const int stepsSoFar = (ticks + 11) / 12 - ticks / 12;
    EXPECT_EQ (e.clickList.dots, (dots + stepsSoFar) % 4);
    for (int i = 0; i < 12 * 4; ++i)
        e.timerCallback();
    EXPECT_EQ (e.clickList.scanTicks, ticks + 59);
    // There are 59 ticks in all. From 0 that is 4 steps, which brings the dots back to where they
    // started, modulo 4.
    EXPECT_EQ (e.clickList.dots, (dots + (ticks + 59) / 12 - ticks / 12) % 4);

    rig.putFlags (A, {});
    e.syncFromSession();
    e.timerCallback();
    EXPECT_EQ (e.clickList.scanTicks, ticks + 59) << "no ticks while not scanning";
}

// The player plays on a null device with a clock (and a thread) of its own.
TEST (EditorTimerThreads, AHostPreviewStopsThePlayerOnceAndThePlayIconFollows)
{
    // Clocked, so the player advances in real time and its playhead moves between ticks.
    EditorRig rig (EditorRig::clocked);
    auto& e = rig.open();
    rig.load (A, music (4.0, 1));
    e.syncFromSession();

    e.player.play();
    ASSERT_TRUE (e.player.isPlaying());
    e.timerCallback();
    EXPECT_TRUE (e.playButton.getToggleState());
    EXPECT_EQ (e.playButton.getProperties()["icon"].toString(), "stop");
    EXPECT_GE (e.lastPlayhead, 0) << "a moving playhead is remembered";

    // The tick that sees previewing stops the player and takes the preview's playhead as the last
    // one.
    rig.session.previewPlayhead = 1000;
    rig.session.previewing = true;
    e.timerCallback();
    EXPECT_FALSE (e.player.isPlaying());
    EXPECT_TRUE (e.hostPreviewing);
    EXPECT_EQ (e.lastPlayhead, 1000) << "the preview's playhead moves";
    EXPECT_FALSE (e.playButton.getToggleState());
    EXPECT_EQ (e.playButton.getProperties()["icon"].toString(), "play");

    // The player is stopped only on the tick that starts the preview, so playing again during that
    // preview holds.
    e.player.play();   // PLAY during a preview plays again
    e.timerCallback();
    EXPECT_TRUE (e.player.isPlaying());

    rig.session.previewing = false;
    e.timerCallback();
    EXPECT_FALSE (e.hostPreviewing);
    e.player.stop();
    e.timerCallback();
    // With no preview and the player stopped, the remembered playhead resets to -1.
    EXPECT_EQ (e.lastPlayhead, -1);
}

} // namespace
} // namespace kvr::test
