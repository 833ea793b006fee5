#include "engine/compare/PitchTrack.h"
#include "tests/support/TestMaterial.h"
#include "tests/support/TrackFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>

using namespace kvr;

namespace
{
    using kvr::test::rate;
    constexpr int hop = 960;
    constexpr int half = 2048;   // half the analysis window at 48 kHz
}

// B is the tone of A-on-B moved by the given cents; the frames whose window
// lies wholly inside B read the shift.
TEST (PitchTrackThreads, ReadsTheShiftOfAHarmonicTone)
{
    struct Case { double cents; float gainOfA; bool reads; double tolerance; };
    for (auto c : { Case { 100.0, 1.0f, true, 3.0 },
                    Case { -100.0, 1.0f, true, 3.0 },
                    Case { 30.0, 1.0f, true, 3.0 },
                    Case { -7.0, 1.0f, true, 3.0 },
                    Case { 100.0, 0.5f, true, 3.0 },      // a level change is no pitch change
                    Case { 100.0, 0.002f, false, 0.0 } })  // A-on-B below -60 dBFS: no reading
    {
        const int n = 48000;
        const auto aOnB = test::scaled (test::harmonicTone (n, 2, rate, 220.0), c.gainOfA);
        const auto b = test::harmonicTone (n, 2, rate, 220.0, c.cents);
        const auto track = measurePitch (b, aOnB, test::wholeMatch (n), rate, {});
        ASSERT_NE (track, nullptr);
        EXPECT_EQ (track->hop, hop);
        ASSERT_EQ (track->cents.size(), size_t (n / hop + 1));

        for (size_t f = 0; f < track->cents.size(); ++f)
        {
            const int64_t centre = int64_t (f) * hop;
            const float v = track->cents[f];
            if (! c.reads || centre < half || centre + half > n)
            {
                EXPECT_TRUE (std::isnan (v)) << c.cents << " frame " << f;
            }
            else
            {
                EXPECT_NEAR (v, c.cents, c.tolerance) << c.cents << " frame " << f;
            }
        }
    }
}

TEST (PitchTrackThreads, NeverReadsBeyondTheSearchedShifts)
{
    const int n = 48000;
    const auto aOnB = test::harmonicTone (n, 1, rate, 220.0);
    const auto b = test::harmonicTone (n, 1, rate, 220.0, 300.0);
    const auto track = measurePitch (b, aOnB, test::wholeMatch (n), rate, {});
    ASSERT_NE (track, nullptr);
    for (float v : track->cents)
        EXPECT_TRUE (std::isnan (v) || std::abs (v) <= 200.0f) << v;
}

// Identical signals read exactly 0 wherever the window lies inside one
// matched span and inside B; NaN elsewhere, with the edges exact.
TEST (PitchTrackThreads, IdenticalSignalsReadZeroAwayFromSpanEdges)
{
    const int n = 120000;   // 2.5 s: 126 frames
    const auto x = test::makeMusic (n, 2, rate, 3);
    const std::vector<Span> layouts[] = {
        { test::matchedSpan (0, 60000), test::newSpan (60000, 72000), test::matchedSpan (72000, n) },
        // Frame 5 (centre 4800) exactly half a window from both ends of its span.
        { test::newSpan (0, 4800 - half), test::matchedSpan (4800 - half, 4800 + half), test::newSpan (4800 + half, n) },
        // One sample short of that at the start: no frame fits.
        { test::newSpan (0, 4800 - half + 1), test::matchedSpan (4800 - half + 1, 4800 + half), test::newSpan (4800 + half, n) },
    };
    for (size_t i = 0; i < std::size (layouts); ++i)
    {
        const auto alignment = test::alignmentOf (layouts[i]);
        const auto track = measurePitch (x, x, alignment, rate, {});
        ASSERT_NE (track, nullptr);
        ASSERT_EQ (track->cents.size(), 126u);
        int readings = 0;
        for (size_t f = 0; f < track->cents.size(); ++f)
        {
            const int64_t centre = int64_t (f) * hop;
            const Span* s = alignment.spanAt (centre);
            const bool inside = centre >= half && centre + half <= n && s != nullptr
                                && centre - s->bStart >= half && s->bEnd - centre >= half;
            if (inside)
            {
                EXPECT_EQ (track->cents[f], 0.0f) << "layout " << i << " frame " << f;
                ++readings;
            }
            else
            {
                EXPECT_TRUE (std::isnan (track->cents[f])) << "layout " << i << " frame " << f;
            }
        }
        EXPECT_EQ (readings, i == 0 ? 103 : (i == 1 ? 1 : 0)) << "layout " << i;
    }
}

// The track is smoothed by the (upper) median of the readings of frames
// f - 2 .. f + 2. B glides upwards at 200 cents a second, 4 cents a frame,
// and a span lets only frames 5 .. 5 + k - 1 read: one frame keeps its own
// reading, two take the upper one, three the middle one.
TEST (PitchTrackThreads, MedianOfFiveNeighbours)
{
    const int n = 48000;
    const auto aOnB = test::harmonicTone (n, 1, rate, 220.0);
    const auto b = test::harmonicTone (n, 1, rate, 220.0, 60.0, 0.25f, 200.0);
    const auto glideAt = [] (size_t f) { return 60.0 + 200.0 * double (f) * hop / rate; };
    struct Case { int frames; size_t takes; };
    for (auto c : { Case { 1, 5 }, Case { 2, 6 }, Case { 3, 6 } })
    {
        const int64_t first = 5 * hop - half, last = (5 + c.frames - 1) * hop + half;
        const auto alignment = test::alignmentOf ({ test::newSpan (0, first), test::matchedSpan (first, last),
                                                    test::newSpan (last, n) });
        const auto track = measurePitch (b, aOnB, alignment, rate, {});
        ASSERT_NE (track, nullptr);
        for (size_t f = 0; f < track->cents.size(); ++f)
        {
            const float v = track->cents[f];
            if (f >= 5 && f < size_t (5 + c.frames))
            {
                EXPECT_EQ (v, track->cents[5]) << c.frames << " frames: frame " << f;
                EXPECT_NEAR (v, glideAt (c.takes), 2.0) << c.frames << " frames: frame " << f;
            }
            else
            {
                EXPECT_TRUE (std::isnan (v)) << c.frames << " frames: frame " << f;
            }
        }
    }
}
