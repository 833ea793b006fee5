#include "engine/regions/AlignmentRegions.h"
#include "engine/regions/Regions.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/CompareScenarios.h"
#include "tests/support/GridFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <type_traits>

using namespace kvr;

namespace
{
    using Kind = ChangeRegion::Kind;

    std::vector<ChangeRegion> moved (Alignment alignment, double rate = 48000.0)
    {
        std::vector<ChangeRegion> regions;
        appendMoved (*test::comparisonOf (std::move (alignment), rate), regions);
        return regions;
    }

    /** Matched spans of the given lengths laid end to end at the given offsets. */
    Alignment spansAt (std::vector<std::pair<int64_t, double>> lengthsAndOffsets)
    {
        std::vector<Span> spans;
        int64_t start = 0;
        for (auto [length, offset] : lengthsAndOffsets)
        {
            spans.push_back (test::movedSpan (start, start + length, offset));
            start += length;
        }
        return test::alignmentOf (spans);
    }
}

TEST (ChangeRegion, DefaultsAndKinds)
{
    const ChangeRegion r;
    EXPECT_EQ (r.kind, Kind::Level);
    EXPECT_EQ (r.peakAudibleDb, -100.0f);
    EXPECT_EQ (r.channel, -1);
    EXPECT_EQ (r.bStart, 0);
    EXPECT_EQ (r.aEnd, 0);
    EXPECT_EQ (r.channelBits, 0u);
    EXPECT_FALSE (r.part);
    EXPECT_EQ (r.levelDb + r.lowHz + r.highHz + r.channelShare + r.strength + r.pitchCents + r.peakCents
                   + r.timingMs + r.change, 0.0f);

    static_assert (std::is_same_v<std::underlying_type_t<Kind>, uint32_t>);
    EXPECT_EQ (uint32_t (Kind::NewInB), 1u);
    EXPECT_EQ (uint32_t (Kind::Removed), 2u);
    EXPECT_EQ (uint32_t (Kind::Pitch), 3u);
    EXPECT_EQ (uint32_t (Kind::Timing), 4u);
    EXPECT_EQ (uint32_t (Kind::Edited), 5u);
}

TEST (AlignmentRegions, NewInBFromFiftyMilliseconds)
{
    // At 48 kHz the shortest stretch is 2400 samples.
    struct Case { int64_t length; bool listed; };
    for (auto c : { Case { 1920, false }, Case { 2399, false }, Case { 2400, true }, Case { 48000, true } })
    {
        const auto alignment = test::alignmentOf ({ test::matchedSpan (0, 10000), test::newSpan (10000, 10000 + c.length),
                                                    test::matchedSpan (10000 + c.length, 30000 + c.length) });
        std::vector<ChangeRegion> regions;
        appendNewInB (alignment, 48000.0, regions);
        ASSERT_EQ (regions.size(), c.listed ? 1u : 0u) << c.length;
        if (c.listed)
        {
            EXPECT_EQ (regions[0].kind, Kind::NewInB);
            EXPECT_EQ (regions[0].bStart, 10000);
            EXPECT_EQ (regions[0].bEnd, 10000 + c.length);
            EXPECT_EQ (regions[0].aStart, 0);
            EXPECT_EQ (regions[0].aEnd, 0);
            EXPECT_EQ (regions[0].highHz, 0.0f);
        }
    }

    // Appended after what is there, in span order; matched spans never count.
    std::vector<ChangeRegion> regions (1);
    appendNewInB (test::alignmentOf ({ test::newSpan (0, 5000), test::matchedSpan (5000, 90000), test::newSpan (90000, 93000) }),
                  48000.0, regions);
    ASSERT_EQ (regions.size(), 3u);
    EXPECT_EQ (regions[1].bStart, 0);
    EXPECT_EQ (regions[2].bStart, 90000);

    // No rate, no minimum to measure against: nothing.
    std::vector<ChangeRegion> none;
    appendNewInB (test::alignmentOf ({ test::newSpan (0, 5000) }), 0.0, none);
    EXPECT_TRUE (none.empty());
}

