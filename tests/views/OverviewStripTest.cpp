/*
 * Tests OverviewStrip's position-to-pixel maths, its lane and timeline geometry, how it picks the
 * lane anchor from a comparison's spans, what it paints (judged by sampled pixel colours and ink
 * bounds), how it builds and caches peak overviews and the shared gain, and how clicks, drags,
 * wheel and pinch become onSeek, onViewChange and onZoom reports. The Strip fixture records every
 * callback and copies each reported view back into strip.view, so a gesture's later events start
 * from the view it produced. showPair builds two silent 4000-sample captures, so the layout
 * constants below turn B positions straight into x.
 */
#include "tests/support/SpanFixtures.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"
#include "tests/views/support/Pairs.h"
#include "tests/views/support/ViewTesting.h"
#include "ui/link/ProToolsLink.h"
#include "ui/look/Theme.h"
#include "ui/views/OverviewStrip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
namespace vt = kvr::viewtest;
using kvr::Click;
using kvr::OverviewStrip;
using kvr::TimeRange;
using kvr::test::alignmentOf;
using kvr::test::matchedSpan;
using kvr::test::newSpan;

// A strip of 452 x 132: lanes from x 44 to 444 (W 400) and y 6 to 106 (H 100);
// lane A 6 to 42, the band 42 to 70, lane B 70 to 106; the scroll bar at
// y 111 to 127; the zoom buttons at x 8 and 26 on the scroll bar's rows.
// Over B of 4000 samples and the view {0, 4000}, position p sits at x 44 + p / 10.
constexpr float laneATop = 6.0f, bandMid = 56.0f, laneBTop = 70.0f, barTop = 111.0f;

// Valid only for a 400-px lane over the view {0, 4000} at anchor 0, i.e. 10 samples a pixel: xOf
// (3400) = 44 + 340 = 384.
float xOf (int64_t p)
{
    return 44.0f + float (p) / 10.0f;
}

// Silent captures: their lanes draw a 1-px line at the lane's centre (y 24
// and 88) and leave the rest of the lane to what the test looks at.
std::shared_ptr<const kvr::CapturedAudio> silence (int samples, int channels = 1)
{
    // JUCE leaves a new AudioBuffer's contents undefined, so clear() is what makes the capture
    // silent.
    juce::AudioBuffer<float> audio (channels, samples);
    audio.clear();
    return kvr::test::makeCapture (std::move (audio));
}

// Records every onSeek, onViewChange and onZoom report in order, so a test can check both what a
// gesture reported and that nothing else was reported.
struct Strip
{
    Strip()
    {
        strip.setBounds (0, 0, 452, 132);
        strip.onSeek = [this] (int64_t p) { seeks.push_back (p); };
        strip.onViewChange = [this] (TimeRange r)
        {
            views.push_back (r);
            // Without this copy, successive wheel scrolls would each start from the original view,
            // and the cumulative results in WheelAndPinch would not hold.
            strip.view = r;   // as the editor does
        };
        strip.onZoom = [this] (int64_t c, double f) { zooms.push_back ({ c, f }); };
    }

    void show (std::shared_ptr<const kvr::CapturedAudio> a, std::shared_ptr<const kvr::CapturedAudio> b,
               std::shared_ptr<const kvr::Comparison> c, TimeRange view = { 0, 4000 })
    {
        strip.setData (std::move (a), std::move (b), std::move (c));
        strip.view = view;
    }

    // A comparison of two silent captures of 4000 samples with these spans.
    void showPair (std::vector<kvr::Span> spans, std::vector<kvr::Removed> removed = {}, TimeRange view = { 0, 4000 })
    {
        // alignmentOf only takes the spans, so the removed parts are set on its result afterwards.
        auto alignment = alignmentOf (std::move (spans));
        alignment.removed = std::move (removed);
        const auto a = silence (4000), b = silence (4000);
        show (a, b, vt::pairOf (a, b, std::move (alignment)), view);
    }

    // Used by the tests where a gesture must report nothing to any of the three callbacks.
    bool nothingReported() const { return seeks.empty() && views.empty() && zooms.empty(); }

    OverviewStrip strip;
    std::vector<int64_t> seeks;
    std::vector<TimeRange> views;
    std::vector<std::pair<int64_t, double>> zooms;
};

// Builds an expected colour by laying each translucent layer over the well in the order given, as
// painting them back to front does; swapping the layers changes the result.
juce::Colour overWell (std::initializer_list<juce::Colour> layers)
{
    auto c = Theme::well;
    for (const auto& layer : layers)
        c = c.overlaidWith (layer);
    return c;
}

// Both lane backgrounds carry this faint tint of their lane's colour, so every expected lane
// colour starts from it.
const auto tintA = Palette::laneA.withAlpha (0.045f);
const auto tintB = Palette::laneB.withAlpha (0.045f);

