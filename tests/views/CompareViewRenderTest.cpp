// The change map's picture, read pixel by pixel from its image: tiles from
// hand-scored grids (each tint, strength and hue), the spectrogram behind
// them, A's placed by the span under each column, what lies outside B, the
// lone spectrogram, what counts as no data, when the image is rendered again,
// and one real comparison.

#include "engine/compare/EditTrack.h"
#include "tests/support/DiffFixtures.h"
#include "tests/views/support/MapScenes.h"
#include "tests/views/support/Pairs.h"
#include "tests/views/support/ViewTesting.h"
#include "ui/look/Theme.h"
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
using kvr::test::ScoredTile;
using Kind = kvr::ChangeRegion::Kind;

// centreOfBand puts six bands in each octave, so these twelve run from 100 Hz to 400 Hz, with
// centres from about 106 Hz (band 0) to about 378 Hz (band 11).
constexpr int bands12 = 12;   // two octaves from 100 Hz

// The centre of band k of the hand-made maps and spectrograms.
float centreOfBand (int k)
{
    // Band k spans 100·2^(k/6) to 100·2^((k+1)/6), and half a step in the exponent gives its
    // geometric middle. For example, band 6 is centred on 100·2^(6.5/6) ≈ 212 Hz.
    return float (100.0 * std::pow (2.0, (k + 0.5) / 6.0));
}

// The spectrogram's tilt at band k: 3 dB per octave around 1 kHz.
float tiltOf (int k)
{
    // The tests subtract this from every magnitude they make, so that each band reads alike. Below
    // 1 kHz the tilt is negative: band 6 gives 3·log2(0.212) ≈ −6.7 dB, so its stored magnitude is
    // raised by that much.
    return float (3.0 * std::log2 (centreOfBand (k) / 1000.0));
}

// A view of 600 x 300 (its map 548 x 276, the COMPARE image 1096 x 552)
// painted once.
struct Painted
{
    // Only the bounds are set here; no data is shown until a scene's showIn or setData runs.
    Painted() { view.setBounds (0, 0, 600, 300); }

    // The Render is kept so that tests can count ink drawn over the view, such as the placeholder
    // text, which the cached image does not hold.
    void paint() { last = vt::render (view); }

    // The image column whose samples lie inside the one frame centred on
    // sample s; the image row at a frequency.
    int column (int64_t s) const
    {
        const auto& v = view.view;
        // Maps the sample's offset within the view onto image columns in proportion, rounding up.
        // With a view of 0 to 102400 and a width of 1096, sample 25600 lands on column 274.
        return int (std::ceil (double (s - v.start) * view.image.getWidth() / double (v.length())));
    }

    int row (float hz) const
    {
        // The area is the whole image rather than the component, so the row is in image pixels,
        // which are twice the map's size in COMPARE mode. The fraction is dropped.
        const juce::Rectangle<float> area (0, 0, float (view.image.getWidth()), float (view.image.getHeight()));
        return int (view.yForHz (hz, area));
    }

    // Reads the cached image, not the last Render, so the assertions test the picture the view
    // keeps between paints.
    juce::Colour at (int64_t sample, float hz) const { return view.image.getPixelAt (column (sample), row (hz)); }

    CompareView view;
    vt::Render last;
};

juce::Colour mixed (juce::Colour from, juce::Colour to, float proportion)
{
    return from.interpolatedWith (to, proportion);
}

// The grey level of a tile of refDb without a background.
juce::Colour baseOf (float refDb)
{
    // This maps refDb from −78..0 onto 0..1. For −20 dB that gives 58/78 ≈ 0.744, and
    // 0.4·0.744^1.3 ≈ 0.27, so the grey is about 27 % of the way from the well to the ink.
    const float level = std::clamp ((refDb + 78.0f) / 78.0f, 0.0f, 1.0f);
    return mixed (Theme::well, Theme::ink, 0.4f * std::pow (level, 1.3f));
}

