#include "engine/regions/EnvelopeGrid.h"
#include "engine/regions/TileGrid.h"
#include "tests/support/GridFixtures.h"
#include "engine/toolkit/Workers.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/SpanFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

using namespace kvr;
using test::column;
using test::liftedDiff;

namespace
{
    using kvr::test::rate;

    size_t at (const TileGrid& g, int f, int k) { return size_t (f) * size_t (g.bands) + size_t (k); }

    float db20 (double x) { return float (20.0 * std::log10 (x)); }

    template <typename T>
    bool sameBits (const std::vector<T>& x, const std::vector<T>& y)
    {
        return x.size() == y.size() && (x.empty() || std::memcmp (x.data(), y.data(), x.size() * sizeof (T)) == 0);
    }

    /** Every field of two grids, bit for bit. */
    bool sameBits (const TileGrid& x, const TileGrid& y)
    {
        return x.frames == y.frames && x.bands == y.bands && sameBits (x.audibleDb, y.audibleDb)
               && sameBits (x.diffDb, y.diffDb) && sameBits (x.refDb, y.refDb) && sameBits (x.residualDb, y.residualDb)
               && sameBits (x.frameNullDb, y.frameNullDb) && sameBits (x.bandFloor, y.bandFloor)
               && sameBits (x.bandSigma, y.bandSigma) && std::memcmp (&x.levelFloor, &y.levelFloor, sizeof (float)) == 0
               && sameBits (x.frameDelta, y.frameDelta)
               && std::memcmp (&x.frameDeltaSigma, &y.frameDeltaSigma, sizeof (float)) == 0
               && sameBits (x.midContrast, y.midContrast) && sameBits (x.midBand, y.midBand);
    }


}

TEST (TileGridSpans, ConstantsAtTheCommonRates)
{
    // Counts exact; dB to 1e-3.
    struct Case { double rate; int hop; float hopMs, forward, backward; int smooth, midNull, block, gap, reach, coherence; };
    for (auto c : { Case { 48000, 512, 10.667f, 3.733f, 8.533f, 19, 23, 12, 70, 281, 94 },
                    Case { 44100, 512, 11.610f, 4.063f, 9.288f, 17, 22, 11, 65, 258, 86 },
                    Case { 96000, 1024, 10.667f, 3.733f, 8.533f, 19, 23, 12, 70, 281, 94 },
                    Case { 1000, 4096, 4096.0f, 1433.6f, 3276.8f, 1, 1, 1, 1, 1, 1 } })   // every count at least 1
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, hop " << c.hop);
        const auto s = gridSpansFor (c.rate, c.hop);
        EXPECT_NEAR (s.hopMs, c.hopMs, 1e-3f);
        EXPECT_NEAR (s.forwardFallDb, c.forward, 1e-3f);
        EXPECT_NEAR (s.backwardFallDb, c.backward, 1e-3f);
        EXPECT_EQ (s.smoothReach, c.smooth);
        EXPECT_EQ (s.midNullReach, c.midNull);
        EXPECT_EQ (s.contrastBlock, c.block);
        EXPECT_EQ (s.contrastGap, c.gap);
        EXPECT_EQ (s.contrastReach, c.reach);
        EXPECT_EQ (s.coherenceBlock, c.coherence);
    }
}

