// Pulling the session's state: what the window shows for each state of the
// session, the AUTO rule and the verdict, channels, flag groups and texts.

#include "tests/editor/EditorRig.h"

#include "tests/views/support/ViewTesting.h"
#include "ui/look/Text.h"

#include <gtest/gtest.h>

namespace kvr::test
{
namespace
{

//==============================================================================
struct SessionState
{
    // Names the instantiated case through the generator lambda at the end of the table, so it must
    // be unique and usable as a gtest name.
    const char* name;
    // Puts the session into the row's state before the single sync the test makes.
    std::function<void (EditorRig&)> setUp;
    juce::String modeTitle;
    // modeGroup stands for AUTO, OVERALL, DETAIL and the MODE caption together; sensitivity stands
    // for the sensitivity caption and the NORMAL button.
    bool modeGroup, forgetA, forgetB, clearAll, sensitivity;
    // Expected label texts; an empty string means the label shows nothing.
    juce::String laneA, laneB, summary;
};

class EditorSyncStates : public ::testing::TestWithParam<SessionState>
{
};

TEST_P (EditorSyncStates, ShowWhatTheSessionHolds)
{
    const auto& state = GetParam();
    EditorRig rig;
    auto& editor = rig.open();
    state.setUp (rig);
    // Only one sync runs, so each row describes what a single pull of the session shows.
    editor.syncFromSession();

    EXPECT_EQ (editor.modeTitle.getText(), state.modeTitle);
    EXPECT_EQ (editor.autoButton.isVisible(), state.modeGroup);
    EXPECT_EQ (editor.overallButton.isVisible(), state.modeGroup);
    EXPECT_EQ (editor.detailButton.isVisible(), state.modeGroup);
    EXPECT_EQ (editor.modeCaption.isVisible(), state.modeGroup);
    EXPECT_EQ (editor.forgetA.isVisible(), state.forgetA);
    EXPECT_EQ (editor.forgetB.isVisible(), state.forgetB);
    EXPECT_EQ (editor.clearAll.isVisible(), state.clearAll);
    EXPECT_EQ (editor.sensitivityCaption.isVisible(), state.sensitivity);
    EXPECT_EQ (editor.normalButton.isVisible(), state.sensitivity);
    EXPECT_EQ (editor.laneInfoA.getText(), state.laneA);
    EXPECT_EQ (editor.laneInfoB.getText(), state.laneB);
    EXPECT_EQ (editor.summaryLabel.getText(), state.summary);
    // Whatever the state, a CAPTURE button carries "lit" exactly when the editor holds a shown
    // capture for that slot.
    EXPECT_EQ (editor.captureA.getProperties().contains ("lit"), editor.shownA != nullptr);
    EXPECT_EQ (editor.captureB.getProperties().contains ("lit"), editor.shownB != nullptr);
    // checkMode follows the title: both the empty title and COMPARE give false.
    EXPECT_EQ (editor.checkMode, state.modeTitle == "CHECK");
}

// The lane text for a 12.5 s stereo capture at 48 kHz: the length as m:ss.mmm, the channel word,
// then the rate, with two spaces between fields.
const juce::String lane48 = "0:12.500  stereo  48k";

// Sensitivity controls appear only for a finished comparison in OVERALL (BothCompared,
// ComparedWithNothingInCommon). CLEAR ALL shows as soon as either slot is filled or analysis is
// running.
INSTANTIATE_TEST_SUITE_P (
    Table, EditorSyncStates,
    ::testing::Values (
        SessionState { "Nothing", [] (EditorRig&) {}, "", false, false, false, false, false, "", "", "" },
        SessionState { "NothingWhileAnalysing", [] (EditorRig& r) { r.session.analysisRunning = true; },
                       "", false, false, false, true, false, "", "", "" },
        SessionState { "OnlyA", [] (EditorRig& r) { r.load (A, music (12.5)); },
                       "CHECK", false, true, false, true, false, lane48, "", "" },
        SessionState { "OnlyBAt44k", [] (EditorRig& r) { r.load (B, music (12.5, 2, 44100.0)); },
                       "CHECK", false, false, true, true, false, "", "0:12.500  stereo  44.1k", "" },
        SessionState { "MonoAt88k", [] (EditorRig& r) { r.load (A, music (2.0, 1, 88200.0)); },
                       "CHECK", false, true, false, true, false, "0:02.000  mono  88.2k", "", "" },
        SessionState { "BothComparing",
                       [] (EditorRig& r)
                       {
                           r.load (A, music (12.5));
                           // B matches A in length, channel count and rate, so both lanes read
                           // lane48.
                           r.load (B, music (12.5, 2, 48000.0, 2));
                           r.session.analysisRunning = true;
                       },
                       "COMPARE", true, true, true, true, false, lane48, lane48, "" },
        SessionState { "BothCompared",
                       [] (EditorRig& r)
                       {
                           r.load (A, music (12.5));
                           r.load (B, music (12.5, 2, 48000.0, 2));
                           r.putSettings ([] (DiffSettings& s) { s.detail = false; });
                           // The summary joins its parts with a middle dot padded by three spaces
                           // on each side.
                           r.putComparison (pairWith (false, true, -1, 2), regionsOf (3));
                       },
                       "COMPARE", true, true, true, true, true, lane48, lane48,
                       "POLARITY INVERTED   " + glyphText (glyph::middleDot) + "   EDITS 2" },
        SessionState { "ComparedInDetail",
                       [] (EditorRig& r)
                       {
                           r.load (A, music (12.5));
                           r.load (B, music (12.5, 2, 48000.0, 2));
                           r.putSettings ([] (DiffSettings& s) { s.detail = true; });
                           // In DETAIL the sensitivity controls stay hidden even though a
                           // comparison is in.
                           r.putComparison (pairWith (true, true, 1, 1), regionsOf (3));
                       },
                       "COMPARE", true, true, true, true, false, lane48, lane48, "EDITS 1" },
        SessionState { "ComparedWithNothingInCommon",
                       [] (EditorRig& r)
                       {
                           r.load (A, music (12.5));
                           r.load (B, music (12.5, 2, 48000.0, 2));
                           r.putSettings ([] (DiffSettings& s) { s.detail = false; });
                           // With regionsOf (0) and this pair, the summary is empty while the
                           // sensitivity controls still show.
                           r.putComparison (pairWith (false, false, -1, 2), regionsOf (0));
                       },
                       "COMPARE", true, true, true, true, true, lane48, lane48, "" }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (EditorSync, LaneTextsNameTheCapture)
{
    struct Case
    {
        double rate;
        const char* text;
    };
    // Whole kilohertz drop the decimal (48000 gives "48k"); others keep one, so 22050 gives
    // "22.1k".
    for (const auto& c : { Case { 44100.0, "44.1k" }, Case { 48000.0, "48k" }, Case { 88200.0, "88.2k" },
                           Case { 96000.0, "96k" }, Case { 176400.0, "176.4k" }, Case { 192000.0, "192k" },
                           Case { 22050.0, "22.1k" }, Case { 8000.0, "8k" } })
        EXPECT_EQ (MainView::rateText (c.rate), c.text) << c.rate;

    EditorRig rig;
    auto& editor = rig.open();
    // A capture built by hand: 24000 samples at 48 kHz is 0.5 s, and one channel reads "mono".
    auto named = std::make_shared<CapturedAudio>();
    named->sampleRate = 48000.0;
    named->audio.setSize (1, 24000);
    named->audio.clear();
    named->layout = ChannelLayout::forCount (1);
    named->label = "Lead vox";
    rig.load (B, named);
    editor.syncFromSession();
    // The label comes first, set off by the same two spaces as the other fields.
    EXPECT_EQ (editor.laneInfoB.getText(), "Lead vox  0:00.500  mono  48k");
}

//==============================================================================
// AUTO and the verdict.

TEST (EditorAuto, APairSuitingDetailSwitchesAndTheVerdictWaitsForTheNextPass)
{
    // AUTO runs in two passes. The first sync switches the mode, and the verdict waits for the
    // sync that follows the new mode's regions.
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (4.0));
    rig.load (B, music (4.0, 2, 48000.0, 2));
    rig.putComparison (pairWith (true), regionsOf (3));
    // The settings start in OVERALL, so AUTO has to change them for a pair that suits DETAIL.
    rig.putSettings ([] (DiffSettings& s) { s.detail = false; });
    editor.syncFromSession();

    EXPECT_TRUE (rig.session.settings().detail);
    // The regions on hand still belong to the old mode, so no count is written yet; modeDecided
    // marks the pass in between.
    EXPECT_EQ (editor.statusLabel.getText(), "") << "no verdict before the regions of the new mode";
    EXPECT_TRUE (editor.modeDecided);

    editor.syncFromSession();   // the session's change message after its regions
    // The count is read back from the session rather than fixed, and "change" is singular only for
    // n == 1.
    const auto n = rig.session.regions()->size();
    EXPECT_EQ (editor.statusLabel.getText(),
               juce::String ((int) n) + (n == 1 ? " change" : " changes") + " found. Click one to hear it.");
    // modeDecided clears once the verdict for the decided mode is written, and the DETAIL toggle
    // reflects the switch.
    EXPECT_FALSE (editor.modeDecided);
    EXPECT_TRUE (editor.detailButton.getToggleState());

    // Another status written after the verdict survives the next sync.
    editor.setStatus ("something else");
    editor.syncFromSession();
    EXPECT_EQ (editor.statusLabel.getText(), "something else") << "the verdict is written once";
}

TEST (EditorAuto, WithAutoOffTheBetterModeIsNamedAndHinted)
{
    struct Case
    {
        bool suits;
        bool detail;
        const char* status;
        bool overallHint, detailHint;
    };
    // Each case stores the mode that does not suit the pair: the status names the better mode, and
    // the hint sits on that button only.
    for (const auto& c : {
             Case { true, false, "The untouched parts null exactly (or it is one source): DETAIL shows every touched spot.",
                    false, true },
             Case { false, true, "The whole take differs by bounce randomness: OVERALL suits it better.", true, false },
         })
    {
        EditorRig rig;
        // Prefs objects share their stored values: one written here before open() is what the
        // editor reads. Storing 2 for DETAIL or 1 for OVERALL starts it with AUTO off.
        Prefs stored;
        stored.setCompareMode (c.detail ? 2 : 1);
        auto& editor = rig.open();
        rig.load (A, music (4.0));
        rig.load (B, music (4.0, 2, 48000.0, 2));
        rig.putComparison (pairWith (c.suits), regionsOf (2));
        editor.syncFromSession();
        EXPECT_EQ (rig.session.settings().detail, c.detail) << "AUTO off changes nothing";
        EXPECT_EQ (editor.statusLabel.getText(), c.status);
        EXPECT_EQ ((bool) editor.overallButton.getProperties().getWithDefault ("hint", false), c.overallHint);
        EXPECT_EQ ((bool) editor.detailButton.getProperties().getWithDefault ("hint", false), c.detailHint);

        // Picking the suited mode by hand removes both hints.
        editor.setFixedMode (c.suits);
        EXPECT_FALSE (editor.overallButton.getProperties().contains ("hint"));
        EXPECT_FALSE (editor.detailButton.getProperties().contains ("hint"));
    }
}

TEST (EditorAuto, NothingInCommonHasNoHint)
{
    EditorRig rig;
    Prefs stored;
    stored.setCompareMode (1);
    auto& editor = rig.open();
    rig.load (A, music (4.0));
    rig.load (B, music (4.0, 2, 48000.0, 2));
    // The pair would suit DETAIL, but with nothing in common the status explains that instead and
    // neither button gets a hint.
    rig.putComparison (pairWith (true, false), regionsOf (2));
    editor.syncFromSession();
    EXPECT_EQ (editor.statusLabel.getText(), "A and B have nothing in common: everything in B is shown as new.");
    EXPECT_FALSE (editor.detailButton.getProperties().contains ("hint"));
    EXPECT_FALSE (editor.overallButton.getProperties().contains ("hint"));
}

TEST (EditorAuto, AHandChosenModeSetsAutoAsideUntilANewCapture)
{
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (4.0));
    rig.load (B, music (4.0, 2, 48000.0, 2));
    rig.putComparison (pairWith (true), regionsOf (2));
    editor.syncFromSession();
    ASSERT_TRUE (rig.session.settings().detail);

    // Choosing OVERALL by hand keeps autoMode on but sets it aside, dims the AUTO button, and
    // applies OVERALL to the session.
    editor.setFixedMode (false);
    EXPECT_TRUE (editor.autoMode);
    EXPECT_TRUE (editor.autoSetAside);
    EXPECT_TRUE ((bool) editor.autoButton.getProperties()["dim"]);
    EXPECT_FALSE (rig.session.settings().detail) << "the hand-chosen mode rules";

    // A sensitivity change and its sync do not restore AUTO, and the hand-chosen OVERALL stays.
    editor.setSensitivity (-40.0f, false);
    editor.syncFromSession();
    EXPECT_TRUE (editor.autoSetAside) << "a sensitivity change keeps AUTO aside";
    EXPECT_FALSE (rig.session.settings().detail);

    // Reloading B with a new capture is what restores AUTO and clears the dim.
    rig.load (B, music (4.0, 2, 48000.0, 3));
    editor.syncFromSession();
    EXPECT_FALSE (editor.autoSetAside) << "a new capture brings AUTO back";
    EXPECT_FALSE ((bool) editor.autoButton.getProperties()["dim"]);
}

TEST (EditorAuto, ChoosingTheModeAutoWouldChooseLeavesAutoInForce)
{
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (4.0));
    rig.load (B, music (4.0, 2, 48000.0, 2));
    rig.putComparison (pairWith (true), regionsOf (2));
    editor.syncFromSession();
    // DETAIL is what AUTO had chosen, so picking it by hand does not set AUTO aside.
    editor.setFixedMode (true);
    EXPECT_FALSE (editor.autoSetAside);
}

TEST (EditorAuto, CompareModeIsWrittenOnlyByAutoAndByAFixedModeWithAutoOff)
{
    EditorRig rig;
    // Constructed before open() with nothing set, so the stored mode starts as AUTO.
    Prefs stored;
    auto& editor = rig.open();
    rig.load (A, music (4.0));
    rig.load (B, music (4.0, 2, 48000.0, 2));
    rig.putComparison (pairWith (true), regionsOf (2));
    editor.syncFromSession();

    editor.setFixedMode (false);   // AUTO on: set aside, nothing written
    EXPECT_EQ (stored.compareMode(), Prefs::autoMode);

    // Clicking a set-aside AUTO restores it and its choice: the session returns to DETAIL and the
    // stored mode stays AUTO.
    editor.autoButton.onClick();   // a set-aside AUTO comes back
    EXPECT_TRUE (editor.autoMode);
    EXPECT_FALSE (editor.autoSetAside);
    EXPECT_EQ (stored.compareMode(), Prefs::autoMode);
    EXPECT_TRUE (rig.session.settings().detail);

    // Only from here on is a fixed mode written to Prefs, because AUTO is now off.
    editor.autoButton.onClick();   // a working AUTO goes off, keeping its choice
    EXPECT_FALSE (editor.autoMode);
    EXPECT_EQ (stored.compareMode(), Prefs::detail);

    // With AUTO off, a mode button both stores and applies its mode.
    editor.overallButton.onClick();
    EXPECT_EQ (stored.compareMode(), Prefs::overall);
    EXPECT_FALSE (rig.session.settings().detail);

    // Turning AUTO back on stores AUTO again.
    editor.autoButton.onClick();
    EXPECT_TRUE (editor.autoMode);
    EXPECT_EQ (stored.compareMode(), Prefs::autoMode);
}

TEST (EditorAuto, NoComparisonPutsAutoInDetail)
{
    // A fresh session starts in DETAIL. With only A loaded there is no comparison, so the sync
    // puts DETAIL back after it was forced off.
    EditorRig rig;
    auto& editor = rig.open();
    EXPECT_TRUE (rig.session.settings().detail);
    rig.putSettings ([] (DiffSettings& s) { s.detail = false; });
    rig.load (A, music (2.0));
    editor.syncFromSession();
    EXPECT_TRUE (rig.session.settings().detail);

    // If analysis is already running when the window opens, detail comes out false, unlike the
    // idle rig above.
    EditorRig running;
    running.session.analysisRunning = true;
    running.open();
    EXPECT_FALSE (running.session.settings().detail) << "not while a comparison runs";
}

// One verdict row: the region count, the stored mode, the tone and dynamics amounts written into
// the diff map, and the expected status.
struct Verdict
{
    const char* name;
    int regions;
    bool detail;
    float tone, dynamics;
    juce::String text;
};

class EditorVerdicts : public ::testing::TestWithParam<Verdict>
{
};

TEST_P (EditorVerdicts, NameWhatWasFound)
{
    const auto& v = GetParam();
    EditorRig rig;
    Prefs stored;
    // The stored mode matches the row, which turns AUTO off at open so the row's mode is kept.
    stored.setCompareMode (v.detail ? 2 : 1);
    auto& editor = rig.open();
    rig.load (A, music (4.0));
    rig.load (B, music (4.0, 2, 48000.0, 2));
    // Copying the pair and its diff map lets the amounts be set without altering what pairWith
    // returned.
    auto pair = std::make_shared<Comparison> (*pairWith (v.detail));
    auto map = std::make_shared<DiffMap> (*pair->diffMap);
    map->toneAmount = v.tone;
    map->dynamicsAmount = v.dynamics;
    pair->diffMap = map;
    rig.putComparison (pair, regionsOf (v.regions));
    editor.syncFromSession();
    EXPECT_EQ (editor.statusLabel.getText(), v.text);
}

// Added only in DETAIL. The rows bracket it: tone 0.9 with dynamics 0.4 gets none, tone 1.0 or
// dynamics 0.5 gets it, and in OVERALL even tone 2.0 gets none.
const juce::String note = "  (B has overall EQ / dynamics differences, see GLOBAL; DETAIL lists where the content "
                          "itself differs.)";

// Zero regions reads as a null in OVERALL but as untouched content in DETAIL; any count uses the
// "change"/"changes" line.
INSTANTIATE_TEST_SUITE_P (
    Table, EditorVerdicts,
    ::testing::Values (
        Verdict { "OneChange", 1, false, 0.0f, 0.0f, "1 change found. Click one to hear it." },
        Verdict { "SevenChanges", 7, false, 2.0f, 1.0f, "7 changes found. Click one to hear it." },
        Verdict { "NullsOverall", 0, false, 2.0f, 0.0f, "No differences above the sensitivity: the two versions null." },
        Verdict { "NothingTouched", 0, true, 0.9f, 0.4f, "Nothing touched: the content is the same." },
        Verdict { "NothingTouchedButToneDiffers", 0, true, 1.0f, 0.0f, "Nothing touched: the content is the same." + note },
        Verdict { "ChangesAndDynamicsDiffer", 2, true, 0.0f, 0.5f, "2 changes found. Click one to hear it." + note }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// Channels and flags.

/** A click on the channel strip's tab of channel (-1 ALL). */
void choose (MainView& editor, int channel)
{
    // Tab 0 is ALL, so channel c sits at index c + 1; the assertion stops the test before indexing
    // past the tabs.
    ASSERT_GT (editor.channelStrip.buttons.size(), channel + 1);
    editor.channelStrip.buttons[channel + 1]->onClick();
}

TEST (EditorChannels, AChosenChannelClearsBothSelectionsAndFiltersTheRegions)
{
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (4.0));
    rig.load (B, music (4.0, 2, 48000.0, 2));
    rig.putSettings ([] (DiffSettings& s) { s.detail = false; });
    // All three regions lie on channel 0 only: choosing R shows none, and choosing channel 0 shows
    // all three.
    rig.putComparison (pairWith (false), regionsOf (3, -1, 0b01));
    editor.syncFromSession();
    ASSERT_TRUE (editor.channelStrip.isVisible());

    editor.selectedRegion = 2;
    editor.selectedFlag = 1;
    // A channel choice reaches the player's source and clears both the region and the flag
    // selection, since their indexes refer to the unfiltered lists.
    choose (editor, 1);
    EXPECT_EQ (editor.selectedChannel, 1);
    EXPECT_EQ (editor.player.source.channel.load(), 1);
    EXPECT_EQ (editor.selectedRegion, -1);
    EXPECT_EQ (editor.selectedFlag, -1);
    ASSERT_NE (editor.regions, nullptr);
    EXPECT_TRUE (editor.regions->empty());
    // An empty channel's list names the channel (R for index 1 in stereo) and counts the regions
    // on other channels.
    EXPECT_EQ (editor.changeList.emptyText, "Nothing on R.\n3 changes on other channels.");

    choose (editor, 0);
    EXPECT_EQ (editor.regions->size(), 3u);
    EXPECT_EQ (editor.changeList.emptyText, "");

    choose (editor, -1);
    // ALL shares the session's pointer instead of building a filtered copy.
    EXPECT_EQ (editor.regions, editor.allRegions) << "all channels show the session's very list";
}

TEST (EditorChannels, TheNoteCountsOneChangeAndNamesAChannelPastTheLayout)
{
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (4.0));
    rig.load (B, music (4.0, 2, 48000.0, 2));
    rig.putSettings ([] (DiffSettings& s) { s.detail = false; });
    rig.putComparison (pairWith (false), regionsOf (1, 0));
    editor.syncFromSession();
    choose (editor, 1);
    // With one region elsewhere, the count uses the singular "change".
    EXPECT_EQ (editor.changeList.emptyText, "Nothing on R.\n1 change on other channels.");
}

TEST (EditorChannels, MembershipOfFlagsAndRegions)
{
    // A mask or channel bits name the channels; without them, the own
    // channel (a region's -1 is every channel); past bit 31, the own channel.
    EXPECT_TRUE (MainView::isOnChannel (flagOf (Click::Kind::Clip, 0, 1, 0), 1));
    EXPECT_FALSE (MainView::isOnChannel (flagOf (Click::Kind::Clip, 0, 1, 0), 0));
    // Mask 0b110 covers channels 1 and 2, so the flag counts on channel 2 but not on its own
    // channel 0.
    EXPECT_TRUE (MainView::isOnChannel (flagOf (Click::Kind::Clip, 0, 0, 0b110), 2));
    EXPECT_FALSE (MainView::isOnChannel (flagOf (Click::Kind::Clip, 0, 0, 0b110), 0));
    EXPECT_TRUE (MainView::isOnChannel (flagOf (Click::Kind::Clip, 0, 40, 0b1), 40));

    ChangeRegion region;
    region.channel = -1;
    EXPECT_TRUE (MainView::isOnChannel (region, 5));
    region.channel = 2;
    EXPECT_FALSE (MainView::isOnChannel (region, 5));
    // Set channel bits override the region's own channel 2.
    region.channelBits = 1u << 5;
    EXPECT_TRUE (MainView::isOnChannel (region, 5));
    EXPECT_FALSE (MainView::isOnChannel (region, 2));

    // Group 0 holds click-type flags, 1 clip-type, and 2 true peak; these index the group toggles,
    // so groupToggles[1] reads "CLIP".
    EXPECT_EQ (MainView::flagGroup (flagOf (Click::Kind::CutToSilence, 0)), 0);
    EXPECT_EQ (MainView::flagGroup (flagOf (Click::Kind::Click, 0)), 0);
    EXPECT_EQ (MainView::flagGroup (flagOf (Click::Kind::Over, 0)), 1);
    EXPECT_EQ (MainView::flagGroup (flagOf (Click::Kind::ZeroDbfs, 0)), 1);
    EXPECT_EQ (MainView::flagGroup (flagOf (Click::Kind::TruePeak, 0)), 2);
}

TEST (EditorFlags, GroupsAreCountedOnTheChannelAndShownByThePreference)
{
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (2.0));
    // Groups 0, 1, 1, 2. The first CLIP flag's mask 0b11 puts it on both channels, while the
    // second CLIP flag and the true peak are only on channel 1.
    rig.putFlags (A, { flagOf (Click::Kind::Click, 100, 0, 0b01), flagOf (Click::Kind::Clip, 200, 0, 0b11),
                       flagOf (Click::Kind::Clip, 300, 1, 0b10), flagOf (Click::Kind::TruePeak, 400, 1, 0b10) });
    editor.syncFromSession();
    EXPECT_EQ (editor.clickList.rows.size(), 4u);
    EXPECT_EQ (editor.clickList.groupToggles[1].getButtonText(), "CLIP  2");
    EXPECT_FALSE (editor.clickList.scanning);