TEST (AlignmentRegions, RemovedPartsAwayFromTheEdges)
{
    auto alignment = test::wholeMatch (96000);
    alignment.removed = { Removed { 0, 4000, 0, true }, Removed { 50000, 53000, 46000, false },
                          Removed { 99000, 120000, 96000, true } };
    std::vector<ChangeRegion> regions;
    appendRemoved (alignment, regions);
    ASSERT_EQ (regions.size(), 1u);
    EXPECT_EQ (regions[0].kind, Kind::Removed);
    EXPECT_EQ (regions[0].bStart, 46000);
    EXPECT_EQ (regions[0].bEnd, 46000);
    EXPECT_EQ (regions[0].aStart, 50000);
    EXPECT_EQ (regions[0].aEnd, 53000);
    EXPECT_EQ (regions[0].lowHz, 0.0f);
}

TEST (AlignmentRegions, MovedStretches)
{
    // Three matched spans of 0.5 s at 48 kHz unless the case says otherwise;
    // half a millisecond is 24 samples, the shortest stretch 2400 samples.
    // timingMs to 1e-4 ms.
    struct Case { const char* what; std::vector<std::pair<int64_t, double>> spans; bool listed; float timingMs; };
    const Case cases[] = {
        { "0/96/0: B early by 2 ms", { { 24000, 0 }, { 24000, 96 }, { 24000, 0 } }, true, -2.0f },
        { "0/-96/0: B late by 2 ms", { { 24000, 0 }, { 24000, -96 }, { 24000, 0 } }, true, 2.0f },
        { "0/10/0: 0.21 ms is no move", { { 24000, 0 }, { 24000, 10 }, { 24000, 0 } }, false, 0 },
        { "0/24/0: exactly half a millisecond", { { 24000, 0 }, { 24000, 24 }, { 24000, 0 } }, true, -0.5f },
        { "0/23.9/0: just under", { { 24000, 0 }, { 24000, 23.9 }, { 24000, 0 } }, false, 0 },
        { "0/96/48: neighbours disagree by 1 ms", { { 24000, 0 }, { 24000, 96 }, { 24000, 48 } }, false, 0 },
        { "0/96/23.9: neighbours agree within tolerance", { { 24000, 0 }, { 24000, 96 }, { 24000, 23.9 } }, true, -2.0f },
        { "two spans, however far apart", { { 24000, 0 }, { 24000, 960 } }, false, 0 },
        { "a middle span of 2399 samples", { { 24000, 0 }, { 2399, 96 }, { 24000, 0 } }, false, 0 },
        { "a middle span of 2400 samples", { { 24000, 0 }, { 2400, 96 }, { 24000, 0 } }, true, -2.0f },
    };
    for (const auto& c : cases)
    {
        const auto regions = moved (spansAt (c.spans));
        ASSERT_EQ (regions.size(), c.listed ? 1u : 0u) << c.what;
        if (! c.listed)
            continue;
        const auto& r = regions[0];
        const auto& middle = c.spans[1];
        EXPECT_EQ (r.kind, Kind::Timing) << c.what;
        EXPECT_EQ (r.bStart, 24000) << c.what;
        EXPECT_EQ (r.bEnd, 24000 + middle.first) << c.what;
        EXPECT_EQ (r.aStart, std::llround (24000 + middle.second)) << c.what;
        EXPECT_EQ (r.aEnd, std::llround (24000 + middle.first + middle.second)) << c.what;
        EXPECT_NEAR (r.timingMs, c.timingMs, 1e-4f) << c.what;
        EXPECT_EQ (r.lowHz, 80.0f);
        EXPECT_EQ (r.highHz, 12000.0f);
    }
}

TEST (AlignmentRegions, MovedStretchesSkipUnmatchedSpans)
{
    // A span new in B between two matched ones does not break the
    // neighbourhood; the A range rounds half away from zero.
    const auto alignment = test::alignmentOf ({ test::movedSpan (0, 24000, 0), test::newSpan (24000, 30000),
                                                test::movedSpan (30000, 54000, 96.5), test::movedSpan (54000, 78000, 0),
                                                test::movedSpan (78000, 102000, 0) });
    const auto regions = moved (alignment);
    ASSERT_EQ (regions.size(), 1u);
    EXPECT_EQ (regions[0].bStart, 30000);
    EXPECT_EQ (regions[0].aStart, 30097);
    EXPECT_EQ (regions[0].aEnd, 54097);
    EXPECT_NEAR (regions[0].timingMs, float (-96.5 / 48.0), 1e-4f);

    // The first and the last matched span never qualify, and at 44.1 kHz
    // half a millisecond is 22.05 samples.
    EXPECT_TRUE (moved (spansAt ({ { 24000, 96 }, { 24000, 0 }, { 24000, 0 }, { 24000, 96 } })).empty());
    EXPECT_EQ (moved (spansAt ({ { 24000, 0 }, { 24000, 22.05 }, { 24000, 0 } }), 44100.0).size(), 1u);
    EXPECT_TRUE (moved (spansAt ({ { 24000, 0 }, { 24000, 22.0 }, { 24000, 0 } }), 44100.0).empty());

    // A comparison without B or alignment has nothing to read.
    std::vector<ChangeRegion> none;
    appendMoved (Comparison {}, none);
    EXPECT_TRUE (none.empty());
}

