/*
 * Tests the step that splits a measured difference map into level, tone and dynamics. Real music
 * checks two things: a plain gain reads as level alone, and a compressed B yields a falling gain
 * curve. Hand-made one-channel maps sit just below and at each count threshold, and some cases
 * read the debug text the estimate prints to stdout when KVR_DYN_DEBUG is set. A last test
 * requires one worker and eight to give bit-identical results. noTone and noDynamics are the
 * shared checks for "nothing left to correct".
 */
#include "engine/compare/DiffMap.h"
#include "engine/compare/DynamicsMatch.h"
#include "engine/compare/LevelToneDynamics.h"
#include "engine/toolkit/Workers.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace kvr;

namespace
{
    // True only when every band's tone is the identity (real part 1, imaginary part 0, 0 dB) and
    // toneAmount is exactly zero; with zero bands only toneAmount is checked.
    bool noTone (const DiffMap& map)
    {
        for (int k = 0; k < map.bands; ++k)
            if (map.toneRe[size_t (k)] != 1.0f || map.toneIm[size_t (k)] != 0.0f || map.toneDb[size_t (k)] != 0.0f)
                return false;
        return map.toneAmount == 0.0f;
    }

    // Every frame gain and curve point must be exactly 0 dB and dynamicsAmount zero; empty vectors
    // pass the loops.
    bool noDynamics (const DiffMap& map)
    {
        for (float g : map.frameGainDb)
            if (g != 0.0f)
                return false;
        for (float g : map.curveGainDb)
            if (g != 0.0f)
                return false;
        return map.dynamicsAmount == 0.0f;
    }
}

TEST (Estimates, PlainGainReadsAsLevelOnly)
{
    // B = A-on-B · gain: the level reads 20·log10 (gain) to 0.01 dB, and
    // neither a tone nor a dynamics difference is left to correct.
    const double rate = 48000.0;
    const auto a = test::makeMusic (4 * 48000 + 123, 2, rate, 11);
    const auto alignment = test::wholeMatch (a.getNumSamples());
    for (float gain : { 1.0f, 0.5f })
    {
        SCOPED_TRACE (gain);
        juce::AudioBuffer<float> b (a);
        b.applyGain (gain);
        auto map = test::measured (b, a, rate, alignment);
        // Both flags start true, so the later EXPECT_FALSEs show that the estimate itself clears
        // them rather than finding them already false.
        map.toneApplied = map.dynamicsApplied = true;
        ASSERT_TRUE (estimateLevelToneDynamics (map));

        // For gain 0.5 this expects 20·log10(0.5) ≈ -6.02 dB.
        EXPECT_NEAR (map.levelDb, 20.0f * std::log10 (gain), 0.01f);
        if (gain == 1.0f)
        {
            // At unity gain the level must be exactly zero, not just within 0.01 dB.
            EXPECT_EQ (map.levelDb, 0.0f);
        }
        EXPECT_TRUE (noTone (map));
        EXPECT_TRUE (noDynamics (map));
        EXPECT_FALSE (map.toneApplied);
        EXPECT_FALSE (map.dynamicsApplied);

        // The finer dynamics fit finds nothing either and leaves A-on-B as it was.
        juce::AudioBuffer<float> aOnB (a);
        // A false return means the fit changed nothing, and aOnB must then match a exactly.
        EXPECT_FALSE (applyDynamics (aOnB, b, map, alignment, true, {}));
        EXPECT_TRUE (test::identical (aOnB, a));
        EXPECT_TRUE (noDynamics (map));
    }
}

TEST (Estimates, CompressedBGivesAFallingCurve)
{
    const double rate = 48000.0;
    const auto a = test::makeMusic (8 * 48000, 2, rate, 12);
    const auto b = test::compressed (a, rate, -30.0, 4.0);
    auto map = test::measured (b, a, rate, test::wholeMatch (a.getNumSamples()));
    ASSERT_TRUE (estimateLevelToneDynamics (map));

    // The compressed B comes out quieter overall, so the level falls below -1 dB.
    EXPECT_LT (map.levelDb, -1.0f);
    ASSERT_GE (map.curveGainDb.size(), 2u);
    EXPECT_GT (map.dynamicsAmount, 2.0f);
    // The curve is ordered by rising level (checked next), so back() is the loudest point and must
    // get at least 2 dB less gain than front().
    EXPECT_LT (map.curveGainDb.back(), map.curveGainDb.front() - 2.0f) << "louder A, less gain";
    EXPECT_TRUE (std::is_sorted (map.curveLevelDb.begin(), map.curveLevelDb.end()));
}

