// The change map painted: the frequency labels, the CHANGE and LEVEL lanes,
// regions, flags, loop and playhead, the ruler, the readout, the placeholder,
// the one log line of a slow render, and the snapshots.

#include "engine/compare/EditTrack.h"
#include "session/FormatTime.h"
#include "tests/support/StorageFixture.h"
#include "tests/views/support/MapScenes.h"
#include "tests/views/support/ViewTesting.h"
#include "ui/link/ProToolsLink.h"
#include "ui/look/Text.h"
#include "ui/look/Theme.h"
#include "ui/views/ChangeList.h"
#include "ui/views/map/MapGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
namespace vt = kvr::viewtest;
using kvr::CompareView;
using kvr::test::ScoredTile;
using Kind = kvr::ChangeRegion::Kind;

// Tiles at -78 dB and no change: the picture is the well itself, so that
// anything drawn on it shows as ink against the well.
ScoredTile quiet (int, int)
{
    return ScoredTile { -40.0f, 0.0f, -78.0f };
}

vt::Render renderOverWell (CompareView& view, int scale = 1)
{
    // Setting the background to the well makes the ink helpers measure what is drawn against the
    // well.
    auto r = vt::render (view, scale);
    r.background = Theme::well;
    return r;
}

// The pixels of a box that differ between two renders of one size.
int changedPixels (const vt::Render& before, const vt::Render& after, juce::Rectangle<float> box)
{
    // Walks the box's rows and columns with its edges truncated; both renders must share size and
    // scale, or getPixelAt compares different places.
    int changed = 0;
    for (int y = int (box.getY()); y < int (box.getBottom()); ++y)
        for (int x = int (box.getX()); x < int (box.getRight()); ++x)
            changed += before.image.getPixelAt (x, y) != after.image.getPixelAt (x, y) ? 1 : 0;
    return changed;
}

TEST (CompareViewPaint, FrequencyLabelsKeep18PixelsApart)
{
    // A map 100 px high from 100 Hz to 12.8 kHz: 500 Hz sits 21.6 px over its
    // bottom, 1 kHz 14.2 px higher (dropped), 2 kHz 30.4 px higher still,
    // 5 kHz 23.2, 10 kHz 18.2. 100 and 200 Hz lie within 12 px of the bottom,
    // 50 Hz below it.
    CompareView view;
    // 124 px high leaves a map of exactly 100 px under the ruler.
    view.setBounds (0, 0, 600, 124);
    vt::mapScene (40, 42, quiet).showIn (view);
    ASSERT_EQ (view.layout().map, (juce::Rectangle<float> { 44, 18, 548, 100 }));
    const auto r = renderOverWell (view);

    struct Case
    {
        float hz;
        bool drawn;
    };
    // 200 Hz lies within 12 px of the bottom, and 1 kHz within 18 px of the kept 500 Hz label, so
    // neither is drawn; 2 kHz is 44.6 px above 500 Hz and stays.
    const Case cases[] = { { 200, false }, { 500, true }, { 1000, false }, { 2000, true }, { 5000, true }, { 10000, true } };
    for (const auto& c : cases)
    {
        const float y = view.yForHz (c.hz, view.layout().map);
        // The label is looked for in the margin left of the map, in a box 8 px tall around its
        // line.
        EXPECT_EQ (vt::inkCount (r, { 4, y - 4, 34, 8 }) > 0, c.drawn) << c.hz << " Hz label";
        // A grid line is told apart by comparing its row with one 2 px below it at x 300.
        const auto line = r.at (300, std::floor (y) + 0.5f), beside = r.at (300, std::floor (y) + 2.5f);
        EXPECT_EQ (line != beside, c.drawn) << c.hz << " Hz line";
    }
}