TEST (CompareViewRender, TileStrengthAndHueWithoutBackground)
{
    // Twenty frames of each kind of tile.
    struct Case
    {
        const char* name;
        float score, diffDb;
        uint8_t mark;
        juce::Colour expected;
    };
    // Every tile below has a reference level of −20 dB, so this grey is what an untinted tile
    // shows.
    const auto base = baseOf (-20.0f);
    // At the default sensitivity the expected strength rises linearly above the threshold, from
    // 0.38 at 0 dB to 1 at 15 dB: 7.5 dB gives 0.38 + 0.62·0.5 = 0.69. The level difference moves
    // the hue, and ±3 dB reaches the louder or quieter hue fully. Mark 1 is an ordinary frame, 2
    // is near an edit point and 0 has no counterpart.
    const Case cases[] = {
        { "15 dB over: the tint at full strength", 15.0f, 0.0f, 1, Palette::changed },
        { "B 3 dB louder", 15.0f, 3.0f, 1, Palette::louder },
        { "B 3 dB quieter", 15.0f, -3.0f, 1, Palette::quieter },
        { "B 1.5 dB louder: half way to the louder hue", 15.0f, 1.5f, 1, mixed (Palette::changed, Palette::louder, 0.5f) },
        { "near an edit point: half strength", 15.0f, 0.0f, 2, mixed (base, Palette::changed, 0.5f) },
        { "no counterpart in A: never tinted", 15.0f, 3.0f, 0, base },
        { "18 dB under: nothing", -18.0f, 0.0f, 1, base },
        { "9 dB under: 13 %", -9.0f, 0.0f, 1, mixed (base, Palette::changed, 0.13f) },
        { "at the threshold: 38 %", 0.0f, 0.0f, 1, mixed (base, Palette::changed, 0.38f) },
        { "7.5 dB over: 69 %", 7.5f, 0.0f, 1, mixed (base, Palette::changed, 0.69f) },
    };
    const int kinds = int (std::size (cases));
    // Each case fills 20 consecutive frames across every band, so case i owns frames 20i to
    // 20i+19.
    auto scene = vt::mapScene (20 * kinds, bands12, [&] (int f, int)
                               {
                                   const auto& c = cases[f / 20];
                                   return ScoredTile { c.score, c.diffDb, -20.0f };
                               });
    // The marks go into the map after the scene is built and before showIn, so the view reads them
    // with the scores.
    for (int f = 0; f < 20 * kinds; ++f)
        scene.map().frameState[size_t (f)] = cases[f / 20].mark;
    Painted p;
    scene.showIn (p.view);
    // Zoomed into the middle first, so that the whole view is drawn from tiles
    // scored at two different times.
    p.view.setView ({ vt::frameCentre (70), vt::frameCentre (130) });
    p.paint();
    // Frame 200's centre is the last sample, so all ten cases share the 1096 columns, about 110
    // each.
    p.view.setView ({ 0, vt::frameCentre (20 * kinds) });
    p.paint();
    ASSERT_EQ (p.view.image.getWidth(), 1096);
    ASSERT_EQ (p.view.image.getHeight(), 552);
    // Each case is probed at its middle frame, away from its neighbours' columns. The bottom,
    // middle and top bands are probed to show that the tint does not depend on the band.
    for (int i = 0; i < kinds; ++i)
        for (const int band : { 0, 6, 11 })
            EXPECT_TRUE (vt::near (p.at (vt::frameCentre (20 * i + 10), centreOfBand (band)), cases[i].expected, 2))
                << cases[i].name << ", band " << band;

    // Another sensitivity scores anew: 15 dB over at -30 is 5 dB over at -20.
    scene.sensitivityDb = -20.0f;
    scene.showIn (p.view);
    p.paint();
    // At −20 dB the 15 dB score is only 5 dB over, a third of the way to full strength: 0.38 +
    // 0.62/3 ≈ 0.59.
    EXPECT_TRUE (vt::near (p.at (vt::frameCentre (10), centreOfBand (6)), mixed (base, Palette::changed, 0.38f + 0.62f / 3.0f), 2));
}