    editor.selectedFlag = 2;
    // The stored groups are a bit per group, so hiding group 1 leaves 0b101 = 5. The selected flag
    // is dropped because row indexes shift.
    editor.clickList.onGroupToggle (1, false);
    EXPECT_EQ (Prefs().flagGroups(), 5);
    EXPECT_EQ (editor.selectedFlag, -1);
    EXPECT_EQ (editor.clickList.rows.size(), 2u) << "CLIP flags hidden";
    EXPECT_EQ (editor.clickList.groupToggles[1].getButtonText(), "CLIP  2") << "counted whatever is shown";

    // On channel 0 only the Click (mask 0b01) stays among the shown rows, and CLIP counts only the
    // flag whose mask includes channel 0.
    choose (editor, 0);
    EXPECT_EQ (editor.clickList.rows.size(), 1u);
    EXPECT_EQ (editor.clickList.groupToggles[1].getButtonText(), "CLIP  1");

    editor.clickList.onGroupToggle (1, true);
    // All three groups shown again give 0b111 = 7, and on channel 0 the CLIP flag returns beside
    // the Click.
    EXPECT_EQ (Prefs().flagGroups(), 7);
    EXPECT_EQ (editor.clickList.rows.size(), 2u);
}

TEST (EditorFlags, ACaptureWithoutFlagsIsStillScanning)
{
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (2.0));
    rig.load (B, music (2.0, 2, 48000.0, 2));
    // An empty flag list counts as scanned. A has no list at all, so scanning stays on until A
    // gets one.
    rig.putFlags (B, {});
    editor.syncFromSession();
    EXPECT_TRUE (editor.clickList.scanning);
    rig.putFlags (A, {});
    editor.syncFromSession();
    EXPECT_FALSE (editor.clickList.scanning);
    EXPECT_TRUE (editor.clickList.hasFlagsA);
}

