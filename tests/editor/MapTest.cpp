// What the editor gives the change map and takes from it: the message and
// progress, the view shared with the overview, loops dragged on it, its
// playhead and pages while playing, and the time shown under it.

#include "tests/editor/EditorRig.h"
#include "tests/views/support/ViewTesting.h"

#include <gtest/gtest.h>

namespace kvr::test
{
namespace
{

// One row of the table below: setUp brings the rig to a state, hint goes into the editor's
// usageHint first, and text is the placeholder the map must show after syncFromSession.
struct Message
{
    // Becomes the test's name through the generator that closes the instantiation, so each row
    // needs a distinct name made of letters, digits and underscores, as gtest requires.
    const char* name;
    std::function<void (EditorRig&)> setUp;
    juce::String hint;
    juce::String text;
};

class EditorMapMessages : public ::testing::TestWithParam<Message>
{
};

TEST_P (EditorMapMessages, SayWhatToDoNext)
{
    EditorRig rig;
    auto& editor = rig.open();
    // The hint is set before setUp and the sync, so the placeholder worked out during
    // syncFromSession can take it; the NothingWithHint row shows a hint taking the place of the
    // default text while nothing is captured.
    editor.usageHint = GetParam().hint;
    GetParam().setUp (rig);
    editor.syncFromSession();
    EXPECT_EQ (editor.map.placeholder, GetParam().text);
}

// The rows climb from nothing captured to a finished comparison. A slot loaded without a
// spectrogram reads as analysing. Both slots loaded with no comparison read as comparing. Once a
// comparison is put in, the placeholder is empty.
INSTANTIATE_TEST_SUITE_P (
    Table, EditorMapMessages,
    ::testing::Values (
        Message { "Nothing", [] (EditorRig&) {}, "", "Capture the earlier version as A and the new version as B." },
        Message { "NothingWithHint", [] (EditorRig&) {}, "Select a clip, then CAPTURE A.", "Select a clip, then CAPTURE A." },
        Message { "OnlyBAnalysing", [] (EditorRig& r) { r.load (B, music (1.0, 1)); }, "", "Analysing..." },
        Message { "OnlyB", [] (EditorRig& r) { r.load (B, music (1.0, 1)); r.putSpectrogram (B); }, "",
                  "Now capture the earlier version as A." },
        Message { "OnlyA", [] (EditorRig& r) { r.load (A, music (1.0, 1)); r.putSpectrogram (A); }, "",
                  "Now capture the new version as B." },
        Message { "BothComparing",
                  [] (EditorRig& r)
                  {
                      r.load (A, music (1.0, 1));
                      r.load (B, music (1.0, 1, 48000.0, 2));
                  },
                  "", "Comparing..." },
        Message { "BothCompared",
                  [] (EditorRig& r)
                  {
                      // The comparison is put with the same pair whose a and b were loaded, so the
                      // editor holds both captures and their result.
                      const auto pair = realPair();
                      r.load (A, pair->a);
                      r.load (B, pair->b);
                      r.putComparison (pair, regionsOf (1));
                  },
                  "", "" }),
    [] (const auto& info) { return std::string (info.param.name); });

// The table pins where a step becomes visible: after the repaint at 0.3, a rise to 0.304 stays
// quiet and a rise to 0.306 repaints, and the same value twice does not repaint.
TEST (EditorMap, ProgressRepaintsOnlyForAVisibleStep)
{
    struct Step
    {
        float progress;
        bool repaints;
    };
    EditorRig rig;
    auto& e = rig.open();
    e.setVisible (true);   // JUCE drops the repaints of a hidden component
    // The count is read before and after each tick, so each step is judged only by the repaints it
    // caused itself.
    auto& counter = viewtest::countRepaints (e.map);
    rig.session.analysisRunning = true;
    for (const auto& s : { Step { 0.001f, true }, Step { 0.3f, true }, Step { 0.304f, false },
                           Step { 0.306f, true }, Step { 0.306f, false } })
    {
        rig.session.analysisProgress = s.progress;
        const int before = counter.repaints;
        // timerCallback is the editor's poll of the session; each step is exactly one tick.
        e.timerCallback();
        EXPECT_EQ (counter.repaints > before, s.repaints) << s.progress;
    }
    // The map keeps the latest progress the ticks passed on.
    EXPECT_FLOAT_EQ (e.map.progress, 0.306f);
}

/** An editor showing 2 s of mono at 48 kHz alone, its view (0, 48000). */
struct PagingRig
{
    // Visible so that repaints are not dropped. One mono capture of 2 s at 48 kHz spans 96000
    // samples, and the view is set to its first second. Previewing is on, so each tick reads the
    // host's playhead.
    PagingRig()
    {
        editor.setVisible (true);
        rig.load (A, music (2.0, 1));
        rig.putSpectrogram (A);
        editor.syncFromSession();
        editor.map.setView ({ 0, 48000 });
        rig.session.previewing = true;
    }