TEST (CompareViewPaint, ChangeValuesOneAndThreeReachTheGuideLines)
{
    // The lane is 54 px high from y 240 to 294: a change of 1 rises to 278.4,
    // where the lower guide line lies (row 278), 3 to 262.8 (row 262).
    CompareView view;
    view.setBounds (0, 0, 600, 300);
    auto scene = vt::mapScene (200, 12, quiet);
    auto edit = std::make_shared<kvr::EditTrack>();
    edit->hop = vt::mapHop;
    for (int f = 0; f < 200; ++f)
        edit->change.push_back (f < 90 ? 1.0f : f < 180 ? 3.0f : 0.0f);
    scene.comparison->edit = edit;
    scene.showIn (view);
    ASSERT_EQ (view.layout().timeLane, (juce::Rectangle<float> { 44, 240, 548, 54 }));
    // At scale 2, y + 0.75 lands in the lower device row of logical row y, and y - 0.75 in the row
    // above it.
    const auto r = renderOverWell (view, 2);

    // At y 250 no bar reaches (the tallest tops out at 262.8), so this is the lane's own fill.
    const auto laneFill = r.at (300, 250);
    struct Case
    {
        const char* name;
        float x;
        int guideRow;
    };
    const Case cases[] = { { "a change of 1", 150, 278 }, { "a change of 3", 400, 262 } };
    for (const auto& c : cases)
    {
        const float y = float (c.guideRow);
        EXPECT_NE (r.at (c.x, y + 0.75f), laneFill) << c.name << ": the bar reaches the guide line's row";
        EXPECT_EQ (r.at (c.x, y - 0.75f), laneFill) << c.name << ": and no further";
        // Where there is no bar, the guide line still crosses the lane.
        EXPECT_NE (r.at (580, y + 0.25f), laneFill) << c.name << ": the guide line, where no bar is";
        EXPECT_EQ (r.at (580, y - 0.75f), laneFill);
    }
    EXPECT_EQ (r.at (580, 290), laneFill) << "no change, no bar";
    // The CHANGE label, in faint ink, left of the map.
    EXPECT_TRUE (vt::inkReaches (r, { 2, 240, 36, 12 }, Theme::faint)) << "CHANGE";
}

// A view 600 px wide showing 100 samples per pixel (x = 44 + s / 100).
struct Regions
{
    Regions()
    {
        // Same geometry as the gesture tests: 548 px over 54,800 samples, 100 per pixel.
        view.setBounds (0, 0, 600, 300);
        scene.showIn (view);
        view.setView ({ 0, 54800 });
    }

    vt::MapScene scene = vt::mapScene (200, 42, quiet);
    CompareView view;
};

TEST (CompareViewPaint, RemovedBadgeFlipsLeftNearTheRightEdge)
{
    Regions s;
    auto middle = vt::regionOf (Kind::Removed, 25600, 25600);   // x 300
    // A removed region has no width in B; aEnd gives the length of A it covers, which the badge
    // shows as 0.50 s.
    middle.aEnd = middle.aStart + 24000;                       // half a second of A
    auto edge = vt::regionOf (Kind::Removed, 54000, 54000);     // x 584, 8 px from the content's right
    edge.aEnd = edge.aStart + 24000;
    *s.scene.regions = { middle, edge };
    const auto r = renderOverWell (s.view);

    // With room on the right, the badge starts just past the line at x 300.
    EXPECT_GT (vt::inkCount (r, { 306, 24, 40, 12 }), 0) << "room on the right: the badge is there";
    EXPECT_EQ (vt::inkCount (r, { 240, 24, 56, 12 }), 0);
    EXPECT_GT (vt::inkCount (r, { 520, 24, 60, 12 }), 0) << "no room: the badge flips left";
    // Nothing lies right of the edge region's line, within the content.
    EXPECT_EQ (vt::inkCount (r, { 586, 22, 6, 16 }), 0);

    const auto font = Theme::mono (10.0f, true);
    // The expected width is the badge text's width rounded up, plus 12 px.
    const float width = std::ceil (kvr::textWidth (font, "2  " + kvr::utf8 ("\xe2\x88\x92") + "0.50 s")) + 12.0f;
    const auto flipped = vt::inkBounds (r, { 400, 20, 190, 22 });
    // The flipped badge's left edge should be at 584 - 3 - width.
    EXPECT_NEAR (flipped.getX(), 584.0f - 3.0f - width, 1.0f) << "the badge ends 3 px left of its line";
}

TEST (CompareViewPaint, NumberBadgeAboveABoxOrInsideOneAtTheTop)
{
    Regions s;
    const auto map = s.view.layout().map;
    // From 1 kHz to 12.8 kHz, the box reaches the map's top, leaving no room above it for the
    // number.
    auto top = vt::regionOf (Kind::Level, 10000, 20000, 1000.0f, 12800.0f);    // x 144 to 244, up to the top
    auto low = vt::regionOf (Kind::Level, 30000, 40000, 200.0f, 1000.0f);      // x 344 to 444
    *s.scene.regions = { top, low };
    // Rendered without the well background, since colours are compared directly.
    const auto r = vt::render (s.view, 2);
    const auto c = kvr::ChangeList::kindColour (top);

    EXPECT_TRUE (vt::near (r.at (147, map.getY() + 7.0f), c, 2)) << "inside the box, 2 px under its top";
    // The low box's top edge is 1.5 px above its 1 kHz line; its number is looked for 9 px over
    // that edge, and not 7 px under it.
    const float lowTop = s.view.yForHz (1000.0f, map) - 1.5f;
    EXPECT_TRUE (vt::near (r.at (347, lowTop - 9.0f), c, 2)) << "above the box";
    EXPECT_FALSE (vt::near (r.at (347, lowTop + 7.0f), c, 2)) << "not inside it";
}