//==============================================================================
TEST (OverviewStrip, PixelMathsHoldAtThreeHoursOf192k)
{
    // 3 h at 192 kHz is 2,073,600,000 samples; the product with a pixel fraction would lose whole
    // samples in float.
    const int64_t n = int64_t (3) * 3600 * 192000;
    const juce::Rectangle<float> box (44.0f, 6.0f, 1000.0f, 100.0f);
    const TimeRange whole { -192000, n };
    for (const float px : { 44.0f, 44.5f, 500.25f, 1043.0f, 1043.75f })
    {
        // Reference in long double: the span times the box fraction, rounded, then offset by the
        // view start. For px 44.5 this is 2,073,792,000 x 0.5 / 1000 = 1,036,896, so the position
        // is 844,896.
        const long double exact = (long double) (n + 192000) * (px - 44.0L) / 1000.0L;
        EXPECT_EQ (OverviewStrip::barPosition (whole, box, px), -192000 + std::llround ((double) exact)) << px;
        const int64_t s = OverviewStrip::barPosition (whole, box, px);
        // Mapping the position back must land within 1e-5 px of where it came from, even at this
        // length.
        EXPECT_NEAR (OverviewStrip::barX (whole, box, double (s)), px, 1.0e-5) << px;
    }
    // Zoomed to 1000 samples at the very end: each pixel is one sample, exactly.
    const TimeRange close { n - 1000, n };
    // k = 1000 is the right edge itself, which maps to the view's end, n.
    for (int k : { 0, 1, 499, 999, 1000 })
    {
        EXPECT_EQ (OverviewStrip::lanePosition (close, box, 44.0f + float (k)), n - 1000 + k) << k;
        EXPECT_DOUBLE_EQ (OverviewStrip::laneX (close, box, double (n - 1000 + k)), 44.0 + k) << k;
    }
    // n - 1000 + 0.4 rounds to n - 1000, so it maps to the box's left edge rather than 0.4 px
    // right of it.
    EXPECT_DOUBLE_EQ (OverviewStrip::laneX (close, box, double (n - 1000) + 0.4), 44.0) << "positions round";
    // An empty or inverted view counts as one sample.
    EXPECT_DOUBLE_EQ (OverviewStrip::laneX ({ 10, 10 }, box, 11.0), 1044.0);
    // Read as one sample from its start 10, so position 11 falls a whole box width on: 44 + 1000 =
    // 1044.
    EXPECT_DOUBLE_EQ (OverviewStrip::laneX ({ 10, 5 }, box, 11.0), 1044.0);
}

TEST (OverviewStrip, GeometryOfTheLanesAndTheTimeline)
{
    Strip s;
    // 452 wide leaves 44 px on the left for labels and 8 on the right; 132 high leaves 6 above and
    // 26 below for the scroll bar.
    EXPECT_EQ (s.strip.lanes(), juce::Rectangle<float> (44.0f, 6.0f, 400.0f, 100.0f));
    s.strip.setBounds (0, 0, 40, 20);
    // A 40 x 20 strip is narrower and shorter than its margins; the width and height are clamped
    // at zero.
    EXPECT_EQ (s.strip.lanes(), juce::Rectangle<float> (44.0f, 6.0f, 0.0f, 0.0f)) << "never negative";

    const auto a = silence (3000), b = silence (5000);
    s.strip.setData (nullptr, nullptr, nullptr);
    EXPECT_EQ (s.strip.timelineCapture(), nullptr);
    // With no capture the timeline still counts one sample rather than zero.
    EXPECT_EQ (s.strip.total(), 1);
    s.strip.setData (nullptr, b, nullptr);
    EXPECT_EQ (s.strip.total(), 5000) << "B alone is the timeline";
    s.strip.setData (a, b, nullptr);
    EXPECT_EQ (s.strip.total(), 3000) << "without a comparison the timeline is A";
    s.strip.setData (a, b, vt::pairOf (a, b, alignmentOf ({ matchedSpan (0, 5000, 700.0) })));
    EXPECT_EQ (s.strip.total(), 5000) << "with one, B";
    // The extent reaches 700 samples before B's start, matching the span's offset of 700; with the
    // fixed anchor of -100 below it starts at 0, not before it.
    EXPECT_EQ (s.strip.extent(), (TimeRange { -700, 5000 }));
    s.strip.fixedAnchor = -100;
    EXPECT_EQ (s.strip.extent(), (TimeRange { 0, 5000 }));
}

TEST (OverviewStrip, LaneAnchorFollowsTheViewsCentre)
{
    Strip s;
    const auto a = silence (8000), b = silence (4000);
    // Offsets 499.6 and 0.2 round to 500 and 0; the new span from 1500 to 2000 has no offset of
    // its own.
    const auto pair = vt::pairOf (a, b, alignmentOf ({ matchedSpan (0, 1500, 0.0), newSpan (1500, 2000),
                                                       matchedSpan (2000, 3000, 499.6), matchedSpan (3000, 4000, 0.2) }));
    s.strip.setData (a, b, pair);
    struct Case
    {
        const char* what;
        TimeRange view;
        std::optional<int64_t> fixed;
        int64_t anchor;
    };
    // Each row gives a view whose centre falls in a chosen kind of span. {5000, 7000} centres at
    // 6000, past B's 4000 samples; the inverted {2500, 100} is read from its start, giving 2500 in
    // the moved span.
    const Case cases[] = {
        { "centre in the first span", { 0, 2000 }, {}, 0 },
        { "centre in the moved span, rounded", { 2000, 3000 }, {}, 500 },
        { "centre in new material: the main offset", { 1000, 2500 }, {}, 0 },
        { "centre past B: the main offset", { 5000, 7000 }, {}, 0 },
        { "inverted view: its start + 1 / 2", { 2500, 100 }, {}, 500 },
        { "the fixed anchor wins", { 2000, 3000 }, 77, 77 },
    };
    for (const auto& c : cases)
    {
        s.strip.view = c.view;
        s.strip.fixedAnchor = c.fixed;
        EXPECT_EQ (s.strip.laneAnchor(), c.anchor) << c.what;
    }

    s.strip.fixedAnchor = 77;
    s.strip.setData (a, b, nullptr);
    // The fixed anchor of 77 set just above is ignored when there is no comparison.
    EXPECT_EQ (s.strip.laneAnchor(), 0) << "no comparison: A at offset 0, fixed anchor or not";
    auto withoutAlignment = vt::pairOf (a, b, {});
    // A comparison whose alignment is null gives the same anchor as no comparison at all.
    withoutAlignment->alignment = nullptr;
    s.strip.setData (a, b, withoutAlignment);
    EXPECT_EQ (s.strip.laneAnchor(), 0);
}