    /** One tick with the host's preview playhead at position. */
    void tickAt (int64_t position)
    {
        rig.session.previewPlayhead = position;
        editor.timerCallback();
    }

    // Declared first, so the rig exists when editor is bound to rig.open() in member order, before
    // the constructor body runs.
    EditorRig rig;
    MainView& editor = rig.open();
};

TEST (EditorMap, APlayheadRunningOffTheViewTurnsAPage)
{
    PagingRig p;
    // 47990 lies inside (0, 48000), so the playhead is shown on both views and no page turns.
    p.tickAt (47990);
    EXPECT_EQ (p.editor.map.playhead, 47990);
    EXPECT_EQ (p.editor.overview.playhead, 47990);
    // 48100 crossed the view's end while playing: the new view starts at 48100 - 960 = 47140 and
    // keeps the width of 48000, so it ends at 95140.
    p.tickAt (48100);
    EXPECT_EQ (p.editor.map.view, (TimeRange { 47140, 95140 })) << "48100 - 960, the width kept";
    EXPECT_EQ (p.editor.overview.view, p.editor.map.view);
}

TEST (EditorMap, NoPageForAJumpASeekOrTheLastSample)
{
    {
        PagingRig p;
        p.tickAt (20000);
        p.tickAt (60000);   // a jump from inside past the end: a page, held inside the capture
        // 60000 - 960 = 59040 would give a view ending at 107040, past the capture's 96000, so the
        // view is pushed back to end there: (48000, 96000).
        EXPECT_EQ (p.editor.map.view, (TimeRange { 48000, 96000 }));
    }
    {
        PagingRig p;
        p.editor.map.setView ({ 48000, 96000 });
        p.tickAt (95990);
        // 96000 is the capture's end, so a view already ending there does not move.
        p.tickAt (96000);
        EXPECT_EQ (p.editor.map.view, (TimeRange { 48000, 96000 })) << "the end of the capture";
    }
    {
        PagingRig p;
        p.tickAt (50000);   // from outside the view
        // The previous playhead lay outside the view, so the move to 50100 turns no page.
        p.tickAt (50100);
        EXPECT_EQ (p.editor.map.view, (TimeRange { 0, 48000 }));
    }
    {
        PagingRig p;
        p.tickAt (47990);
        p.editor.locate (47995);   // a seek forgets the last playhead
        // With previewing off, the tick sees no motion and lastPlayhead stays at -1, its value for
        // no previous playhead.
        p.rig.session.previewing = false;
        p.editor.timerCallback();
        EXPECT_EQ (p.editor.lastPlayhead, -1) << "not moving";
    }
}

TEST (EditorMap, TheTimeCountsFromBsOriginInCompare)
{
    EditorRig rig;
    auto& e = rig.open();
    // With nothing loaded, the label is empty and both playheads read -1.
    e.timerCallback();
    EXPECT_EQ (e.timeLabel.getText(), "") << "nothing captured";
    EXPECT_EQ (e.map.playhead, -1);
    EXPECT_EQ (e.overview.playhead, -1);

    const auto pair = realPair();
    rig.load (A, pair->a);
    rig.load (B, pair->b);
    rig.putComparison (pair, regionsOf (1));
    e.syncFromSession();
    // A's origin is set far off, yet it plays no part: only B's in is added to the playhead.
    e.origins[A].in = 480000;
    e.origins[B].in = 0;
    rig.session.previewing = true;
    rig.session.previewPlayhead = 96000;
    e.timerCallback();
    // With B's in at 0, the playhead 96000 reads as 2 s, so the time shown is B's in plus the
    // playhead at 48000 per second. Only the part before the separator is checked.
    EXPECT_TRUE (e.timeLabel.getText().startsWith ("0:02.000  /  ")) << e.timeLabel.getText();

    // 48000 + 96000 = 144000 samples read as 3 s.
    e.origins[B].in = 48000;
    e.timerCallback();
    EXPECT_TRUE (e.timeLabel.getText().startsWith ("0:03.000  /  ")) << e.timeLabel.getText();
}

TEST (EditorMap, ALoopDraggedOnTheMapIsPlayedAndAnEmptyOneTurnsLoopOff)
{
    EditorRig rig;
    auto& e = rig.open();
    rig.load (A, music (2.0, 1));
    e.syncFromSession();

    // A dragged range turns LOOP on, sets the player's loop to it and moves the player to its
    // start.
    e.map.onLoopRange (4800, 24000);
    EXPECT_TRUE (e.loopButton.getToggleState());
    EXPECT_EQ (e.player.source.loop().start, 4800);
    EXPECT_EQ (e.player.source.loop().end, 24000);
    EXPECT_EQ (e.player.position(), 4800);

    e.player.seek (30000);
    // An empty range, with its start equal to its end, turns the loop off and leaves the player
    // where it is.
    e.map.onLoopRange (0, 0);
    EXPECT_FALSE (e.loopButton.getToggleState());
    EXPECT_FALSE (e.player.source.loop().active());
    EXPECT_EQ (e.player.position(), 30000) << "the playhead stays";

    e.map.onLoopRange (4800, 24000);
    e.map.selection = { 4800, 24000 };
    // The toggle is flipped without notification and onClick is then called directly, so the
    // handler runs once, as after a click that turned LOOP off.
    e.loopButton.setToggleState (false, juce::dontSendNotification);
    e.loopButton.onClick();
    EXPECT_FALSE (e.player.source.loop().active());
    EXPECT_EQ (e.map.selection, (TimeRange { 0, 0 })) << "LOOP off clears the map's loop too";
}

TEST (EditorMap, TheViewIsSharedWithTheOverview)
{
    EditorRig rig;
    auto& e = rig.open();
    rig.load (A, music (2.0, 1));
    rig.putSpectrogram (A);
    e.syncFromSession();
    // After the sync, the view covers the whole 2 s capture of 96000 samples.
    EXPECT_EQ (e.map.view, (TimeRange { 0, 96000 }));
    EXPECT_EQ (e.overview.view, e.map.view);

    // The asked range (90000, 100000) runs past 96000. The map keeps its width of 10000 and shifts
    // it to end at the capture's end.
    e.overview.onViewChange ({ 90000, 100000 });
    EXPECT_EQ (e.map.view, (TimeRange { 86000, 96000 })) << "the map clamps";
    EXPECT_EQ (e.overview.view, e.map.view);

    // A zoom by 0.5 halves the width from 10000 to 5000, and the overview follows the map.
    e.overview.onZoom (48000, 0.5);
    EXPECT_EQ (e.overview.view, e.map.view);
    EXPECT_EQ (e.map.view.end - e.map.view.start, 5000);
}

TEST (EditorMap, ListeningToAShowsAsSpectrogramBehindTheMap)
{
    EditorRig rig;
    auto& e = rig.open();
    e.map.image = juce::Image (juce::Image::ARGB, 4, 4, true);
    // setListen picks the slot whose spectrogram lies behind the map, 0 for A and 1 for B, and
    // drops the image when the slot changes so that it is drawn again.
    e.setListen (Player::A);
    EXPECT_EQ (e.map.backgroundSlot, 0);
    EXPECT_TRUE (e.map.image.isNull()) << "the picture is made again";
    e.map.image = juce::Image (juce::Image::ARGB, 4, 4, true);
    e.setListen (Player::B);
    EXPECT_EQ (e.map.backgroundSlot, 1);
    EXPECT_TRUE (e.map.image.isNull());
    e.map.image = juce::Image (juce::Image::ARGB, 4, 4, true);
    // DIFF shows B's spectrogram as B did, so the slot does not change and the image is kept.
    e.setListen (Player::Diff);
    EXPECT_FALSE (e.map.image.isNull()) << "DIFF shows B's, as B did";
}

TEST (EditorMap, AFlagMarkIsTheRowOfTheSlotShownAlone)
{
    EditorRig rig;
    auto& e = rig.open();
    rig.load (B, music (1.0, 1));
    // Only B is loaded here, with two flags.
    rig.putFlags (B, { flagOf (Click::Kind::Click, 10), flagOf (Click::Kind::Click, 20) });
    e.syncFromSession();
    EXPECT_EQ (e.flagRowForMark (1), 1);
    EXPECT_EQ (e.flagRowForMark (2), -1);

    rig.load (A, music (1.0, 1, 48000.0, 2));
    rig.putFlags (A, { flagOf (Click::Kind::Click, 5), flagOf (Click::Kind::Click, 15), flagOf (Click::Kind::Click, 25) });
    e.syncFromSession();
    EXPECT_EQ (e.flagRowForMark (2), 2) << "A is shown: its rows come first";
    EXPECT_EQ (e.flagRowForMark (3), -1) << "B's rows are skipped";
    // -1 asks for no mark and gets no row.
    EXPECT_EQ (e.flagRowForMark (-1), -1);
}

} // namespace
} // namespace kvr::test