TEST (CompareViewPaint, SelectedRegionAndNewMaterial)
{
    Regions s;
    auto added = vt::regionOf (Kind::NewInB, 30000, 40000);
    *s.scene.regions = { added };
    const auto plain = renderOverWell (s.view);
    s.view.selectedRegion = 0;
    // Only the selection changes between the two renders, so any difference in hatching comes from
    // it.
    const auto selected = renderOverWell (s.view);
    EXPECT_GT (vt::inkCount (plain, { 350, 40, 90, 180 }), 0) << "hatched";
    EXPECT_GT (vt::inkCount (selected, { 350, 40, 90, 180 }, 40), vt::inkCount (plain, { 350, 40, 90, 180 }, 40))
        << "the selected one's hatching is stronger";
    EXPECT_GT (vt::inkCount (plain, { 350, 22, 80, 12 }), 0) << "its number and NEW IN B";
    // The region ends at x 444, so x 450 onward stays clear.
    EXPECT_EQ (vt::inkCount (plain, { 450, 40, 90, 180 }), 0) << "nothing past its end";
}

// The hatching of new material and the dashes of a removed part are filled in
// pieces bounded to the rows they reach, which JUCE fills far quicker than
// whole lines under a tall clip: the pixels must be those of the plain calls,
// a line at a time, for parts narrower than a pixel, wide ones and ones at
// fractional positions, selected or not, at both scales.
TEST (CompareViewPaint, HatchingAndDashesPaintWhatLineByLineWould)
{
    struct Case
    {
        const char* name;
        Kind kind;
        int64_t start, end;
        bool selected;
    };
    const Case cases[] = {
        { "new material narrower than a pixel", Kind::NewInB, 30025, 30065, false },
        { "wide new material, selected", Kind::NewInB, 10010, 40035, true },
        { "new material up to the content's end", Kind::NewInB, 50000, 60000, false },
        { "a removed part", Kind::Removed, 25625, 25625, false },
        { "a removed part, selected", Kind::Removed, 30050, 30050, true },
    };
    for (const int scale : { 1, 2 })
        for (const auto& c : cases)
        {
            Regions s;
            // The picture without the part, at the same scale, is the base for both the real
            // render and the hand-drawn expectation.
            const auto base = renderOverWell (s.view, scale);
            *s.scene.regions = { vt::regionOf (c.kind, c.start, c.end) };
            // -1 selects no region.
            s.view.selectedRegion = c.selected ? 0 : -1;
            const auto painted = renderOverWell (s.view, scale);

            // What paintRegions drew with JUCE's own line calls, over the
            // same picture without the part.
            const auto l = s.view.layout();
            const auto& content = l.content;
            const auto region = (*s.scene.regions)[0];
            const auto colour = kvr::ChangeList::kindColour (region);
            const auto xOf = [&l] (int64_t sample)
            {
                // Regions fixes the view at 0 to 54800, so this mapping gives the xs the view
                // used.
                return float (kvr::mapgeometry::xOfSample ({ 0, 54800 }, l.map.getX(), l.map.getWidth(), double (sample)));
            };
            const float x0 = xOf (region.bStart), x1 = xOf (region.bEnd);
            // The expectation draws over a copy of the base, so only the part's own pixels can
            // differ.
            juce::Image expected = base.image.createCopy();
            {
                juce::Graphics g (expected);
                // Scaling the graphics lets it draw in logical units, as the view does at this
                // scale.
                g.addTransform (juce::AffineTransform::scale ((float) scale));
                // The clip is the content widened by 2 px on each side, so a dashed line on the
                // content's edge keeps its full width.
                g.reduceClipRegion (juce::Rectangle<float> (content.getX() - 2.0f, content.getY(), content.getWidth() + 4.0f,
                                                            content.getHeight())
                                        .getSmallestIntegerContainer());
                if (c.kind == Kind::NewInB)
                {
                    // The area is held to the content, so the part reaching 60000 (x 644) stops at
                    // the content's right.
                    const float left = std::max (content.getX(), x0);
                    const juce::Rectangle<float> area (left, content.getY(), std::min (content.getRight(), x1) - left,
                                                       content.getHeight());
                    juce::Path clip;
                    clip.addRectangle (area);
                    // The path clip confines the diagonals to the area; the rectangle alone bounds
                    // only the fill.
                    g.reduceClipRegion (clip);
                    g.setColour (colour.withAlpha (0.1f));
                    g.fillRect (area);
                    g.setColour (colour.withAlpha (c.selected ? 0.45f : 0.22f));
                    // 45-degree lines every 9 px, starting one area-height to the left, so even
                    // the first line meets the area's left edge.
                    for (float x = area.getX() - area.getHeight(); x < area.getRight(); x += 9.0f)
                        g.drawLine (x, area.getBottom(), x + area.getHeight(), area.getY(), 1.0f);
                }
                else
                {
                    // 4 px on, 3 px off, from the content's top to its bottom at the part's x.
                    const float dashes[] = { 4.0f, 3.0f };
                    g.setColour (colour.withAlpha (c.selected ? 1.0f : 0.8f));
                    g.drawDashedLine ({ x0, content.getY(), x0, content.getBottom() }, dashes, 2,
                                      c.selected ? 2.0f : 1.2f);
                }
            }

            // Below the number, the text and the badge, down to the map's end.
            const int top = int (l.map.getY() + 24.0f) * scale, bottom = int (l.map.getBottom()) * scale;
            int differing = 0, drawn = 0;
            for (int y = top; y < bottom; ++y)
                for (int x = 0; x < expected.getWidth(); ++x)
                {
                    differing += painted.image.getPixelAt (x, y) != expected.getPixelAt (x, y) ? 1 : 0;
                    // drawn counts what the expectation added to the base, so the equality below
                    // cannot pass with nothing painted.
                    drawn += base.image.getPixelAt (x, y) != expected.getPixelAt (x, y) ? 1 : 0;
                }
            EXPECT_GT (drawn, 0) << c.name << " at scale " << scale << ": the part shows";
            EXPECT_EQ (differing, 0) << c.name << " at scale " << scale;
        }
}

