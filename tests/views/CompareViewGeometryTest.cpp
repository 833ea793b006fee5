// The change map's arithmetic and geometry: frames of a column, positions,
// the view kept valid, zoom, showRange and the ruler step (also at three hours
// of 192 kHz, past what an int holds), the layouts, the frequency axis and the
// hit tests.

#include "engine/compare/EditTrack.h"
#include "tests/views/support/MapScenes.h"
#include "tests/views/support/Pairs.h"
#include "tests/views/support/ViewTesting.h"
#include "ui/views/map/MapGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
namespace vt = kvr::viewtest;
namespace geo = kvr::mapgeometry;
using kvr::CompareView;
using kvr::TimeRange;
using Kind = kvr::ChangeRegion::Kind;

// Three hours of 192 kHz: 2,073,600,000 samples, and the hop the engine's
// tile plan takes for it (126,563 frames).
constexpr int64_t threeHours = int64_t (3) * 3600 * 192000;
// 2,073,600,000 / 16384 = 126,562 whole hops, plus one frame for the start, gives 126,563.
constexpr int threeHourHop = 16384;
constexpr int64_t threeHourFrames = threeHours / threeHourHop + 1;

// framesOf returns the half-open frame range [first, end) whose frames cover a column of samples.
TEST (CompareViewGeometry, FramesOfAColumn)
{
    struct Case
    {
        const char* name;
        int64_t s0, s1;
        int hop;
        int64_t frames;
        int64_t first, end;   // end <= first: empty
    };
    // With hop 512, 0 to 1023 gives frames 0 and 1 (frame 2 sits at 1024, the end); samples before
    // the start clamp to frame 0 and those past the end to frame 9.
    const Case cases[] = {
        { "two frames, the one the end centres on left out", 0, 1023, 512, 10, 0, 2 },
        { "a column inside one frame", 700, 760, 512, 10, 1, 2 },
        { "before the start repeats the first frame", -5000, -100, 512, 10, 0, 1 },
        { "past the end repeats the last frame", 100000, 200000, 512, 10, 9, 10 },
        { "one frame", 0, 100000, 512, 1, 0, 1 },
        { "an empty list has none", 0, 1000, 512, 0, 0, 0 },
        { "a hop of 0 has none", 0, 1000, 0, 10, 0, 0 },
        { "a negative hop has none", 0, 1000, -512, 10, 0, 0 },
        { "the last frame at three hours", threeHours - threeHourHop, threeHours, threeHourHop, threeHourFrames,
          threeHourFrames - 1, threeHourFrames },
    };
    for (const auto& c : cases)
    {
        const auto f = geo::framesOf (c.s0, c.s1, c.hop, c.frames);
        if (c.end <= c.first)
            EXPECT_TRUE (f.empty()) << c.name;
        else
        {
            EXPECT_EQ (f.first, c.first) << c.name;
            EXPECT_EQ (f.end, c.end) << c.name;
        }
    }
}

TEST (CompareViewGeometry, PositionsAtThreeHoursOf192kHz)
{
    const TimeRange whole { 0, threeHours };
    // 2199 x 2,073,600,000 / 2200 = 2,072,657,454.5, truncated; the product needs 64 bits.
    EXPECT_EQ (geo::columnSamples (whole, 2199, 2200).s0, 2072657454);   // 2199 x length overflows 32 bits
    EXPECT_EQ (geo::columnSamples (whole, 2199, 2200).s1, threeHours);
    EXPECT_EQ (geo::columnSamples (whole, 0, 2200).s0, 0);
    // The range's end maps to the area's right edge: 44 + 1100 = 1144.
    EXPECT_DOUBLE_EQ (geo::xOfSample (whole, 44.0, 1100.0, double (threeHours)), 1144.0);
    // 1099.5 / 1100 of three hours is 2,072,657,454.545, which rounds to ...455.
    EXPECT_EQ (geo::sampleAtX (whole, 44.0, 1100.0, 44.0 + 1099.5), 2072657455);   // .545 rounds up
    EXPECT_EQ (geo::sampleAtX (whole, 44.0, 1100.0, 44.0), 0);
    // A NaN x gives the range's start rather than an undefined conversion.
    EXPECT_EQ (geo::sampleAtX (whole, 44.0, 1100.0, std::numeric_limits<double>::quiet_NaN()), 0);

    // Half a pixel rounds away from zero on both sides of the start.
    const TimeRange small { 0, 1000 };
    EXPECT_EQ (geo::sampleAtX (small, 0.0, 1000.0, 0.5), 1);
    EXPECT_EQ (geo::sampleAtX (small, 0.0, 1000.0, -0.5), -1);
    EXPECT_EQ (geo::clampToExtent (-7, { -5, 10 }), -5);
    EXPECT_EQ (geo::clampToExtent (11, { -5, 10 }), 10);
}

