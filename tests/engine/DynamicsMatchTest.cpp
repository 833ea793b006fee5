/*
 * Checks that applyDynamics fits a level-to-gain curve from B against A-on-B, stores it in the
 * map, and changes A-on-B in place only when told to apply. The main test runs the whole chain:
 * measured map, estimateLevelToneDynamics, applyDynamics without and then with apply, and a second
 * measurement to see the remaining difference. Further tests cover unmatched spans, the KVR_DYNW
 * window setting, stopping through the progress callback, and worker-count independence. nullDb
 * gives the least-squares residual that the null comparisons use.
 */
#include "engine/compare/DiffMap.h"
#include "engine/compare/DynamicsMatch.h"
#include "engine/compare/LevelToneDynamics.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

using namespace kvr;

namespace
{
    using kvr::test::rate;

    // Residual energy of B against A-on-B, level matched by least squares, in
    // dB against B's energy, over [from, to).
    double nullDb (const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& a, int from, int to)
    {
        // The gain ab/aa minimises |b - g·a|², and bb - ab²/aa is the energy left. 0 dB means
        // nothing cancelled.
        double ab = 0.0, aa = 0.0, bb = 0.0;
        for (int c = 0; c < b.getNumChannels(); ++c)
            for (int i = from; i < to; ++i)
            {
                const double x = a.getSample (c, i), y = b.getSample (c, i);
                ab += x * y;
                aa += x * x;
                bb += y * y;
            }
        return 10.0 * std::log10 ((bb - ab * ab / aa) / bb);
    }
}

TEST (DynamicsMatch, CompressorCurveIsFoundAndApplied)
{
    // 8 s and 37 samples: the last 37 samples are less than a millisecond.
    const auto a = test::makeMusic (8 * 48000 + 37, 2, rate, 12);
    const auto b = test::compressed (a, rate, -30.0, 4.0);
    const auto alignment = test::wholeMatch (a.getNumSamples());
    auto map = test::measured (b, a, rate, alignment);
    // The level and tone estimate must run first. nullBefore is the baseline the second pass is
    // compared with.
    ASSERT_TRUE (estimateLevelToneDynamics (map));
    const float nullBefore = medianNullDb (map, compensationFor (map, true));

    // Without apply: the curve is fitted and stored, A-on-B left alone.
    juce::AudioBuffer<float> aOnB (a);
    // With apply false, the buffer must stay bit-identical while the curve is still stored.
    ASSERT_TRUE (applyDynamics (aOnB, b, map, alignment, false, {}));
    EXPECT_TRUE (test::identical (aOnB, a));
    const auto levels = map.curveLevelDb, gains = map.curveGainDb;
    const float amount = map.dynamicsAmount;
    ASSERT_GE (gains.size(), 3u);
    EXPECT_GT (amount, 3.0f);
    EXPECT_LT (gains.back(), gains.front() - 3.0f) << "louder A, less gain";
    for (size_t i = 1; i < gains.size(); ++i)
        EXPECT_LT (gains[i], gains[i - 1] + 0.1f) << "the curve falls";

    // With apply: the same curve, applied in place.
    ASSERT_TRUE (applyDynamics (aOnB, b, map, alignment, true, {}));
    // Applying reproduces the stored curve exactly, so fitting is deterministic across calls.
    EXPECT_EQ (map.curveLevelDb, levels);
    EXPECT_EQ (map.curveGainDb, gains);
    EXPECT_EQ (map.dynamicsAmount, amount);
    const int n = a.getNumSamples();
    // Applying must deepen the whole-signal null by more than 10 dB.
    EXPECT_LT (nullDb (b, aOnB, 0, n), nullDb (b, a, 0, n) - 10.0);
    for (int c = 0; c < 2; ++c)
        for (int i = n - 37; i < n; ++i)
            EXPECT_EQ (aOnB.getSample (c, i), a.getSample (c, i)) << "the last part of a millisecond keeps its samples";

    // The second tile pass sees most of the difference gone.
    auto second = test::measured (b, aOnB, rate, alignment);
    // The new map has no level of its own, so the first map's levelDb is used to compensate it the
    // same way.
    second.levelDb = map.levelDb;
    EXPECT_LT (medianNullDb (second, compensationFor (second, true)), nullBefore - 10.0f);
}