//==============================================================================
// Controls that edit the session.

TEST (EditorControls, SensitivityStepsEditTheSessionAndTellTheHost)
{
    // COARSE sets -24 dB and reports it once to the host. A host value of -40 dB selects FINE
    // without being echoed back.
    EditorRig rig;
    auto& editor = rig.open();
    std::vector<std::pair<ParamId, float>> sent;
    editor.onParamChange = [&] (ParamId id, float v) { sent.emplace_back (id, v); };

    editor.coarseButton.onClick();
    EXPECT_EQ (rig.session.settings().sensitivityDb, -24.0f);
    EXPECT_TRUE (editor.coarseButton.getToggleState());
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].first, ParamId::Sensitivity);
    EXPECT_EQ (sent[0].second, -24.0f);

    editor.setParamFromHost (ParamId::Sensitivity, -40.0f);
    EXPECT_EQ (rig.session.settings().sensitivityDb, -40.0f);
    EXPECT_TRUE (editor.fineButton.getToggleState());
    EXPECT_EQ (sent.size(), 1u) << "a value from the host is not sent back";

    editor.setParamFromHost (ParamId::MatchTone, 0.0f);
    EXPECT_TRUE (rig.session.settings().matchTone);
}

TEST (EditorControls, ForgettingASlotAndClearingAll)
{
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (2.0));
    rig.load (B, music (2.0, 2, 48000.0, 2));
    editor.syncFromSession();
    // in = -1 marks an origin as empty once its slot is forgotten.
    editor.origins[A] = { 100, 200, "s", "t" };
    editor.selectedRegion = 1;

    // Forgetting acts on the session, the status, the origin and the selection at once. The mode
    // title and buttons change only when deliver() passes on the session's change message.
    editor.forgetA.onClick();
    EXPECT_EQ (rig.session.capture (A), nullptr);
    EXPECT_NE (rig.session.capture (B), nullptr);
    EXPECT_EQ (editor.statusLabel.getText(), "A cleared.");
    EXPECT_EQ (editor.origins[A].in, -1);
    EXPECT_EQ (editor.selectedRegion, -1);
    rig.deliver();
    EXPECT_EQ (editor.modeTitle.getText(), "CHECK");
    EXPECT_FALSE (editor.forgetA.isVisible());

    editor.origins[B] = { 100, 200, "s", "t" };
    // CLEAR ALL empties the remaining slot too. After delivery nothing is loaded, so the title
    // goes blank and CLEAR ALL hides.
    editor.clearAll.onClick();
    EXPECT_EQ (rig.session.capture (B), nullptr);
    EXPECT_EQ (editor.statusLabel.getText(), "Cleared.");
    EXPECT_EQ (editor.origins[B].in, -1);
    rig.deliver();
    EXPECT_FALSE (editor.clearAll.isVisible());
    EXPECT_EQ (editor.modeTitle.getText(), "");
}

