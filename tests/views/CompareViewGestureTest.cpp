// The change map's gestures, by synthetic mouse events: clicks, drags to
// loop, double-clicks, wheel, pinch, and what each reports to the editor.

#include "tests/views/support/MapScenes.h"
#include "tests/views/support/Pairs.h"
#include "tests/views/support/ViewTesting.h"
#include "ui/views/map/MapGeometry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace
{
namespace vt = kvr::viewtest;
using kvr::CompareView;
using kvr::TimeRange;
using Kind = kvr::ChangeRegion::Kind;

// A view 600 px wide over B of 102,400 samples (200 frames), showing 100
// samples per pixel: sample s at x = 44 + s / 100, once placed at `from`.
// Every callback is written down in order.
struct Gestures
{
    // The scene holds 200 frames of default tiles; the spans passed in place A against B, which
    // can move the timeline's start below 0.
    explicit Gestures (int64_t from = 0, std::vector<kvr::Span> spans = {})
        : scene (vt::mapScene (200, 42, [] (int, int) { return kvr::test::ScoredTile {}; }, std::move (spans)))
    {
        view.setBounds (0, 0, 600, 300);
        scene.showIn (view);
        // 54,800 samples over the map's 548 px give the 100 samples per pixel that every
        // expectation here is worked from; e.g. x 200 is (200 - 44) * 100 = 15600.
        view.setView ({ from, from + 54800 });
        // Each callback appends a line to events, so a test compares the whole order of reports,
        // including a loop reported and then cleared.
        view.onSeek = [this] (int64_t s) { said ("seek " + std::to_string (s)); };
        view.onRegionClick = [this] (int i) { said ("region " + std::to_string (i)); };
        view.onFlagClick = [this] (int i) { said ("flag " + std::to_string (i)); };
        view.onLoopRange = [this] (int64_t a, int64_t b) { said ("loop " + std::to_string (a) + " " + std::to_string (b)); };
        view.onViewChange = [this] (TimeRange r) { said ("view " + std::to_string (r.start) + " " + std::to_string (r.end)); };
    }

    void said (const std::string& line) { events.push_back (line); }

    // Converts x through the map's current left edge and width and the current view, so it follows
    // zooms, as the wheel tests rely on.
    int64_t sampleUnder (float x) const
    {
        const auto m = view.layout().map;
        return kvr::mapgeometry::sampleAtX (view.view, m.getX(), m.getWidth(), x);
    }

    vt::MapScene scene;
    CompareView view;
    std::vector<std::string> events;
};

using Events = std::vector<std::string>;

// A drag of 5 px or less is a click at the release point; from 6 px it loops from the press at
// 15600. A loop shorter than 2400 samples (50 ms at 48 kHz) is still reported, then cleared with
// loop 0 0 and treated as a click.
TEST (CompareViewGestures, FivePixelsClickSixStartLoops)
{
    struct Case
    {
        const char* name;
        float to;
        Events events;
        TimeRange selection;
    };
    const Case cases[] = {
        { "5 px: a click", 205.0f, { "region -1", "seek 16100" }, { 0, 0 } },
        { "6 px: a loop of 600 samples, too short: cleared, then a click", 206.0f,
          { "loop 15600 16200", "loop 0 0", "region -1", "seek 16200" }, { 0, 0 } },
        { "30 px: every drag event reports, the loop stays", 230.0f,
          { "loop 15600 16350", "loop 15600 17100", "loop 15600 17850", "loop 15600 18600" }, { 15600, 18600 } },
        { "leftwards", 170.0f,
          { "loop 14850 15600", "loop 14100 15600", "loop 13350 15600", "loop 12600 15600" }, { 12600, 15600 } },
        { "49 ms: cleared, then a click", 223.52f, { "loop 15600 17952", "loop 0 0", "region -1", "seek 17952" },
          { 0, 0 } },
        { "50 ms: kept", 224.0f, { "loop 15600 18000" }, { 15600, 18000 } },
    };
    for (const auto& c : cases)
    {
        Gestures g;
        // The two cases near 224 px drag in one step, so only the final, millisecond-exact loop is
        // reported; the rest move in four equal steps, e.g. 30 px as 7.5 px or 750 samples each.
        const int steps = c.to > 223.0f && c.to < 225.0f ? 1 : 4;
        vt::drag (g.view, { 200, 100 }, { c.to, 100 }, {}, steps);
        EXPECT_EQ (g.events, c.events) << c.name;
        EXPECT_EQ (g.view.selection, c.selection) << c.name;
        // Release ends the drag in every case, whether the loop was cleared or kept.
        EXPECT_FALSE (g.view.dragging) << c.name;
    }
}

TEST (CompareViewGestures, VerticalMovementStartsNoDrag)
{
    Gestures g;
    // Only 4 px across, however far down: a click at x 204, sample 16000.
    vt::drag (g.view, { 200, 60 }, { 204, 200 });
    EXPECT_EQ (g.events, (Events { "region -1", "seek 16000" }));
}

TEST (CompareViewGestures, ClickOnEmptyMapReportsNoRegionThenSeeksAndKeepsTheLoop)
{
    Gestures g;
    *g.scene.regions = { vt::regionOf (Kind::Level, 40000, 45000) };   // x 444 to 494
    // One step from x 100 to 160 draws a loop from 5600 to 11600.
    vt::drag (g.view, { 100, 100 }, { 160, 100 }, {}, 1);
    ASSERT_EQ (g.view.selection, (TimeRange { 5600, 11600 }));
    g.events.clear();

    // Off the region's columns (x 444 to 494): no region, then a seek to (300 - 44) * 100.
    vt::click (g.view, { 300, 100 });
    EXPECT_EQ (g.events, (Events { "region -1", "seek 25600" }));
    EXPECT_EQ (g.view.selection, (TimeRange { 5600, 11600 })) << "a click leaves the loop drawn";

    g.events.clear();
    // At 600 Hz inside the region's columns, the click selects it and reports no seek.
    vt::click (g.view, { 460, g.view.yForHz (600.0f, g.view.layout().map) });
    EXPECT_EQ (g.events, (Events { "region 0" })) << "a region: no seek";
}

TEST (CompareViewGestures, PositionsOutsideTheTimelineAreHeldToIt)
{
    // A starts half a second before B: the timeline starts at -24000.
    Gestures g (-24000, { { 0, 102400, true, 24000.0 } });
    ASSERT_EQ (g.view.extent(), (TimeRange { -24000, 102400 }));
    // The view starts at the extent's start, -24000, and keeps its 54,800 samples.
    ASSERT_EQ (g.view.view, (TimeRange { -24000, 30800 }));

    vt::click (g.view, { 20, 100 });   // the label margin: -26400
    EXPECT_EQ (g.events, (Events { "region -1", "seek -24000" }));

    // A loop dragged from the margin starts at the timeline's start.
    g.events.clear();
    // x 10 maps to -27400, held to -24000; x 100 maps to -24000 + 5600.
    vt::drag (g.view, { 10, 100 }, { 100, 100 }, {}, 1);
    EXPECT_EQ (g.events, (Events { "loop -24000 -18400" }));

    // Placed so the view ends at B's end: 47600 + 54800 = 102400.
    Gestures end (47600);
    ASSERT_EQ (end.view.view, (TimeRange { 47600, 102400 }));
    // x 599 maps to 47600 + 55500 = 103100, held to 102400.
    vt::click (end.view, { 599, 100 });
    EXPECT_EQ (end.events, (Events { "region -1", "seek 102400" }));
    end.events.clear();
    // From 102200 to the held end is a loop of 200 samples, too short, so it is cleared and
    // treated as a click.
    vt::drag (end.view, { 590, 100 }, { 599, 100 }, {}, 1);
    EXPECT_EQ (end.events, (Events { "loop 102200 102400", "loop 0 0", "region -1", "seek 102400" }));
}

TEST (CompareViewGestures, DoubleClickShowsTheRegionOrTheWholeTimeline)
{
    Gestures g;
    *g.scene.regions = { vt::regionOf (Kind::Level, 30000, 40000) };   // x 344 to 444
    const float y = g.view.yForHz (600.0f, g.view.layout().map);
    // A double-click inside the region, x 344 to 444, zooms to it padded by 24000 samples on each
    // side.
    vt::click (g.view, { 400, y }, {}, 2);
    EXPECT_EQ (g.events.back(), "view 6000 64000") << "the region with half a second each side";
    EXPECT_EQ (g.view.view, (TimeRange { 6000, 64000 }));

    g.events.clear();
    // Off any region, a double-click shows the whole extent, 0 to 102400.
    vt::click (g.view, { 100, y }, {}, 2);
    EXPECT_EQ (g.events.back(), "view 0 102400");
}

TEST (CompareViewGestures, WheelWithCommandOrControlZoomsAroundThePointer)
{
    for (const auto modifier : { juce::ModifierKeys::ctrlModifier, juce::ModifierKeys::commandModifier })
    {
        Gestures g (20000);
        // Pointer at x 300 in a view from 20000: 20000 + 256 * 100 = 45600.
        const int64_t under = g.sampleUnder (300);
        // Up by 0.5 scales the length to 0.64 of 54800, or 35072, keeping the pointer's fraction
        // 256 / 548, so the start is 45600 - 16384 = 29216.
        vt::wheel (g.view, { 300, 100 }, 0.0f, 0.5f, juce::ModifierKeys (modifier));
        EXPECT_EQ (g.view.view, (TimeRange { 29216, 64288 })) << "0.8^2 of 54800 samples";
        EXPECT_EQ (g.sampleUnder (300), under);
        EXPECT_EQ (g.events, (Events { "view 29216 64288" }));

        vt::wheel (g.view, { 300, 100 }, 0.0f, -0.5f, juce::ModifierKeys (modifier));
        EXPECT_GT (g.view.view.length(), 35072) << "wheel down zooms out";
        // Zooming back out keeps the pointer's sample only to within one, since the view's ends
        // are whole samples.
        EXPECT_NEAR (double (g.sampleUnder (300)), double (under), 1.0);
    }
}

TEST (CompareViewGestures, WheelScrollsByTheLargerDeltaOrByYOnTies)
{
    struct Case
    {
        const char* name;
        float dx, dy;
        TimeRange view;
    };
    // A delta of 0.1 moves the view by 3288 samples, 6 % of its length. The tie of 0.1 and -0.1
    // takes y and so moves later. A delta of 2 would move 65760 samples, past 0, so the view is
    // held at 0 with its length kept.
    const Case cases[] = {
        { "x larger: a positive delta moves earlier", 0.1f, 0.05f, { 16712, 71512 } },
        { "equal: y", 0.1f, -0.1f, { 23288, 78088 } },
        { "y larger", 0.0f, 0.1f, { 16712, 71512 } },
        { "past the start: held", 0.0f, 2.0f, { 0, 54800 } },
    };
    for (const auto& c : cases)
    {
        Gestures g (20000);
        vt::wheel (g.view, { 300, 100 }, c.dx, c.dy);
        EXPECT_EQ (g.view.view, c.view) << c.name;
        // Every case reports the view exactly once.
        EXPECT_EQ (g.events.size(), 1u) << c.name;
    }
}

TEST (CompareViewGestures, PinchZoomsByItsScale)
{
    Gestures g (20000);
    // Scale 2 halves the length to 27400 around sample 45600: 45600 - 27400 * 256 / 548 = 32800.
    g.view.mouseMagnify (vt::mouseEvent (g.view, { 300, 100 }), 2.0f);
    EXPECT_EQ (g.view.view, (TimeRange { 32800, 60200 })) << "half as long around the pointer";
    EXPECT_EQ (g.events, (Events { "view 32800 60200" }));

    // Zero, negative and NaN scales change nothing and report nothing.
    for (const float bad : { 0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN() })
        g.view.mouseMagnify (vt::mouseEvent (g.view, { 300, 100 }), bad);
    EXPECT_EQ (g.view.view, (TimeRange { 32800, 60200 }));
    EXPECT_EQ (g.events.size(), 1u) << "a scale of 0 or less is ignored";
}

TEST (CompareViewGestures, ZoomAroundAndSetViewRangeReportTheClampedView)
{
    Gestures g (20000);
    // 47400 sits halfway through 20000 to 74800, so half the length, 27400, keeps it halfway:
    // 33700 + 13700.
    g.view.zoomAround (47400, 0.5);
    EXPECT_EQ (g.view.view, (TimeRange { 33700, 61100 }));
    // None of these factors reports a view.
    for (const double bad : { 0.0, -1.0, std::numeric_limits<double>::infinity() })
        g.view.zoomAround (47400, bad);
    // A huge factor is held to the whole extent, reported as 0 to 102400.
    g.view.zoomAround (47400, 1.0e12);
    // A reversed range from 500 comes out 2400 samples long, 500 to 2900.
    g.view.setViewRange (500, 100);
    EXPECT_EQ (g.events, (Events { "view 33700 61100", "view 0 102400", "view 500 2900" }));
}

// In check mode, a click near a flag reports the flag alone; elsewhere it seeks, with no region
// report.
TEST (CompareViewGestures, FlagsInCheckMode)
{
    CompareView view;
    view.setBounds (0, 0, 600, 300);
    auto scene = vt::checkScene (200, 6, [] (int, int) { return -40.0f; });
    *scene.flags = { vt::flagAt (10000), vt::flagAt (30000, kvr::Click::Kind::TruePeak) };
    scene.showIn (view);
    view.setView ({ 0, 54800 });
    Events events;
    view.onSeek = [&] (int64_t s) { events.push_back ("seek " + std::to_string (s)); };
    view.onFlagClick = [&] (int i) { events.push_back ("flag " + std::to_string (i)); };
    view.onRegionClick = [&] (int i) { events.push_back ("region " + std::to_string (i)); };

    // The flag at 30000 lies at x 344, 2 px away, and is index 1.
    vt::click (view, { 346, 100 });
    // x 400 maps to (400 - 44) * 100 = 35600.
    vt::click (view, { 400, 100 });
    EXPECT_EQ (events, (Events { "flag 1", "seek 35600" }));
}

TEST (CompareViewGestures, NothingHappensWithoutData)
{
    // With no scene shown, clicks, drags, wheel and pinch all report nothing.
    CompareView view;
    view.setBounds (0, 0, 600, 300);
    Events events;
    view.onSeek = [&] (int64_t) { events.push_back ("seek"); };
    view.onRegionClick = [&] (int) { events.push_back ("region"); };
    view.onLoopRange = [&] (int64_t, int64_t) { events.push_back ("loop"); };
    view.onViewChange = [&] (TimeRange) { events.push_back ("view"); };
    vt::click (view, { 300, 100 }, {}, 2);
    vt::drag (view, { 100, 100 }, { 300, 100 });
    vt::wheel (view, { 300, 100 }, 0.0f, 1.0f, juce::ModifierKeys (juce::ModifierKeys::ctrlModifier));
    view.mouseMagnify (vt::mouseEvent (view, { 300, 100 }), 2.0f);
    EXPECT_TRUE (events.empty());
    EXPECT_FALSE (view.dragging);
}

TEST (CompareViewGestures, PointerOverRegionsAndLeavingTheView)
{
    Gestures g;
    *g.scene.regions = { vt::regionOf (Kind::NewInB, 30000, 40000) };
    // x 400 lies inside the region, x 344 to 444, so the cursor becomes a pointing hand.
    vt::move (g.view, { 400, 100 });
    EXPECT_EQ (g.view.hoverPos, (juce::Point<float> { 400, 100 }));
    EXPECT_TRUE (g.view.getMouseCursor() == juce::MouseCursor::PointingHandCursor);
    // x 500 is past the region's end.
    vt::move (g.view, { 500, 100 });
    EXPECT_TRUE (g.view.getMouseCursor() == juce::MouseCursor::NormalCursor);
    // Leaving resets the hover position to (0, 0).
    g.view.mouseExit (vt::mouseEvent (g.view, { 700, 100 }));
    EXPECT_EQ (g.view.hoverPos, (juce::Point<float> {}));
}

} // namespace
