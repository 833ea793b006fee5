/*
 * Pins the timeline maths: mainSpanOffset picks the offset of the matched spans that cover most of
 * B, grouping offsets less than half a millisecond apart; displayAnchor and timelineExtent place A
 * against B and size the view to cover both; TimeRange::length never drops below one sample.
 */
#include "tests/support/SpanFixtures.h"
#include "tests/views/support/Pairs.h"
#include "ui/views/Timeline.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace
{
namespace vt = kvr::viewtest;
using kvr::Span;
using kvr::TimeRange;
using kvr::test::alignmentOf;
using kvr::test::matchedSpan;
using kvr::test::newSpan;

constexpr int64_t rate = 48000;
// 2,073,600,000 samples; twice that, as in the far-out extent cases, is beyond a 32-bit signed
// int.
constexpr int64_t hours3At192k = int64_t (3) * 3600 * 192000;

struct OffsetCase
{
    const char* what;
    std::vector<Span> spans;
    double expected;
};

TEST (Timeline, MainSpanOffsetGroupsWithinHalfAMillisecond)
{
    // Half a millisecond at 48 kHz is 24 samples.
    const OffsetCase cases[] = {
        { "nothing matched", { newSpan (0, 1000) }, 0.0 },
        { "no spans", {}, 0.0 },
        { "one span", { matchedSpan (0, 1000, 7.25) }, 7.25 },
        { "0.4 ms apart: one group, the opener's offset", { matchedSpan (0, 300, 100.0), matchedSpan (300, 600, 500.0),
                                                           matchedSpan (600, 1000, 119.2) }, 100.0 },
        { "0.6 ms apart: two groups, the longer wins", { matchedSpan (0, 300, 100.0), matchedSpan (300, 600, 500.0),
                                                        matchedSpan (600, 1000, 128.8) }, 128.8 },
        { "equal totals: the earlier group", { matchedSpan (0, 400, -50.0), newSpan (400, 500),
                                               matchedSpan (500, 900, 900.0) }, -50.0 },
        { "later spans add to an earlier group", { matchedSpan (0, 100, 10.0), matchedSpan (100, 400, 2000.0),
                                                   matchedSpan (400, 700, 20.0) }, 10.0 },
        { "exactly the tolerance apart is another group", { matchedSpan (0, 100, 0.0), matchedSpan (100, 350, 24.0),
                                                            matchedSpan (350, 450, 0.0) }, 24.0 },
        { "unmatched spans count for nothing", { newSpan (0, 10000), matchedSpan (10000, 10010, -3.0) }, -3.0 },
    };
    for (const auto& c : cases)
    {
        const auto pair = vt::pairOf (vt::lengthOnly (2000), vt::lengthOnly (1000), alignmentOf (c.spans));
        EXPECT_DOUBLE_EQ (kvr::mainSpanOffset (pair.get()), c.expected) << c.what;
    }

    // The tolerance follows B's rate: 24 samples are under half a millisecond at 96 kHz.
    const auto fast = vt::pairOf (nullptr, vt::lengthOnly (1000, 96000.0),
                                  alignmentOf ({ matchedSpan (0, 100, 0.0), matchedSpan (100, 350, 24.0),
                                                 matchedSpan (350, 450, 0.0) }));
    EXPECT_DOUBLE_EQ (kvr::mainSpanOffset (fast.get()), 0.0);

    // A null comparison, a missing B and a missing alignment each give offset 0.
    EXPECT_EQ (kvr::mainSpanOffset (nullptr), 0.0);
    const auto withoutB = vt::pairOf (vt::lengthOnly (10), nullptr, alignmentOf ({ matchedSpan (0, 10, 5.0) }));
    EXPECT_EQ (kvr::mainSpanOffset (withoutB.get()), 0.0);
    auto withoutAlignment = vt::pairOf (vt::lengthOnly (10), vt::lengthOnly (10), {});
    withoutAlignment->alignment = nullptr;
    EXPECT_EQ (kvr::mainSpanOffset (withoutAlignment.get()), 0.0);
}

struct ExtentCase
{
    const char* what;
    int64_t lengthA;             // -1: no A
    std::vector<Span> spans;     // null comparison when empty and lengthA is -2
    int64_t lengthB;
    std::optional<int64_t> fixed;
    double anchor;
    TimeRange extent;
};

TEST (Timeline, DisplayAnchorAndExtent)
{
    const int64_t b = 10 * rate;
    // The extent is the union of B's range and A's range starting at minus the anchor. A of 5 s at
    // anchor 1 s spans -1 s to 4 s, giving {-1 s, 10 s}; A of 10 s at anchor -3 s spans 3 s to 13
    // s. Anchor 2.5 rounds to 3, so A starts at -3.
    const ExtentCase cases[] = {
        { "no comparison", -2, {}, b, {}, 0.0, { 0, b } },
        { "no comparison, fixed anchor", -2, {}, b, 300, 300.0, { 0, b } },
        { "no comparison, empty B counts as one sample", -2, {}, 0, {}, 0.0, { 0, 1 } },
        { "no A", -1, { matchedSpan (0, b, 500.0) }, b, {}, 500.0, { 0, b } },
        { "nothing matched", 12 * rate, { newSpan (0, b) }, b, {}, 0.0, { 0, b } },
        { "nothing matched, fixed anchor places A", 12 * rate, { newSpan (0, b) }, b, -rate, double (-rate),
          { 0, 13 * rate } },
        { "A before B: A starts 1 s earlier and ends within B", 5 * rate, { matchedSpan (0, b, rate) }, b, {},
          double (rate), { -rate, b } },
        { "A longer than B on both sides", 12 * rate, { matchedSpan (0, b, rate) }, b, {}, double (rate),
          { -rate, 11 * rate } },
        { "A starts after B", 4 * rate, { matchedSpan (2 * rate, 3 * rate, -2 * rate) }, b, {}, double (-2 * rate),
          { 0, b } },
        { "A reaches past B's end", 10 * rate, { matchedSpan (rate, b, -3 * rate) }, b, {}, double (-3 * rate),
          { 0, 13 * rate } },
        { "fractional anchor rounds half away from zero", 100, { matchedSpan (0, 100, 2.5) }, 100, {}, 2.5,
          { -3, 100 } },
        { "fixed anchor wins over the alignment", 12 * rate, { matchedSpan (0, b, rate) }, b, 0, 0.0,
          { 0, 12 * rate } },
        { "3 hours at 192 kHz, A 1 s earlier", hours3At192k, { matchedSpan (0, hours3At192k - 192000, 192000.0) },
          hours3At192k - 192000, {}, 192000.0, { -192000, hours3At192k - 192000 } },
        { "3 hours at 192 kHz, fixed far out", hours3At192k, { matchedSpan (0, hours3At192k, 0.0) }, hours3At192k,
          -hours3At192k, double (-hours3At192k), { 0, 2 * hours3At192k } },
    };
    for (const auto& c : cases)
    {
        std::shared_ptr<kvr::Comparison> pair;
        // -2 leaves pair null for the no-comparison cases; -1 gives a comparison whose A is null.
        if (c.lengthA != -2)
            pair = vt::pairOf (c.lengthA >= 0 ? vt::lengthOnly (c.lengthA) : nullptr, vt::lengthOnly (c.lengthB),
                               alignmentOf (c.spans));
        // A fixed anchor, when given, replaces the alignment's; with no comparison it sets only
        // the anchor and the extent stays B's.
        EXPECT_DOUBLE_EQ (kvr::displayAnchor (pair.get(), c.fixed), c.anchor) << c.what;
        EXPECT_EQ (kvr::timelineExtent (pair.get(), c.lengthB, c.fixed), c.extent) << c.what;
    }
}

TEST (Timeline, RangeLengthIsAtLeastOne)
{
    EXPECT_EQ ((TimeRange { 10, 20 }).length(), 10);
    // An empty or reversed range still reports length 1; the last range spans 4,147,200,000
    // samples.
    EXPECT_EQ ((TimeRange { 10, 10 }).length(), 1);
    EXPECT_EQ ((TimeRange { 20, 10 }).length(), 1);
    EXPECT_EQ ((TimeRange { -hours3At192k, hours3At192k }).length(), 2 * hours3At192k);
}

} // namespace