TEST (EditorControls, MonitorVolumeAndLoop)
{
    EditorRig rig;
    auto& editor = rig.open();

    // The DIFF monitor writes 2 to both the session and the player's source, and the B toggle
    // turns off.
    editor.monitorDiff.onClick();
    EXPECT_EQ (rig.session.monitorSource.load(), 2);
    EXPECT_EQ (editor.player.source.listen.load(), 2);
    EXPECT_TRUE (editor.monitorDiff.getToggleState());
    EXPECT_FALSE (editor.monitorB.getToggleState());

    editor.volume.setValue (-6.5, juce::sendNotificationSync);
    EXPECT_EQ (Prefs().playbackDb(), -6.5f);

    // A loop is set with no change selected, so turning LOOP off must clear it directly.
    editor.player.setLoop (100, 200);
    editor.loopButton.setToggleState (false, juce::dontSendNotification);
    editor.loopButton.onClick();
    EXPECT_FALSE (editor.player.source.loop().active()) << "LOOP off clears the loop with no change chosen";
}

TEST (EditorControls, MatchToneOffSendsItsParameterAfterTheSettingsChanged)
{
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (2.0));
    rig.load (B, music (2.0, 2, 48000.0, 2));
    rig.putComparison (pairWith (false), regionsOf (1));
    editor.syncFromSession();
    ASSERT_TRUE (editor.globalPanel.matchButtons[GlobalPanel::Tone].isVisible());

    std::vector<std::pair<ParamId, float>> sent;
    bool toneOffWhenSent = false;
    // Reads the settings inside the callback to prove the parameter is sent only after MatchTone
    // has changed in the session.
    editor.onParamChange = [&] (ParamId id, float v)
    {
        sent.emplace_back (id, v);
        toneOffWhenSent = ! rig.session.settings().matchTone;
    };
    viewtest::click (editor.globalPanel.matchButtons[GlobalPanel::Tone], { 30.0f, 10.0f });
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].first, ParamId::MatchTone);
    EXPECT_EQ (sent[0].second, 0.0f);
    EXPECT_TRUE (toneOffWhenSent);
    // A MatchTone click leaves MatchLevel alone.
    EXPECT_TRUE (rig.session.settings().matchLevel);

    viewtest::click (editor.globalPanel.matchButtons[GlobalPanel::Level], { 30.0f, 10.0f });
    EXPECT_FALSE (rig.session.settings().matchLevel);
    EXPECT_EQ (sent.back().first, ParamId::MatchLevel);
}

