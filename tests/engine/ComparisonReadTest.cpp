/*
 * Checks how Comparison::readA copies A-on-B into the caller's channels at B positions, scaled by
 * a gain. Positions outside the rendering, and every position when there is no rendering, come out
 * as zeros. Destination channels past A-on-B's last channel repeat that last channel, and null
 * destinations are left alone.
 */
#include "engine/compare/Comparison.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace kvr;

namespace
{
    // A-on-B of two channels, 10 samples: channel c holds 100·c + i.
    Comparison withAOnB()
    {
        Comparison c;
        c.aOnB = std::make_shared<juce::AudioBuffer<float>> (2, 10);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 10; ++i)
                c.aOnB->setSample (ch, i, float (100 * ch + i));
        return c;
    }
}

TEST (ComparisonReadA, ClearsOutsideAndScalesInside)
{
    const auto c = withAOnB();
    struct Case { int64_t bPos; int n; };
    // The cases run over the start, over the end, wholly past or before the rendering, over both
    // ends, and from INT64_MIN, where all three samples must come out silent.
    for (auto t : { Case { -3, 6 }, Case { 0, 10 }, Case { 8, 5 }, Case { 10, 4 }, Case { -20, 4 }, Case { -2, 14 },
                    Case { INT64_MIN, 3 } })
    {
        // Prefilled with -1 so that any sample readA leaves unwritten fails the check.
        std::vector<float> left ((size_t) t.n, -1.0f), right ((size_t) t.n, -1.0f);
        float* dst[] { left.data(), right.data() };
        c.readA (t.bPos, t.n, dst, 2, 0.5f);
        for (int j = 0; j < t.n; ++j)
        {
            const int64_t pos = t.bPos + j;
            const bool inside = pos >= 0 && pos < 10;
            EXPECT_EQ (left[(size_t) j], inside ? 0.5f * float (pos) : 0.0f) << t.bPos << " " << j;
            EXPECT_EQ (right[(size_t) j], inside ? 0.5f * float (100 + pos) : 0.0f) << t.bPos << " " << j;
        }
    }
}

TEST (ComparisonReadA, ExtraChannelsRepeatTheLastAndNullsAreSkipped)
{
    const auto c = withAOnB();
    std::array<float, 4> ch0 {}, ch2 {}, ch3 {};
    float* dst[] { ch0.data(), nullptr, ch2.data(), ch3.data() };
    c.readA (2, 4, dst, 4, 1.0f);
    // bPos 2 for 4 samples gives positions 2 to 5 of channel 0, at gain 1.
    EXPECT_EQ (ch0, (std::array<float, 4> { 2, 3, 4, 5 }));
    EXPECT_EQ (ch2, (std::array<float, 4> { 102, 103, 104, 105 }));
    // Destinations 2 and 3 both lie past A-on-B's two channels, so each takes channel 1, 100 +
    // pos.
    EXPECT_EQ (ch3, ch2);
}

TEST (ComparisonReadA, WithoutARenderingTheOutputIsCleared)
{
    // A default Comparison holds no A-on-B, yet readA must still clear the prefilled values.
    const Comparison empty;
    std::array<float, 3> out { 1, 2, 3 };
    float* dst[] { out.data() };
    empty.readA (0, 3, dst, 1, 1.0f);
    EXPECT_EQ (out, (std::array<float, 3> {}));
}
