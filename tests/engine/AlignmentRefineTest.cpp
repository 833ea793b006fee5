#include "engine/alignment/AlignmentRefine.h"
#include "engine/toolkit/DspUtil.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/TestMaterial.h"
#include "tests/support/SpanFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace kvr;
using kvr::test::matchedSpan;
using kvr::test::newSpan;
using kvr::refine::FullRate;
using kvr::refine::SideModel;
using kvr::refine::findRemoved;
using kvr::refine::loudWindows;
using kvr::refine::mergeSpans;
using kvr::refine::placeSeams;
using kvr::refine::refineBoundary;
using kvr::refine::refineSpan;
using kvr::refine::residualAt;
using kvr::refine::setPolarity;

namespace
{


    std::vector<float> noise (int64_t n, uint64_t seed, float level = 0.3f)
    {
        test::Rng rng (seed);
        std::vector<float> x (static_cast<size_t> (n));
        for (auto& v : x)
            v = level * float (rng.gaussian());
        return x;
    }
}

TEST (AlignmentMerge, JoinsNeighboursThatAgree)
{
    struct Case
    {
        const char* name;
        std::vector<Span> spans;
        std::vector<std::pair<int64_t, int64_t>> expected;   // merged ranges
    };
    const std::vector<Case> cases {
        { "offsets 0.005 apart merge", { matchedSpan (0, 100, 10.0), matchedSpan (100, 200, 10.005) }, { { 0, 300 } } },
        { "offsets 0.01 apart stay", { matchedSpan (0, 100, 0.0), matchedSpan (100, 200, 0.01) }, { { 0, 100 }, { 100, 300 } } },
        { "gains differ", { matchedSpan (0, 100, 10.0), matchedSpan (100, 200, 10.0, -1.0f) }, { { 0, 100 }, { 100, 300 } } },
        { "unmatched neighbours always merge", { newSpan (0, 100), newSpan (100, 200) }, { { 0, 300 } } },
        { "matched next to unmatched stays", { matchedSpan (0, 100, 0.0), newSpan (100, 200) }, { { 0, 100 }, { 100, 300 } } },
        { "empty span dropped, its neighbours join",
          { matchedSpan (0, 100, 5.0), newSpan (100, 100), matchedSpan (100, 200, 5.0) }, { { 0, 300 } } },
        { "the list is stretched over B", { matchedSpan (10, 100, 0.0), newSpan (100, 250) }, { { 0, 100 }, { 100, 300 } } },
    };
    for (const auto& c : cases)
    {
        const auto merged = mergeSpans (c.spans, 300);
        ASSERT_EQ (merged.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < merged.size(); ++i)
        {
            EXPECT_EQ (merged[i].bStart, c.expected[i].first) << c.name;
            EXPECT_EQ (merged[i].bEnd, c.expected[i].second) << c.name;
        }
    }

    // A merge keeps the first span's offset and the better quality.
    const auto merged = mergeSpans ({ matchedSpan (0, 100, 10.0, 1.0f, 0.5f), matchedSpan (100, 200, 10.005, 1.0f, 0.8f) }, 200);
    ASSERT_EQ (merged.size(), 1u);
    EXPECT_EQ (merged[0].offset, 10.0);
    EXPECT_EQ (merged[0].quality, 0.8f);
    EXPECT_TRUE (mergeSpans ({ newSpan (5, 5) }, 10).empty());
}

TEST (AlignmentPolarity, FollowsTheLongerMatchedMaterial)
{
    struct Case { const char* name; std::vector<Span> spans; int polarity; bool anyMatch; };
    const std::vector<Case> cases {
        { "all inverted", { matchedSpan (0, 100, 0.0, -1.0f) }, -1, true },
        { "as much inverted as upright", { matchedSpan (0, 100, 0.0, -1.0f), matchedSpan (100, 200, 50.0) }, 1, true },
        { "more inverted", { matchedSpan (0, 101, 0.0, -1.0f), matchedSpan (101, 200, 50.0) }, -1, true },
        { "unmatched spans do not count", { matchedSpan (0, 10, 0.0, -1.0f), newSpan (10, 200) }, -1, true },
        { "nothing matched", { newSpan (0, 200) }, 1, false },
    };
    for (const auto& c : cases)
    {
        Alignment a;
        a.spans = c.spans;
        setPolarity (a);
        EXPECT_EQ (a.polarity, c.polarity) << c.name;
        EXPECT_EQ (a.anyMatch, c.anyMatch) << c.name;
    }
}

