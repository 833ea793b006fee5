// Float captures may hold any finite value. Squares and spectra of samples
// beyond about 1e19 pass float's range: a capture compared with itself must
// still read as identical at any level, a loud pair must read as the same pair
// at its own level, and the single-clip scan must give levels, not infinities.

#include "engine/alignment/Alignment.h"
#include "engine/check/ClickDetect.h"
#include "engine/compare/Comparison.h"
#include "engine/compare/DiffMap.h"
#include "engine/compare/EditTrack.h"
#include "engine/compare/PitchTrack.h"
#include "engine/regions/Regions.h"
#include "engine/toolkit/Headroom.h"
#include "tests/support/CompareScenarios.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace kvr;
using namespace kvr::test;

namespace
{
    using kvr::test::rate;
    constexpr int64_t clipLength = 4 * 48000;
    constexpr int64_t spikeAt = clipLength / 2 + 123;

    /** Seeded music, every sample times scale, then one sample of every
        channel set to spike (none when spike is 0). */
    juce::AudioBuffer<float> loudClip (int channels, double scale, float spike)
    {
        auto x = makeMusic (clipLength, channels, rate, 31);
        for (int c = 0; c < channels; ++c)
        {
            float* p = x.getWritePointer (c);
            for (int64_t i = 0; i < clipLength; ++i)
                p[i] = float (double (p[i]) * scale);
            if (spike != 0.0f)
                p[spikeAt] = spike;
        }
        return x;
    }

    bool allFinite (const std::vector<float>& v)
    {
        return std::all_of (v.begin(), v.end(), [] (float x) { return std::isfinite (x); });
    }

    std::vector<int64_t> cutPositions (const std::vector<Click>& flags)
    {
        std::vector<int64_t> positions;
        for (const auto& f : flags)
            if (f.kind == Click::Kind::CutToSilence || f.kind == Click::Kind::CutFromSilence)
                positions.push_back (f.position);
        return positions;
    }

    struct LoudCase
    {
        const char* name;
        int channels;
        double scale;
        float spike;
    };

    // The first row is the reference: what identical captures give at
    // ordinary levels. Two channels of 3e38 also pass float's range when
    // they are added.
    const std::vector<LoudCase> loudCases {
        { "ordinary", 1, 1.0, 0.0f },
        { "a sample of 1e15", 1, 1.0, 1e15f },
        { "a sample of 1e18", 1, 1.0, 1e18f },
        { "a sample of 1e30", 1, 1.0, 1e30f },
        { "a sample of 3e38", 1, 1.0, 3e38f },
        { "the whole capture at 1e18", 1, 1e18, 0.0f },
        { "both channels with a sample of 3e38", 2, 1.0, 3e38f },
    };
}

TEST (LoudCaptures, ACaptureComparedWithItselfIsIdenticalAtAnyLevel)
{
    for (const auto& c : loudCases)
    {
        SCOPED_TRACE (c.name);
        const auto capture = makeCapture (loudClip (c.channels, c.scale, c.spike), rate);

        const auto alignment = std::make_shared<const Alignment> (align (*capture, *capture, {}));
        ASSERT_TRUE (alignment->anyMatch);
        ASSERT_EQ (alignment->spans.size(), 1u);
        EXPECT_TRUE (alignment->spans[0].matched);
        EXPECT_EQ (alignment->spans[0].offset, 0.0);
        EXPECT_EQ (alignment->spans[0].gain, 1.0f);
        EXPECT_TRUE (alignment->removed.empty());

        const auto comparison = compare (capture, capture, alignment, {}, {});
        ASSERT_NE (comparison, nullptr);
        const DiffMap& map = *comparison->diffMap;
        EXPECT_EQ (map.levelDb, 0.0f);
        EXPECT_EQ (map.toneAmount, 0.0f);
        EXPECT_EQ (map.dynamicsAmount, 0.0f);
        EXPECT_EQ (medianNullDb (map, compensationFor (map, true)), -120.0f);
        for (const auto* tiles : { &map.aPower, &map.bPower, &map.crossRe, &map.crossIm })
            EXPECT_TRUE (allFinite (*tiles));

        // The tracks read no difference anywhere: no pitch other than 0, no
        // edited frame, no change that is not a number.
        EXPECT_TRUE (std::all_of (comparison->pitch->cents.begin(), comparison->pitch->cents.end(),
                                  [] (float cents) { return std::isnan (cents) || cents == 0.0f; }));
        for (const bool matchLevel : { false, true })
        {
            const auto& marks = comparison->edit->marks (matchLevel);
            EXPECT_TRUE (allFinite (marks.change));
            EXPECT_EQ (std::count (marks.edited.begin(), marks.edited.end(), uint8_t (1)), 0);
        }

        for (const bool detail : { false, true })
        {
            DiffSettings settings;
            settings.detail = detail;
            EXPECT_TRUE (findRegions (*comparison, settings).empty()) << (detail ? "DETAIL" : "OVERALL");
        }
    }
}