TEST (EditorSync, TheCapturingLineGoesWhenItsCaptureComes)
{
    struct Case
    {
        const char* what;
        Slot asked;                 // the capture the status line announces
        const char* meanwhile;      // a status written before the capture comes; none: null
        Slot comes;                 // the capture that comes
        juce::String status;        // the status line after it
    };
    // The status line clears only when the announced slot's capture arrives while the line still
    // shows the capturing text.
    const Case cases[] = {
        { "the capture announced comes", A, nullptr, A, "" },
        { "B's capture announced comes", B, nullptr, B, "" },
        { "the other slot's capture comes", B, nullptr, A, "Capturing the selection as B..." },
        { "a status written meanwhile stays", A, "Not enough memory to capture this selection.", A,
          "Not enough memory to capture this selection." },
    };
    for (const auto& c : cases)
    {
        EditorRig rig;
        auto& editor = rig.open();
        editor.showCapturing (c.asked);
        EXPECT_EQ (editor.statusLabel.getText(), c.asked == A ? "Capturing the selection as A..."
                                                              : "Capturing the selection as B...")
            << c.what;
        if (c.meanwhile != nullptr)
            editor.setStatus (c.meanwhile);
        rig.load (c.comes, music (1.0));
        rig.deliver();
        EXPECT_EQ (editor.statusLabel.getText(), c.status) << c.what;
    }

    // A capture replacing one the slot held clears it too, once.
    EditorRig rig;
    // Replacing a capture the slot already held also clears the capturing line.
    auto& editor = rig.open();
    rig.load (A, music (1.0));
    rig.deliver();
    editor.showCapturing (A);
    rig.load (A, music (1.0, 2, 48000.0, 3));
    rig.deliver();
    EXPECT_EQ (editor.statusLabel.getText(), "");
    editor.setStatus ("A cleared.");
    // The line now holds another status, not the capturing text, so this third capture leaves it.
    rig.load (A, music (1.0, 2, 48000.0, 4));
    rig.deliver();
    EXPECT_EQ (editor.statusLabel.getText(), "A cleared.") << "only the capture announced clears the line";
}