TEST (OverviewStrip, BandShowsMatchedNewAndRemovedMaterial)
{
    Strip s;
    // Anchor 0 (the view's centre, 2000, lies in the first span). The second
    // span is moved 400 samples: its quadrilateral leans to the right.
    s.showPair ({ newSpan (0, 100), matchedSpan (100, 3000, 0.2), newSpan (3000, 3200), matchedSpan (3200, 4000, 400.0) },
                { { 3400, 3480, 3300, false }, { 0, 50, 0, true } });
    // The snapshot image is written for inspection; the checks below sample the same render.
    const auto shot = vt::render (s.strip, 2);
    vt::writeSnapshot (shot, "overview-strip", "band");

    // New material on lane B, none on lane A.
    EXPECT_TRUE (vt::pixelIs (shot, xOf (50), 80.0f, overWell ({ tintB, Palette::louder.withAlpha (0.22f) }), 3));
    // x 354 lies in the new span from 3000 to 3200, on lane B at y 80.
    EXPECT_TRUE (vt::pixelIs (shot, xOf (3100), 80.0f, overWell ({ tintB, Palette::louder.withAlpha (0.22f) }), 3));
    // At the same x lane A has only its tint: new material is marked on B alone.
    EXPECT_TRUE (vt::pixelIs (shot, xOf (3100), 12.0f, overWell ({ tintA }), 2));
    EXPECT_TRUE (vt::pixelIs (shot, xOf (50), bandMid, Theme::well)) << "no quadrilateral for new material";

    // Aligned span (within half a pixel of the anchor): faint fill, and its
    // upright left edge at x 54.
    EXPECT_TRUE (vt::pixelIs (shot, xOf (1500), bandMid, overWell ({ Theme::ink.withAlpha (0.06f) }), 2));
    // The span starts at B position 100, x 54. At 54.25, just inside, the fill and the 0.20 edge
    // stroke overlap; at 53.75, just outside, only the edge stroke shows.
    EXPECT_TRUE (vt::pixelIs (shot, 54.25f, bandMid,
                              overWell ({ Theme::ink.withAlpha (0.06f), Theme::ink.withAlpha (0.20f) }), 3));
    EXPECT_TRUE (vt::pixelIs (shot, 53.75f, bandMid, overWell ({ Theme::ink.withAlpha (0.20f) }), 2));
    // Shifted span: stronger fill between its slanted edges (at mid-band the
    // left edge passes B position 3400, x 384).
    EXPECT_TRUE (vt::pixelIs (shot, xOf (3700), bandMid, overWell ({ Theme::ink.withAlpha (0.13f) }), 2));
    // The offset of 400 puts this span's left edge at A position 3600 (x 404) and B position 3200
    // (x 364), so mid-band it passes 384 and x 374 lies outside the quadrilateral.
    EXPECT_TRUE (vt::pixelIs (shot, xOf (3300), bandMid, Theme::well));

    // Removed parts of A: inside stronger than at the edge.
    EXPECT_TRUE (vt::pixelIs (shot, xOf (3440), 12.0f, overWell ({ tintA, Palette::quieter.withAlpha (0.28f) }), 3));
    // x 46 lies in the removed part from 0 to 50; its fill is fainter than that of the part from
    // 3400 to 3480.
    EXPECT_TRUE (vt::pixelIs (shot, xOf (20), 12.0f, overWell ({ tintA, Palette::quieter.withAlpha (0.10f) }), 3));
}

TEST (OverviewStrip, MatchingNothingTintsAllOfBAsNew)
{
    Strip s;
    s.showPair ({ newSpan (0, 4000) });
    // With no matched span the anchor falls back to 0, so xOf still gives lane B's x.
    EXPECT_EQ (s.strip.laneAnchor(), 0);
    const auto shot = vt::render (s.strip);
    for (int64_t p : { 10, 2000, 3990 })
    {
        EXPECT_TRUE (vt::pixelIs (shot, xOf (p), 80.0f, overWell ({ tintB, Palette::louder.withAlpha (0.22f) }), 3)) << p;
        EXPECT_TRUE (vt::pixelIs (shot, xOf (p), bandMid, Theme::well)) << p;
    }
}

TEST (OverviewStrip, FlagsByKindOnTheirLanes)
{
    Strip s;
    // Anchor 500: A's flag at A position 1500 sits over B position 1000.
    s.showPair ({ matchedSpan (0, 4000, 500.0) });
    const std::pair<Click::Kind, juce::Colour> kinds[] = {
        { Click::Kind::Clip, Palette::flagClip },         { Click::Kind::Over, Palette::flagClip },
        { Click::Kind::ZeroDbfs, Palette::flagClip },     { Click::Kind::TruePeak, Palette::flagTruePeak },
        { Click::Kind::Click, Palette::flagGlitch },      { Click::Kind::CutToSilence, Palette::flagGlitch },
        { Click::Kind::CutFromSilence, Palette::flagGlitch },
    };
    // Each kind gets one flag on B at 500, 1000 … 3500, and one on A 500 later, so both land in
    // the same column.
    auto onA = std::make_shared<std::vector<Click>>(), onB = std::make_shared<std::vector<Click>>();
    for (size_t i = 0; i < std::size (kinds); ++i)
    {
        Click flag;
        flag.kind = kinds[i].first;
        flag.position = int64_t (500 * i) + 500;   // B: 500, 1000, ...
        onB->push_back (flag);
        flag.position += 500;                      // A: drawn over the same B positions
        onA->push_back (flag);
    }
    s.strip.flagsA = onA;
    s.strip.flagsB = onB;
    const auto shot = vt::render (s.strip);
    for (size_t i = 0; i < std::size (kinds); ++i)
    {
        const float x = xOf (int64_t (500 * i) + 500) - 0.5f;   // the bar covers x - 1 to x + 1
        // y 4 is above lane A's top edge and y 104 just inside lane B's bottom, so both flags are
        // checked where they reach.
        EXPECT_TRUE (vt::pixelIs (shot, x, laneATop - 2.0f, kinds[i].second, 2)) << "A " << i;
        EXPECT_TRUE (vt::pixelIs (shot, x, 104.0f, kinds[i].second, 2)) << "B " << i;
        // The band keeps only the faint fill of the aligned span: flags are not drawn across it.
        EXPECT_TRUE (vt::pixelIs (shot, x, bandMid, overWell ({ Theme::ink.withAlpha (0.06f) }), 2))
            << "flags stay off the band " << i;
    }
}

