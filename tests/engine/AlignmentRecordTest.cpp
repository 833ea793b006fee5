/*
 * Tests how an Alignment record answers lookups and counts edits from span and removal lists
 * filled in by hand. Each test builds spans with matchedSpan, which maps B to A by an added
 * offset, and newSpan, which maps nothing, then checks the results case by case.
 */
#include "engine/alignment/Alignment.h"

#include "tests/support/SpanFixtures.h"

#include <gtest/gtest.h>

using namespace kvr;
using kvr::test::matchedSpan;
using kvr::test::newSpan;

TEST (AlignmentRecord, EmptyAlignment)
{
    const Alignment a;
    EXPECT_TRUE (a.spans.empty());
    // A default record has upright polarity, 1, and no match.
    EXPECT_EQ (a.polarity, 1);
    EXPECT_FALSE (a.anyMatch);
    EXPECT_EQ (a.spanAt (0), nullptr);
    EXPECT_EQ (a.spanForA (0.0), nullptr);
    EXPECT_EQ (a.numEdits(), 0);
}

TEST (AlignmentRecord, SpanAtFindsOnlyMatchedPositionsInsideB)
{
    Alignment a;
    a.spans = { matchedSpan (0, 100, 5.0), newSpan (100, 200), matchedSpan (200, 300, -95.0) };
    struct Case { int64_t pos; int span; };
    // A span index of -1 means the position must resolve to no span. The cases probe each
    // half-open edge: 99 falls in the first span and 100 does not, and the new span covering
    // 100..200 never resolves.
    for (auto c : { Case { -1, -1 }, Case { 0, 0 }, Case { 99, 0 }, Case { 100, -1 }, Case { 199, -1 },
                    Case { 200, 2 }, Case { 299, 2 }, Case { 300, -1 }, Case { 1000, -1 } })
    {
        const Span* s = a.spanAt (c.pos);
        if (c.span < 0)
            EXPECT_EQ (s, nullptr) << c.pos;
        else
            EXPECT_EQ (s, &a.spans[size_t (c.span)]) << c.pos;
    }
}

TEST (AlignmentRecord, SpanForATakesTheFirstMatchedSpanHoldingThePosition)
{
    Alignment a;
    // The second span repeats A's 110..150 and goes on to 160.
    a.spans = { matchedSpan (0, 150, 0.0), matchedSpan (150, 200, -40.0), newSpan (200, 220) };
    // With offset -40, the second span covers A 110..160. So A 120 and 149.5 lie in both spans,
    // and the first one listed wins.
    EXPECT_EQ (a.spanForA (120.0), &a.spans[0]);
    EXPECT_EQ (a.spanForA (149.5), &a.spans[0]);
    EXPECT_EQ (a.spanForA (150.0), &a.spans[1]);
    EXPECT_EQ (a.spanForA (159.9), &a.spans[1]);
    EXPECT_EQ (a.spanForA (-0.5), nullptr);
    // 160 is the second span's exclusive A end, and -0.5 lies before A.
    EXPECT_EQ (a.spanForA (160.0), nullptr);
}

TEST (AlignmentRecord, NumEditsCountsInnerNewMaterialRepeatsAndInnerRemovals)
{
    struct Case
    {
        const char* name;
        std::vector<Span> spans;
        std::vector<Removed> removed;
        int edits;
    };
    // Removals marked as at an edge add nothing. Here a repeat is a backward jump in A of more
    // than half a sample. In the last case, A jumps from 100 back to 20, which counts alongside
    // the inserted material for 2 edits.
    const std::vector<Case> cases {
        { "one span, removals at the edges only", { matchedSpan (0, 100, 10.0) },
          { { 0, 10, 0, true }, { 110, 150, 100, true } }, 0 },
        { "one span, one inner removal", { matchedSpan (0, 100, 0.0) }, { { 40, 60, 40, false } }, 1 },
        { "inserted material", { matchedSpan (0, 100, 0.0), newSpan (100, 150), matchedSpan (150, 250, -50.0) }, {}, 1 },
        { "new material at the end does not count", { matchedSpan (0, 100, 0.0), newSpan (100, 150) }, {}, 0 },
        { "new material at the start does not count", { newSpan (0, 50), matchedSpan (50, 150, -50.0) }, {}, 0 },
        { "a cut: forward jump, one inner removal", { matchedSpan (0, 100, 0.0), matchedSpan (100, 200, 50.0) },
          { { 100, 150, 100, false } }, 1 },
        { "a repeat: jump back in A", { matchedSpan (0, 100, 0.0), matchedSpan (100, 200, -60.0) }, {}, 1 },
        { "overlap of half a sample is no repeat", { matchedSpan (0, 100, 0.0), matchedSpan (100, 200, -0.5) }, {}, 0 },
        { "overlap just over half a sample is", { matchedSpan (0, 100, 0.0), matchedSpan (100, 200, -0.51) }, {}, 1 },
        { "the repeat test looks past new material",
          { matchedSpan (0, 100, 0.0), newSpan (100, 120), matchedSpan (120, 200, -100.0) }, {}, 2 },
    };
    for (const auto& c : cases)
    {
        Alignment a;
        a.spans = c.spans;
        a.removed = c.removed;
        EXPECT_EQ (a.numEdits(), c.edits) << c.name;
    }
}