TEST (EditorSync, TheGlobalPanelShowsALoneCapturesPeaksOnly)
{
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (B, music (2.0));
    // The second level is the one read as the lone capture's true peak.
    rig.putLevels (B, { -0.8f, -0.5f });
    editor.syncFromSession();
    ASSERT_TRUE (editor.globalPanel.peakLevels.has_value());
    EXPECT_EQ (editor.globalPanel.peakLevels->truePeakDb, -0.5f);

    // Peaks show only while exactly one capture is loaded.
    rig.load (A, music (2.0, 2, 48000.0, 2));
    rig.putLevels (A, { -3.0f, -2.0f });
    editor.syncFromSession();
    EXPECT_FALSE (editor.globalPanel.peakLevels.has_value()) << "two captures: no lone peaks";
}

TEST (EditorSync, TheOverviewTakesTheCapturesAndTheFlagsShown)
{
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (2.0, 1));
    rig.putFlags (A, { flagOf (Click::Kind::Click, 100), flagOf (Click::Kind::TruePeak, 200) });
    // Group mask 1 keeps only group 0, so of Click and TruePeak only the Click reaches the
    // overview.
    Prefs().setFlagGroups (1);
    editor.syncFromSession();
    EXPECT_EQ (editor.overview.a, rig.session.capture (A));
    ASSERT_NE (editor.overview.flagsA, nullptr);
    EXPECT_EQ (editor.overview.flagsA->size(), 1u);
    // B is empty, so the overview gets no list for it.
    EXPECT_EQ (editor.overview.flagsB, nullptr);
}