TEST (AlignmentRemoved, ListsLongAudibleGapsOfA)
{
    // At 1 kHz: loudness windows of 400 samples, gaps of at least 50 listed.
    FullRate full;
    full.rate = 1000.0;
    full.a = noise (4000, 3);
    full.b.assign (4000, 0.0f);
    // A quiet stretch of A: 0.002 of the rest's level.
    for (size_t i = 2000; i < 2100; ++i)
        full.a[i] *= 0.002f;

    struct Case
    {
        const char* name;
        std::vector<Span> spans;
        std::vector<Removed> expected;
    };
    const std::vector<Case> cases {
        { "a cut of 60 samples, listed once where B's material before it ends",
          { matchedSpan (0, 1000, 0.0), matchedSpan (1000, 3940, 60.0) }, { { 1000, 1060, 1000, false } } },
        { "a cut of 40 samples is too short", { matchedSpan (0, 1000, 0.0), matchedSpan (1000, 3960, 40.0) }, {} },
        { "a cut of near silence is not listed", { matchedSpan (0, 2000, 0.0), matchedSpan (2000, 3900, 100.0) }, {} },
        { "a gap of one sample is no gap", { matchedSpan (0, 1000, 0.0), matchedSpan (1000, 3999, 1.0) }, {} },
        { "B holds only the middle of A",
          { newSpan (0, 10), matchedSpan (10, 2010, 490.0), newSpan (2010, 2100) },
          { { 0, 500, 10, true }, { 2500, 4000, 2010, true } } },
        { "a fractional cover rounds inwards",
          { matchedSpan (0, 1000, 0.0), matchedSpan (1000, 2900, 100.5) }, { { 1000, 1100, 1000, false }, { 3001, 4000, 2900, true } } },
    };
    for (const auto& c : cases)
    {
        const auto removed = findRemoved (full, c.spans);
        ASSERT_EQ (removed.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < removed.size(); ++i)
        {
            EXPECT_EQ (removed[i].aStart, c.expected[i].aStart) << c.name;
            EXPECT_EQ (removed[i].aEnd, c.expected[i].aEnd) << c.name;
            EXPECT_EQ (removed[i].bPos, c.expected[i].bPos) << c.name;
            EXPECT_EQ (removed[i].atEdge, c.expected[i].atEdge) << c.name;
        }
    }
}

TEST (AlignmentRemoved, ShortAHasNoLoudnessReference)
{
    // A shorter than 0.4 s: nothing is near silence, every long gap counts.
    FullRate full;
    full.rate = 1000.0;
    full.a = noise (300, 4, 1e-4f);
    const auto removed = findRemoved (full, { matchedSpan (0, 100, 0.0), matchedSpan (100, 150, 150.0) });
    ASSERT_EQ (removed.size(), 1u);
    EXPECT_EQ (removed[0].aStart, 100);
    EXPECT_EQ (removed[0].aEnd, 250);
}

TEST (AlignmentSeam, FindsTheSampleWhereTheModelsChange)
{
    FullRate full;
    full.rate = 1000.0;
    full.a = noise (3000, 5);
    full.b.assign (2000, 0.0f);
    const auto fresh = noise (2000, 6);
    // B: A up to 700, A 100 later from 700 to 1300, new material after.
    for (size_t q = 0; q < 2000; ++q)
        full.b[q] = q < 700 ? full.a[q] : (q < 1300 ? 0.5f * full.a[q + 100] : fresh[q]);

    const SideModel here { true, 0, 1.0f }, later { true, 100, 0.5f }, fresh0 { false, 0, 1.0f };
    EXPECT_EQ (refineBoundary (full, 600, 800, here, later), 700);
    EXPECT_EQ (refineBoundary (full, 1200, 1400, later, fresh0), 1300);
    EXPECT_EQ (refineBoundary (full, -50, 710, here, later), 700);      // clipped to B
    EXPECT_EQ (refineBoundary (full, 1250, 2500, later, fresh0), 1300);  // clipped to B
    EXPECT_EQ (refineBoundary (full, 650, 651, here, later), 650);      // fewer than 2 samples

    // Seams move within their margin; a span that shrinks to nothing is
    // dropped by the merge that follows.
    std::vector<Span> spans { matchedSpan (0, 680, 0.0), matchedSpan (680, 1320, 100.0), newSpan (1320, 2000) };
    placeSeams (full, spans, { 1.0, 0.5, 1.0 }, 50);
    EXPECT_EQ (spans[0].bEnd, 700);
    EXPECT_EQ (spans[1].bStart, 700);
    EXPECT_EQ (spans[1].bEnd, 1300);
    EXPECT_EQ (spans[2].bStart, 1300);
}

