#include "engine/compare/DiffMap.h"
#include "engine/compare/LevelToneDynamics.h"
#include "engine/compare/ToneMatch.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using namespace kvr;

namespace
{
    // A 48 kHz map with its bands and the given trusted band gains.
    DiffMap toneMap (const std::vector<std::pair<int, std::complex<float>>>& gains)
    {
        const auto plan = planTiles (48000.0, 48000, 1, 1);
        DiffMap map;
        map.sampleRate = 48000.0;
        map.window = plan.window;
        map.hop = plan.hop;
        map.bands = int (plan.bandLowHz.size());
        map.bandLowHz = plan.bandLowHz;
        map.bandHighHz = plan.bandHighHz;
        map.toneRe.assign (size_t (map.bands), 1.0f);
        map.toneIm.assign (size_t (map.bands), 0.0f);
        map.toneValid.assign (size_t (map.bands), 0);
        for (const auto& [band, g] : gains)
        {
            map.toneRe[size_t (band)] = g.real();
            map.toneIm[size_t (band)] = g.imag();
            map.toneValid[size_t (band)] = 1;
        }
        return map;
    }

    double rms (const float* x, int from, int to)
    {
        double sum = 0.0;
        for (int i = from; i < to; ++i)
            sum += double (x[i]) * double (x[i]);
        return std::sqrt (sum / (to - from));
    }

    // Median tile null of one band over the matched frames, level matched.
    float bandNullDb (const DiffMap& map, int band)
    {
        std::vector<float> nulls;
        for (int f = 0; f < map.frames; ++f)
            if (map.frameState[size_t (f)] == 1)
                nulls.push_back (readTile (map, -1, f, band, compensationFor (map, true)).nullDb);
        std::nth_element (nulls.begin(), nulls.begin() + std::ptrdiff_t (nulls.size() / 2), nulls.end());
        return nulls[nulls.size() / 2];
    }
}

TEST (ToneMatch, EqOnOneBandIsReadAndTakenOut)
{
    // A +4 dB bell (a third of an octave wide) centred on one band of B: the
    // estimate reads about 4 dB there and nothing an octave away; after
    // applyTone the second pass sees no tone left and a deep null in that band.
    const double rate = 48000.0;
    const auto a = test::makeMusic (4 * 48000, 2, rate, 13);
    const auto plan = planTiles (rate, a.getNumSamples(), 2, 2);
    int band = 0;
    while (plan.bandLowHz[size_t (band)] < 2000.0f)
        ++band;
    const double centre = std::sqrt (double (plan.bandLowHz[size_t (band)]) * plan.bandHighHz[size_t (band)]);
    const auto b = test::withBell (a, rate, centre, 1.0 / 3.0, 4.0);
    const auto alignment = test::wholeMatch (a.getNumSamples());

    auto map = test::measured (b, a, rate, alignment);
    ASSERT_TRUE (estimateLevelToneDynamics (map));
    EXPECT_EQ (map.levelDb, 0.0f);
    EXPECT_TRUE (map.toneValid[size_t (band)]);
    EXPECT_NEAR (map.toneDb[size_t (band)], 4.0f, 0.2f);
    EXPECT_NEAR (map.toneAmount, 4.0f, 0.2f);
    EXPECT_NEAR (map.toneDb[size_t (band - 6)], 0.0f, 0.1f);
    EXPECT_NEAR (map.toneDb[size_t (band + 6)], 0.0f, 0.1f);
    EXPECT_EQ (map.dynamicsAmount, 0.0f);
    const float nullBefore = bandNullDb (map, band);
    EXPECT_NEAR (nullBefore, 20.0f * std::log10 (1.0f - std::pow (10.0f, -0.2f)), 0.5f);

    juce::AudioBuffer<float> aOnB (a);
    ASSERT_TRUE (applyTone (aOnB, map, {}));
    auto second = test::measured (b, aOnB, rate, alignment);
    ASSERT_TRUE (estimateLevelToneDynamics (second));
    EXPECT_LT (second.toneAmount, 0.5f);
    EXPECT_LT (std::abs (second.toneDb[size_t (band)]), 0.25f);
    EXPECT_LT (bandNullDb (second, band), nullBefore - 20.0f);
}