TEST (OverviewStrip, PlayheadOnLaneAFollowsTheMatchedSpan)
{
    const auto bright = Theme::accentBright;
    struct Case
    {
        const char* what;
        bool withComparison;
        int64_t playhead;
        std::optional<float> onA;   // x of lane A's bar; none when absent
        float onB;
    };
    // Spans: 0 to 2000 at offset 0, new material from 2000 to 3000, 3000 to 4000 at offset 300. So
    // playhead 3500 puts lane A's bar at A position 3800, and playhead 2500 has no A position.
    const Case cases[] = {
        { "in the first span", true, 1000, xOf (1000), xOf (1000) },
        { "in the moved span: at its offset", true, 3500, xOf (3800), xOf (3500) },
        { "in new material: lane B only", true, 2500, {}, xOf (2500) },
        { "without a comparison: both at the playhead", false, 2500, xOf (2500), xOf (2500) },
    };
    for (const auto& c : cases)
    {
        Strip s;
        if (c.withComparison)
            s.showPair ({ matchedSpan (0, 2000, 0.0), newSpan (2000, 3000), matchedSpan (3000, 4000, 300.0) });
        else
            s.show (silence (4000), silence (4000), nullptr);
        // The xOf positions in the table assume anchor 0; this stops a case early if the anchor
        // differs.
        ASSERT_EQ (s.strip.laneAnchor(), 0) << c.what;
        s.strip.playhead = c.playhead;
        const auto shot = vt::render (s.strip, 2);
        // The bar is 1.5 px wide from x - 0.5.
        EXPECT_TRUE (vt::pixelIs (shot, c.onB + 0.25f, 100.0f, bright, 2)) << c.what;
        if (c.onA.has_value())
        {
            EXPECT_TRUE (vt::pixelIs (shot, *c.onA + 0.25f, 12.0f, bright, 2)) << c.what;
        }
        // The x where lane A's bar would sit if it just followed the playhead; onB is always xOf
        // (playhead), so both branches give that x.
        const float plainA = c.onA.has_value() ? c.onB : xOf (c.playhead);
        // Skipped when A's bar and the playhead coincide, since the bar is there then.
        if (! c.onA.has_value() || *c.onA != c.onB)
        {
            EXPECT_FALSE (vt::pixelIs (shot, plainA + 0.25f, 12.0f, bright, 2)) << c.what << ": not on lane A here";
        }
    }
}

// The lanes are drawn column by column from the samples at close zooms, from
// the 64-sample overview from two buckets a column on, and from coarser levels
// (4096 samples a bucket here) further out: each must give a column what the
// samples under its buckets hold.
TEST (OverviewStrip, CloseAndFarZoomAgreeWhereTheyMeet)
{
    // 400 columns of up to 8200 samples a pixel; the 64 extra samples leave the end off the
    // 4096-sample bucket grid.
    const int64_t length = 8192 * 400 + 64;
    const auto music = kvr::test::makeMusicCapture (length, 1, 48000.0, 5);
    const auto* x = music->audio.getReadPointer (0);
    // Each threshold is checked from both sides: 127 against 128 and 129 for the 64-sample
    // overview, 8191 against 8192 and 8200 for the 4096-sample level.
    for (const int spp : { 127, 128, 129, 8191, 8192, 8200 })
    {
        Strip s;
        // With B alone, lane B holds the music, and the view makes each of the 400 columns spp
        // samples wide.
        s.show (nullptr, music, nullptr, { 0, int64_t (spp) * 400 });
        const auto shot = vt::render (s.strip, 1, Theme::well);
        const float gain = s.strip.gain;
        // What a column reads: its samples, or the whole buckets they touch.
        const int64_t bucket = spp >= 2 * 4096 ? 4096 : spp >= 2 * 64 ? 64 : 1;
        for (int i : { 3, 100, 211, 390 })
        {
            // Column i's samples, widened to whole buckets and capped at the length. For spp 129
            // and i 3: 387 down to 384, and 516 up to 576.
            const int64_t s0 = int64_t (std::floor (i * double (spp))) / bucket * bucket;
            const int64_t s1 = std::min (length, (int64_t (std::floor ((i + 1) * double (spp))) + bucket - 1) / bucket * bucket);
            const auto range = juce::FloatVectorOperations::findMinAndMax (x + s0, int (s1 - s0));
            // Each extreme is scaled by the gain, clamped to the lane, and kept on its side of
            // zero, so the expected trace always reaches the centre line.
            const float hi = std::min (1.0f, std::max (0.0f, range.getEnd()) * gain);
            const float lo = std::max (-1.0f, std::min (0.0f, range.getStart()) * gain);
            const auto ink = vt::inkBounds (shot, { 44.0f + float (i), 70.0f, 1.0f, 36.0f });
            // Lane B runs from y 70 to 106: centre 88, half-height 18.
            EXPECT_NEAR (ink.getY(), 88.0f - hi * 18.0f, 1.0f) << spp << " column " << i;
            EXPECT_NEAR (ink.getBottom(), 88.0f - lo * 18.0f, 1.0f) << spp << " column " << i;
        }
    }
}