TEST (Estimates, Boundaries)
{
    // Hand-made one-channel maps whose tiles put a count just below and at
    // each threshold of the estimate.
    using test::Tile;
    struct Case
    {
        const char* name;
        int frames, bands;
        std::function<Tile (int, int)> tileAt;
        std::function<void (const DiffMap&, const std::string& debugText)> check;
    };

    // A band gains 6.02 dB with coherent tiles in the first n frames and is
    // incoherent in the others.
    const auto bandTiles = [] (int n)
    {
        // Only band 3 differs. {1, 4, 2, 0} has four times the power on the second field, which is
        // 6.02 dB. Its cross term 2 equals sqrt(1·4), so it is fully coherent, and 2 is the ratio
        // the case expects in toneRe. {1, 1, 0, 0} has no cross term at all.
        return [n] (int f, int k) { return k != 3 ? Tile {} : f < n ? Tile { 1, 4, 2, 0 } : Tile { 1, 1, 0, 0 }; };
    };
    // Twelve quiet frames with no gain and n frames 10 dB louder that B
    // holds 3 dB down; coherence 0.9 everywhere.
    const auto binFrames = [] (int n)
    {
        return [n] (int f, int) -> Tile
        {
            // Quiet frames: equal powers, and a cross of 0.95 of sqrt(1e-4·1e-4) gives coherence
            // 0.95² ≈ 0.9.
            if (f < 12)
                return { 1e-4f, 1e-4f, 0.95e-4f, 0 };
            // Loud frames are 10 times (10 dB) the quiet power on the first field and half that on
            // the second (3 dB down). The cross term stays at 0.95 of the geometric mean, so
            // coherence is unchanged.
            return { 1e-3f, 0.5e-3f, float (0.95 * std::sqrt (0.5) * 1e-3), 0 };
            (void) n;
        };
    };
    // n frames that fit, then frames whose B is so quiet that their gain is
    // below the fit's floor.
    const auto fittedFrames = [] (int n)
    {
        // The trailing frames have a second-field power of 1e-10 against 1, a gain far below the
        // fit's floor.
        return [n] (int f, int) { return f < n ? Tile {} : Tile { 1, 1e-10f, 1e-5f, 0 }; };
    };
    const auto levelOffset = [] (float db)
    {
        // dB to a power ratio. Setting the cross term to sqrt(power) keeps the tile fully
        // coherent, so only the level moves.
        const float power = std::pow (10.0f, db / 10.0f);
        return [power] (int, int) { return Tile { 1, power, std::sqrt (power), 0 }; };
    };

    const std::vector<Case> cases {
        { "19 coherent tiles: band not trusted", 40, 8, bandTiles (19), [] (const DiffMap& m, const std::string&)
          {
              EXPECT_EQ (m.toneValid[3], 0);
              EXPECT_EQ (m.toneRe[3], 1.0f);
              EXPECT_EQ (m.toneAmount, 0.0f);
          } },
        { "20 coherent tiles: band measured", 40, 8, bandTiles (20), [] (const DiffMap& m, const std::string&)
          {
              EXPECT_EQ (m.toneValid[3], 1);
              EXPECT_NEAR (m.toneRe[3], 2.0f, 1e-6f);
              EXPECT_NEAR (m.toneDb[3], 6.0206f, 1e-4f);
              EXPECT_NEAR (m.toneAmount, 6.0206f, 1e-4f);
          } },
        { "11 frames in a 2-dB step: no curve", 23, 8, binFrames (11), [] (const DiffMap& m, const std::string&)
          {
              EXPECT_TRUE (m.curveLevelDb.empty());
              EXPECT_EQ (m.dynamicsAmount, 0.0f);
          } },
        { "12 frames in a 2-dB step: a curve point", 24, 8, binFrames (12), [] (const DiffMap& m, const std::string&)
          {
              ASSERT_EQ (m.curveLevelDb.size(), 2u);
              EXPECT_NEAR (m.dynamicsAmount, 3.0103f, 1e-3f);
              // Frame 0 is quiet and frame 20 loud, so their difference is the 3 dB step the loud
              // frames were built with.
              EXPECT_NEAR (m.frameGainDb[20] - m.frameGainDb[0], -3.0103f, 1e-3f);
          } },
        { "19 fitted frames: no outlier cut", 24, 8, fittedFrames (19), [] (const DiffMap&, const std::string& text)
          {
              EXPECT_EQ (text.find ("dyn fit:"), std::string::npos);
          } },
        { "20 fitted frames: outlier cut", 24, 8, fittedFrames (20), [] (const DiffMap&, const std::string& text)
          {
              // All 20 frames survive the cut, so the debug line reports twenty kept of twenty.
              EXPECT_NE (text.find ("kept 20 of 20"), std::string::npos) << text;
          } },
        { "median level 0.004 dB reads 0", 30, 8, levelOffset (0.004f), [] (const DiffMap& m, const std::string&)
          {
              EXPECT_EQ (m.levelDb, 0.0f);
          } },
        { "median level 0.006 dB reads as it is", 30, 8, levelOffset (0.006f), [] (const DiffMap& m, const std::string&)
          {
              EXPECT_NEAR (m.levelDb, 0.006f, 1e-5f);
          } },
    };

    // Debug printing stays on for every case, so the checks can read the text captured from
    // stdout.
    test::ScopedEnv debug ("KVR_DYN_DEBUG", "1");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto map = test::handMadeMap (c.frames, c.bands, c.tileAt);
        // Capture starts before the estimate runs, so the check receives exactly what it printed.
        testing::internal::CaptureStdout();
        EXPECT_TRUE (estimateLevelToneDynamics (map));
        c.check (map, testing::internal::GetCapturedStdout());
    }
}