TEST (CompareViewRender, BestFrameSkipsFramesWithoutCounterpart)
{
    // Two frames to a column: even frames have no counterpart in A and score
    // 15, odd ones are compared and score 0. The compared frame decides every
    // column; were the others scored, their columns would show no tint.
    auto scene = vt::mapScene (2200, bands12, [] (int f, int) { return ScoredTile { f % 2 == 0 ? 15.0f : 0.0f }; });
    for (int f = 0; f < 2200; f += 2)
        scene.map().frameState[size_t (f)] = 0;
    Painted p;
    scene.showIn (p.view);
    p.paint();
    const int width = p.view.image.getWidth();
    for (const int x : { 1, 100, 547, 1000 })
    {
        // The sample span under column x, turned into frame indices at the map's hop. The
        // assertion guards the premise that both kinds of frame fall in the probed column.
        const auto span = geo::columnSamples (p.view.view, x, width);
        const auto frames = geo::framesOf (span.s0, span.s1, vt::mapHop, 2200);
        ASSERT_GE (frames.end - frames.first, 2) << x;
        // The expected colour is the compared frame's 0 dB tint at 38 %, not the full tint the
        // skipped frame's score of 15 would give.
        EXPECT_TRUE (vt::near (p.view.image.getPixelAt (x, p.row (centreOfBand (6))),
                               mixed (baseOf (-20.0f), Palette::changed, 0.38f), 2))
            << x;
    }
}

TEST (CompareViewRender, RegionsOverAColumnChooseItsHue)
{
    // Every tile 15 dB over: full strength, or 40 % over an edit.
    auto scene = vt::mapScene (100, bands12, [] (int, int) { return ScoredTile { 15.0f, 3.0f, -20.0f }; });
    // The change values make the two edits differ: 4 leads to a hue half way to the glitch hue,
    // while 0.5 keeps the neutral hue.
    auto edited = vt::regionOf (Kind::Edited, vt::frameCentre (40), vt::frameCentre (50));
    edited.change = 4.0f;
    auto small = vt::regionOf (Kind::Edited, vt::frameCentre (60), vt::frameCentre (70));
    small.change = 0.5f;
    *scene.regions = {
        vt::regionOf (Kind::Pitch, vt::frameCentre (0), vt::frameCentre (10)),
        vt::regionOf (Kind::Timing, vt::frameCentre (20), vt::frameCentre (30)),
        vt::regionOf (Kind::Pitch, vt::frameCentre (25), vt::frameCentre (30)),
        edited,
        small,
        vt::regionOf (Kind::Level, vt::frameCentre (80), vt::frameCentre (90)),
    };
    Painted p;
    scene.showIn (p.view);
    p.paint();

    const auto base = baseOf (-20.0f);
    struct Case
    {
        const char* name;
        int frame;
        juce::Colour expected;
    };
    // Frame 27 lies under both the timing region (20 to 30) and the pitch region (25 to 30), and
    // pitch is expected to win. Frame 22 lies under timing alone. Frame 85 shows that a level
    // region changes nothing, because it gives the same hue as frame 95, which has no region.
    const Case cases[] = {
        { "pitch", 5, Palette::pitch },
        { "timing", 22, Palette::timing },
        { "pitch over timing", 27, Palette::pitch },
        { "an edit of 4: half way to the glitch hue at 40 %", 45,
          mixed (base, mixed (Palette::changed, Palette::flagGlitch, 0.5f), 0.4f) },
        { "an edit below 1: the neutral hue at 40 %", 65, mixed (base, Palette::changed, 0.4f) },
        { "a level region: the level difference's hue", 85, Palette::louder },
        { "no region", 95, Palette::louder },
    };
    for (const auto& c : cases)
        EXPECT_TRUE (vt::near (p.at (vt::frameCentre (c.frame), centreOfBand (4)), c.expected, 2)) << c.name;
}