TEST (CompareViewGeometry, ClampView)
{
    struct Case
    {
        const char* name;
        TimeRange view, extent, expected;
    };
    // 50 ms at 48 kHz is 2400 samples, so 1000 widens to 3400; a view that would run past the end
    // keeps 2400 samples and slides back to 477600 to 480000; one before the start keeps its
    // length and slides forward.
    const Case cases[] = {
        { "a short view widens to 50 ms", { 1000, 1100 }, { 0, 480000 }, { 1000, 3400 } },
        { "an inverted view widens to 50 ms", { 5000, 4000 }, { 0, 480000 }, { 5000, 7400 } },
        { "an extent shorter than 50 ms is shown whole", { 0, 10 }, { 0, 1000 }, { 0, 1000 } },
        { "a view longer than the extent shrinks to it", { -5, 10000000 }, { 0, 480000 }, { 0, 480000 } },
        { "past the end slides back", { 479000, 481000 }, { 0, 480000 }, { 477600, 480000 } },
        { "before a negative start slides forward", { -30000, -20000 }, { -24000, 480000 }, { -24000, -14000 } },
        { "a valid view stays", { 24000, 48000 }, { -24000, 480000 }, { 24000, 48000 } },
        { "three hours", { -5, threeHours + 5 }, { 0, threeHours }, { 0, threeHours } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (geo::clampView (c.view, c.extent, 48000.0), c.expected) << c.name;

    // With a rate of 0 the minimum view is one sample.
    EXPECT_EQ (geo::clampView ({ 10, 10 }, { 0, 100 }, 0.0), (TimeRange { 10, 11 })) << "no rate: one sample";
    // The full int64 range has a length that overflows int64, yet the result must be exactly the
    // extent.
    EXPECT_EQ (geo::clampView ({ std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max() },
                               { 0, threeHours }, 192000.0),
               (TimeRange { 0, threeHours }))
        << "the widest range overflows nothing";
}

TEST (CompareViewGeometry, ZoomScrollAndShowRange)
{
    const TimeRange extent { 0, threeHours };
    const TimeRange whole { 0, threeHours };
    // The third argument is the new length: half of three hours around the midpoint gives a
    // quarter to three quarters.
    const auto zoomed = geo::zoomedView (whole, threeHours / 2.0, 0.5 * double (threeHours), extent);
    ASSERT_TRUE (zoomed.has_value());
    EXPECT_EQ (*zoomed, (TimeRange { threeHours / 4, threeHours / 4 + threeHours / 2 }));

    EXPECT_EQ (geo::zoomedView (whole, 0.0, 1.0e30, extent)->length(), threeHours) << "held to the extent";
    EXPECT_EQ (geo::zoomedView ({ 100, 200 }, 150.0, 0.001, extent)->length(), 1) << "at least one sample";
    // A zero, negative, infinite or NaN length is rejected rather than producing a broken view.
    for (const double bad : { 0.0, -1.0, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN() })
        EXPECT_FALSE (geo::zoomedView (whole, 0.0, bad, extent).has_value()) << bad;

    // The shift is 0.6 x length x delta: 1.0 moves a 1000-sample view 600 earlier, and -0.5 moves
    // it 300 later.
    EXPECT_EQ (*geo::scrolledView ({ 1000, 2000 }, 1.0), (TimeRange { 400, 1400 })) << "a positive delta: earlier";
    EXPECT_EQ (*geo::scrolledView ({ 1000, 2000 }, -0.5), (TimeRange { 1300, 2300 }));
    EXPECT_FALSE (geo::scrolledView ({ 1000, 2000 }, std::numeric_limits<double>::infinity()).has_value());

    // A change in the middle of three hours, at 192 kHz: shown with 10 s.
    const int64_t from = threeHours / 2, to = from + 192000;
    // Ten seconds at 192 kHz is 1,920,000 samples, centred on the change's midpoint, from + 96000.
    const auto shown = geo::shownView (whole, from, to, 192000.0);
    ASSERT_TRUE (shown.has_value());
    EXPECT_EQ (*shown, (TimeRange { from + 96000 - 960000, from + 96000 + 960000 }));
    EXPECT_FALSE (geo::shownView (*shown, from, to, 192000.0).has_value()) << "already shown";
}

TEST (CompareViewGeometry, ShowRangeStaysOrMoves)
{
    struct Case
    {
        const char* name;
        TimeRange view;
        int64_t start, end;
        bool moves;
    };
    // At 48 kHz a short change gets a margin of 12000 and a span of 480000.
    const Case cases[] = {
        { "visible with half its margin", { 0, 480000 }, 100000, 120000, false },
        { "exactly half its margin from the start", { 94000, 574000 }, 100000, 120000, false },
        { "its half margin cut off at the start", { 94001, 574001 }, 100000, 120000, true },
        { "its half margin cut off at the end", { 0, 480000 }, 470000, 475000, true },
        { "zoomed out past twice the span", { 0, 960001 }, 100000, 120000, true },
        { "twice the span exactly", { 0, 960000 }, 100000, 120000, false },
    };
    for (const auto& c : cases)
    {
        const auto shown = geo::shownView (c.view, c.start, c.end, 48000.0);
        EXPECT_EQ (shown.has_value(), c.moves) << c.name;
        if (shown)
        {
            const int64_t centre = (c.start + c.end) / 2;
            EXPECT_EQ (*shown, (TimeRange { centre - 240000, centre + 240000 })) << c.name;
        }
    }

    // Through the view: staying fires nothing and repaints nothing.
    CompareView view;
    view.setBounds (0, 0, 600, 300);
    auto scene = vt::mapScene (2000, 6, [] (int, int) { return kvr::test::ScoredTile {}; });   // 1,024,000 samples
    scene.showIn (view);
    view.setView ({ 0, 480000 });
    std::vector<TimeRange> reported;
    view.onViewChange = [&] (TimeRange r) { reported.push_back (r); };
    auto& repaints = vt::countRepaints (view);
    view.showRange (100000, 120000);
    EXPECT_TRUE (reported.empty());
    EXPECT_EQ (repaints.repaints, 0);
    view.showRange (900000, 1000000);
    ASSERT_EQ (reported.size(), 1u);
    EXPECT_EQ (reported[0], view.view);
    // 950000 - 240000 = 710000 would end at 1,190,000, so the view slides back to end at
    // 1,024,000.
    EXPECT_EQ (view.view, (TimeRange { 544000, 1024000 })) << "centred on 950000, then slid back inside B";
}

TEST (CompareViewGeometry, RulerStep)
{
    struct Case
    {
        double seconds, width, step;
    };
    // The step grows with seconds per pixel, from 0.01 s to 5 minutes; a width of 0 falls to the
    // largest step, 300 s.
    const Case cases[] = {
        { 10.0, 900.0, 1.0 }, { 40.0, 900.0, 5.0 },    { 0.05, 900.0, 0.01 }, { 11.0, 900.0, 2.0 },
        { 120.0, 900.0, 15.0 }, { 10800.0, 1100.0, 300.0 }, { 10.0, 0.0, 300.0 },
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (geo::rulerStep (c.seconds, c.width), c.step) << c.seconds << " s over " << c.width << " px";
}

TEST (CompareViewGeometry, ExtentOfThreeHoursAndOfNothing)
{
    // A starts one second of 192 kHz before B.
    CompareView view;
    view.setBounds (0, 0, 1152, 400);
    kvr::Alignment alignment;
    alignment.spans = { { 0, threeHours, true, 192000.0 } };
    alignment.anyMatch = true;
    auto comparison = vt::pairOf (vt::lengthOnly (threeHours, 192000.0), vt::lengthOnly (threeHours, 192000.0),
                                  alignment);
    view.setData (comparison, nullptr, nullptr, -30.0f);
    // The extent reaches from A's start, one second of 192 kHz before B's, to the end of B.
    EXPECT_EQ (view.extent(), (TimeRange { -192000, threeHours }));
    EXPECT_EQ (view.view, view.extent()) << "a new B shows the whole timeline";

    // A fixed anchor of 0 cuts the extent's start to 0, and clampView pulls the view into it.
    view.fixedAnchor = 0;
    view.clampView();
    EXPECT_EQ (view.view, (TimeRange { 0, threeHours })) << "the editor's anchor moves the extent";

    CompareView lone;
    // A capture with no samples still gets a one-sample extent, so views never have zero length.
    lone.setSolo (vt::lengthOnly (0), nullptr, nullptr, kvr::Slot::B);
    EXPECT_EQ (lone.extent(), (TimeRange { 0, 1 })) << "a capture without samples";
    EXPECT_EQ (lone.view, (TimeRange { 0, 1 }));

    // Without data, setView keeps even an inverted view, and zoomAround, setViewRange and
    // showRange leave it unchanged.
    CompareView empty;
    empty.setView ({ 5, 3 });
    EXPECT_EQ (empty.view, (TimeRange { 5, 3 })) << "without data nothing is clamped";
    empty.zoomAround (4, 0.5);
    empty.setViewRange (0, 100);
    empty.showRange (0, 100);
    EXPECT_EQ (empty.view, (TimeRange { 5, 3 }));
}

TEST (CompareViewGeometry, Layouts)
{
    using R = juce::Rectangle<float>;
    struct Case
    {
        const char* name;
        int mode;   // 0 nothing, 1 COMPARE, 2 COMPARE with edit track, 3 CHECK
        int width, height;
        R map, timeLane, levelLane, content;
    };
    // The edit track takes 54 px plus a 6 px gap under the map, and CHECK's level lane 48 plus 6.
    // When too small, the map keeps 20 px and the lane is pushed above it to y -20.
    const Case cases[] = {
        { "nothing", 0, 600, 300, { 44, 18, 548, 276 }, {}, {}, { 44, 18, 548, 276 } },
        { "COMPARE", 1, 600, 300, { 44, 18, 548, 276 }, {}, {}, { 44, 18, 548, 276 } },
        { "COMPARE with edit track", 2, 600, 300, { 44, 18, 548, 216 }, { 44, 240, 548, 54 }, {},
          { 44, 18, 548, 276 } },
        { "CHECK", 3, 600, 300, { 44, 18, 548, 222 }, {}, { 44, 246, 548, 48 }, { 44, 18, 548, 276 } },
        { "too small: the map keeps 20 px", 2, 100, 40, { 44, 18, 48, 20 }, { 44, -20, 48, 54 }, {},
          { 44, -20, 48, 58 } },
        { "narrower than the margins", 1, 30, 300, { 44, 18, 0, 276 }, {}, {}, { 44, 18, 0, 276 } },
    };
    for (const auto& c : cases)
    {
        CompareView view;
        view.setBounds (0, 0, c.width, c.height);
        auto scene = vt::mapScene (10, 4, [] (int, int) { return kvr::test::ScoredTile {}; });
        if (c.mode == 2)
            scene.comparison->edit = std::make_shared<kvr::EditTrack>();
        if (c.mode == 1 || c.mode == 2)
            scene.showIn (view);
        if (c.mode == 3)
            vt::checkScene (10, 4, [] (int, int) { return -40.0f; }).showIn (view);
        const auto l = view.layout();
        EXPECT_EQ (l.map, c.map) << c.name;
        EXPECT_EQ (l.timeLane, c.timeLane) << c.name;
        EXPECT_EQ (l.levelLane, c.levelLane) << c.name;
        EXPECT_EQ (l.content, c.content) << c.name;
        EXPECT_EQ (view.showTimeLane(), c.mode == 2) << c.name;
        // The ruler is 18 px tall over the width less 44 px on the left and 8 px on the right, and
        // never negative.
        EXPECT_EQ (view.rulerArea(), (R { 44, 0, float (std::max (0, c.width - 52)), 18 })) << c.name;
    }
}

TEST (CompareViewGeometry, FrequencyAxis)
{
    CompareView view;
    view.setBounds (0, 0, 600, 300);
    const juce::Rectangle<float> area { 44, 18, 548, 276 };
    // Without band edges, every frequency maps to the bottom of the area and every y to 0 Hz.
    EXPECT_EQ (view.yForHz (1000.0f, area), area.getBottom()) << "no band edges";
    EXPECT_EQ (view.hzForY (100.0f, area), 0.0f);

    // Sixth-octave bands from 100 Hz to 12.8 kHz: the ends land on the area's
    // edges, and every frequency comes back from its height.
    auto scene = vt::mapScene (10, 42, [] (int, int) { return kvr::test::ScoredTile {}; });
    scene.showIn (view);
    EXPECT_NEAR (view.yForHz (100.0f, area), area.getBottom(), 1e-3);
    EXPECT_NEAR (view.yForHz (12800.0f, area), area.getY(), 1e-3);
    // 50 Hz lies below the lowest band and maps under the area's bottom; the mapping does not
    // clamp.
    EXPECT_GT (view.yForHz (50.0f, area), area.getBottom()) << "not clamped";
    for (const float hz : { 100.0f, 440.0f, 1000.0f, 4321.0f, 12800.0f, 20000.0f })
        EXPECT_NEAR (view.hzForY (view.yForHz (hz, area), area), hz, hz * 1e-4) << hz;

    // Edges whose ERB rates are equal are no edges.
    scene.map().bandLowHz.assign (42, 0.5f);
    scene.map().bandHighHz.assign (42, 1.0f);
    EXPECT_EQ (view.yForHz (1000.0f, area), area.getBottom());
    EXPECT_EQ (view.hzForY (100.0f, area), 0.0f);

    // A map without bands falls back to the lone spectrogram, absent here.
    scene.map().bands = 0;
    EXPECT_EQ (view.yForHz (1000.0f, area), area.getBottom());
}

// A view 600 px wide showing 100 samples per pixel from 0: sample s at
// x = 44 + s / 100.
struct HitView
{
    HitView()
    {
        view.setBounds (0, 0, 600, 300);
        scene.comparison->edit = std::make_shared<kvr::EditTrack>();
        scene.showIn (view);
        // 54,800 samples over the 548 px map is 100 samples per pixel.
        view.setView ({ 0, 54800 });
    }

    void regions (std::vector<kvr::ChangeRegion> list)
    {
        *scene.regions = std::move (list);
    }

    vt::MapScene scene = vt::mapScene (200, 42, [] (int, int) { return kvr::test::ScoredTile {}; });
    CompareView view;
};

TEST (CompareViewGeometry, RegionAt)
{
    HitView h;
    const auto map = h.view.layout().map;
    const float yMid = h.view.yForHz (600.0f, map);
    h.regions ({
        vt::regionOf (Kind::Level, 10000, 20000, 200.0f, 2000.0f),     // x 144 to 244
        vt::regionOf (Kind::Pitch, 15000, 25000, 200.0f, 2000.0f),     // x 194 to 294, drawn on top
        vt::regionOf (Kind::Removed, 40000, 40000),                    // x 444
        vt::regionOf (Kind::NewInB, 50000, 52000),                     // x 544 to 564
    });

    struct Case
    {
        const char* name;
        juce::Point<float> p;
        int region;
    };
    const float yTop = h.view.yForHz (2000.0f, map);
    // Boxes hit within 3 px: 141.5 is 2.5 px left of 144, 140.9 is 3.1 px. REMOVED hits under 5 px
    // either side of 444. NEW IN B covers the content's full height but not the ruler above y 18.
    const Case cases[] = {
        { "inside the first box only", { 160, yMid }, 0 },
        { "where both boxes overlap the later wins", { 200, yMid }, 1 },
        { "3 px left of the box still hits", { 141.5f, yMid }, 0 },
        { "past 3 px misses", { 140.9f, yMid }, -1 },
        { "3 px above the box", { 160, yTop - 2.9f }, 0 },
        { "in the CHANGE lane under the box", { 160, 260 }, 0 },
        { "in the CHANGE lane past the box", { 250, 260 }, 1 },
        { "REMOVED 4.9 px to the right", { 448.9f, yMid }, 2 },
        { "REMOVED 5 px to the right", { 449.0f, yMid }, -1 },
        { "REMOVED 4.9 px to the left", { 439.1f, yMid }, 2 },
        { "REMOVED in the ruler", { 444, 10 }, -1 },
        { "NEW IN B over the whole height", { 550, 280 }, 3 },
        { "NEW IN B at its right edge", { 564, 100 }, 3 },
        { "NEW IN B above the content", { 550, 17.9f }, -1 },
        { "empty map", { 350, yMid }, -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (h.view.regionAt (c.p), c.region) << c.name;

    // With no region list, every hit test misses.
    h.view.regions = nullptr;
    EXPECT_EQ (h.view.regionAt ({ 160, yMid }), -1) << "no list";
}

TEST (CompareViewGeometry, ClickAtNearestFlagEarlierOnTies)
{
    CompareView view;
    view.setBounds (0, 0, 600, 300);
    auto scene = vt::checkScene (200, 6, [] (int, int) { return -40.0f; });
    // 100 samples per pixel: flags at x 144, 150 and 150.
    *scene.flags = { vt::flagAt (10000), vt::flagAt (10600), vt::flagAt (10600, kvr::Click::Kind::Clip) };
    scene.showIn (view);
    view.setView ({ 0, 54800 });

    struct Case
    {
        float x, y;
        int flag;
    };
    // Flags hit under 6 px away: 156 and 138 are exactly 6 px from 150 and 144 and miss; at equal
    // distance the earlier flag in the list wins.
    const Case cases[] = {
        { 144, 100, 0 }, { 147, 100, 0 },       // equally near the first and the second: the earlier
        { 148, 100, 1 }, { 150, 100, 1 },       // two flags at one place: the earlier
        { 155.9f, 100, 1 }, { 156, 100, -1 },   // under 6 px
        { 138, 100, -1 }, { 150, 280, 1 },      // the LEVEL lane is content too
        { 150, 10, -1 },                        // the ruler is not
    };
    for (const auto& c : cases)
        EXPECT_EQ (view.clickAt ({ c.x, c.y }), c.flag) << c.x << ", " << c.y;

    // Once a comparison scene is shown, there are no flags to hit.
    vt::mapScene (200, 6, [] (int, int) { return kvr::test::ScoredTile {}; }).showIn (view);
    EXPECT_EQ (view.clickAt ({ 150, 100 }), -1) << "a comparison set: no flags";
}

} // namespace
