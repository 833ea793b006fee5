// A new editor: its state from empty and from stored preferences, its children
// in their stacking order, the status after a device that failed to open.

#include "tests/editor/EditorRig.h"

#include <gtest/gtest.h>

namespace kvr::test
{
namespace
{

TEST (EditorConstruction, EmptyPreferencesGiveTheFirstWindow)
{
    EditorRig rig;
    auto& editor = rig.open();

    // 1120 by 780 is the size used when no size is stored.
    EXPECT_EQ (editor.getWidth(), 1120);
    EXPECT_EQ (editor.getHeight(), 780);
    EXPECT_TRUE (editor.autoMode);
    EXPECT_TRUE (editor.session.settings().detail) << "AUTO without a comparison is DETAIL";
    EXPECT_TRUE (editor.normalButton.getToggleState());
    EXPECT_FALSE (editor.coarseButton.getToggleState() || editor.fineButton.getToggleState());
    EXPECT_TRUE (editor.monitorB.getToggleState());
    EXPECT_FALSE (editor.monitorA.getToggleState() || editor.monitorDiff.getToggleState());
    // Session source 1 goes with the lit B button and with the player listening to B.
    EXPECT_EQ (rig.session.monitorSource.load(), 1);
    EXPECT_EQ (editor.player.source.listen.load(), (int) Player::B);
    EXPECT_EQ (editor.volume.getValue(), 0.0);
    EXPECT_NE (editor.tooltipWindow, nullptr);
    EXPECT_TRUE (editor.isTimerRunning());
    // 33 ms gives about 30 updates a second.
    EXPECT_EQ (editor.getTimerInterval(), 33);
    EXPECT_EQ (editor.statusLabel.getText(), "");
    EXPECT_EQ (editor.versionLabel.getText(), "KELVARO 1.0.3");
    EXPECT_TRUE (editor.settingsButton.getNormalImage().isValid()) << "the gear is embedded as a PNG";
    EXPECT_EQ (editor.settingsButton.getNormalImage().getWidth(), editor.settingsButton.getNormalImage().getHeight());
    EXPECT_FALSE (editor.resizer.isVisible()) << "the view container shows it";
    EXPECT_TRUE (editor.resizer.isAlwaysOnTop());
}

TEST (EditorConstruction, ChildrenLieInTheirStackingOrder)
{
    EditorRig rig;
    auto& e = rig.open();
    const std::vector<juce::Component*> order {
        &e.overview, &e.map, &e.changeList, &e.captureA, &e.captureB, &e.forgetA, &e.forgetB, &e.clearAll,
        &e.restoreA, &e.restoreB, &e.laneInfoA, &e.laneInfoB, &e.monitorCaption, &e.sensitivityCaption,
        &e.volumeCaption, &e.overallButton, &e.detailButton, &e.busyGauge, &e.channelStrip, &e.modeTitle,
        &e.modeCaption, &e.autoButton, &e.monitorA, &e.monitorB, &e.monitorDiff, &e.playButton, &e.loopButton,
        &e.volume, &e.coarseButton, &e.normalButton, &e.fineButton, &e.clickList, &e.globalPanel,
        &e.summaryLabel, &e.timeLabel, &e.statusLabel, &e.makerLabel, &e.versionLabel, &e.settingsButton,
        &e.resizer
    };
    // Starts at -1, so a missing child, whose index is -1, fails at once. Each later child must
    // lie above the one before.
    int previous = -1;
    for (size_t i = 0; i < order.size(); ++i)
    {
        const int index = e.getIndexOfChildComponent (order[i]);
        EXPECT_GT (index, previous) << "child " << i;
        previous = index;
    }
}

struct StoredPrefs
{
    const char* name;
    std::function<void (Prefs&)> store;
    std::function<void (EditorRig&, MainView&)> check;
};

class EditorStoredPrefs : public ::testing::TestWithParam<StoredPrefs>
{
};

TEST_P (EditorStoredPrefs, AreAppliedAndClamped)
{
    EditorRig rig;
    Prefs stored;   // the editor's handle joins the same store
    // Stored before open, so construction reads these values.
    GetParam().store (stored);
    auto& editor = rig.open();
    GetParam().check (rig, editor);
}

INSTANTIATE_TEST_SUITE_P (
    Table, EditorStoredPrefs,
    ::testing::Values (
        StoredPrefs { "CompareModeMinusOneIsAuto", [] (Prefs& p) { p.setCompareMode (-1); },
                      [] (EditorRig& r, MainView& e) { EXPECT_TRUE (e.autoMode); EXPECT_TRUE (r.session.settings().detail); } },
        StoredPrefs { "CompareModeZeroIsAuto", [] (Prefs& p) { p.setCompareMode (0); },
                      [] (EditorRig& r, MainView& e) { EXPECT_TRUE (e.autoMode); EXPECT_TRUE (r.session.settings().detail); } },
        StoredPrefs { "CompareModeOneLeavesDetail", [] (Prefs& p) { p.setCompareMode (1); },
                      [] (EditorRig& r, MainView& e) { EXPECT_FALSE (e.autoMode); EXPECT_FALSE (r.session.settings().detail); } },
        StoredPrefs { "CompareModeTwoSetsDetail", [] (Prefs& p) { p.setCompareMode (2); },
                      [] (EditorRig& r, MainView& e)
                      {
                          EXPECT_FALSE (e.autoMode);
                          EXPECT_TRUE (r.session.settings().detail);
                          EXPECT_TRUE (e.detailButton.getToggleState());
                      } },
        StoredPrefs { "CeilingBelowRange", [] (Prefs& p) { p.setTruePeakCeiling (-9.0); },
                      [] (EditorRig& r, MainView&) { EXPECT_EQ (r.session.clickSettings().truePeakCeilingDb, -6.0f); } },
        StoredPrefs { "CeilingAboveRange", [] (Prefs& p) { p.setTruePeakCeiling (2.0); },
                      [] (EditorRig& r, MainView&) { EXPECT_EQ (r.session.clickSettings().truePeakCeilingDb, 0.0f); } },
        StoredPrefs { "PlaybackBelowRange", [] (Prefs& p) { p.setPlaybackDb (-50.0); },
                      [] (EditorRig&, MainView& e) { EXPECT_EQ (e.volume.getValue(), -36.0); } },
        StoredPrefs { "PlaybackAboveRange", [] (Prefs& p) { p.setPlaybackDb (12.0); },
                      [] (EditorRig&, MainView& e) { EXPECT_EQ (e.volume.getValue(), 10.0); } },
        StoredPrefs { "SizeBelowRange", [] (Prefs& p) { p.setUiSize (900, 500); },
                      [] (EditorRig&, MainView& e) { EXPECT_EQ (e.getBounds(), juce::Rectangle<int> (0, 0, 1000, 680)); } },
        StoredPrefs { "SizeAboveRange", [] (Prefs& p) { p.setUiSize (3000, 2000); },
                      [] (EditorRig&, MainView& e) { EXPECT_EQ (e.getBounds(), juce::Rectangle<int> (0, 0, 2560, 1600)); } },
        StoredPrefs { "WidthUnsetHeightStored", [] (Prefs& p) { p.setUiSize (0, 900); },
                      [] (EditorRig&, MainView& e) { EXPECT_EQ (e.getBounds(), juce::Rectangle<int> (0, 0, 1120, 900)); } },
        StoredPrefs { "TooltipsOff", [] (Prefs& p) { p.setShowTooltips (false); },
                      [] (EditorRig&, MainView& e) { EXPECT_EQ (e.tooltipWindow, nullptr); } }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (EditorConstruction, TheSessionsMonitorSourceIsHeard)
{
    EditorRig rig;
    // Set before open; the editor hears the session's source, and 2 lights DIFF.
    rig.session.monitorSource = 2;
    auto& editor = rig.open();
    EXPECT_TRUE (editor.monitorDiff.getToggleState());
    EXPECT_EQ (editor.player.source.listen.load(), (int) Player::Diff);
}

TEST (EditorConstruction, ADeviceThatFailedShowsItsErrorAfterOneBlank)
{
    EditorRig rig;
    // No forced null device: on a machine without a sound card the null
    // output stands in and says so.
    EnvSetting real ("KVR_AUDIO_DEVICE", nullptr);
    auto& editor = rig.open();
    // Skips where a real device opened, since there is then no error to show.
    if (editor.player.deviceError.isEmpty())
        GTEST_SKIP() << "this machine has a working audio device";
    // The status line prefixes the player's own error text.
    EXPECT_EQ (editor.statusLabel.getText(), "Audio device: " + editor.player.deviceError);
}

TEST (EditorConstruction, SensitivityLightsTheNearestStep)
{
    struct Case
    {
        float dB;
        int lit;
    };
    // -27 lights step 1 but -26.9 lights step 0. -35 still lights step 1, while -36 lights step 2.
    // -10 and -50 light the end steps.
    for (const auto& c : { Case { -27.0f, 1 }, Case { -35.0f, 1 }, Case { -34.9f, 1 }, Case { -36.0f, 2 },
                           Case { -26.9f, 0 }, Case { -24.0f, 0 }, Case { -50.0f, 2 }, Case { -10.0f, 0 } })
        EXPECT_EQ (MainView::nearestStep (c.dB), c.lit) << c.dB << " dB";

    EditorRig rig;
    // Stored in the session before open; -36 dB lands on step 2, the FINE button.
    rig.putSettings ([] (DiffSettings& s) { s.sensitivityDb = -36.0f; });
    auto& editor = rig.open();
    EXPECT_TRUE (editor.fineButton.getToggleState());
    EXPECT_FALSE (editor.normalButton.getToggleState() || editor.coarseButton.getToggleState());
}

TEST (EditorConstruction, CallbacksWaitForTheViewContainer)
{
    EditorRig rig;
    auto& editor = rig.open();
    // Unset: a capture click and a resize call nothing and do not fail.
    editor.captureA.triggerClick();
    editor.setSize (1200, 800);

    std::vector<int> captured;
    editor.onCapture = [&] (Slot s) { captured.push_back (s); };
    // onClick runs at once, so captures are recorded in call order, B then A.
    editor.captureB.onClick();
    editor.captureA.onClick();
    EXPECT_EQ (captured, (std::vector<int> { B, A }));
}

} // namespace
} // namespace kvr::test