TEST (CompareViewRender, ColumnsOutsideBAreTheWell)
{
    // A is twice as long as B and starts with it: the timeline runs on past
    // B's end, where nothing is drawn but the well.
    auto scene = vt::mapScene (100, bands12, [] (int, int) { return ScoredTile { 15.0f }; }, {}, 2 * 100 * vt::mapHop);
    Painted p;
    scene.showIn (p.view);
    // 2·100·mapHop = 102400, so the view covers A entirely and B ends at the image's middle
    // column.
    ASSERT_EQ (p.view.view, (kvr::TimeRange { 0, 102400 }));
    p.paint();
    const int w = p.view.image.getWidth();
    // The columns all lie past B's end, at w/2 + 2, three quarters and the last. The rows are the
    // top, a middle row and the last (551).
    for (const int x : { w / 2 + 2, w * 3 / 4, w - 1 })
        for (const int y : { 0, 100, 551 })
            EXPECT_EQ (p.view.image.getPixelAt (x, y), Theme::well) << x << ", " << y;
    // A quarter of the way in lies inside B, so the tint must be there, exactly.
    EXPECT_EQ (p.view.image.getPixelAt (w / 4, p.row (centreOfBand (3))), Palette::changed);
}

TEST (CompareViewRender, SpectrogramOfBBehindTheTiles)
{
    // B's magnitudes lie on the tilt, so every band reads the same value:
    // the peak for the first half, 35 dB under it for the second. No tile
    // stands out, so the dimmed spectrogram shows alone.
    auto scene = vt::mapScene (200, bands12, [] (int, int) { return ScoredTile { -60.0f }; });
    auto b = std::make_shared<const kvr::Spectrogram> (kvr::test::handMadeSpectrogram (
        200, bands12, vt::mapHop, vt::mapRate, [] (int f, int k) { return (f < 100 ? -20.0f : -55.0f) - tiltOf (k); }));
    Painted p;
    scene.showIn (p.view);
    p.view.setSpectrograms (nullptr, b);
    p.paint();

    const auto sand = [] (int i) { return juce::Colour (std::array<juce::uint32, 6> { 0xFF07060D, 0xFF2E2412, 0xFF7A5A22, 0xFFC49A4A,
                                                                                    0xFFE8CF9A, 0xFFFFF4DF }[size_t (i)]); };
    // 35 dB under the peak is position 0.5 on the scale. Raised to 2.2 this gives ≈ 0.218, and
    // over the five steps between six stops that is 1.09, just past stop 1 (5t − 1 ≈ 0.09).
    const float t = std::pow (0.5f, 2.2f);
    const auto half = mixed (sand (1), sand (2), 5.0f * t - 1.0f);
    for (const int band : { 1, 5, 10 })
    {
        // The background in COMPARE mode is dimmed by mixing 35 % toward the well, so even the
        // peak is not the bare top stop.
        EXPECT_TRUE (vt::near (p.at (vt::frameCentre (50), centreOfBand (band)), mixed (sand (5), Theme::well, 0.35f), 2))
            << "the peak: the top of the sand table, dimmed; band " << band;
        EXPECT_TRUE (vt::near (p.at (vt::frameCentre (150), centreOfBand (band)), mixed (half, Theme::well, 0.35f), 2))
            << "35 dB under: half way up the range; band " << band;
    }

    // The same spectrogram, silent: dark, not the top of the table.
    auto silent = std::make_shared<const kvr::Spectrogram> (
        kvr::test::handMadeSpectrogram (200, bands12, vt::mapHop, vt::mapRate, [] (int, int) { return -200.0f; }));
    p.view.setSpectrograms (nullptr, silent);
    p.paint();
    // −200 dB falls below the range and must clamp to the bottom stop rather than wrap to the top.
    EXPECT_TRUE (vt::near (p.at (vt::frameCentre (50), centreOfBand (5)), mixed (sand (0), Theme::well, 0.35f), 2));
}