TEST (AlignmentRefineSpan, FitsOffsetGainAndPolarity)
{
    // 2 s at 8 kHz of music; B is A 130.25 samples later, halved and inverted.
    const double rate = 8000.0;
    const auto music = test::makeMusic (16000, 1, rate, 8);
    FullRate full;
    full.rate = rate;
    full.a.assign (music.getReadPointer (0), music.getReadPointer (0) + music.getNumSamples());
    full.b.resize (full.a.size() - 200);
    const auto kernel = dsputil::fractionalKernel (0.25);
    dsputil::interpolate (full.a, 130, kernel, full.b.data(), int (full.b.size()));
    for (auto& v : full.b)
        v *= -0.5f;

    // Coarse offset a few samples off, as a factor of 4 leaves it.
    const auto r = refineSpan (full, 0, int64_t (full.b.size()), 127.0, 4);
    EXPECT_NEAR (r.offset, 130.25, 1e-3);   // the engine's own kernel: an exact fit
    EXPECT_EQ (r.sign, -1.0f);
    EXPECT_NEAR (r.gainMag, 0.5, 1e-3);
    EXPECT_GT (r.quality, 0.95f);

    // The residual at the fit is what float rounding leaves.
    double g = 0.0;
    const double eb = std::inner_product (full.b.begin(), full.b.end(), full.b.begin(), 0.0);
    EXPECT_LT (residualAt (full, { 1000, 5000 }, 2000, 130, 0.25, &g), 1e-9 * eb);
    EXPECT_NEAR (g, -0.5, 1e-5);

    // A silent A fits nothing: gain 0, the residual is B's energy.
    FullRate silentA = full;
    std::fill (silentA.a.begin(), silentA.a.end(), 0.0f);
    const double bEnergy = dsputil::dot (full.b.data() + 1000, full.b.data() + 1000, 2000);
    EXPECT_NEAR (residualAt (silentA, { 1000 }, 2000, 130, 0.0, &g), bEnergy, 1e-9 * bEnergy);
    EXPECT_EQ (g, 0.0);
}

TEST (AlignmentRefineSpan, TheFractionOfDarkMaterialIsExact)
{
    // Dark music at 48 kHz: a fraction of a sample off leaves a residual some
    // 70 dB under B's energy, which the fraction's search must still see. B
    // is A from at, delay samples late through a sinc independent of the
    // engine's kernel.
    const double rate = 48000.0;
    struct Case { double cutoffHz, delay; };
    for (const auto c : { Case { 150.0, 100.25 }, Case { 150.0, 10.5 }, Case { 200.0, 3.1 }, Case { 300.0, 100.25 } })
    {
        SCOPED_TRACE (testing::Message() << "low-passed at " << c.cutoffHz << " Hz, " << c.delay << " samples late");
        const auto music = test::makeDarkMusic (int64_t (6 * rate), 1, rate, 9, c.cutoffHz);
        const auto late = test::fractionalDelay (music, c.delay);
        constexpr int64_t at = 24000, n = 192000;
        FullRate full;
        full.rate = rate;
        full.a.assign (music.getReadPointer (0), music.getReadPointer (0) + music.getNumSamples());
        full.b.assign (late.getReadPointer (0) + at, late.getReadPointer (0) + at + n);

        const auto r = refineSpan (full, 0, n, double (at) - c.delay + 3.0, 4);
        EXPECT_NEAR (r.offset, double (at) - c.delay, 0.01);
    }
}