TEST (DynamicsMatch, UnmatchedStretchesFollowTheCurve)
{
    // Only the first half is matched: the second half takes no part in the fit
    // but still gets the curve's gain for its level.
    const int n = 8 * 48000;
    const auto a = test::makeMusic (n, 1, rate, 17);
    const auto b = test::compressed (a, rate, -30.0, 4.0);
    Alignment alignment = test::wholeMatch (n);
    // The second half is marked unmatched, so the fit can draw only on the first half.
    alignment.spans = { Span { 0, n / 2, true, 0.0, 1.0f, 1.0f }, Span { n / 2, n, false, 0.0, 1.0f, 0.0f } };

    // A fresh map with only the rate set: the fit works from the buffers and the alignment.
    DiffMap map;
    map.sampleRate = rate;
    juce::AudioBuffer<float> aOnB (a);
    ASSERT_TRUE (applyDynamics (aOnB, b, map, alignment, true, {}));
    EXPECT_LT (nullDb (b, aOnB, n / 2, n), nullDb (b, a, n / 2, n) - 3.0);
}

TEST (DynamicsMatch, WindowFromTheEnvironmentOnEveryCall)
{
    struct Case { std::optional<std::string> value; int64_t samples; };
    // The values are in ms at 48 kHz: unset, nan or unparsable gives 192 samples (4 ms), 10 gives
    // 480, and 2.5 gives 120. Tiny or negative values clamp to 2 samples.
    for (const auto& c : { Case { std::nullopt, 192 }, Case { "10", 480 }, Case { "2.5", 120 }, Case { "0.01", 2 },
                           Case { "-3", 2 }, Case { "nan", 192 }, Case { "fast", 192 } })
    {
        // ScopedEnv holds the value for this iteration only. Each call must read it afresh.
        test::ScopedEnv window ("KVR_DYNW", c.value);
        EXPECT_EQ (dynamicsWindowSamples (rate), c.samples) << c.value.value_or ("unset");
    }

    // A window so long that no point lies 2W inside the span: no fit.
    const auto a = test::makeMusic (4 * 48000, 1, rate, 18);
    const auto b = test::compressed (a, rate, -30.0, 4.0);
    const auto alignment = test::wholeMatch (a.getNumSamples());
    // 1000 ms is 48000 samples, and 2W = 96000 from each end of a 192000-sample span leaves no
    // point inside. The closing "4" shows the long window left nothing behind.
    for (const char* value : { "4", "1000", "4" })
    {
        SCOPED_TRACE (value);
        test::ScopedEnv window ("KVR_DYNW", value);
        DiffMap map;
        map.sampleRate = rate;
        juce::AudioBuffer<float> aOnB (a);
        EXPECT_EQ (applyDynamics (aOnB, b, map, alignment, false, {}), std::string (value) == "4");
    }
}

TEST (DynamicsMatch, StopLeavesTheMapAsItWas)
{
    const auto a = test::makeMusic (5 * 48000, 1, rate, 19);
    const auto b = test::compressed (a, rate, -30.0, 4.0);
    DiffMap map;
    map.sampleRate = rate;
    map.curveLevelDb = { -20.0f, -10.0f };
    map.curveGainDb = { 1.0f, -1.0f };
    map.dynamicsAmount = 2.0f;
    juce::AudioBuffer<float> aOnB (a);
    int calls = 0;
    // The callback stops at the first report, at progress 0.
    EXPECT_FALSE (applyDynamics (aOnB, b, map, test::wholeMatch (a.getNumSamples()), true,
                                 [&] (float p) { EXPECT_EQ (p, 0.0f); ++calls; return false; }));
    EXPECT_EQ (calls, 1);
    // Curve, amount and buffer must all be as they were before the stopped call.
    EXPECT_EQ (map.curveLevelDb, (std::vector<float> { -20.0f, -10.0f }));
    EXPECT_EQ (map.curveGainDb, (std::vector<float> { 1.0f, -1.0f }));
    EXPECT_EQ (map.dynamicsAmount, 2.0f);
    EXPECT_TRUE (test::identical (aOnB, a));
}

//==============================================================================
TEST (DynamicsMatchThreads, OneAndEightWorkersApplyTheSameGain)
{
    // Three channels, so the work splits unevenly across workers.
    const auto a = test::makeMusic (3 * 48000, 3, rate, 20);
    const auto b = test::compressed (a, rate, -30.0, 4.0);
    const auto alignment = test::wholeMatch (a.getNumSamples());

    std::vector<juce::AudioBuffer<float>> results;
    for (int workers : { 1, 8 })
    {
        overrideHardwareThreads (workers);
        DiffMap map;
        map.sampleRate = rate;
        juce::AudioBuffer<float> aOnB (a);
        EXPECT_TRUE (applyDynamics (aOnB, b, map, alignment, true, {}));
        results.push_back (aOnB);
    }
    // 0 clears the override for the tests that follow.
    overrideHardwareThreads (0);
    EXPECT_TRUE (test::identical (results[0], results[1]));
    // The gain must actually have changed A, or the identical results would prove nothing.
    EXPECT_FALSE (test::identical (results[0], a));
}
