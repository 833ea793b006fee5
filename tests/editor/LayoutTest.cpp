// Where the children sit, what the editor paints behind and over them, and
// which slot a drop would fill.

#include "tests/editor/EditorRig.h"
#include "tests/views/support/ViewTesting.h"

#include <gtest/gtest.h>

namespace kvr::test
{
namespace
{

using Box = juce::Rectangle<int>;

TEST (EditorLayout, TwoCapturesAt1120By780)
{
    EditorRig rig;
    auto& e = rig.open();
    rig.load (A, music (2.0, 1));
    rig.load (B, music (2.0, 1, 48000.0, 2));
    e.syncFromSession();
    ASSERT_FALSE (e.channelStrip.isVisible());

    // The right column ends at 1104, 16 from the 1120 edge. Clear All starts at 1120 - 108.
    EXPECT_EQ (e.clearAll.getBounds(), Box (1012, 714, 92, 26));
    EXPECT_EQ (e.captureA.getBounds(), Box (16, 711, 124, 32));
    // B's capture, forget and lane controls sit 494 right of A's (510 - 16, 640 - 146, 672 - 178).
    EXPECT_EQ (e.captureB.getBounds(), Box (510, 711, 124, 32)) << "h = 494";
    EXPECT_EQ (e.forgetA.getBounds(), Box (146, 714, 26, 26));
    EXPECT_EQ (e.forgetB.getBounds(), Box (640, 714, 26, 26));
    EXPECT_EQ (e.laneInfoA.getBounds(), Box (178, 714, 324, 26));
    EXPECT_EQ (e.laneInfoB.getBounds(), Box (672, 714, 324, 26));
    // The overview runs from 56 to 162, and the map starts 8 below it. The map ends at 664, which
    // is 780 - 116.
    EXPECT_EQ (e.overview.getBounds(), Box (16, 56, 776, 106));
    EXPECT_EQ (e.map.getBounds(), Box (16, 170, 776, 494));
    // The side column starts at 804, 12 right of the map's edge at 792. Its panels stack with 10
    // between them, and the last ends at 664, level with the map.
    EXPECT_EQ (e.globalPanel.getBounds(), Box (804, 56, 300, 178));
    EXPECT_EQ (e.changeList.getBounds(), Box (804, 244, 300, 246)) << "f = 164";
    EXPECT_EQ (e.clickList.getBounds(), Box (804, 500, 300, 164));
    EXPECT_TRUE (e.changeList.isVisible());

    EXPECT_EQ (e.settingsButton.getBounds(), Box (1084, 10, 24, 24));
    EXPECT_EQ (e.autoButton.getBounds(), Box (458, 2, 78, 40));
    EXPECT_EQ (e.busyGauge.getBounds(), Box (764, 8, 100, 28)) << "beside the MODE group";
    EXPECT_EQ (e.summaryLabel.getBounds(), Box (876, 12, 184, 20));
    EXPECT_EQ (e.monitorDiff.getBounds(), Box (168, 676, 56, 26));
    EXPECT_EQ (e.timeLabel.getBounds(), Box (492, 676, 190, 26));
    EXPECT_EQ (e.fineButton.getBounds(), Box (1038, 676, 66, 26));
    EXPECT_EQ (e.statusLabel.getBounds(), Box (140, 758, 752, 18));
    EXPECT_EQ (e.versionLabel.getBounds(), Box (904, 758, 200, 18));
    // The resizer fills the 16 by 16 corner: 1104 + 16 = 1120 and 764 + 16 = 780.
    EXPECT_EQ (e.resizer.getBounds(), Box (1104, 764, 16, 16));
}

TEST (EditorLayout, OneCaptureAt1000By680)
{
    EditorRig rig;
    Prefs stored;
    // Stored before open(), so the editor opens at this size.
    stored.setUiSize (1000, 680);
    auto& e = rig.open();
    rig.load (A, music (2.0, 1));
    e.syncFromSession();
    ASSERT_TRUE (e.checkMode);
    EXPECT_FALSE (e.changeList.isVisible());
    // With one capture the change list is hidden, and the flags list takes its top at 244. Its
    // bottom, 564, is 680 - 116, and its x, 684, is 1000 - 16 - 300.
    EXPECT_EQ (e.clickList.getBounds(), Box (684, 244, 300, 320));
    EXPECT_EQ (e.busyGauge.getX(), 392) << "in CHECK the gauge takes the MODE group's place";
    EXPECT_EQ (e.summaryLabel.getX(), 504);
}

TEST (EditorLayout, TheChannelStripPushesTheOverviewDown)
{
    EditorRig rig;
    auto& e = rig.open();
    rig.load (A, music (2.0, 2));
    e.syncFromSession();
    ASSERT_TRUE (e.channelStrip.isVisible());
    // The strip's 24 rows plus a gap of 6 move the overview from 56 to 86. The map grows down from
    // 200 yet keeps its bottom, so its height drops from 494 to 464.
    EXPECT_EQ (e.channelStrip.getBounds(), Box (16, 56, 776, 24));
    EXPECT_EQ (e.overview.getBounds(), Box (16, 86, 776, 106));
    EXPECT_EQ (e.map.getBounds(), Box (16, 200, 776, 464));
    EXPECT_EQ (e.map.getBottom(), 780 - 116);
}

TEST (EditorLayout, ForgetAndRestoreMakeRoomInTheCaptureRow)
{
    EditorRig rig;
    auto& e = rig.open();
    rig.load (B, music (2.0, 1));
    e.syncFromSession();
    ASSERT_FALSE (e.forgetA.isVisible());
    // Only B is loaded, so A's row has no forget button, and both hidden RESTORE and the lane text
    // start at 150.
    EXPECT_EQ (e.restoreA.getX(), 150);
    EXPECT_EQ (e.laneInfoA.getX(), 150) << "the lane text takes the hidden RESTORE's place";
    EXPECT_EQ (e.restoreB.getX(), 494 + 178);

    e.restoreA.setVisible (true);
    e.resized();
    // A shown RESTORE pushes the lane text to 306 and narrows it to 196, so it still ends at 502.
    EXPECT_EQ (e.laneInfoA.getBounds(), Box (306, 714, 196, 26));

    rig.load (A, music (2.0, 1, 48000.0, 2));
    e.syncFromSession();
    e.restoreA.setVisible (true);   // a sync shows RESTORE only for a capture with an origin
    e.resized();
    // Once A holds audio its forget button returns at 146, shifting RESTORE to 178 and the lane
    // text to 334.
    EXPECT_EQ (e.restoreA.getX(), 178);
    EXPECT_EQ (e.laneInfoA.getX(), 334);
}

TEST (EditorLayout, TheTimeLabelStopsBeforeTheSensitivityCaption)
{
    struct Case
    {
        int width, timeWidth;
    };
    EditorRig rig;
    auto& e = rig.open();
    // The width grows by one pixel per pixel of editor width, from 188 at 1000 to its cap of 190
    // at 1002.
    for (const auto& c : { Case { 1000, 188 }, Case { 1001, 189 }, Case { 1002, 190 }, Case { 1120, 190 } })
    {
        e.setSize (c.width, 700);
        EXPECT_EQ (e.timeLabel.getWidth(), c.timeWidth) << c.width;
        EXPECT_LE (e.timeLabel.getRight(), e.sensitivityCaption.getX() - 8);
    }
}

TEST (EditorLayout, ASizeBelowTheLimitsIsLaidOutButNotStored)
{
    EditorRig rig;
    auto& e = rig.open();
    std::vector<juce::Point<int>> told;
    e.onSizeChange = [&] (int w, int h) { told.emplace_back (w, h); };

    e.setSize (1300, 900);
    e.setSize (900, 600);
    // Both sizes are reported and laid out, as clearAll at 900 - 108 shows. The prefs, however,
    // still hold the earlier 1300 by 900.
    EXPECT_EQ (told, (std::vector<juce::Point<int>> { { 1300, 900 }, { 900, 600 } }));
    Prefs stored;
    EXPECT_EQ (stored.uiWidth(), 1300);
    EXPECT_EQ (stored.uiHeight(), 900);
    EXPECT_EQ (e.clearAll.getX(), 900 - 108);
}

TEST (EditorLayout, TitleButtonsRunLeftwardsAndNarrowTheSummary)
{
    EditorRig rig;
    auto& e = rig.open();
    auto& first = e.addTitleButton ("ONE");
    auto& second = e.addTitleButton ("TWO");
    // Buttons step left by 86 from 48 inside the right edge, each 80 wide: the first at 986, the
    // second at 900.
    EXPECT_EQ (first.getBounds(), Box (1120 - 48 - 86, 12, 80, 20));
    EXPECT_EQ (second.getBounds(), Box (1120 - 48 - 172, 12, 80, 20));
    // The summary narrows to 900 - 392 - 124 = 384.
    EXPECT_EQ (e.summaryLabel.getWidth(), (1120 - 48 - 172) - 392 - 124);
}

TEST (EditorLayout, AnOpenDrawerCoversEverythingBelowTheHeader)
{
    EditorRig rig;
    auto& e = rig.open();
    e.showSettings (true);
    e.resized();
    // The drawer runs from the header's bottom at 44 to the editor's bottom, 44 + 736 = 780.
    EXPECT_EQ (e.settingsDrawer->getBounds(), Box (0, 44, 1120, 736));
}

//==============================================================================
TEST (EditorDrop, TheSlotFollowsThePoint)
{
    EditorRig rig;
    auto& e = rig.open();
    struct Case
    {
        juce::Point<int> p;
        Slot slot;
    };
    const int rowTop = e.captureA.getY();
    // In the lanes, rows down to 108 go to A and 109 to B. In the capture row, x up to 505 goes to
    // A and 506 to B, and the row's zone reaches 8 above it but not 9. Anywhere else goes to A
    // while both slots are empty.
    for (const auto& c : { Case { { 100, 60 }, A }, Case { { 100, 108 }, A }, Case { { 100, 109 }, B },
                           Case { { 791, 161 }, B }, Case { { 200, rowTop - 8 }, A },
                           Case { { 505, rowTop + 40 }, A }, Case { { 506, rowTop }, B },
                           Case { { 600, rowTop - 9 }, A }, Case { { 600, 400 }, A } })
        EXPECT_EQ (e.slotForDrop (c.p), c.slot) << c.p.toString();

    rig.load (A, music (1.0, 1));
    e.syncFromSession();
    // Once A holds audio, every point outside the lanes and the row picks B.
    EXPECT_EQ (e.slotForDrop ({ 600, 400 }), B) << "elsewhere: B once A holds audio";
    EXPECT_EQ (e.slotForDrop ({ 600, rowTop - 9 }), B);
}

TEST (EditorDrop, TheHighlightOutlinesTheLaneAndTheCaptureArea)
{
    EditorRig rig;
    auto& e = rig.open();
    // Rendered before the highlight so pixels can be compared.
    const auto plain = viewtest::render (e);
    e.setVisible (true);   // JUCE drops the repaints of a hidden component
    auto& repaints = viewtest::countRepaints (e);
    const int before = repaints.repaints;
    e.setDropHighlight (1);
    const int after = repaints.repaints;
    EXPECT_GT (after, before);
    // Setting the same slot again must not repaint.
    e.setDropHighlight (1);
    EXPECT_EQ (repaints.repaints, after) << "the same slot repaints nothing";
    const auto lit = viewtest::render (e);
    viewtest::writeSnapshot (lit, "editor", "drop-b");

    // This counts the pixels inside the box that differ between the plain and highlighted renders.
    auto differing = [&] (Box box)
    {
        int n = 0;
        for (int y = box.getY(); y < box.getBottom(); ++y)
            for (int x = box.getX(); x < box.getRight(); ++x)
                n += plain.image.getPixelAt (x, y) != lit.image.getPixelAt (x, y) ? 1 : 0;
        return n;
    };
    EXPECT_EQ (differing ({ 20, 58, 760, 48 }), 0) << "lane A untouched";
    EXPECT_GT (differing ({ 20, 112, 760, 48 }), 1000) << "lane B filled";
    EXPECT_GT (differing ({ 500, 705, 20, 40 }), 0) << "B's capture area outlined";
    EXPECT_EQ (differing ({ 10, 705, 130, 40 }), 0) << "A's capture area untouched";
    // The highlighted lane must show the bright accent ink of its label.
    EXPECT_TRUE (viewtest::inkReaches (lit, { 600, 112, 180, 48 }, Theme::accentBright, 2)) << "DROP AS B";
}

} // namespace
} // namespace kvr::test