TEST (LoudCaptures, SingleClipLevelsStayLevels)
{
    const auto plainCuts = cutPositions (findClicks (*makeCapture (loudClip (1, 1.0, 0.0f), rate), {}).value());
    for (const auto& c : loudCases)
    {
        SCOPED_TRACE (c.name);
        const auto capture = makeCapture (loudClip (c.channels, c.scale, c.spike), rate);
        const float peak = headroom::peakOf (capture->audio);

        // Sample peak to float rounding of 20·log10; the true peak a level,
        // never below it.
        const auto levels = measurePeakLevels (*capture);
        EXPECT_NEAR (levels.peakDb, 20.0 * std::log10 (double (peak)), 1e-6 * std::abs (levels.peakDb) + 1e-4);
        EXPECT_TRUE (std::isfinite (levels.truePeakDb));
        EXPECT_GE (levels.truePeakDb, levels.peakDb);

        const auto peaks = findPeaks (*capture, {}).value();
        for (const auto& f : peaks)
            EXPECT_TRUE (std::isfinite (f.levelDb));
        if (c.spike != 0.0f)
        {
            EXPECT_TRUE (std::any_of (peaks.begin(), peaks.end(), [] (const Click& f)
                                      { return f.kind == Click::Kind::Over && f.position == spikeAt; }));
        }

        // A lone loud sample is no cut: the scan finds the cuts of the clip
        // without it and nothing else.
        const auto clicks = findClicks (*capture, {}).value();
        for (const auto& f : clicks)
        {
            EXPECT_TRUE (std::isfinite (f.jumpDb) && std::isfinite (f.levelDb) && std::isfinite (f.scoreDb))
                << "kind " << int (f.kind) << " at " << f.position << ": jump " << f.jumpDb << ", level " << f.levelDb
                << ", score " << f.scoreDb;
            EXPECT_FALSE (std::isnan (f.flatness));
        }
        if (c.channels == 1 && c.scale == 1.0)
        {
            EXPECT_EQ (cutPositions (clicks), plainCuts);
        }
    }
}