TEST (OverviewStrip, CaptureReplacedUnderAnOldComparisonIsNotPlacedByIt)
{
    Strip s;
    const auto a1 = silence (4000), a2 = silence (4000), b = silence (4000);
    const auto old = vt::pairOf (a1, b, alignmentOf ({ matchedSpan (0, 4000, 500.0) }));
    s.show (a1, b, old);
    EXPECT_EQ (s.strip.comparison, old);
    // The span's offset of 500 becomes the anchor while the comparison matches the captures shown.
    EXPECT_EQ (s.strip.laneAnchor(), 500);

    s.show (a2, b, old);   // A pulled first, the comparison not yet
    // The comparison was built for a1, not a2, so the strip drops it rather than placing a2 by it.
    EXPECT_EQ (s.strip.comparison, nullptr);
    EXPECT_EQ (s.strip.a, a2);
    EXPECT_EQ (s.strip.laneAnchor(), 0);
    EXPECT_EQ (s.strip.timelineCapture(), a2.get());
    s.strip.playhead = 1000;
    const auto shot = vt::render (s.strip, 2);
    EXPECT_TRUE (vt::pixelIs (shot, xOf (2000), bandMid, Theme::well)) << "no band from the old alignment";
    // x 144.25 is where lane A's bar sits at offset 0; the old anchor would put it at A position
    // 1500, x 194.
    EXPECT_TRUE (vt::pixelIs (shot, xOf (1000) + 0.25f, 12.0f, Theme::accentBright, 2)) << "lane A at offset 0";

    // Replacing B also drops a comparison built for other captures.
    s.show (a1, silence (4000), old);   // B replaced
    EXPECT_EQ (s.strip.comparison, nullptr);
}

//==============================================================================
TEST (OverviewStrip, OverviewsAndScaleFollowTheCaptures)
{
    Strip s;
    juce::AudioBuffer<float> quiet (2, 1000), loud (1, 500);
    quiet.clear();
    loud.clear();
    quiet.setSample (1, 10, -0.25f);
    loud.setSample (0, 20, 0.5f);
    const auto a = kvr::test::makeCapture (quiet), b = kvr::test::makeCapture (loud);

    s.strip.setData (a, nullptr, nullptr);
    ASSERT_NE (s.strip.peaksA, nullptr);
    EXPECT_EQ (s.strip.peaksA->bucket, 64);
    EXPECT_EQ (s.strip.peaksB, nullptr);
    // The only non-zero sample is -0.25, so the gain that brings the peak to full height is 4.
    EXPECT_FLOAT_EQ (s.strip.gain, 4.0f);
    ASSERT_NE (s.strip.timelinePeaks, nullptr);
    // A timeline of 1000 samples gets a one-sample level, not a coarser one.
    EXPECT_EQ (s.strip.timelinePeaks->bucket, 1) << "A is shorter than 4096";

    s.strip.setData (a, b, nullptr);
    // B's 0.5 is now the loudest peak in either lane, so both are scaled by 2.
    EXPECT_FLOAT_EQ (s.strip.gain, 2.0f) << "one scale for both lanes";
    const auto keptA = s.strip.peaksA, keptTimeline = s.strip.timelinePeaks;
    s.strip.setData (a, b, nullptr);
    EXPECT_EQ (s.strip.peaksA, keptA) << "an unchanged capture keeps its overview";
    EXPECT_EQ (s.strip.timelinePeaks, keptTimeline);

    // A new channel rebuilds A's overview and the timeline's while keeping the capture itself.
    s.strip.setChannel (0);
    EXPECT_NE (s.strip.peaksA, keptA);
    EXPECT_EQ (s.strip.a, a);
    // Channel 0 of A is silent, so B's 0.5 still sets the gain.
    EXPECT_FLOAT_EQ (s.strip.gain, 2.0f) << "A's channel 0 is silent";
    EXPECT_NE (s.strip.timelinePeaks, keptTimeline);
    const auto channel0 = s.strip.peaksA;
    s.strip.setChannel (0);
    EXPECT_EQ (s.strip.peaksA, channel0) << "the same channel does nothing";

    s.strip.setData (silence (300), silence (200), nullptr);
    EXPECT_EQ (s.strip.gain, 1.0f) << "silence keeps a gain of 1";
    const auto shot = vt::render (s.strip, 1, Theme::well);
    // Ink one pixel high: the centre line alone.
    EXPECT_EQ (vt::inkBounds (shot, { 44.0f, 70.0f, 400.0f, 36.0f }).getHeight(), 1.0f) << "a flat 1-px line";

    s.strip.setData (nullptr, nullptr, nullptr);
    EXPECT_EQ (s.strip.peaksA, nullptr);
    EXPECT_EQ (s.strip.timelinePeaks, nullptr);
}

TEST (OverviewStrip, LongCaptureWaitsForTheScansOverview)
{
    Strip s;
    // n frames per channel, 2 channels: the whole capture is past the limit while one channel (n
    // frames) is within it.
    const int n = int (OverviewStrip::onTheSpotLimit / 2) + 1;   // all channels of it: past the limit
    juce::AudioBuffer<float> audio (2, n);
    audio.clear();
    audio.setSample (0, n - 5, 0.5f);
    const auto longOne = kvr::test::makeCapture (std::move (audio));

    s.strip.setData (longOne, nullptr, nullptr);
    EXPECT_EQ (s.strip.peaksA, nullptr) << "nothing read on the message thread";
    EXPECT_EQ (s.strip.timelinePeaks, nullptr);
    // setData did not scan the capture or fill its cache either.
    EXPECT_TRUE (longOne->cache.empty());
    s.strip.view = { 0, n };
    s.strip.playhead = n / 2;
    const auto waiting = vt::render (s.strip, 1, Theme::well);
    EXPECT_EQ (vt::inkCount (waiting, { 44.0f, laneATop, 190.0f, 36.0f }), 0) << "the lane has no waveform yet";
    // Playhead n / 2 in the view {0, n} falls at 44 + 200 = 244.
    EXPECT_GT (vt::inkCount (waiting, { 240.0f, laneATop, 8.0f, 36.0f }), 0) << "the playhead at 244 is drawn";
    EXPECT_GT (vt::inkCount (waiting, { 44.0f, barTop, 400.0f, 16.0f }), 0) << "the thumb stays";

    // One channel of it is within the limit.
    s.strip.setChannel (1);
    EXPECT_NE (s.strip.peaksA, nullptr);
    // Channel -1 is the whole capture again, past the limit, so its overview is dropped.
    s.strip.setChannel (-1);
    EXPECT_EQ (s.strip.peaksA, nullptr);

    kvr::Peaks::precompute (*longOne);   // the background scan
    s.strip.setData (longOne, nullptr, nullptr);
    ASSERT_NE (s.strip.peaksA, nullptr) << "a null overview is asked for again";
    // The overview comes from the capture's cache under key -1, and the gain from the 0.5 sample.
    EXPECT_EQ (s.strip.peaksA, longOne->cache.at (-1));
    ASSERT_NE (s.strip.timelinePeaks, nullptr);
    EXPECT_FLOAT_EQ (s.strip.gain, 2.0f);
}