TEST (ToneMatch, BinGainsFollowTheBandCentres)
{
    // Trusted bands 20 (269 Hz) and 40 (2691 Hz): bins below the first take
    // its gain, bins above the last take the last's, bins between are linear
    // in log frequency; DC takes bin 1's real part only. Ratios of RMS away
    // from the ends, to 0.5 %.
    const double rate = 48000.0;
    const int n = 48000;
    struct Case { const char* name; int bin; std::complex<float> low, high; double expected; };
    const double x1 = std::log (std::sqrt (double (toneMap ({}).bandLowHz[20]) * toneMap ({}).bandHighHz[20]));
    const double x2 = std::log (std::sqrt (double (toneMap ({}).bandLowHz[40]) * toneMap ({}).bandHighHz[40]));
    const double t = (std::log (80 * rate / 4096) - x1) / (x2 - x1);
    for (auto c : { Case { "below", 10, 2.0f, 0.5f, 2.0 },
                    Case { "above", 600, 2.0f, 0.5f, 0.5 },
                    Case { "between", 80, 2.0f, 0.5f, 2.0 - 1.5 * t },
                    Case { "complex gain", 10, { 2.0f, 1.0f }, { 2.0f, 1.0f }, std::sqrt (5.0) },
                    Case { "DC drops the imaginary part", 0, { 2.0f, 1.0f }, { 2.0f, 1.0f }, 2.0 } })
    {
        SCOPED_TRACE (c.name);
        juce::AudioBuffer<float> x (1, n);
        for (int i = 0; i < n; ++i)
            x.setSample (0, i, c.bin == 0 ? 0.3f : float (0.5 * std::sin (2.0 * M_PI * c.bin * (i % 4096) / 4096.0)));
        const juce::AudioBuffer<float> input (x);
        ASSERT_TRUE (applyTone (x, toneMap ({ { 20, c.low }, { 40, c.high } }), {}));
        const double ratio = rms (x.getReadPointer (0), 4096, n - 4096) / rms (input.getReadPointer (0), 4096, n - 4096);
        EXPECT_NEAR (ratio, c.expected, 0.005 * c.expected);
    }
}

TEST (ToneMatch, NothingToDoOrUnityGains)
{
    const auto music = test::makeMusic (30000, 2, 48000.0, 14);

    // Fewer than two trusted bands: untouched, and done.
    juce::AudioBuffer<float> x (music);
    EXPECT_TRUE (applyTone (x, toneMap ({ { 30, 2.0f } }), {}));
    EXPECT_TRUE (test::identical (x, music));

    // Unity gains: the input back to float rounding, the first and last
    // window included (frames reach past both ends with zeros). Absolute
    // tolerance 1e-6 on material that peaks at 0.5.
    std::vector<std::pair<int, std::complex<float>>> unity;
    for (int k = 0; k < 58; ++k)
        unity.push_back ({ k, 1.0f });
    EXPECT_TRUE (applyTone (x, toneMap (unity), {}));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < x.getNumSamples(); ++i)
            ASSERT_NEAR (x.getSample (c, i), music.getSample (c, i), 1e-6f) << "channel " << c << " sample " << i;

    // A buffer shorter than the window is filtered whole.
    juce::AudioBuffer<float> shortOne (1, 1000);
    shortOne.copyFrom (0, 0, music, 0, 0, 1000);
    EXPECT_TRUE (applyTone (shortOne, toneMap ({ { 10, 0.5f }, { 50, 0.5f } }), {}));
    EXPECT_NEAR (rms (shortOne.getReadPointer (0), 0, 1000), 0.5 * rms (music.getReadPointer (0), 0, 1000), 1e-3);
}

TEST (ToneMatch, ChunksJoinWithoutASeam)
{
    // Frames lie on one grid from the channel's start, so filtering the tail
    // of a signal from a multiple of the hop gives, past its first window,
    // exactly what the whole signal gives there: also across the chunk
    // border at 2^20, which the tail (shorter than a chunk) does not have.
    const int64_t border = 1 << 20;
    const int n = int (border) + 3 * 4096 + 123;
    const int start = int (border) - 8 * 4096;
    const auto music = test::makeMusic (n, 1, 48000.0, 15);
    const auto map = toneMap ({ { 15, { 1.5f, 0.2f } }, { 35, 0.7f }, { 50, { 1.2f, -0.3f } } });

    juce::AudioBuffer<float> whole (music), tail (1, n - start);
    tail.copyFrom (0, 0, music, 0, start, n - start);
    ASSERT_TRUE (applyTone (whole, map, {}));
    ASSERT_TRUE (applyTone (tail, map, {}));

    int differing = 0;
    for (int i = 4096; i < n - start; ++i)
        differing += whole.getSample (0, start + i) != tail.getSample (0, i);
    EXPECT_EQ (differing, 0);
    EXPECT_FALSE (test::identical (whole, music));
}

//==============================================================================
TEST (ToneMatchThreads, WorkersGiveTheSameResultAndStop)
{
    const auto music = test::makeMusic (300000, 3, 48000.0, 16);
    const auto map = toneMap ({ { 15, 1.5f }, { 35, 0.7f } });

    overrideHardwareThreads (1);
    juce::AudioBuffer<float> one (music);
    ASSERT_TRUE (applyTone (one, map, {}));
    overrideHardwareThreads (8);
    juce::AudioBuffer<float> eight (music);
    ASSERT_TRUE (applyTone (eight, map, {}));
    EXPECT_TRUE (test::identical (one, eight));

    // 300,000 samples are 296 frames of 1024: worker 0 asks once per channel.
    int calls = 0;
    juce::AudioBuffer<float> stopped (music);
    EXPECT_FALSE (applyTone (stopped, map, [&] (float p) { EXPECT_EQ (p, 0.0f); ++calls; return false; }));
    EXPECT_EQ (calls, 1);
    overrideHardwareThreads (0);
}