TEST (AlignmentRegions, StretchesOutOfTheirOrderInA)
{
    // A stretch of at least 50 ms (2400 samples) that does not start and end
    // at least 50 ms further into A than the in-order material before it is
    // listed wherever its neighbours place it: a move or a repeat leaves no
    // removed or new material to name it. timingMs is taken against the
    // in-order neighbour whose offset is nearest its own, to 1e-4 ms.
    constexpr int64_t s = 48000;
    struct Case
    {
        const char* what;
        std::vector<std::pair<int64_t, double>> spans;
        size_t listed;      // the index of the one span listed
        float timingMs;
    };
    const Case cases[] = {
        { "3 s cut at 5 s and pasted 20 s later",
          { { 5 * s, 0 }, { 20 * s, 3 * s }, { 3 * s, -20 * s }, { 5 * s, 0 } }, 2, 20000.0f },
        { "3 s cut at 25 s and pasted 20 s earlier",
          { { 5 * s, 0 }, { 3 * s, 20 * s }, { 20 * s, -3 * s }, { 5 * s, 0 } }, 1, -20000.0f },
        { "2.5 s of A's second 2 repeated after a 1 s cut at 10 s",
          { { 10 * s, 0 }, { 4 * s, s }, { 5 * s / 2, -12 * s }, { 10 * s, -3 * s / 2 } }, 2, 10500.0f },
        { "3 s moved to the front: the first span",
          { { 3 * s, 5 * s }, { 5 * s, -3 * s }, { 10 * s, 0 } }, 0, -8000.0f },
        { "two halves swapped: the second",
          { { s / 2, s / 2 }, { s / 2, -s / 2 } }, 1, 1000.0f },
        // X (A 0 to 2 s); 2399 samples of A's second 1, inside X but too short
        // to list; Y, ending 2400 samples after X in A; 0.5 s ending 2399
        // samples after Y, inside what was heard; what follows Y in A.
        { "a stretch must end 2400 samples further into A than the material before it",
          { { 2 * s, 0 }, { 2399, -s }, { s, -47999 }, { s / 2, -69600 }, { 2 * s, -71999 } }, 3, -2399.0f / 48.0f },
        // 0.5 s of A from second 1; 2 s starting 2400 samples later in A; 3 s
        // starting only 2399 samples after that, which outweighs the 2 s.
        { "a stretch must start 2400 samples further into A than the material before it",
          { { s / 2, s }, { 2 * s, 26400 }, { 3 * s, -67201 } }, 1, 450.0f },
    };
    for (const auto& c : cases)
    {
        const auto regions = moved (spansAt (c.spans));
        EXPECT_EQ (regions.size(), 1u) << c.what;
        if (regions.size() != 1u)
            continue;
        int64_t start = 0;
        for (size_t i = 0; i < c.listed; ++i)
            start += c.spans[i].first;
        const auto& [length, offset] = c.spans[c.listed];
        const auto& r = regions[0];
        EXPECT_EQ (r.kind, Kind::Timing) << c.what;
        EXPECT_EQ (r.bStart, start) << c.what;
        EXPECT_EQ (r.bEnd, start + length) << c.what;
        EXPECT_EQ (r.aStart, std::llround (double (start) + offset)) << c.what;
        EXPECT_EQ (r.aEnd, std::llround (double (start + length) + offset)) << c.what;
        EXPECT_NEAR (r.timingMs, c.timingMs, 1e-4f) << c.what;
        EXPECT_EQ (r.lowHz, 80.0f) << c.what;
        EXPECT_EQ (r.highHz, 12000.0f) << c.what;
    }
}

namespace
{
    // 40 s of mono music at 8 kHz, made on first use and shared by the rows.
    constexpr double lowRate = 8000.0;
    constexpr int64_t sec = 8000;

    const juce::AudioBuffer<float>& piece()
    {
        static const auto x = test::makeMusic (40 * sec, 1, lowRate, 5);
        return x;
    }