TEST (OverviewStrip, ZeroLengthCaptureIsAnEmptyLane)
{
    Strip s;
    const auto empty = silence (0);
    s.show (empty, nullptr, nullptr, { 0, 1 });
    ASSERT_NE (s.strip.peaksA, nullptr);
    // An empty capture still gets an overview object, with no buckets in it.
    EXPECT_TRUE (s.strip.peaksA->mins.empty());
    EXPECT_EQ (s.strip.total(), 1);
    EXPECT_EQ (s.strip.extent(), (TimeRange { 0, 1 }));
    EXPECT_EQ (s.strip.gain, 1.0f);
    s.strip.playhead = 0;
    const auto shot = vt::render (s.strip, 1, Theme::well);
    EXPECT_EQ (vt::inkCount (shot, { 50.0f, laneATop, 390.0f, 36.0f }), 0) << "no waveform, no text";
    // x 300 maps past the end of the view {0, 1}; the seek is clamped to the extent's end, 1.
    vt::click (s.strip, { 300.0f, 50.0f });
    EXPECT_EQ (s.seeks, (std::vector<int64_t> { 1 })) << "clamped into {0, 1}";
}

TEST (OverviewStrip, SixteenChannels)
{
    Strip s;
    juce::AudioBuffer<float> audio (16, 4000);
    audio.clear();
    audio.setSample (15, 1000, 0.8f);
    audio.setSample (3, 3000, -0.4f);
    const auto capture = kvr::test::makeCapture (std::move (audio));
    s.show (capture, nullptr, nullptr);
    // With all channels, the 0.8 peak on channel 15 sets the gain: 1 / 0.8 = 1.25.
    EXPECT_FLOAT_EQ (s.strip.gain, 1.25f);
    s.strip.setChannel (15);
    EXPECT_FLOAT_EQ (s.strip.gain, 1.25f);
    // Sample 1000 falls in 64-sample bucket 15.
    EXPECT_EQ (s.strip.peaksA->maxs[1000 / 64], 0.8f);
    s.strip.setChannel (3);
    // Channel 3 peaks at magnitude 0.4, so its gain is 2.5.
    EXPECT_FLOAT_EQ (s.strip.gain, 2.5f);
    s.strip.setChannel (40);   // past the last channel: the last one
    EXPECT_FLOAT_EQ (s.strip.gain, 1.25f);

    // Close in, the lane reads the samples of the chosen channel.
    s.strip.setChannel (15);
    // 400 samples over 400 px: one sample a pixel, and position 1000 falls in column x 244.
    s.strip.view = { 800, 1200 };
    const auto shot = vt::render (s.strip, 1, Theme::well);
    // 0.8 x 1.25 = 1.0, so the trace reaches near lane A's top at y 6.
    EXPECT_LT (vt::inkBounds (shot, { 244.0f, laneATop, 1.0f, 36.0f }).getY(), 8.0f) << "full height at the peak";
}

TEST (OverviewStrip, SlowBuildIsLogged)
{
    // The log file must be absent beforehand for the first expectation to hold.
    kvr::test::TempHome home;
    Strip s;
    std::vector<double> ticks;
    // Each call takes the next queued time in ms; setData takes two, so the build time is their
    // difference.
    s.strip.clock = [&] { const double t = ticks.front(); ticks.erase (ticks.begin()); return t; };

    ticks = { 1000.0, 1050.0 };
    s.strip.setData (silence (100), nullptr, nullptr);
    EXPECT_FALSE (kvr::ProToolsLink::logFile().exists()) << "50 ms is not slow";

    ticks = { 1000.0, 1075.9 };
    s.strip.setData (silence (100), nullptr, nullptr);
    const auto log = kvr::ProToolsLink::logFile().loadFileAsString();
    // 75.9 ms is written as 75: whole milliseconds, rounded down.
    EXPECT_TRUE (log.endsWith ("  overview peaks in 75 ms\r\n")) << log;
    EXPECT_EQ (juce::StringArray::fromLines (log.trimEnd()).size(), 1);
}