TEST (TileGridScore, ThresholdsAtTheirBoundaries)
{
    // Each case isolates one term: the others sit far below it. A band wander
    // of 10 dB keeps the level term under -30 dB for differences up to 3 dB.
    // Scores to 1e-4 dB.
    const float noise = -120.0f;   // audibleDb that no threshold reaches
    struct Case { const char* what; test::GridTile tile; float sensitivity; float expected; };
    const Case cases[] = {
        { "residual at -96 dB is scored", { .audibleDb = 0, .residualDb = -96.0f }, -30, 30 },
        { "residual at -96.01 dB is not", { .audibleDb = 0, .residualDb = -96.01f }, -30, -100 },
        { "loud tile: threshold 8 capped to -2", { .audibleDb = 0, .refDb = -20, .bandFloor = -10, .levelFloor = -40 }, -30, 2 },
        { "quiet tile keeps threshold 8", { .audibleDb = 0, .refDb = -50, .bandFloor = -10, .levelFloor = -40 }, -30, -8 },
        { "a threshold under -2 stays", { .audibleDb = 0, .bandFloor = -30, .levelFloor = -40 }, -30, 12 },
        { "threshold is the sensitivity above a deep floor", { .audibleDb = 0, .bandFloor = -80 }, -24, 24 },
        { "frame delta +3, tile +1.5", { .audibleDb = noise, .diffDb = 1.5f, .bandSigma = 10, .frameDelta = 3, .frameDeltaSigma = 0.2f }, -30, db20 (3.0 / 1.6) },
        { "frame delta -3, tile -1.5", { .audibleDb = noise, .diffDb = -1.5f, .bandSigma = 10, .frameDelta = -3, .frameDeltaSigma = 0.2f }, -30, db20 (3.0 / 1.6) },
        { "frame delta divisor at least 1", { .audibleDb = noise, .diffDb = 1.5f, .bandSigma = 10, .frameDelta = 3, .frameDeltaSigma = 0.1f }, -30, db20 (3.0) },
        { "frame delta +3, tile -2: other sign", { .audibleDb = noise, .diffDb = -2, .bandSigma = 10, .frameDelta = 3, .frameDeltaSigma = 0.2f }, -30, db20 (2.0 / 100) },
        { "frame delta +3, tile +1.4: under half", { .audibleDb = noise, .diffDb = 1.4f, .bandSigma = 10, .frameDelta = 3, .frameDeltaSigma = 0.2f }, -30, db20 (1.4 / 100) },
        { "frame delta under 1 dB", { .audibleDb = noise, .diffDb = 0.99f, .bandSigma = 10, .frameDelta = 0.99f }, -30, db20 (0.99 / 100) },
        { "frame delta on a quiet tile", { .audibleDb = noise, .diffDb = 1.5f, .refDb = -50, .bandSigma = 10, .levelFloor = -40, .frameDelta = 3 }, -30, db20 (1.5 / 100) },
        { "mid contrast 9", { .audibleDb = -126, .bandSigma = 10, .midContrast = 9 }, -30, 0 },
        { "mid contrast 12", { .audibleDb = -126, .bandSigma = 10, .midContrast = 12 }, -30, 3 },
        { "mid contrast 8.9", { .audibleDb = -126, .bandSigma = 10, .midContrast = 8.9f }, -30, -96 },
        { "mid contrast outside the mid bands", { .audibleDb = -126, .bandSigma = 10, .midContrast = 12, .midBand = false }, -30, -96 },
        { "mid contrast under floor - 6", { .audibleDb = -126.01f, .bandSigma = 10, .midContrast = 12 }, -30, -96.01f },
        { "level term against the sensitivity", { .audibleDb = noise, .diffDb = 6 }, -30, db20 (6.0 / (20 * std::log10 (std::pow (10.0, -1.5) + 1))) },
        { "level term against the band's wander", { .audibleDb = noise, .diffDb = -6, .bandSigma = 1 }, -30, db20 (0.6) },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (test::oneTileGrid (c.tile).score (0, 0, c.sensitivity), c.expected, 1e-4f) << c.what;
}

TEST (TileGridScore, LevelScoresAndTheChangeAtTheSensitivity)
{
    // The largest level change a difference s dB under the signal can make,
    // read back from the level score of a 1 dB difference; to 1e-4 dB.
    struct Case { float sensitivity, change; };
    for (auto c : { Case { -24, 0.5314f }, Case { -30, 0.2704f }, Case { -40, 0.08643f }, Case { -50, 0.02742f } })
    {
        const auto grid = test::oneTileGrid ({ .diffDb = 1 });
        const float v = grid.levelScoreOf (0, 1.0f, c.sensitivity);
        EXPECT_NEAR (std::pow (10.0f, -v / 20.0f), c.change, 1e-4f) << c.sensitivity;
        EXPECT_EQ (grid.levelScore (0, 0, c.sensitivity), v);
        EXPECT_EQ (grid.levelScoreOf (0, -1.0f, c.sensitivity), v) << "the sign does not count";
    }

    // levelScore has the residual gate, levelScoreOf none.
    const auto silent = test::oneTileGrid ({ .diffDb = 1, .residualDb = -96.01f });
    EXPECT_EQ (silent.levelScore (0, 0, -30), -100.0f);
    EXPECT_GT (silent.levelScoreOf (0, 1.0f, -30), 0.0f);
}

TEST (TileGridScore, AFrameAtOnceScoresAsEachTile)
{
    // Compressed B with a bell, A's level off by 0.9 and a second new in B:
    // every term of the score plays somewhere. Whole frames from TileScorer,
    // single tiles from it and from score, bit for bit.
    const int64_t n = 6 * 48000;
    const auto a = test::makeMusic (n, 2, rate, 21);
    const auto b = test::compressed (test::withBell (a, rate, 2000.0, 0.5, 3.0), rate, -30.0, 4.0);
    const auto alignment = test::alignmentOf ({ test::matchedSpan (0, 2 * 48000), test::newSpan (2 * 48000, 3 * 48000),
                                                test::matchedSpan (3 * 48000, n) });
    const auto g = computeGrid (test::measured (b, a, rate, alignment), -1, Compensation { 0.9f });
    ASSERT_GT (g.frames, 0);
    EXPECT_TRUE (std::any_of (g.frameDelta.begin(), g.frameDelta.end(), [] (float d) { return std::abs (d) >= 1.0f; }))
        << "the broadband term is asked for";

    std::vector<float> frame (size_t (g.bands));
    for (float sensitivity : { -50.0f, -30.0f, -10.0f })
    {
        const TileScorer scorer (g, sensitivity);
        int changed = 0;
        for (int f = 0; f < g.frames; ++f)
        {
            scorer.scoreFrame (f, frame.data());
            for (int k = 0; k < g.bands; ++k)
            {
                const float tile = g.score (f, k, sensitivity);
                ASSERT_EQ (std::memcmp (&frame[size_t (k)], &tile, sizeof (float)), 0) << f << ", " << k;
                const float alone = scorer (f, k);
                ASSERT_EQ (std::memcmp (&alone, &tile, sizeof (float)), 0) << f << ", " << k;
                changed += tile >= 0.0f;
            }
        }
        EXPECT_GT (changed, 0) << sensitivity;
    }
}

TEST (TileGrid, DefaultsAndLayout)
{
    const TileGrid empty;
    EXPECT_EQ (empty.frames, 0);
    EXPECT_EQ (empty.levelFloor, -200.0f);
    EXPECT_TRUE (empty.refDb.empty());

    // Quiet unmatched tiles: every series at its default.
    auto map = test::handMadeMap (3, 4, [] (int, int) { return test::tileOfLevels (-80, -90); });
    map.frameState.assign (3, 0);
    const auto g = computeGrid (map, 0, {});
    EXPECT_EQ (g.frames, 3);
    EXPECT_EQ (g.bands, 4);
    EXPECT_EQ (g.audibleDb.size(), 12u);
    EXPECT_EQ (g.bandFloor, std::vector<float> (4, -120.0f));
    EXPECT_EQ (g.bandSigma, std::vector<float> (4, 0.0f));
    EXPECT_EQ (g.levelFloor, -200.0f);
    EXPECT_EQ (g.frameDeltaSigma, 0.0f);
    EXPECT_EQ (g.midContrast, std::vector<float> (3, 0.0f));
    // The hand-made bands start at 100 Hz and rise by sixth octaves: none
    // of the first four reaches above 200 Hz.
    EXPECT_EQ (g.midBand, std::vector<uint8_t> (4, 0));
    EXPECT_NEAR (g.frameNullDb[0], -10.0f, 1e-3f);

    // Silence: -300 dB levels, frame null at its floor, no score anywhere.
    const auto silent = computeGrid (test::handMadeMap (2, 2, [] (int, int) { return test::Tile { 0, 0, 0, 0 }; }), -1, {});
    EXPECT_EQ (silent.refDb[0], -300.0f);
    EXPECT_EQ (silent.residualDb[0], -300.0f);
    EXPECT_EQ (silent.frameNullDb[0], -120.0f);
    EXPECT_EQ (silent.score (1, 1, -30), -100.0f);
}

TEST (TileGrid, MaskingSpreadsInTimeAndAcrossBands)
{
    // In time, one band: a loud tile at frame 2 masks 3.733 dB lower one
    // frame later and 8.533 dB lower one frame earlier (48 kHz, hop 512).
    // audibleDb = residualDb - M, to 0.01 dB (a hand-made residual 40 dB
    // under its tile's level carries the float rounding of the cross term).
    {
        const auto map = column (5, [] (int f) { return f == 2 ? test::tileOfLevels (0, -40) : test::tileOfLevels (-150, -120); });
        const auto g = computeGrid (map, 0, {});
        const float fwd = 0.35f * 512 / 48.0f, back = 0.8f * 512 / 48.0f;
        const float expected[] = { -120 + 2 * back, -120 + back, -40, -120 + fwd, -120 + 2 * fwd };
        for (int f = 0; f < 5; ++f)
            EXPECT_NEAR (g.audibleDb[size_t (f)], expected[f], 0.01f) << "frame " << f;
    }

    // Across bands, one frame (no time spreading): centres 500 Hz and 1 kHz
    // lie 3.77 Bark apart, so the loud band's level falls 37.7 dB upwards and
    // 101.9 dB downwards; to 0.05 dB.
    for (int loud : { 0, 1 })
    {
        auto map = test::handMadeMap (1, 2, [loud] (int, int k) { return k == loud ? test::tileOfLevels (0, -30) : test::tileOfLevels (-150, -150); });
        map.bandLowHz = { 400.0f, 800.0f };
        map.bandHighHz = { 625.0f, 1250.0f };
        const auto g = computeGrid (map, 0, {});
        const int quiet = 1 - loud;
        EXPECT_NEAR (g.audibleDb[size_t (loud)], -30.0f, 0.01f);
        EXPECT_NEAR (g.audibleDb[size_t (quiet)], -150.0f + (loud == 0 ? 37.7f : 101.9f), 0.05f) << "loud band " << loud;
    }
}

TEST (TileGrid, BandStatisticsNeedTwentyMatchedLoudTiles)
{
    // One band: loud tiles (-20 dB, residual -40, so audibleDb -20) in the
    // first frames, quiet ones after; unmatched or edge frames do not count.
    struct Case { const char* what; int loudFrames; int unmatchedAt; float floor; };
    for (auto c : { Case { "20 loud matched tiles", 20, -1, -20 },
                    Case { "19 loud matched tiles", 19, -1, -120 },
                    Case { "20 loud tiles, one near a span edge", 20, 5, -120 } })
    {
        auto map = column (40, [&] (int f) { return f < c.loudFrames ? test::tileOfLevels (-20, -40) : test::tileOfLevels (-90, -140); });
        if (c.unmatchedAt >= 0)
            map.frameState[size_t (c.unmatchedAt)] = 2;
        const auto g = computeGrid (map, 0, {});
        EXPECT_NEAR (g.bandFloor[0], c.floor, 1e-3f) << c.what;
    }
}

TEST (TileGrid, BandsThatNullBadlyAreSmoothedInTime)
{
    // 40 loud matched frames with one spike of residual at frame 20. With
    // the band's floor above -60 dB the spike's audibleDb becomes the median
    // of the frames around it; with a deep floor it stays. To 1e-3 dB.
    struct Case { float residual; float spikeAudible; };
    for (auto c : { Case { -40, -20 }, Case { -90, 6 } })
    {
        const auto map = column (40, [&] (int f) { return test::tileOfLevels (-20, f == 20 ? -10 : c.residual); });
        const auto g = computeGrid (map, 0, {});
        EXPECT_NEAR (g.audibleDb[20], c.spikeAudible, 1e-3f) << "residual " << c.residual;
    }

    // Ten seconds with a spike in every seventh frame: each of them smoothed
    // away, wherever it lies.
    const auto map = column (1000, [] (int f) { return test::tileOfLevels (-20, f % 7 == 3 ? -10.0f : -40.0f); });
    const auto g = computeGrid (map, 0, {});
    int unsmoothed = 0;
    for (int f = 0; f < 1000; ++f)
        unsmoothed += std::abs (g.audibleDb[size_t (f)] + 20.0f) > 1e-3f;
    EXPECT_EQ (unsmoothed, 0);
}

TEST (TileGrid, FrameDeltaFollowsBroadbandLevelChanges)
{
    // Frames alternate between B = A and B 3 dB up in every band; residuals
    // deep enough that no band is smoothed. A frame delta needs more than 5
    // bands near the frame's peak, its spread 20 matched loud frames. Values
    // to 1e-4 dB.
    struct Case { int bands, frames; float up, sigma; };
    const float up = liftedDiff (3.0f);
    for (auto c : { Case { 6, 20, up, up },
                    Case { 6, 19, up, 0 },
                    Case { 5, 20, 0, 0 } })
    {
        SCOPED_TRACE (testing::Message() << c.bands << " bands, " << c.frames << " frames");
        const auto map = test::handMadeMap (c.frames, c.bands, [] (int f, int) { return test::tileOfLevels (-20, -110, f % 2 == 1 ? 3.0f : 0.0f); });
        const auto g = computeGrid (map, 0, {});
        EXPECT_EQ (g.frameDelta[0], 0.0f);
        EXPECT_NEAR (g.frameDelta[1], c.up, 1e-4f);
        EXPECT_NEAR (g.frameDeltaSigma, c.sigma, 1e-4f);
    }

    // A frame whose peak lies under the level floor keeps a delta of 0.
    const auto map = test::handMadeMap (21, 6, [] (int f, int) { return test::tileOfLevels (f == 20 ? -65.0f : -20.0f, -110, 3); });
    const auto g = computeGrid (map, 0, {});
    EXPECT_EQ (g.levelFloor, -40.0f);
    EXPECT_NEAR (g.frameDelta[19], up, 1e-4f);
    EXPECT_EQ (g.frameDelta[20], 0.0f);
}

TEST (TileGrid, MidContrastAgainstItsContext)
{
    // 400 frames, 12 bands (the upper six are mid bands), nulling 40 dB deep
    // except frames 200 to 219, where the mid bands do not null at all. Frame
    // 210's half second (±23 frames) holds 20 of those among 47, against a
    // context that nulls 40 dB deep. To 0.01 dB (hand-made 40-dB nulls).
    const auto map = test::handMadeMap (400, 12, [] (int f, int k)
    {
        const bool open = k >= 6 && f >= 200 && f < 220;
        return test::tileOfLevels (-20, open ? -20.0f : -60.0f);
    });
    const auto g = computeGrid (map, -1, {});
    EXPECT_EQ (g.midBand, (std::vector<uint8_t> { 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1 }));
    EXPECT_NEAR (g.midContrast[210], 10.0f * std::log10 ((20.0f + 27 * 1e-4f) / 47.0f) + 40.0f, 0.01f);
    EXPECT_NEAR (g.midContrast[50], 0.0f, 0.01f);
    EXPECT_NEAR (g.midContrast[399], 0.0f, 0.01f);

    // One frame has no context: 0.
    const auto one = computeGrid (test::handMadeMap (1, 12, [] (int, int k) { return test::tileOfLevels (-20, k >= 6 ? -20.0f : -60.0f); }), 0, {});
    EXPECT_EQ (one.midContrast, std::vector<float> { 0.0f });
}

TEST (TileGrid, IdenticalSignalsScoreNothing)
{
    const auto b = test::makeMusic (96000, 2, rate, 3);
    const auto map = test::measured (b, b, rate, test::wholeMatch (b.getNumSamples()));
    for (int channel : { -1, 0, 1 })
    {
        SCOPED_TRACE (channel);
        const auto g = computeGrid (map, channel, {});
        ASSERT_EQ (g.frames, map.frames);
        int loud = 0;
        for (int f = 0; f < g.frames; ++f)
            for (int k = 0; k < g.bands; ++k)
            {
                ASSERT_EQ (g.score (f, k, -50), -100.0f);
                ASSERT_EQ (g.diffDb[at (g, f, k)], 0.0f);
                loud += g.refDb[at (g, f, k)] >= -70.0f;
            }
        EXPECT_GT (loud, g.frames * g.bands / 2) << "the material is loud enough to have been measured";
        EXPECT_EQ (g.frameNullDb[size_t (g.frames / 2)], -120.0f);
        EXPECT_EQ (g.frameDelta, std::vector<float> (size_t (g.frames), 0.0f));
        EXPECT_EQ (g.frameDeltaSigma, 0.0f);
        EXPECT_GT (g.levelFloor, -70.0f);
    }
}

TEST (TileGrid, ReadsTheChannelAndTheCompensation)
{
    // A-on-B's right channel 6 dB up: each grid reads its own channel's
    // tiles, or their mean. Levels to 1e-3 dB.
    auto b = test::makeMusic (48000, 2, rate, 4);
    auto a = b;
    a.applyGain (1, 0, a.getNumSamples(), 2.0f);
    const auto map = test::measured (b, a, rate, test::wholeMatch (b.getNumSamples()));
    const int f = map.frames / 2, k = map.bands / 2;
    for (int channel : { -1, 0, 1 })
    {
        const auto g = computeGrid (map, channel, {});
        const auto t = map.tile (channel, f, k, {});
        EXPECT_NEAR (g.refDb[at (g, f, k)], 10.0f * std::log10 (std::max (t.a, t.b)), 1e-3f) << channel;
        EXPECT_NEAR (g.residualDb[at (g, f, k)], 10.0f * std::log10 (t.residual + 1e-30f), 1e-3f) << channel;
        if (channel == 0)
        {
            EXPECT_EQ (g.residualDb[at (g, f, k)], -300.0f) << "the left channels are the same";
        }
    }

    // A-on-B twice as loud as B, compensated by a gain of one half: nothing
    // left. The doubling is exact in floating point, so the residual is 0.
    const auto mono = test::makeMusic (48000, 1, rate, 4);
    auto loud = mono;
    loud.applyGain (2.0f);
    const auto map2 = test::measured (mono, loud, rate, test::wholeMatch (mono.getNumSamples()));
    const auto matched = computeGrid (map2, 0, Compensation { 0.5f });
    const auto unmatched = computeGrid (map2, 0, Compensation { 1.0f });
    EXPECT_EQ (matched.residualDb[at (matched, f, k)], -300.0f);
    EXPECT_EQ (matched.diffDb[at (matched, f, k)], 0.0f);
    // Uncompensated, what is left is B itself, a quarter of A's energy.
    EXPECT_NEAR (unmatched.residualDb[at (unmatched, f, k)] - unmatched.refDb[at (unmatched, f, k)], -6.0206f, 1e-3f);
}

TEST (TileGrid, AnEqualiserShowsWhereItActs)
{
    // B is A through a 6 dB bell at 2 kHz (a third of an octave wide): most
    // loud tiles around 2 kHz count as changed at -30 dB, none below 500 Hz.
    const auto a = test::makeMusic (96000, 1, rate, 6);
    const auto b = test::withBell (a, rate, 2000.0, 0.3, 6.0);
    const auto map = test::measured (b, a, rate, test::wholeMatch (a.getNumSamples()));
    const auto g = computeGrid (map, 0, {});

    // Frames whose window straddles B's abrupt start or end are left out:
    // the step there spreads the bell's difference over every band.
    const int edge = map.window / 2 / map.hop;
    int near = 0, nearChanged = 0, lowChanged = 0;
    for (int f = edge; f < g.frames - edge; ++f)
    {
        for (int k = 0; k < g.bands; ++k)
        {
            const bool changed = g.score (f, k, -30) >= 0.0f;
            const float centre = std::sqrt (map.bandLowHz[size_t (k)] * map.bandHighHz[size_t (k)]);
            if (centre > 1800 && centre < 2200 && g.refDb[at (g, f, k)] >= g.levelFloor)
            {
                ++near;
                nearChanged += changed;
            }
            if (map.bandHighHz[size_t (k)] < 500)
                lowChanged += changed;
        }
    }
    ASSERT_GT (near, 50);
    EXPECT_GT (nearChanged, near * 9 / 10);
    EXPECT_EQ (lowChanged, 0);
}

TEST (TileGrid, DumpsOnlyWhatTheEnvironmentAsks)
{
    // Four seconds of music, then two of silence.
    juce::AudioBuffer<float> b (1, 6 * 48000);
    b.clear();
    b.copyFrom (0, 0, test::makeMusic (4 * 48000, 1, rate, 7), 0, 0, 4 * 48000);
    const auto map = test::measured (b, b, rate, test::wholeMatch (b.getNumSamples()));
    const auto dump = [&]
    {
        testing::internal::CaptureStdout();
        computeGrid (map, 0, {});
        return testing::internal::GetCapturedStdout();
    };
    const auto count = [] (const std::string& text, const std::string& what)
    {
        int n = 0;
        for (size_t p = text.find (what); p != std::string::npos; p = text.find (what, p + 1))
            ++n;
        return n;
    };

    test::ScopedEnv noCoherence ("KVR_COH_DEBUG", std::nullopt);
    test::ScopedEnv noGrid ("KVR_GRID_DEBUG", std::nullopt);
    test::ScopedEnv noTime ("KVR_GRID_AT", std::nullopt);
    EXPECT_EQ (dump(), "");

    {
        // Identical signals are fully coherent; silence has nothing to say.
        test::ScopedEnv on ("KVR_COH_DEBUG", "");
        const auto text = dump();
        EXPECT_EQ (text.rfind ("coherence per second: 1.00 1.00 1.00 1.00 ", 0), 0u) << text;
        const std::string end = " ----\ncoherence median over the clip: 1.00\n";
        ASSERT_GE (text.size(), end.size());
        EXPECT_EQ (text.substr (text.size() - end.size()), end) << text;
    }
    EXPECT_EQ (dump(), "") << "read again on every call";

    {
        test::ScopedEnv on ("KVR_GRID_DEBUG", "1");
        const auto text = dump();
        EXPECT_EQ (text.rfind ("frameDelta sigma 0.00 dB\nmidContrast max +0.0 at 0.0 s, p99 +0.0\nruns over 5 dB:\n"
                               "frameDelta 0.25..4 s: +0.0", 0), 0u) << text;
        EXPECT_EQ (count (text, "band "), (map.bands + 5) / 6);
        EXPECT_EQ (count (text, " s: "), 1 + 7);
        EXPECT_EQ (count (text, "midContrast 1.0..7.0 s:"), 0);

        test::ScopedEnv time ("KVR_GRID_AT", "1");
        const auto withTime = dump();
        EXPECT_EQ (count (withTime, "midContrast 1.0..7.0 s:"), 1) << withTime;
        const auto line = withTime.substr (withTime.find ("midContrast 1.0..7.0 s:"));
        EXPECT_EQ (count (line.substr (0, line.find ('\n')), " +0.0"), 24);
    }
}

// A map that claims a million frames, in a child whose address space is
// capped: the first tile-sized vector cannot be had, and both builders end
// with their empty result instead of throwing.
TEST (TileGridDeathTest, OutOfMemoryGivesEmptyGrids)
{
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    DiffMap map = test::handMadeMap (1, 58, [] (int, int) { return test::Tile {}; });
    map.frames = 1000000;
    EXPECT_EXIT (
    {
        test::capAddressSpace();
        overrideHardwareThreads (8);   // the vectors are made on workers: a worker's failure ends the grid too
        const auto grid = computeGrid (map, -1, {});
        const auto env = computeEnvelope (map, -1, {});
        std::_Exit (grid.frames == 0 && grid.refDb.empty() && env.frames == 0 && env.deltaDb.empty() ? 0 : 1);
    }, ::testing::ExitedWithCode (0), "");
}

TEST (TileGridThreads, GridsMadeAtOnceMatchGridsMadeOneByOne)
{
    const auto a = test::makeMusic (48000, 2, rate, 8);
    const auto b = test::withBell (a, rate, 1000.0, 0.5, 3.0);
    const auto map = test::measured (b, a, rate, test::wholeMatch (a.getNumSamples()));
    const Compensation comp { 0.9f };

    std::vector<TileGrid> together (3);
    {
        std::vector<std::thread> threads;
        for (int c = 1; c < 3; ++c)
            threads.emplace_back ([&, c] { together[size_t (c)] = computeGrid (map, c - 1, comp); });
        together[0] = computeGrid (map, -1, comp);
        for (auto& t : threads)
            t.join();
    }
    for (int c = 0; c < 3; ++c)
    {
        const auto alone = computeGrid (map, c - 1, comp);
        EXPECT_EQ (together[size_t (c)].audibleDb, alone.audibleDb);
        EXPECT_EQ (together[size_t (c)].diffDb, alone.diffDb);
        EXPECT_EQ (together[size_t (c)].midContrast, alone.midContrast);
    }
}

TEST (TileGridThreads, OneWorkerOrEightMakeTheSameGridBitForBit)
{
    // 12 s of stereo, a little over a thousand frames: several blocks of
    // frames for every worker. B is compressed and carries a bell, and A's
    // level is off by 0.9, so that bands null badly enough to be smoothed;
    // a second new in B leaves frames unmatched.
    const int64_t n = 12 * 48000;
    const auto a = test::makeMusic (n, 2, rate, 21);
    const auto b = test::compressed (test::withBell (a, rate, 2000.0, 0.5, 3.0), rate, -30.0, 4.0);
    const auto alignment = test::alignmentOf ({ test::matchedSpan (0, 5 * 48000), test::newSpan (5 * 48000, 6 * 48000),
                                                test::matchedSpan (6 * 48000, n) });
    const auto map = test::measured (b, a, rate, alignment);
    const Compensation comp { 0.9f };
    ASSERT_GT (map.frames, 1000);

    for (int channel : { -1, 1 })
    {
        SCOPED_TRACE (testing::Message() << "channel " << channel);
        overrideHardwareThreads (1);
        const auto one = computeGrid (map, channel, comp);
        std::vector<TileGrid> more;
        for (int workers : { 3, 8 })
        {
            overrideHardwareThreads (workers);
            more.push_back (computeGrid (map, channel, comp));
        }
        overrideHardwareThreads (0);

        // Every step had something to do.
        ASSERT_EQ (one.frames, map.frames);
        EXPECT_TRUE (std::any_of (one.bandFloor.begin(), one.bandFloor.end(), [] (float f) { return f > -60.0f; }));
        EXPECT_TRUE (std::any_of (one.midContrast.begin(), one.midContrast.end(), [] (float m) { return m != 0.0f; }));
        EXPECT_GT (one.frameDeltaSigma, 0.0f);
        for (const auto& grid : more)
            EXPECT_TRUE (sameBits (grid, one));
    }
}
