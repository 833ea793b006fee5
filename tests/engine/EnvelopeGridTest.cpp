#include "engine/regions/EnvelopeGrid.h"
#include "tests/support/GridFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kvr;
using test::column;
using test::liftedDiff;

namespace
{
    using kvr::test::rate;



    const test::Tile inaudible = test::tileOfLevels (-80, -90);
}

TEST (EnvelopeGrid, IdenticalSignalsGiveZeroEnvelopes)
{
    const auto b = test::makeMusic (3 * 48000, 2, rate, 11);
    const auto map = test::measured (b, b, rate, test::wholeMatch (b.getNumSamples()));
    for (int channel : { -1, 0, 1 })
    {
        SCOPED_TRACE (channel);
        const auto env = computeEnvelope (map, channel, {});
        ASSERT_EQ (env.frames, map.frames);
        ASSERT_EQ (env.bands, map.bands);
        EXPECT_EQ (env.deltaDb, std::vector<float> (env.deltaDb.size(), 0.0f));
        EXPECT_EQ (env.bandMedian, std::vector<float> (size_t (env.bands), 0.0f));
        int measured = 0;
        for (float spread : env.bandSpread)
        {
            EXPECT_TRUE (spread == 0.0f || spread == 1e9f) << spread;
            measured += spread == 0.0f;
        }
        EXPECT_GT (measured, env.bands / 2) << "most bands have their statistics";
    }
}

TEST (EnvelopeGrid, RunningMediansNeedEightTilesWithinHalfASecond)
{
    // At 48 kHz with hop 512 half a second is 47 frames. B is 1 dB up at the
    // seven frames 10 to 16 and at frame 63; every other tile is inaudible.
    // Frame 16 reaches frame 63 (8 values), frame 57 reaches back to frame 10
    // (8 values), frame 58 no longer does (7 values). To 1e-4 dB.
    const auto map = column (120, [] (int f) { return (f >= 10 && f <= 16) || f == 63 ? test::tileOfLevels (-20, -40, 1) : inaudible; });
    const auto env = computeEnvelope (map, 0, {});
    const float up = liftedDiff (1.0f);
    struct Case { int frame; float delta; };
    for (auto c : { Case { 15, 0 }, Case { 16, up }, Case { 40, up }, Case { 57, up }, Case { 58, 0 }, Case { 100, 0 } })
        EXPECT_NEAR (env.deltaDb[size_t (c.frame)], c.delta, 1e-4f) << "frame " << c.frame;
    EXPECT_EQ (env.valid[16], 1);
    EXPECT_EQ (env.valid[17], 0);

    // Only frame 16 is valid and has a median of its own: no statistics.
    EXPECT_EQ (env.bandSpread[0], 1e9f);
    EXPECT_EQ (env.bandMedian[0], 0.0f);
}

TEST (EnvelopeGrid, BandStatisticsNeedTwentyRunningMedians)
{
    // Every frame valid and matched, B 2 dB up: each frame has its running
    // median. Unmatched and edge frames neither count nor give medians.
    struct Case { const char* what; int frames; int unmatchedAt; bool statistics; };
    for (auto c : { Case { "20 frames", 20, -1, true },
                    Case { "19 frames", 19, -1, false },
                    Case { "20 frames, one near a span edge", 20, 3, false } })
    {
        auto map = column (c.frames, [] (int) { return test::tileOfLevels (-20, -40, 2); });
        if (c.unmatchedAt >= 0)
            map.frameState[size_t (c.unmatchedAt)] = 2;
        const auto env = computeEnvelope (map, 0, {});
        if (c.statistics)
        {
            EXPECT_NEAR (env.bandMedian[0], liftedDiff (2.0f), 1e-4f) << c.what;
            EXPECT_EQ (env.bandSpread[0], 0.0f) << c.what;
        }
        else
        {
            EXPECT_EQ (env.bandMedian[0], 0.0f) << c.what;
            EXPECT_EQ (env.bandSpread[0], 1e9f) << c.what;
        }
    }
}

TEST (EnvelopeGrid, SpreadIsTheScaledDeviationOfTheRunningMedians)
{
    // B 1 dB up for 100 frames, then 3 dB up for 100: the running medians
    // switch at frame 100, so half of them read each value. The upper
    // median is the 3 dB one and half of the medians lie 2 dB from it:
    // spread 1.4826 × 2 (from the lifted values). To 1e-4 dB.
    const auto map = column (200, [] (int f) { return test::tileOfLevels (-20, -40, f < 100 ? 1.0f : 3.0f); });
    const auto env = computeEnvelope (map, 0, {});
    const float low = liftedDiff (1.0f), high = liftedDiff (3.0f);
    EXPECT_NEAR (env.deltaDb[99], low, 1e-4f);
    EXPECT_NEAR (env.deltaDb[100], high, 1e-4f);
    EXPECT_NEAR (env.bandMedian[0], high, 1e-4f);
    EXPECT_NEAR (env.bandSpread[0], 1.4826f * (high - low), 1e-4f);
}

TEST (EnvelopeGrid, ALouderNeighbourMasksAQuietBand)
{
    // Two bands 0.13 Bark apart (the hand-made 100 and 112 Hz bands): the
    // lower one's level falls only 1.3 dB into the upper one, so a tile 30 dB
    // under it lies more than 20 dB under its threshold and is not valid; at
    // 15 dB under it is. Both tiles are loud enough on their own.
    for (auto c : { std::pair { -30.0f, 0 }, std::pair { -15.0f, 1 } })
    {
        const auto map = test::handMadeMap (1, 2, [&] (int, int k) { return test::tileOfLevels (k == 0 ? 0.0f : c.first, -60); });
        const auto env = computeEnvelope (map, -1, {});
        EXPECT_EQ (env.valid[0], 1);
        EXPECT_EQ (env.valid[1], c.second) << c.first << " dB";
    }

    // Below -60 dB nothing is valid, however clear of its neighbours.
    const auto quiet = test::handMadeMap (1, 2, [] (int, int) { return test::tileOfLevels (-60, -90); });
    EXPECT_EQ (computeEnvelope (quiet, 0, {}).valid, (std::vector<uint8_t> { 0, 0 }));
}

TEST (EnvelopeGrid, CompensationAndChannels)
{
    // A-on-B 6 dB up in the right channel, read with a gain of one half: the
    // right channel's envelope reads exactly 0; in the left one B stands 6 dB
    // above the halved A (to 0.1 dB: the floor under both levels takes a
    // little off).
    auto b = test::makeMusic (48000, 2, rate, 12);
    auto a = b;
    a.applyGain (1, 0, a.getNumSamples(), 2.0f);
    const auto map = test::measured (b, a, rate, test::wholeMatch (b.getNumSamples()));
    const Compensation half { 0.5f };
    const auto left = computeEnvelope (map, 0, half), right = computeEnvelope (map, 1, half);
    EXPECT_EQ (right.deltaDb, std::vector<float> (right.deltaDb.size(), 0.0f));
    EXPECT_NEAR (left.bandMedian[size_t (map.bands / 2)], 6.0f, 0.1f);
}