//==============================================================================
TEST (OverviewStrip, ZoomButtonsScrollBarAndThumbDrag)
{
    Strip s;
    // The view {1000, 1400} is 400 samples over 400 px, one sample a pixel.
    s.showPair ({ matchedSpan (0, 4000, 0.0) }, {}, { 1000, 1400 });

    // Zoom around the playhead while it is in view, else around the centre.
    s.strip.playhead = 1100;
    // The button at x 8 reports a factor of 1.5 about the playhead 1100, which is in view.
    vt::click (s.strip, { 12.0f, barTop + 8.0f });
    s.strip.playhead = 3000;
    // Playhead 3000 is outside {1000, 1400}, so this zoom turns about the view's centre, 1200, by
    // the inverse factor.
    vt::click (s.strip, { 30.0f, barTop + 1.0f });
    ASSERT_EQ (s.zooms.size(), 2u);
    EXPECT_EQ (s.zooms[0], std::make_pair (int64_t (1100), 1.5));
    EXPECT_EQ (s.zooms[1], std::make_pair (int64_t (1200), 0.6666666666666666));
    // Clicking a zoom button leaves no drag state behind.
    EXPECT_EQ (s.strip.drag, 0);

    // Outside the thumb: the view of the same length centred there; then the
    // drag keeps the grabbed point under the mouse.
    vt::click (s.strip, { xOf (3000), barTop + 18.0f });
    ASSERT_EQ (s.views.size(), 1u);
    EXPECT_EQ (s.views[0], (TimeRange { 2800, 3200 }));
    EXPECT_TRUE (s.seeks.empty());

    const juce::Point<float> grabbed { xOf (2900), barTop + 8.0f };
    s.strip.mouseDown (vt::mouseEvent (s.strip, grabbed));
    EXPECT_EQ (s.views.size(), 1u) << "inside the thumb nothing moves yet";
    EXPECT_EQ (s.strip.drag, 2);
    // The drag state becomes 2 and grab holds the offset from the thumb's start: 2900 - 2800 =
    // 100.
    EXPECT_EQ (s.strip.grab, 100);
    // y 300 lies far below the strip; a thumb drag follows x alone. 500 - 100 gives the start 400.
    s.strip.mouseDrag (vt::mouseEvent (s.strip, { xOf (500), 300.0f }, {}, 1, grabbed, true));
    EXPECT_EQ (s.views.back(), (TimeRange { 400, 800 }));
    // 0.04 px is 0.4 samples, which rounds away: 1234 - 100 = 1134.
    s.strip.mouseDrag (vt::mouseEvent (s.strip, { xOf (1234) + 0.04f, 300.0f }, {}, 1, grabbed, true));
    EXPECT_EQ (s.views.back(), (TimeRange { 1134, 1534 }));
    s.strip.mouseUp (vt::mouseEvent (s.strip, { xOf (1234), 300.0f }));
    EXPECT_EQ (s.strip.drag, 0);
    EXPECT_TRUE (s.seeks.empty());
}

TEST (OverviewStrip, LanesSeekWithinTheTimeline)
{
    Strip s;
    // A starts 300 samples before B: the timeline runs from -300 to 4000.
    s.showPair ({ matchedSpan (0, 4000, 300.0) }, {}, { -1000, 5000 });   // 15 samples a pixel
    ASSERT_EQ (s.strip.extent(), (TimeRange { -300, 4000 }));

    vt::click (s.strip, { 44.0f + 100.0f, 50.0f });
    vt::click (s.strip, { 44.0f + 10.0f, 2.0f });      // the margin above the lanes
    vt::click (s.strip, { 44.0f + 399.0f, 100.0f });
    vt::click (s.strip, { 450.0f, 60.0f });            // right of the lanes
    // x 144 is -1000 + 100 x 15 = 500; x 54 gives -850 and x 443 gives 4985, both clamped to the
    // extent, as is the click right of the lanes.
    EXPECT_EQ (s.seeks, (std::vector<int64_t> { 500, -300, 4000, 4000 }));

    s.seeks.clear();
    vt::drag (s.strip, { 144.0f, 50.0f }, { 40.0f, 50.0f }, {}, 2);
    // The drag's midpoint x 92 gives -1000 + 48 x 15 = -280; x 40 is left of the lanes and clamps
    // to -300.
    EXPECT_EQ (s.seeks, (std::vector<int64_t> { 500, -280, -300 }));
    EXPECT_EQ (s.strip.drag, 0);

    // The label column, away from the zoom buttons, does nothing.
    s.seeks.clear();
    // Points in the label column that miss both zoom buttons, one of them below the buttons' rows.
    for (const juce::Point<float> p : { juce::Point<float> { 20.0f, 30.0f }, { 43.5f, 80.0f }, { 5.0f, barTop + 8.0f },
                                        { 25.0f, barTop + 8.0f }, { 30.0f, barTop + 17.0f } })
        vt::click (s.strip, p);
    EXPECT_TRUE (s.nothingReported());
}