TEST (Estimates, DebugLinesOnlyWhenAsked)
{
    const auto tileAt = [] (int f, int) -> test::Tile
    {
        if (f < 12)
            return { 1e-4f, 1e-4f, 0.95e-4f, 0 };
        return { 1e-3f, 0.5e-3f, float (0.95 * std::sqrt (0.5) * 1e-3), 0 };
    };
    struct Case { std::optional<std::string> value; bool printed; };
    // Any set value turns printing on, including the empty string and "0"; only an unset variable
    // keeps it off.
    for (const auto& c : { Case { std::nullopt, false }, Case { "", true }, Case { "0", true } })
    {
        SCOPED_TRACE (c.value.value_or ("unset"));
        test::ScopedEnv debug ("KVR_DYN_DEBUG", c.value);
        auto map = test::handMadeMap (24, 8, tileAt);
        testing::internal::CaptureStdout();
        estimateLevelToneDynamics (map);
        const auto text = testing::internal::GetCapturedStdout();
        EXPECT_EQ (text.find ("dyn fit: p20 -10.0 cut") != std::string::npos, c.printed) << text;
        EXPECT_EQ (text.find ("dyn curve: null improves by") != std::string::npos, c.printed) << text;
        if (! c.printed)
        {
            // With the variable unset, nothing at all may be written to stdout.
            EXPECT_TRUE (text.empty());
        }
    }
}

TEST (EstimatesThreads, OneWorkerAndEightGiveTheSameBits)
{
    // Long enough for eight workers: the classes, the band ratios and the
    // frame gains are made a block of frames at a time and the band medians
    // a band at a time, each on whichever worker is free. A bell and a
    // compressor on B make every pass of the fit run.
    const double rate = 48000.0;
    const auto a = test::makeMusic (26 * 48000, 2, rate, 21);
    // A bell boost at 1500 Hz followed by compression, so both the tone and the dynamics passes
    // have work to do.
    const auto b = test::compressed (test::withBell (a, rate, 1500.0, 1.0, 4.0), rate, -30.0, 4.0);
    const auto measuredMap = test::measured (b, a, rate, test::wholeMatch (a.getNumSamples()));

    const auto estimated = [&] (int hardwareThreads)
    {
        // The override is reset to 0 after each run, so later tests see the real thread count.
        overrideHardwareThreads (hardwareThreads);
        // Each run works on its own copy of the same measured map.
        auto map = measuredMap;
        EXPECT_TRUE (estimateLevelToneDynamics (map));
        overrideHardwareThreads (0);
        return map;
    };
    const auto one = estimated (1);
    const auto eight = estimated (8);

    ASSERT_GE (one.curveGainDb.size(), 2u) << "the dynamics fit ran";
    ASSERT_GT (one.toneAmount, 0.0f) << "the tone estimate ran";

    const auto sameBits = [] (const auto& x, const auto& y)
    {
        // memcmp compares raw bits, which is stricter than ==: 0.0 and -0.0, or NaNs with
        // different payloads, count as different.
        return x.size() == y.size() && std::memcmp (x.data(), y.data(), x.size() * sizeof (x[0])) == 0;
    };
    // The scalar results are also compared bit for bit, not within a tolerance.
    EXPECT_EQ (std::memcmp (&one.levelDb, &eight.levelDb, sizeof (float)), 0);
    EXPECT_EQ (std::memcmp (&one.toneAmount, &eight.toneAmount, sizeof (float)), 0);
    EXPECT_EQ (std::memcmp (&one.dynamicsAmount, &eight.dynamicsAmount, sizeof (float)), 0);
    EXPECT_TRUE (sameBits (one.toneRe, eight.toneRe));
    EXPECT_TRUE (sameBits (one.toneIm, eight.toneIm));
    EXPECT_TRUE (sameBits (one.toneDb, eight.toneDb));
    EXPECT_TRUE (sameBits (one.toneValid, eight.toneValid));
    EXPECT_TRUE (sameBits (one.frameGainDb, eight.frameGainDb));
    EXPECT_TRUE (sameBits (one.curveLevelDb, eight.curveLevelDb));
    EXPECT_TRUE (sameBits (one.curveGainDb, eight.curveGainDb));
}