TEST (LoudCaptures, ALoudPairReadsAsThePairAtItsOwnLevel)
{
    // B is A 6 dB up over a faint hiss, with a second of new material:
    // the comparison at 2^60 (about +361 dBFS) measures what it measures at
    // the material's own level.
    const auto pairAt = [] (double scale)
    {
        const auto a = loudClip (2, scale, 0.0f);
        const auto extra = makeMusic (48000, 2, rate, 32);
        Rng rng (33);
        juce::AudioBuffer<float> b (2, int (clipLength + 48000));
        for (int c = 0; c < 2; ++c)
        {
            float* p = b.getWritePointer (c);
            for (int64_t i = 0; i < clipLength; ++i)
                p[i < clipLength / 2 ? i : i + 48000] = float (2.0 * double (a.getSample (c, int (i)))
                                                               + rng.uniform (-0.001, 0.001) * scale);
            for (int64_t i = 0; i < 48000; ++i)
                p[clipLength / 2 + i] = float (double (extra.getSample (c, int (i))) * scale);
        }
        return alignAndCompare (makeCapture (a, rate), makeCapture (b, rate), {}, {});
    };

    const auto ordinary = pairAt (1.0);
    const auto loud = pairAt (std::ldexp (1.0, 60));
    ASSERT_NE (ordinary, nullptr);
    ASSERT_NE (loud, nullptr);
    EXPECT_EQ (ordinary->diffMap->signalScale, 1.0f);
    EXPECT_LT (loud->diffMap->signalScale, 1.0f);

    const auto& x = *ordinary->alignment;
    const auto& y = *loud->alignment;
    ASSERT_EQ (x.spans.size(), y.spans.size());
    for (size_t i = 0; i < x.spans.size(); ++i)
    {
        EXPECT_EQ (x.spans[i].bStart, y.spans[i].bStart) << i;
        EXPECT_EQ (x.spans[i].matched, y.spans[i].matched) << i;
        EXPECT_EQ (x.spans[i].offset, y.spans[i].offset) << i;
    }

    // Tolerances: the dB readings are formed at different absolute levels,
    // which rounds them differently in float.
    EXPECT_NEAR (loud->diffMap->levelDb, ordinary->diffMap->levelDb, 1e-4);
    EXPECT_NEAR (ordinary->diffMap->levelDb, 6.02, 0.05);
    EXPECT_NEAR (medianNullDb (*loud->diffMap, compensationFor (*loud->diffMap, true)),
                 medianNullDb (*ordinary->diffMap, compensationFor (*ordinary->diffMap, true)), 0.5);
    EXPECT_EQ (loud->singleSource, ordinary->singleSource);
    EXPECT_EQ (loud->suitsDetail, ordinary->suitsDetail);
    EXPECT_NEAR (loud->edit->nullShare, ordinary->edit->nullShare, 0.01);
    for (const bool detail : { false, true })
    {
        DiffSettings settings;
        settings.detail = detail;
        const auto expected = findRegions (*ordinary, settings);
        const auto found = findRegions (*loud, settings);
        EXPECT_FALSE (expected.empty());
        ASSERT_EQ (found.size(), expected.size()) << (detail ? "DETAIL" : "OVERALL");
        for (size_t i = 0; i < found.size(); ++i)
        {
            EXPECT_EQ (found[i].kind, expected[i].kind) << i;
            EXPECT_NEAR (double (found[i].bStart), double (expected[i].bStart), 0.01 * rate) << i;
            EXPECT_NEAR (double (found[i].bEnd), double (expected[i].bEnd), 0.01 * rate) << i;
        }
    }
}

TEST (Headroom, PeaksAndScales)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct PeakCase { const char* name; std::vector<float> x; float peak; };
    for (const auto& c : { PeakCase { "empty", {}, 0.0f },
                           PeakCase { "negative largest", { 0.5f, -3e38f, 2.0f }, 3e38f },
                           PeakCase { "an overflowed sum", { 1.0f, -inf }, inf },
                           PeakCase { "not a number", { nan, 1.0f }, inf } })
        EXPECT_EQ (headroom::peakOf (c.x.data(), int64_t (c.x.size())), c.peak) << c.name;

    // At most the ceiling: untouched; beyond it: brought to (ceiling/2, ceiling].
    struct ScaleCase { float peak; float scale; };
    for (const auto& c : { ScaleCase { 0.0f, 1.0f }, ScaleCase { 1.0f, 1.0f }, ScaleCase { 256.0f, 1.0f },
                           ScaleCase { 257.0f, 0.5f }, ScaleCase { 512.0f, 0.5f }, ScaleCase { 513.0f, 0.25f },
                           ScaleCase { std::ldexp (1.0f, 68), std::ldexp (1.0f, -60) },
                           ScaleCase { 3e38f, std::ldexp (1.0f, -120) },
                           ScaleCase { inf, std::ldexp (1.0f, -120) } })
        EXPECT_EQ (headroom::scaleFor (c.peak), c.scale) << c.peak;
}
