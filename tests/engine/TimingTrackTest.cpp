#include "engine/compare/TimingTrack.h"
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
    constexpr int64_t margin = 140 * 48;   // 140 ms: the window's 100 ms plus the largest shift

    // Whether frame f may carry a reading: its analysis lies 140 ms or more
    // inside its matched span (and so inside B).
    bool mayRead (const Alignment& alignment, size_t f)
    {
        const int64_t t = int64_t (f) * hop;
        const Span* s = alignment.spanAt (t);
        return s != nullptr && t - s->bStart >= margin && s->bEnd - t >= margin;
    }
}

// B is A-on-B moved by delay samples. Readings stand only where the frame may
// read; where a delay is measurable every such frame reads it.
TEST (TimingTrackThreads, ReadsHowLateBIs)
{
    enum Material { music, silence, steadyTone };
    struct Case { const char* name; Material material; int delay; bool reads; float ms; float tolerance; };
    for (auto c : { Case { "late 5 ms", music, 240, true, 5.0f, 0.15f },
                    Case { "early 5 ms", music, -240, true, -5.0f, 0.15f },
                    Case { "late 12.5 ms", music, 600, true, 12.5f, 0.15f },
                    // The largest shift is reported without refinement: exactly 40 blocks.
                    Case { "late 40 ms", music, 1920, true, 40.0f, 0.0f },
                    // Identical envelopes line up at shift 0, which never reads: NaN, not 0.
                    Case { "identical", music, 0, false, 0.0f, 0.0f },
                    Case { "silence", silence, 240, false, 0.0f, 0.0f },
                    // 1 kHz and its harmonics repeat every block: a perfectly steady level.
                    Case { "steady level", steadyTone, 240, false, 0.0f, 0.0f } })
    {
        const int n = 96000;
        juce::AudioBuffer<float> aOnB (2, n);
        aOnB.clear();
        if (c.material == music)
            aOnB = test::makeMusic (n, 2, rate, 5);
        else if (c.material == steadyTone)
            aOnB = test::harmonicTone (n, 2, rate, 1000.0);
        const auto b = test::delayed (aOnB, c.delay);
        const auto alignment = test::wholeMatch (n);

        const auto track = measureTiming (b, aOnB, alignment, rate, hop, {});
        ASSERT_NE (track, nullptr) << c.name;
        EXPECT_EQ (track->hop, hop);
        ASSERT_EQ (track->values.size(), size_t (n / hop + 1)) << c.name;
        for (size_t f = 0; f < track->values.size(); ++f)
        {
            const float v = track->values[f];
            if (c.reads && mayRead (alignment, f))
            {
                EXPECT_NEAR (v, c.ms, c.tolerance) << c.name << " frame " << f;
            }
            else
            {
                EXPECT_TRUE (std::isnan (v)) << c.name << " frame " << f << " reads " << v;
            }
        }
    }
}

TEST (TimingTrackThreads, ShiftsBeyondFortyMsReadNoMoreThanForty)
{
    const int n = 96000;
    const auto aOnB = test::makeMusic (n, 1, rate, 5);
    const auto b = test::delayed (aOnB, 2160);   // 45 ms
    const auto track = measureTiming (b, aOnB, test::wholeMatch (n), rate, hop, {});
    ASSERT_NE (track, nullptr);
    for (float v : track->values)
        EXPECT_TRUE (std::isnan (v) || std::abs (v) <= 40.0f) << v;
}

// Frames within 140 ms of a matched span's ends, of B's ends, or outside
// matched spans have no reading.
TEST (TimingTrackThreads, NoReadingNearSpanEdges)
{
    const int n = 144000;
    const auto aOnB = test::makeMusic (n, 2, rate, 5);
    const auto b = test::delayed (aOnB, 240);
    const std::vector<Span> layouts[] = {
        { test::matchedSpan (0, 48000), test::newSpan (48000, 60000), test::matchedSpan (60000, n) },
        { test::newSpan (0, 30000), test::matchedSpan (30000, 100000), test::newSpan (100000, n) },
        // Frame 20 (t = 19200) exactly 140 ms inside both ends of its span.
        { test::newSpan (0, 19200 - margin), test::matchedSpan (19200 - margin, 19200 + margin),
          test::newSpan (19200 + margin, n) },
    };
    for (size_t i = 0; i < std::size (layouts); ++i)
    {
        const auto alignment = test::alignmentOf (layouts[i]);
        const auto track = measureTiming (b, aOnB, alignment, rate, hop, {});
        ASSERT_NE (track, nullptr);
        int readings = 0;
        for (size_t f = 0; f < track->values.size(); ++f)
        {
            const float v = track->values[f];
            if (mayRead (alignment, f))
            {
                EXPECT_NEAR (v, 5.0f, 0.15f) << "layout " << i << " frame " << f;
                ++readings;
            }
            else
            {
                EXPECT_TRUE (std::isnan (v)) << "layout " << i << " frame " << f;
            }
        }
        EXPECT_EQ (readings, i == 0 ? 111 : (i == 1 ? 59 : 1)) << "layout " << i;
    }
}

TEST (TimingTrackThreads, ShortBGivesATrackOfNaN)
{
    struct Case { int length, hop; size_t frames; };
    for (auto c : { Case { 767, 960, 1 }, Case { 767, 100, 8 }, Case { 0, 960, 1 }, Case { 5000, 0, 5001 } })
    {
        const auto x = test::makeMusic (std::max (c.length, 1), 1, rate, 2);
        juce::AudioBuffer<float> clip (1, c.length);
        if (c.length > 0)
            clip.copyFrom (0, 0, x, 0, 0, c.length);
        const auto track = measureTiming (clip, clip, test::wholeMatch (c.length), rate, c.hop, {});
        ASSERT_NE (track, nullptr);
        EXPECT_EQ (track->hop, std::max (1, c.hop));
        ASSERT_EQ (track->values.size(), c.frames);
        for (float v : track->values)
            EXPECT_TRUE (std::isnan (v));
    }
}