TEST (CompareViewRender, SpectrogramOfAPlacedByTheSpanUnderEachColumn)
{
    // B's first half is A moved by 20 frames (A = B + 10240); its second
    // half is new. A is loud only at its frames 60 to 64, which the first
    // span shows at B's frames 40 to 44.
    const std::vector<kvr::Span> spans { { 0, 51200, true, 10240.0 }, { 51200, 102400, false, 0.0 } };
    auto scene = vt::mapScene (200, bands12, [] (int, int) { return ScoredTile { -60.0f }; }, spans, 220 * vt::mapHop);
    auto a = std::make_shared<const kvr::Spectrogram> (kvr::test::handMadeSpectrogram (
        220, bands12, vt::mapHop, vt::mapRate,
        [] (int f, int k) { return (f >= 60 && f <= 64 ? -20.0f : -80.0f) - tiltOf (k); }));
    Painted p;
    scene.showIn (p.view);
    // Slot 0 puts A's spectrogram behind the tiles, placed through the spans onto B's timeline.
    p.view.backgroundSlot = 0;
    p.view.setSpectrograms (a, nullptr);
    p.paint();

    const auto steelTop = mixed (juce::Colour (0xFFEAF4FF), Theme::well, 0.35f);
    // B's frame 42 plus 20 frames is A's frame 62, one of A's loud frames.
    EXPECT_TRUE (vt::near (p.at (vt::frameCentre (42), centreOfBand (6)), steelTop, 2)) << "A's frame 62 at B's 42";
    // Unmoved, B's frame 62 would show A's 62. Through the span it shows A's quiet frame 82
    // instead.
    EXPECT_LT (p.at (vt::frameCentre (62), centreOfBand (6)).getBrightness(), 0.1f) << "not A's frame 62 unmoved";
    // Frame 150 lies in the span with no counterpart, so nothing of A is drawn and the well shows
    // through.
    EXPECT_EQ (p.at (vt::frameCentre (150), centreOfBand (6)), Theme::well) << "no span: the well behind";

    // B's background instead, when the editor switches and drops the image.
    p.view.backgroundSlot = 1;
    // Clearing the image forces the next paint to render, so the switch to slot 1 is actually
    // drawn. With B's spectrogram null, plain grey levels are expected.
    p.view.image = {};
    p.paint();
    EXPECT_EQ (p.at (vt::frameCentre (42), centreOfBand (6)), baseOf (-20.0f)) << "no spectrogram of B: grey levels";
}

TEST (CompareViewRender, BandGapsShowNoOldPixels)
{
    // A full-strength picture, then one of the same size whose band 5 starts
    // at its centre, leaving rows no band covers.
    Painted p;
    auto first = vt::mapScene (100, bands12, [] (int, int) { return ScoredTile { 15.0f }; });
    first.showIn (p.view);
    p.paint();
    // The centre of band 4 is 168 Hz and its upper edge 178 Hz, so 1.1 × 168 ≈ 185 Hz lies in band
    // 5 (178 to 200 Hz) in the first picture.
    const float gapHz = centreOfBand (4) * 1.1f;
    ASSERT_EQ (p.at (vt::frameCentre (50), gapHz), Palette::changed);

    auto second = vt::mapScene (100, bands12, [] (int, int) { return ScoredTile { 15.0f }; });
    // Band 5 now starts at 189 Hz and band 4 ends at 168 Hz, so 185 Hz falls in the gap between
    // them.
    second.map().bandLowHz[5] = centreOfBand (5);
    second.map().bandHighHz[4] = centreOfBand (4);
    second.showIn (p.view);
    p.paint();
    // The gap must be repainted as the well and not keep the first picture's tint, even though the
    // image keeps the same size.
    EXPECT_EQ (p.at (vt::frameCentre (50), gapHz), Theme::well);
    EXPECT_EQ (p.at (vt::frameCentre (50), centreOfBand (3)), Palette::changed);
}