TEST (EditorControls, ASeekInTheOverviewMovesThePlayheadAndReleasesTheChoice)
{
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (2.0, 1));
    editor.syncFromSession();
    editor.selectedFlag = 0;
    editor.player.setLoop (100, 5000);
    editor.loopButton.setToggleState (true, juce::dontSendNotification);
    editor.lastPlayhead = 7;

    // A seek moves the player and the overview playhead, drops the flag choice, turns the loop and
    // its button off, and resets lastPlayhead to -1.
    editor.overview.onSeek (24000);
    EXPECT_EQ (editor.player.position(), 24000);
    EXPECT_EQ (editor.overview.playhead, 24000);
    EXPECT_EQ (editor.selectedFlag, -1);
    EXPECT_FALSE (editor.player.source.loop().active());
    EXPECT_FALSE (editor.loopButton.getToggleState());
    EXPECT_EQ (editor.lastPlayhead, -1);

    // locate moves the overview's playhead as well.
    editor.locate (12000);
    EXPECT_EQ (editor.overview.playhead, 12000);
}

TEST (EditorControls, TooltipsComeAndGo)
{
    EditorRig rig;
    auto& editor = rig.open();
    // Disabling destroys the tooltip window. Enabling creates it once, and a second enable keeps
    // the same window.
    editor.setTooltipsEnabled (false);
    EXPECT_EQ (editor.tooltipWindow, nullptr);
    editor.setTooltipsEnabled (true);
    auto* first = editor.tooltipWindow.get();
    editor.setTooltipsEnabled (true);
    EXPECT_EQ (editor.tooltipWindow.get(), first);
}

} // namespace
} // namespace kvr::test