TEST (OverviewStrip, WheelAndPinch)
{
    Strip s;
    s.showPair ({ matchedSpan (0, 4000, 0.0) }, {}, { 1000, 2000 });   // 2.5 samples a pixel
    // 1000 samples over 400 px from 1000: x 144 is 1000 + 100 x 2.5 = 1250.
    const juce::Point<float> at { 144.0f, 50.0f };                      // position 1250

    vt::wheel (s.strip, at, 0.0f, 0.25f, juce::ModifierKeys::commandModifier);
    vt::wheel (s.strip, at, 0.0f, -0.5f, juce::ModifierKeys::ctrlModifier);
    // A pinch of 1.25 reports its inverse, 0.8; the pinch of 0 below reports nothing, so three
    // zooms come out of four gestures.
    s.strip.mouseMagnify (vt::mouseEvent (s.strip, at), 1.25f);
    s.strip.mouseMagnify (vt::mouseEvent (s.strip, at), 0.0f);
    ASSERT_EQ (s.zooms.size(), 3u);
    EXPECT_EQ (s.zooms[0].first, 1250);
    EXPECT_DOUBLE_EQ (s.zooms[0].second, 0.8) << "wheel up zooms in";
    // Ctrl with -0.5 gives 1.5625 = 0.8 to the power -2: the factor for 0.25 raised to delta /
    // 0.25.
    EXPECT_DOUBLE_EQ (s.zooms[1].second, 1.5625);
    EXPECT_DOUBLE_EQ (s.zooms[2].second, 0.8);
    EXPECT_TRUE (s.views.empty());

    struct Scroll { float dx, dy; TimeRange after; };
    // Each shift is 0.6 x the delta x the view's 1000 samples, applied to the view the previous
    // row left: 150, then 300 for dx 0.5, then 120, then 0.6 rounding to none.
    const Scroll scrolls[] = {
        { 0.0f, 0.25f, { 850, 1850 } },    // wheel up scrolls back by 0.6 x 0.25 of the view
        { 0.5f, 0.1f, { 550, 1550 } },     // the larger delta wins
        { -0.2f, 0.2f, { 430, 1430 } },    // equal magnitudes: deltaY
        { 0.0f, -0.001f, { 430, 1430 } },  // less than a sample: no shift, still reported
    };
    for (const auto& sc : scrolls)
    {
        vt::wheel (s.strip, at, sc.dx, sc.dy);
        EXPECT_EQ (s.strip.view, sc.after) << sc.dx << " " << sc.dy;
    }
    // Every scroll is reported, the one that did not move included.
    EXPECT_EQ (s.views.size(), std::size (scrolls));

    // Without its callback a gesture does nothing.
    s.strip.onZoom = nullptr;
    vt::wheel (s.strip, at, 0.0f, 0.5f, juce::ModifierKeys::commandModifier);
    EXPECT_EQ (s.views.size(), std::size (scrolls)) << "a zoom wheel without onZoom does not scroll";
}

TEST (OverviewStrip, WithoutCapturesNothingHappens)
{
    Strip s;
    s.strip.setData (nullptr, nullptr, nullptr);
    s.strip.playhead = 10;
    for (const juce::Point<float> p : { juce::Point<float> { 12.0f, barTop + 8.0f }, { 30.0f, barTop + 8.0f },
                                        { 200.0f, barTop + 8.0f }, { 200.0f, 50.0f } })
    {
        vt::click (s.strip, p);
        vt::drag (s.strip, p, p + juce::Point<float> (50.0f, 0.0f));
        vt::wheel (s.strip, p, 0.0f, 0.5f);
        vt::wheel (s.strip, p, 0.0f, 0.5f, juce::ModifierKeys::commandModifier);
        s.strip.mouseMagnify (vt::mouseEvent (s.strip, p), 2.0f);
    }
    EXPECT_TRUE (s.nothingReported());
    EXPECT_EQ (s.strip.drag, 0);

    // render gives a snapshot of the empty strip for inspection; the checks use a render on the
    // well colour.
    vt::writeSnapshot (vt::render (s.strip, 2), "overview-strip", "no-capture");
    const auto shot = vt::render (s.strip, 2, Theme::well);
    // Each lane still gets ink with no capture in it.
    EXPECT_GT (vt::inkCount (shot, { 44.0f, laneATop, 200.0f, 36.0f }), 0) << "not captured";
    EXPECT_GT (vt::inkCount (shot, { 44.0f, laneBTop, 200.0f, 36.0f }), 0) << "not captured";
    EXPECT_TRUE (vt::pixelIs (shot, 200.0f, barTop + 8.0f, overWell ({ Theme::ink.withAlpha (0.04f) }), 2))
        << "an empty scroll bar";
    EXPECT_TRUE (vt::inkReaches (shot, { 8.0f, barTop, 16.0f, 16.0f }, Theme::faint, 2)) << "faint zoom glyphs";
    // The zoom glyphs are never drawn in the 0.7 ink used when zooming is possible.
    EXPECT_FALSE (vt::inkReaches (shot, { 8.0f, barTop, 16.0f, 16.0f },
                                  overWell ({ Theme::ink.withAlpha (0.06f), Theme::ink.withAlpha (0.7f) }), 3));
}

//==============================================================================
TEST (OverviewStrip, Snapshots)
{
    const auto a = kvr::test::makeMusicCapture (48000 * 4, 2, 48000.0, 11);
    const auto b = kvr::test::makeMusicCapture (48000 * 5, 2, 48000.0, 12);

    {
        Strip s;
        s.strip.setBounds (0, 0, 900, 150);
        s.show (nullptr, b, nullptr, { 0, 48000 * 5 });
        s.strip.playhead = 48000;
        vt::writeSnapshot (vt::render (s.strip, 2), "overview-strip", "one-capture");
        const auto shot = vt::render (s.strip, 1, Theme::well);
        // With the strip 150 high the lanes are 118 high and lane B starts 0.64 of the way down;
        // the box covers lane B across its 848 px width.
        EXPECT_GT (vt::inkCount (shot, { 44.0f, 6.0f + 0.64f * 118.0f, 848.0f, 0.36f * 118.0f }), 1000);
    }
    {
        Strip s;
        s.strip.setBounds (0, 0, 900, 150);
        // B: one second of new material, then A from 0.5 s, a removed part, A again.
        auto alignment = alignmentOf ({ newSpan (0, 48000), matchedSpan (48000, 120000, -24000.0),
                                        matchedSpan (120000, 48000 * 5, 0.0) });
        alignment.removed = { { 96000, 120000, 120000, false } };
        s.show (a, b, vt::pairOf (a, b, std::move (alignment)), { 0, 48000 * 5 });
        s.strip.playhead = 150000;
        auto flags = std::make_shared<std::vector<Click>>();
        Click clip;
        clip.kind = Click::Kind::Clip;
        clip.position = 200000;
        flags->push_back (clip);
        s.strip.flagsB = flags;
        vt::writeSnapshot (vt::render (s.strip, 2), "overview-strip", "compared");

        s.strip.view = { 119800, 120300 };   // a sample a pixel
        s.strip.playhead = 120000;
        vt::writeSnapshot (vt::render (s.strip, 2), "overview-strip", "zoomed-in");
    }
}

} // namespace