TEST (CompareViewRender, WithoutFramesOrBandsThePictureIsTheWell)
{
    struct Case
    {
        const char* name;
        int frames, bands;
    };
    const Case cases[] = { { "no frames", 0, 12 }, { "no bands", 40, 0 } };
    for (const auto& c : cases)
    {
        // The scene is built with 40 frames and 12 bands, then the map's counts and the grid are
        // emptied, so only the map's extent says there is nothing to show.
        auto scene = vt::mapScene (40, 12, [] (int, int) { return ScoredTile { 15.0f }; });
        scene.map().frames = c.frames;
        scene.map().bands = c.bands;
        scene.readings->grid = {};
        Painted p;
        scene.showIn (p.view);
        p.paint();
        // Unlike the cases in WhatCountsAsNoData, an empty map still renders an image, filled with
        // the well.
        ASSERT_TRUE (p.view.image.isValid()) << c.name;
        const auto& image = p.view.image;
        for (const auto& [x, y] : { std::pair { 0, 0 }, { image.getWidth() / 2, image.getHeight() / 2 },
                                    { image.getWidth() - 1, image.getHeight() - 1 } })
            EXPECT_EQ (image.getPixelAt (x, y), Theme::well) << c.name;
    }

    Painted solo;
    vt::checkScene (40, 12, [] (int, int) { return -20.0f; }).showIn (solo.view);
    // A's spectrogram is an empty default object, not null. It is expected to render the well, and
    // to fill no level cache, rather than count as missing.
    solo.view.setSolo (solo.view.soloAudio, std::make_shared<const kvr::Spectrogram>(), nullptr, kvr::Slot::A);
    solo.paint();
    ASSERT_TRUE (solo.view.image.isValid());
    EXPECT_EQ (solo.view.image.getPixelAt (10, 10), Theme::well);
    EXPECT_EQ (solo.view.levelCache.levels.size(), 0u) << "no frames, no levels";
}

TEST (CompareViewRender, WhatCountsAsNoData)
{
    struct Case
    {
        const char* name;
        std::function<void (vt::MapScene&)> spoil;
    };
    const Case cases[] = {
        { "no difference map", [] (vt::MapScene& s) { s.comparison->diffMap = nullptr; } },
        { "no readings", [] (vt::MapScene& s) { s.readings = nullptr; } },
        { "readings of another comparison",
          [] (vt::MapScene& s) { s.readings->comparison = std::make_shared<kvr::Comparison> (*s.comparison); } },
        { "an empty grid: memory ran out", [] (vt::MapScene& s) { s.readings->grid = {}; } },
        { "a grid of other bands",
          [] (vt::MapScene& s) { s.readings->grid = kvr::test::scoredGrid (40, 11, -30.0f, [] (int, int) { return ScoredTile {}; }); } },
        { "a grid of other frames",
          [] (vt::MapScene& s) { s.readings->grid = kvr::test::scoredGrid (39, 12, -30.0f, [] (int, int) { return ScoredTile {}; }); } },
        { "a grid with a list cut short", [] (vt::MapScene& s) { s.readings->grid.refDb.pop_back(); } },
        { "a map whose marks are cut short", [] (vt::MapScene& s) { s.map().frameState.pop_back(); } },
    };
    for (const auto& c : cases)
    {
        auto scene = vt::mapScene (40, 12, [] (int, int) { return ScoredTile { 15.0f }; });
        c.spoil (scene);
        Painted p;
        scene.showIn (p.view);
        // The placeholder is set after showIn and before the paint, so the ink counted in the
        // middle of the view is this text.
        p.view.placeholder = "Comparing...";
        p.paint();
        EXPECT_FALSE (p.view.image.isValid()) << c.name << ": nothing rendered, nothing scored";
        EXPECT_GT (vt::inkCount (p.last, { 200, 130, 200, 40 }), 0) << c.name << ": the placeholder";
        // With no data scored, the readout at any point is empty.
        EXPECT_EQ (p.view.readoutText ({ 300, 100 }), "") << c.name;
    }

    Painted lone;
    auto scene = vt::checkScene (40, 12, [] (int, int) { return -20.0f; });
    // A lone capture with null as its spectrogram renders no image at all, unlike the empty
    // spectrogram above.
    lone.view.setSolo (scene.audio, nullptr, scene.flags, kvr::Slot::B);
    lone.paint();
    EXPECT_FALSE (lone.view.image.isValid()) << "a lone capture without spectrogram";
}