TEST (CompareViewPaint, Readout)
{
    Regions s;
    // Frame 60 gets a distinct tile in every band. Elsewhere, band 20's diff comes out as -30 +
    // 3.4 = -26.6, printed -27, and other bands' as -30 - 2.5 = -32.5, printed -32.
    s.scene.readings->grid = kvr::test::scoredGrid (200, 42, -30.0f, [] (int f, int k)
                                                    {
                                                        if (f == 60)
                                                            return ScoredTile { 15.0f, 0.0f, -78.0f, false };
                                                        return ScoredTile { k == 20 ? 3.4f : -2.5f, k == 20 ? 1.5f : -0.3f,
                                                                            -78.0f };
                                                    });
    // Frame 40, under x 248 (sample 20400), is read below as a frame only in B.
    s.scene.map().frameState[40] = 0;
    const auto map = s.view.layout().map;
    // Centre of band k, in sixth-octave steps from 100 Hz: band 20 is 100 * 2^(20.5 / 6), about
    // 1.07 kHz.
    const auto band = [] (int k) { return float (100.0 * std::pow (2.0, (k + 0.5) / 6.0)); };
    const float y20 = s.view.yForHz (band (20), map), y10 = s.view.yForHz (band (10), map);
    // The readout starts with the time of sample plus timeOrigin at 48 kHz, then the frequency
    // under y, separated by three spaces.
    const auto prefix = [&] (int64_t sample, float y)
    { return kvr::formatTime (double (sample + s.view.timeOrigin) / 48000.0, true) + "   " + kvr::hzText (s.view.hzForY (y, map)); };

    struct Case
    {
        const char* name;
        float x, y;
        int64_t sample;
        juce::String tail;
    };
    const Case cases[] = {
        { "a changed tile", 300, y20, 25600, "   B +1.5 dB   diff -27 dB" },
        { "another band", 300, y10, 25600, "   B -0.3 dB   diff -32 dB" },   // -32.5: ties to even
        { "a frame only in B", 248, y20, 20400, "   only in B" },
        { "a tile that nulls", 351, y10, 30700, "   identical" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (s.view.readoutText ({ c.x, c.y }), prefix (c.sample, c.y) + c.tail) << c.name;

    s.view.timeOrigin = 48000;
    // 25600 + 48000 samples is 1.533 s.
    EXPECT_TRUE (s.view.readoutText ({ 300, y20 }).startsWith ("0:01.533   ")) << "times on the host's timeline";
    EXPECT_EQ (s.view.readoutText ({ 300, 10 }), "") << "over the ruler";
    EXPECT_EQ (s.view.readoutText ({ 20, 100 }), "") << "in the label margin";

    // Drawn at the map's top right, only while the pointer is over the map.
    const auto none = vt::render (s.view);
    // The readout box, top right of the map: a pointer over the map changes more than 100 of its
    // pixels, and leaving restores every one.
    const juce::Rectangle<float> box { 300, 24, 286, 20 };
    vt::move (s.view, { 300, y20 });
    EXPECT_GT (changedPixels (none, vt::render (s.view), box), 100);
    s.view.mouseExit (vt::mouseEvent (s.view, { 700, 100 }));
    EXPECT_EQ (changedPixels (none, vt::render (s.view), box), 0);

    // With no sample rate, there is no time to write, so the readout is empty.
    s.scene.map().sampleRate = 0.0;
    EXPECT_EQ (s.view.readoutText ({ 300, y20 }), "") << "no rate: no time to write";
    vt::render (s.view);   // and no ruler: painting ends
}

TEST (CompareViewPaint, RulerTicks)
{
    // A ruler 900 px wide: 10 s tick every second, 40 s every 5 s.
    struct Case
    {
        const char* name;
        int64_t viewLength, origin;
        std::vector<float> ticks;       // x of every tick
        std::vector<float> noTicks;
    };
    // 10 s over 900 px is 90 px a second, with ticks at 44, 134 and 224, 494 at 5 s and 944 at 10
    // s, and none on half seconds. 40 s is 22.5 px a second, ticked every 112.5 px. An origin of
    // 24000, 0.5 s, moves whole seconds to x 89, 179 and so on.
    const Case cases[] = {
        { "10 s", 480000, 0, { 44, 134, 224, 494, 944 }, { 89, 179 } },
        { "40 s", 1920000, 0, { 44, 156.5f, 269, 944 }, { 66.5f, 89, 134 } },
        { "10 s counted from 0.5 s", 480000, 24000, { 89, 179, 899 }, { 44, 134 } },
    };
    for (const auto& c : cases)
    {
        CompareView view;
        // 952 px wide gives a ruler 900 px wide, from x 44 to 944.
        view.setBounds (0, 0, 952, 300);
        // 4000 frames cover more than the 40 s view, so content lies across the whole ruler.
        vt::mapScene (4000, 12, quiet).showIn (view);
        view.timeOrigin = c.origin;
        view.setView ({ 0, c.viewLength });
        ASSERT_EQ (view.rulerArea().getWidth(), 900.0f);
        const auto r = renderOverWell (view);
        for (const float x : c.ticks)
            EXPECT_GT (vt::inkCount (r, { std::floor (x), 15, 1, 2 }), 0) << c.name << " at x " << x;
        for (const float x : c.noTicks)
            EXPECT_EQ (vt::inkCount (r, { std::floor (x), 15, 1, 2 }), 0) << c.name << " at x " << x;
    }
}

TEST (CompareViewPaint, LoopAndPlayhead)
{
    Regions s;
    // At 100 samples per pixel, the loop spans x 144 to 244 and the playhead sits at x 344.
    s.view.selection = { 10000, 20000 };   // x 144 to 244
    s.view.setPlayhead (30000);            // x 344
    const auto r = renderOverWell (s.view, 2);
    // Over the ruler, the loop's tint and its stronger bar blend onto the well; in the map, only
    // the tint.
    EXPECT_TRUE (vt::near (r.at (200, 1), vt::blend (Theme::well, { Theme::accent.withAlpha (0.07f), Theme::accent.withAlpha (0.6f) }), 2))
        << "the loop's bar over the ruler";
    EXPECT_TRUE (vt::near (r.at (200, 160), vt::blend (Theme::well, { Theme::accent.withAlpha (0.07f) }), 2));
    EXPECT_TRUE (vt::near (r.at (250, 160), Theme::well));
    EXPECT_TRUE (vt::inkReaches (r, { 343, 100, 2, 2 }, Theme::accentBright)) << "the playhead";

    // -1 hides the playhead, and a selection whose start is after its end draws no loop.
    s.view.setPlayhead (-1);
    s.view.selection = { 20000, 10000 };
    const auto cleared = renderOverWell (s.view);
    EXPECT_EQ (vt::inkCount (cleared, { 100, 100, 300, 100 }), 0) << "no playhead, an empty loop";
}

TEST (CompareViewPaint, LevelLaneFlagsAndSlotLetter)
{
    // Twelve bands at -20 dB: a frame level of 10 log10 (12 / 100) = -9.2 dB,
    // 84 % up the lane; silence after frame 100.
    CompareView view;
    view.setBounds (0, 0, 600, 300);
    auto scene = vt::checkScene (200, 12, [] (int f, int) { return f < 100 ? -20.0f : -200.0f; });
    *scene.flags = { vt::flagAt (10000, kvr::Click::Kind::Clip), vt::flagAt (30000, kvr::Click::Kind::TruePeak),
                     vt::flagAt (54500) };
    // Shown as slot B, so the level fills in B's lane colour and the letter B appears.
    scene.showIn (view, kvr::Slot::B);
    view.setView ({ 0, 54800 });
    view.selectedFlag = 1;
    const auto r = vt::render (view, 2);
    // The flagless render is the picture a flag's tick blends over; restoring soloFlags puts the
    // flags back.
    view.soloFlags = nullptr;
    const auto unflagged = vt::render (view, 2);
    view.soloFlags = scene.flags;

    ASSERT_EQ (view.levelCache.levels.size(), 200u);
    EXPECT_NEAR (view.levelCache.levels[10], 10.0 * std::log10 (0.12), 0.001);
    // Twelve bands at -200 dB sum to 12e-20; the 1e-30 added keeps the log finite and barely moves
    // it.
    EXPECT_NEAR (view.levelCache.levels[150], 10.0 * std::log10 (12.0e-20 + 1e-30), 0.01);
    EXPECT_EQ (view.levelCache.source, scene.spectrogram);

    const auto lane = view.layout().levelLane;
    // The lane spans 96 dB up from -90 at its bottom: (-9.2 + 90) / 96 is 0.84.
    const float top = lane.getBottom() - float ((10.0 * std::log10 (0.12) + 90.0) / 96.0) * lane.getHeight();
    const auto fill = vt::blend (Theme::well, { Theme::ink.withAlpha (0.035f) });
    EXPECT_TRUE (vt::near (r.at (100, top + 2), vt::blend (fill, { Palette::laneB.withAlpha (0.35f) }), 2)) << "under the level";
    EXPECT_TRUE (vt::near (r.at (100, top - 2), fill, 1)) << "over it";
    // x 570 is sample 52600, past frame 100, where the level is about -189 dB, under the lane's
    // floor.
    EXPECT_TRUE (vt::near (r.at (570, lane.getBottom() - 1), fill, 1)) << "silence: nothing";
    EXPECT_TRUE (vt::inkReaches (r, { 4, lane.getY() - 14, 34, 12 }, Theme::faint)) << "LEVEL";

    const auto m = view.layout().map;
    // The clip flag at 10000 lies at x 144; its tick is checked against the flagless picture with
    // the clip colour blended over it.
    EXPECT_TRUE (vt::near (r.at (144, m.getY() + 3),
                           vt::blend (unflagged.at (144, m.getY() + 3), { Palette::flagClip.withAlpha (0.9f) }), 2))
        << "a tick in the clip colour";
    // The selected flag at 30000, x 344, is drawn in ink.
    EXPECT_TRUE (vt::near (r.at (344, m.getY() + 1), Theme::ink, 2)) << "the selected flag's triangle";
    EXPECT_TRUE (vt::near (r.at (344.25f, lane.getY() + 10), Theme::ink, 2)) << "its line through the lane";
    EXPECT_TRUE (vt::near (r.at (150, m.getY() + 11), Palette::flagClip, 2)) << "badge right of the flag";
    // The flag at 54500 lies at x 589, near the right edge, so its badge sits to its left.
    EXPECT_TRUE (vt::near (r.at (585, m.getY() + 11), Palette::flagGlitch, 2)) << "badge left of a flag at the edge";
    EXPECT_TRUE (vt::inkReaches (r, { m.getRight() - 30, m.getY() + 6, 24, 16 }, Palette::laneB)) << "B";

    // A new spectrogram is a new cache, even were it made where the old one lay.
    auto other = vt::checkScene (50, 12, [] (int, int) { return -30.0f; });
    view.setSolo (scene.audio, other.spectrogram, scene.flags, kvr::Slot::B);
    vt::render (view);
    EXPECT_EQ (view.levelCache.source, other.spectrogram);
    // 50 levels rather than 200 show the cache was rebuilt from the new spectrogram.
    EXPECT_EQ (view.levelCache.levels.size(), 50u);
}

TEST (CompareViewPaint, FrameLevelsOfEveryMagnitude)
{
    // Twelve bands at -20 dB (10 log10 (12 / 100) = -9.2 dB), one of them
    // replaced in some frames. Powers are clamped to 2^-125 .. 2^125 (-376.3
    // to +376.3 dB), a NaN reading as the bottom. Frames go eight at a time:
    // frames 8 to 15 share a block with magnitudes far outside what a
    // spectrogram measures, and its ordinary frames keep their level bit for
    // bit. To 1e-4 dB.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // In the first band, NaN and -inf read as the bottom, +inf and 1e30 as the top, and 370 lies
    // within the range; from frame 16 on every band is -200 dB, apart from 369 in frame 20.
    const std::vector<float> firstBand { -20, -20, -20, -20, -20, -20, -20, -20,
                                         -20, nan, inf, -inf, 1e30f, -1e30f, 370, -20,
                                         -200, -200, -200, -200, 369, -200, -200, -200 };
    const auto scene = vt::checkScene (24, 12, [&] (int f, int k)
                                       { return k == 0 ? firstBand[size_t (f)] : f >= 16 ? -200.0f : -20.0f; });
    // frameLevels is static and needs only the spectrogram.
    const auto levels = CompareView::frameLevels (*scene.spectrogram);
    ASSERT_EQ (levels.size(), 24u);

    // Eleven bands at 0.01 give 0.11, since a band at the bottom adds nothing visible at 1e-4 dB;
    // a band at the top swamps the rest, giving 125 * 10 log10 2, about 376.3.
    const double twelve = 10.0 * std::log10 (0.12), eleven = 10.0 * std::log10 (0.11), top = 125.0 * 10.0 * std::log10 (2.0);
    struct Case { int frame; double level; };
    for (auto c : { Case { 0, twelve }, Case { 9, eleven }, Case { 10, top }, Case { 11, eleven }, Case { 12, top },
                    Case { 13, eleven }, Case { 14, 370.0 }, Case { 16, 10.0 * std::log10 (12.0e-20) },
                    Case { 20, 369.0 } })
        EXPECT_NEAR (levels[size_t (c.frame)], c.level, 1e-4) << "frame " << c.frame;
    // Frames 8 and 15 share a block of eight with the extreme values and must still match frame 0
    // exactly.
    for (int f : { 8, 15 })
        EXPECT_EQ (levels[size_t (f)], levels[0]) << "frame " << f;
}

TEST (CompareViewPaint, PlaceholderWithProgress)
{
    struct Case
    {
        const char* name;
        float progress;
        bool bar;
    };
    // -1 and NaN draw no bar, and 7 is held to a full bar.
    const Case cases[] = { { "half", 0.5f, true }, { "none", -1.0f, false }, { "not a number", std::nanf (""), false },
                           { "past the end", 7.0f, true } };
    for (const auto& c : cases)
    {
        CompareView view;
        view.setBounds (0, 0, 600, 300);
        view.placeholder = "Comparing...";
        view.progress = c.progress;
        const auto r = vt::render (view, 2);
        EXPECT_GT (vt::inkCount (r, { 200, 135, 200, 30 }), 0) << c.name << ": the text";
        const auto track = vt::blend (Theme::well, { Theme::faint.withAlpha (0.5f) });
        // x 170 lies near the bar's start, filled whenever a bar shows; x 430 lies past the half
        // mark, so it is filled only when progress passes 1.
        EXPECT_EQ (vt::near (r.at (170, 184), Theme::accent, 1), c.bar) << c.name;
        if (c.bar)
            EXPECT_TRUE (vt::near (r.at (430, 184), c.progress > 1 ? Theme::accent : track, 1)) << c.name;
        else
            EXPECT_TRUE (vt::near (r.at (300, 184), Theme::well, 1)) << c.name;
    }
}

// The render clock advances by a chosen step on every read.
struct SteppingClock
{
    double now = 0.0;
    double step = 0.0;
    // Each read adds step and returns the sum, so a render timed by two reads measures exactly
    // step ms.
    double operator()() { return now += step; }
};

std::vector<juce::String> renderLines()
{
    juce::StringArray lines;
    // Reads the whole log file each time, so the result includes every earlier render line.
    lines.addLines (kvr::ProToolsLink::logFile().loadFileAsString());
    std::vector<juce::String> found;
    for (const auto& l : lines)
        if (l.contains ("map rendered in"))
            found.push_back (l.fromFirstOccurrenceOf ("  ", false, false));
    return found;
}

TEST (CompareViewPaint, SlowRenderLoggedOnceNeverFromTheCache)
{
    // The counts below assume the log holds no render lines from before this test.
    kvr::test::TempHome home;
    CompareView view;
    view.setBounds (0, 0, 600, 300);
    auto clock = std::make_shared<SteppingClock>();
    view.renderClock = [clock] { return (*clock)(); };
    auto scene = vt::mapScene (100, 12, quiet);

    // 150.7 ms is logged as 150 ms, its fraction dropped.
    clock->step = 150.7;
    scene.showIn (view);
    vt::render (view);
    // A repaint from the cached image and one after a playhead move add no line: one line in all.
    vt::render (view);   // from the cache
    view.setPlayhead (1000);
    vt::render (view);
    EXPECT_EQ (renderLines(), (std::vector<juce::String> { "map rendered in 150 ms" }));

    // A 60 ms render adds no line.
    clock->step = 60.0;   // fast
    view.setView ({ 0, 30000 });
    vt::render (view);
    EXPECT_EQ (renderLines().size(), 1u);

    // The lone spectrogram is never timed.
    clock->step = 500.0;
    CompareView lone;
    lone.setBounds (0, 0, 600, 300);
    lone.renderClock = [clock] { return (*clock)(); };
    vt::checkScene (100, 12, [] (int, int) { return -30.0f; }).showIn (lone);
    // 500 ms per read, yet the check view's render logs nothing.
    vt::render (lone);
    EXPECT_EQ (renderLines().size(), 1u);
}

TEST (CompareViewPaint, Snapshots)
{
    const auto& pair = vt::bellPair();
    ASSERT_NE (pair.comparison, nullptr);
    CompareView view;
    view.setBounds (0, 0, 900, 380);
    pair.showIn (view);
    view.setPlayhead (int64_t (1.2 * vt::mapRate));
    view.selection = { int64_t (4.4 * vt::mapRate), int64_t (5.0 * vt::mapRate) };
    vt::move (view, { 440, 160 });

    view.backgroundSlot = 1;
    // Clearing the cached image makes the next render repaint over the other background slot.
    view.image = {};
    vt::writeSnapshot (vt::render (view, 2), "comparemap", "compare-over-b");
    view.backgroundSlot = 0;
    view.image = {};
    vt::writeSnapshot (vt::render (view, 2), "comparemap", "compare-over-a");

    // Zoomed to 1.8 s to 4.2 s, with the first region selected if there is one.
    view.setViewRange (int64_t (1.8 * vt::mapRate), int64_t (4.2 * vt::mapRate));
    if (! pair.regions->empty())
        view.selectedRegion = 0;
    vt::writeSnapshot (vt::render (view, 2), "comparemap", "compare-zoomed");

    CompareView lone;
    lone.setBounds (0, 0, 900, 380);
    auto flags = std::make_shared<std::vector<kvr::Click>> (std::vector<kvr::Click> {
        vt::flagAt (int64_t (0.7 * vt::mapRate), kvr::Click::Kind::CutToSilence),
        vt::flagAt (int64_t (2.5 * vt::mapRate), kvr::Click::Kind::Clip),
        vt::flagAt (int64_t (3.1 * vt::mapRate), kvr::Click::Kind::TruePeak),
        vt::flagAt (int64_t (5.98 * vt::mapRate), kvr::Click::Kind::ZeroDbfs) });
    // A check view over B's audio and spectrogram with four flags of different kinds, the third
    // one selected.
    lone.setSolo (pair.comparison->b, pair.spectrogramB, flags, kvr::Slot::B);
    lone.selectedFlag = 2;
    vt::writeSnapshot (vt::render (lone, 2), "comparemap", "check-flags");

    CompareView waiting;
    waiting.setBounds (0, 0, 900, 380);
    waiting.placeholder = "Comparing...";
    // A placeholder at 42 % progress, with no data shown.
    waiting.progress = 0.42f;
    vt::writeSnapshot (vt::render (waiting, 2), "comparemap", "placeholder-progress");
}

} // namespace