    const juce::AudioBuffer<float>& otherPiece()
    {
        static const auto x = test::makeMusic (4 * sec, 1, lowRate, 9);
        return x;
    }

    /** B as stretches of A in seconds, or of other music where from is negative. */
    juce::AudioBuffer<float> edited (std::vector<std::pair<double, double>> fromAndLength)
    {
        std::vector<test::Piece> pieces;
        for (auto [from, length] : fromAndLength)
            pieces.push_back ({ from < 0 ? &otherPiece() : &piece(), int64_t (std::max (0.0, from) * sec),
                                int64_t (length * sec) });
        return test::join (pieces, 1);
    }

    /** A region the row must list, its B and A ranges in seconds. */
    struct Listed
    {
        Kind kind;
        double bStart, bEnd, aStart, aEnd;
        float timingMs = 0.0f;
    };

    struct EditCase
    {
        const char* what;
        std::vector<std::pair<double, double>> b;
        std::vector<Listed> listed;
    };

    std::vector<std::pair<int64_t, int64_t>> timingRanges (const std::vector<ChangeRegion>& regions)
    {
        std::vector<std::pair<int64_t, int64_t>> ranges;
        for (const auto& r : regions)
            if (r.kind == Kind::Timing)
                ranges.emplace_back (r.bStart, r.bEnd);
        return ranges;
    }
}

TEST (AlignmentRegions, MovesAndRepeatsOfRealMaterialAreListed)
{
    // Through the alignment, the comparison and the region finder: OVERALL at
    // the default sensitivity lists exactly these, in order. Ranges within
    // 0.1 s (a seam goes where the material either side fits best), timing
    // within half a millisecond; DETAIL lists the same moved stretches.
    const EditCase cases[] = {
        { "3 s cut at 5 s and pasted 20 s later", { { 0, 5 }, { 8, 20 }, { 5, 3 }, { 28, 12 } },
          { { Kind::Timing, 25, 28, 5, 8, 20000.0f } } },
        { "3 s cut at 25 s and pasted 20 s earlier", { { 0, 5 }, { 25, 3 }, { 5, 20 }, { 28, 12 } },
          { { Kind::Timing, 5, 8, 25, 28, -20000.0f } } },
        { "2.5 s of A's second 2 repeated after a 1 s cut at 10 s", { { 0, 10 }, { 11, 4 }, { 2, 2.5 }, { 15, 25 } },
          { { Kind::Removed, 10, 10, 10, 11 }, { Kind::Timing, 14, 16.5, 2, 4.5, 10500.0f } } },
        { "6 s of A's second 2 repeated after a 1 s cut at 10 s", { { 0, 10 }, { 11, 4 }, { 2, 6 }, { 15, 25 } },
          { { Kind::Removed, 10, 10, 10, 11 }, { Kind::Timing, 14, 20, 2, 8, 7000.0f } } },
        // What a plain cut and a plain insert list, unchanged.
        { "2 s cut at 10 s", { { 0, 10 }, { 12, 28 } }, { { Kind::Removed, 10, 10, 10, 12 } } },
        { "4 s of other music inserted at 10 s", { { 0, 10 }, { -1, 4 }, { 10, 30 } },
          { { Kind::NewInB, 10, 14, 0, 0 } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto comparison = test::alignAndCompare (test::makeCapture (piece(), lowRate),
                                                       test::makeCapture (edited (c.b), lowRate));
        ASSERT_NE (comparison, nullptr);
        const auto regions = findRegions (*comparison, DiffSettings {});
        EXPECT_EQ (regions.size(), c.listed.size());
        if (regions.size() != c.listed.size())
            continue;
        for (size_t i = 0; i < regions.size(); ++i)
        {
            const auto& r = regions[i];
            const auto& e = c.listed[i];
            EXPECT_EQ (r.kind, e.kind) << i;
            EXPECT_NEAR (double (r.bStart) / lowRate, e.bStart, 0.1) << i;
            EXPECT_NEAR (double (r.bEnd) / lowRate, e.bEnd, 0.1) << i;
            EXPECT_NEAR (double (r.aStart) / lowRate, e.aStart, 0.1) << i;
            EXPECT_NEAR (double (r.aEnd) / lowRate, e.aEnd, 0.1) << i;
            EXPECT_NEAR (r.timingMs, e.timingMs, 0.5f) << i;
        }

        DiffSettings detail;
        detail.detail = true;
        EXPECT_EQ (timingRanges (findRegions (*comparison, detail)), timingRanges (regions));
    }
}