// A map of the given channels, every one measured alike.
std::shared_ptr<kvr::DiffMap> mapOfChannels (int channels)
{
    // Frames 0 to 19 and 20 to 39 get different values for the same second field, so the channel
    // copies carry two distinct halves.
    auto map = std::make_shared<kvr::DiffMap> (kvr::test::handMadeMap (40, 12, [] (int f, int)
                                                                       { return kvr::test::Tile { 1.0f, f < 20 ? 1.0f : 4.0f, 1.0f, 0.0f }; }));
    for (auto* list : { &map->aPower, &map->bPower, &map->crossRe, &map->crossIm })
    {
        // The copy is needed because inserting a vector's own range into itself while it grows is
        // undefined. After the loop, each list holds channels × its original length, one block per
        // channel.
        const auto one = *list;
        for (int c = 1; c < channels; ++c)
            list->insert (list->end(), one.begin(), one.end());
    }
    map->channels = channels;
    return map;
}

TEST (CompareViewRender, ReadingsOfOneChannelOrOfAll)
{
    // Channel −1 is tried beside the first and last channel. With one channel, the last channel is
    // channel 0.
    for (const int channels : { 1, 16 })
        for (const int channel : { -1, 0, channels - 1 })
        {
            // Two captures of 40 frames of 512 samples each, joined by one span that covers them
            // entirely with no offset.
            auto comparison = vt::pairOf (vt::lengthOnly (40 * 512), vt::lengthOnly (40 * 512),
                                          { { { 0, 40 * 512, true, 0.0 } }, {}, 1, true }, mapOfChannels (channels));
            auto readings = kvr::Readings::build (comparison, {}, channel);
            Painted p;
            p.view.setData (comparison, readings, nullptr, -30.0f);
            p.paint();
            EXPECT_TRUE (p.view.image.isValid()) << channels << " channels, channel " << channel;
        }
}

TEST (CompareViewRender, RenderedAgainOnlyWhenWhatItShowsChanged)
{
    auto scene = vt::mapScene (100, bands12, [] (int, int) { return ScoredTile { 15.0f }; });
    Painted p;
    // The view reads renderClock twice in each render, so the count rises by 2 when the image is
    // rebuilt and by 0 when the cached image is reused.
    int clockReads = 0;   // two per render
    p.view.renderClock = [&clockReads] { return double (++clockReads); };
    scene.showIn (p.view);
    p.paint();
    ASSERT_EQ (clockReads, 2);

    struct Step
    {
        const char* name;
        std::function<void()> change;
        bool renders;
    };
    auto other = std::make_shared<const kvr::Spectrogram> (
        kvr::test::handMadeSpectrogram (100, bands12, vt::mapHop, vt::mapRate, [] (int, int) { return -30.0f; }));
    // The steps run in order, and each relies on the state left by the one before. For example,
    // "the same view again" renders nothing only because the step before set that view.
    const Step steps[] = {
        { "the playhead moved", [&] { p.view.setPlayhead (5000); }, false },
        { "the pointer moved", [&] { vt::move (p.view, { 300, 100 }); }, false },
        { "a loop drawn", [&] { p.view.selection = { 100, 9000 }; }, false },
        { "the view moved", [&] { p.view.setView ({ 100, 20000 }); }, true },
        { "the same view again", [&] { p.view.setView ({ 100, 20000 }); }, false },
        { "B's spectrogram behind", [&] { p.view.setSpectrograms (nullptr, other); }, true },
        { "the same spectrograms", [&] { p.view.setSpectrograms (nullptr, other); }, false },
        { "A's slot without dropping the image", [&] { p.view.backgroundSlot = 0; }, true },
        { "resized", [&] { p.view.setSize (600, 301); }, true },
        { "new results", [&] { scene.showIn (p.view); }, true },
        { "another sensitivity", [&] { p.view.sensitivityDb = -20.0f; }, true },
        { "a NaN sensitivity", [&] { p.view.sensitivityDb = std::numeric_limits<float>::quiet_NaN(); }, true },
        { "a NaN sensitivity never matches", [] {}, true },
    };
    for (const auto& s : steps)
    {
        const int before = clockReads;
        s.change();
        p.paint();
        EXPECT_EQ (clockReads - before, s.renders ? 2 : 0) << s.name;
    }
}