TEST (AlignmentRefineSpan, WindowsOfOtherAudioDoNotTiltTheLag)
{
    // A bass line at 8 kHz (notes of a few hundred ms, a little noise): its
    // correlation peak is broad, so a lag some samples off explains B almost
    // as well as the true one. B is A at lag 500 over eight windows of 0.4 s,
    // but two of them hold other audio: A at another lag, louder, whose
    // correlation rises towards one end of the search. The lag found must be
    // the one that nulls the six windows of A.
    const double rate = 8000.0;
    const int win = 3200;
    struct Case { double bassHz; int foreignLag; float foreignGain; };
    const std::vector<Case> cases {
        { 40.0, 30, 1.5f }, { 40.0, 60, 1.5f }, { 40.0, 120, 1.0f }, { 60.0, 30, 2.5f },
        { 60.0, 60, 2.5f }, { 90.0, 30, 1.5f }, { 90.0, 60, 2.5f }, { 90.0, 200, 2.5f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.bassHz << " Hz, other audio at +" << c.foreignLag << " x" << c.foreignGain);
        FullRate full;
        full.rate = rate;
        test::Rng rng (5);
        full.a.resize (40000);
        double phase = 0.0, hz = c.bassHz;
        for (size_t i = 0; i < full.a.size(); ++i)
        {
            if (i % 2000 == 0)
                hz = c.bassHz * std::pow (2.0, std::floor (rng.uniform (0.0, 7.0)) / 12.0);
            phase += hz / rate;
            full.a[i] = float (std::sin (2.0 * M_PI * phase) + 0.1 * rng.gaussian());
        }
        constexpr int64_t lag = 500;
        full.b.resize (8 * win);
        for (int w = 0; w < 8; ++w)
        {
            const bool other = w == 2 || w == 5;
            for (int i = 0; i < win; ++i)
            {
                const auto p = size_t (w * win + i);
                full.b[p] = other ? c.foreignGain * full.a[p + lag + size_t (c.foreignLag)] : full.a[p + lag];
            }
        }

        // A coarse offset 3 samples off, as a factor of 4 leaves it.
        const auto r = refineSpan (full, 0, 8 * win, double (lag) + 3.0, 4);
        EXPECT_NEAR (r.offset, double (lag), 0.01);
        EXPECT_EQ (r.sign, 1.0f);
    }
}

TEST (AlignmentRefineSpan, PeriodicMaterialIsFoundPastHalfAPeriodOfCoarseError)
{
    // A voice at 8 kHz: a coarse rate of about 1 kHz keeps little more than
    // its fundamentals, whose correlation has an extremum of the other sign
    // half a period (some tens of samples) from the true peak, nearly as
    // tall. A coarse offset there is beyond the whole-sample search's reach;
    // the lag found must still be the true one, upright.
    const double rate = 8000.0;
    const auto voice = test::makeVoice (int64_t (30 * rate), 1, rate, 6);
    FullRate full;
    full.rate = rate;
    full.a.assign (voice.getReadPointer (0), voice.getReadPointer (0) + voice.getNumSamples());
    constexpr int64_t at = 100000;
    full.b.assign (full.a.begin() + at, full.a.begin() + at + 8000);

    for (const int coarseError : { -40, -29, 29, 40 })
    {
        const auto r = refineSpan (full, 0, 8000, double (at + coarseError), 7);
        EXPECT_EQ (r.offset, double (at)) << coarseError;
        EXPECT_EQ (r.sign, 1.0f) << coarseError;
        EXPECT_GT (r.quality, 0.999f) << coarseError;
    }
}

TEST (AlignmentRefineSpan, WithoutAUsableWindowKeepsTheCoarseOffset)
{
    FullRate full;
    full.rate = 1000.0;
    full.a = noise (2000, 9);
    full.b = noise (2000, 10);
    struct Case { const char* name; int64_t bStart, bEnd; double coarse; };
    for (auto c : { Case { "reads A before its start", 0, 400, -10.0 },
                    Case { "reads A past its end", 1600, 2000, 380.0 },
                    Case { "empty span", 500, 500, 0.0 } })
    {
        const auto r = refineSpan (full, c.bStart, c.bEnd, c.coarse, 4);
        EXPECT_EQ (r.offset, c.coarse) << c.name;
        EXPECT_EQ (r.sign, 1.0f) << c.name;
        EXPECT_EQ (r.quality, 0.0f) << c.name;
        EXPECT_EQ (r.gainMag, 1.0) << c.name;
    }
}

TEST (AlignmentLoudWindows, PicksTheLoudestInsideA)
{
    FullRate full;
    full.rate = 1000.0;
    full.a = noise (10000, 11);
    full.b = noise (10000, 12, 0.01f);
    // Windows of 100: make windows 3, 7 and 9 loud; window 0 reads A too
    // close to its start at offset 20.
    for (int w : { 0, 3, 7, 9 })
        for (int i = w * 100; i < w * 100 + 100; ++i)
            full.b[size_t (i)] *= 50.0f;
    EXPECT_EQ (loudWindows (full, 0, 1000, 20.0, 100, 2), (std::vector<int64_t> { 700, 900 }));
    EXPECT_EQ (loudWindows (full, 0, 1000, 20.0, 100, 3), (std::vector<int64_t> { 300, 700, 900 }));
    EXPECT_EQ (loudWindows (full, 0, 1000, 26.0, 100, 1).size(), 1u);
    EXPECT_TRUE (loudWindows (full, 0, 99, 26.0, 100, 8).empty());
}