TEST (CompareViewRender, LoneSpectrogramAtTheDisplayScale)
{
    // Headless there is no display: scale 1, the image the map's size.
    auto scene = vt::checkScene (200, bands12, [] (int f, int k) { return (f < 100 ? -20.0f : -62.0f) - tiltOf (k); });
    Painted p;
    scene.showIn (p.view, kvr::Slot::B);
    p.paint();
    // The height is 222 rather than the 276 of COMPARE mode, at scale 1.
    ASSERT_EQ (p.view.image.getWidth(), 548);
    ASSERT_EQ (p.view.image.getHeight(), 222);

    const auto stop = [] (int i) { return juce::Colour (std::array<juce::uint32, 6> { 0xFF07060D, 0xFF261F52, 0xFF7A3A78, 0xFFD56F63,
                                                                                     0xFFF2B56A, 0xFFFFF4E6 }[size_t (i)]); };
    // 42 dB under the peak is position 0.5. Raised to 1.3 this gives ≈ 0.406, and times five steps
    // that is 2.03, so the colour lies just past stop 2.
    const float t = 5.0f * std::pow (0.5f, 1.3f);
    EXPECT_TRUE (vt::near (p.at (vt::frameCentre (50), centreOfBand (6)), stop (5), 2)) << "the peak: the top stop, undimmed";
    EXPECT_TRUE (vt::near (p.at (vt::frameCentre (150), centreOfBand (6)), mixed (stop (2), stop (3), t - 2.0f), 2))
        << "42 dB under: half the range";

    auto silent = vt::checkScene (200, bands12, [] (int, int) { return -200.0f; });
    silent.showIn (p.view);
    p.paint();
    // Silence clamps exactly to the bottom stop, with no dimming toward the well.
    EXPECT_EQ (p.at (vt::frameCentre (50), centreOfBand (6)), stop (0)) << "silence is dark";
}

TEST (CompareViewRender, RealComparisonTintsTheRaisedBand)
{
    // A real pair rather than hand-scored tiles, with its readings and regions passed straight to
    // the view at −30 dB.
    const auto& pair = vt::bellPair();
    ASSERT_NE (pair.comparison, nullptr);
    Painted p;
    p.view.setData (pair.comparison, pair.readings, pair.regions, -30.0f);
    p.paint();
    // Grey has equal channels and scores 0. The score grows as red and blue rise above green.
    const auto magenta = [] (juce::Colour c) { return int (c.getRed()) + int (c.getBlue()) - 2 * int (c.getGreen()); };
    EXPECT_GT (magenta (p.at (int64_t (3.0 * vt::mapRate), 1000.0f)), 120) << "louder over 2 to 4 s";
    for (const double seconds : { 0.8, 5.2 })
        EXPECT_LT (magenta (p.at (int64_t (seconds * vt::mapRate), 1000.0f)), 30) << "untouched at " << seconds << " s";
    // The bell's band lies around 1 kHz, so 100 Hz in the same time span is expected to stay
    // nearly grey.
    EXPECT_LT (magenta (p.at (int64_t (3.0 * vt::mapRate), 100.0f)), 30) << "untouched far below the bell";
}

} // namespace
