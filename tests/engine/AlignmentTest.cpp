/*
 * Tests for align, which places each stretch of a capture B within a capture A. Most B captures
 * are built from one shared stretch of synthetic music by joining pieces, delaying by a fraction
 * of a sample, inverting or trimming. Each result is then checked for its contiguous spans,
 * removed ranges, polarity, edit count and match quality. Further tests cover captures too short
 * or too silent to match, how the progress callback's answers and exceptions stop the run, and the
 * log lines written through the global diagLog, which each test sets and then resets to nullptr.
 */
#include "engine/alignment/Alignment.h"
#include "engine/capture/CapturedAudio.h"
#include "engine/toolkit/DiagLog.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>


using namespace kvr;
using namespace kvr::test;

namespace
{
    using kvr::test::rate;
    // Sample counts, one second being 48000 samples, so length is 384000 samples.
    constexpr int64_t seconds = 48000;
    constexpr int64_t length = 8 * seconds;

    // 8 s of stereo music, made once for the whole suite.
    const juce::AudioBuffer<float>& music()
    {
        // A function-local static, built on the first call and shared by every later test, so the
        // costly synthesis runs once.
        static const auto a = makeMusic (length, 2, rate, 7);
        return a;
    }

    // Material from a separate makeMusic call, used where B must contain a stretch that A does
    // not.
    const juce::AudioBuffer<float>& otherMusic()
    {
        static const auto b = makeMusic (3 * seconds, 2, rate, 99);
        return b;
    }

    // Mixes the first two channels at half gain each, so x must have at least two channels; the
    // result is a one-channel copy of the same music.
    juce::AudioBuffer<float> monoOf (const juce::AudioBuffer<float>& x)
    {
        juce::AudioBuffer<float> m (1, x.getNumSamples());
        m.copyFrom (0, 0, x.getReadPointer (0), x.getNumSamples(), 0.5f);
        m.addFrom (0, 0, x.getReadPointer (1), x.getNumSamples(), 0.5f);
        return m;
    }

    // A is always music() at rate; an empty progress function is passed on as is.
    Alignment alignTo (const juce::AudioBuffer<float>& b, const ProgressFn& progress = {})
    {
        return align (*makeCapture (music(), rate), *makeCapture (b, rate), progress);
    }

    // Only the fields the checks compare; offset is the A position minus the B position, so B
    // starting 1234 samples late gives -1234.
    struct ExpectedSpan
    {
        int64_t bStart, bEnd;
        bool matched;
        double offset;
        float gain;
    };

    // The result align gives when it stops or fails: no spans, no removed ranges, polarity 1 and
    // no match.
    bool isEmpty (const Alignment& a)
    {
        return a.spans.empty() && a.removed.empty() && a.polarity == 1 && ! a.anyMatch;
    }
}

TEST (Align, FindsWhereEachStretchOfBLiesInA)
{
    const auto& a = music();
    // With these values, the cut case keeps A's 0–3 s and 5–8 s, so the second span starts at B
    // sample 144000 with offset +96000 and A loses 144000 to 240000.
    const int64_t x = 3 * seconds, cut = 2 * seconds, inserted = 3 * seconds;
    struct Case
    {
        const char* name;
        std::function<juce::AudioBuffer<float>()> makeB;
        std::vector<ExpectedSpan> spans;
        std::vector<Removed> removed;
        int polarity;
        int edits;                  // -1: not checked
        double offsetTolerance;     // samples
        int64_t seamTolerance;      // samples
        // Unmatched spans are instead required to report quality 0.
        float minQuality;           // of every matched span
    };
    // A seam into or out of new material is where the residuals of the two
    // sides cross; a chance likeness of the new material to A (two kick drums
    // meeting) can move it by some tens of milliseconds. Seams between matched
    // stretches and fractional offsets are tight.
    const std::vector<Case> cases {
        { "identical", [&] { return a; }, { { 0, length, true, 0.0, 1.0f } }, {}, 1, 0, 0.0, 0, 0.999f },
        { "silence in front", [&] { return join ({ { nullptr, 0, 1234 }, { &a, 0, length } }, 2); },
          { { 0, length + 1234, true, -1234.0, 1.0f } }, {}, 1, 0, 0.0, 0, 0.999f },
        { "mono silence in front, stereo A",
          [&] { const auto m = monoOf (a); return join ({ { nullptr, 0, 777 }, { &m, 0, length } }, 1); },
          { { 0, length + 777, true, -777.0, 1.0f } }, {}, 1, 0, 0.0, 0, 0.999f },
        { "fractional delay 37.3", [&] { return fractionalDelay (a, 37.3); },
          { { 0, length, true, -37.3, 1.0f } }, {}, 1, 0, 0.01, 0, 0.99f },
        { "fractional delay 5.65", [&] { return fractionalDelay (a, 5.65); },
          { { 0, length, true, -5.65, 1.0f } }, {}, 1, 0, 0.01, 0, 0.99f },
        { "inverted", [&] { auto b = a; b.applyGain (-1.0f); return b; }, { { 0, length, true, 0.0, -1.0f } }, {}, -1, 0, 0.0, 0, 0.999f },
        { "2 s cut from the middle", [&] { return join ({ { &a, 0, x }, { &a, x + cut, length - x - cut } }, 2); },
          { { 0, x, true, 0.0, 1.0f }, { x, length - cut, true, double (cut), 1.0f } },
          { { x, x + cut, x, false } }, 1, 1, 0.0, 2, 0.999f },
        { "3 s of new material inserted",
          [&] { return join ({ { &a, 0, x }, { &otherMusic(), 0, inserted }, { &a, x, length - x } }, 2); },
          { { 0, x, true, 0.0, 1.0f }, { x, x + inserted, false, 0.0, 1.0f },
            { x + inserted, length + inserted, true, -double (inserted), 1.0f } },
          {}, 1, -1, 0.0, int64_t (0.1 * rate), 0.9f },
        { "only the middle of A", [&] { return join ({ { &a, seconds, 5 * seconds } }, 2); },
          { { 0, 5 * seconds, true, double (seconds), 1.0f } },
          { { 0, seconds, 0, true }, { 6 * seconds, length, 5 * seconds, true } }, 1, 0, 0.0, 0, 0.999f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto b = c.makeB();
        const auto result = alignTo (b);

        EXPECT_TRUE (result.anyMatch);
        EXPECT_EQ (result.polarity, c.polarity);
        if (c.edits >= 0)
        {
            EXPECT_EQ (result.numEdits(), c.edits);
        }
        ASSERT_EQ (result.spans.size(), c.spans.size());
        for (size_t i = 0; i < c.spans.size(); ++i)
        {
            const auto& got = result.spans[i];
            const auto& want = c.spans[i];
            // Seam positions may differ by seamTolerance samples; the identical and silence cases
            // allow 0, so their seams must be exact.
            EXPECT_NEAR (double (got.bStart), double (want.bStart), double (c.seamTolerance)) << "span " << i;
            EXPECT_NEAR (double (got.bEnd), double (want.bEnd), double (c.seamTolerance)) << "span " << i;
            EXPECT_EQ (got.matched, want.matched) << "span " << i;
            EXPECT_NEAR (got.offset, want.offset, c.offsetTolerance) << "span " << i;
            EXPECT_EQ (got.gain, want.gain) << "span " << i;
            if (got.matched)
                EXPECT_GE (got.quality, c.minQuality) << "span " << i;
            else
                EXPECT_EQ (got.quality, 0.0f) << "span " << i;
        }
        // The spans must cover all of B from sample 0 to its end with no gaps or overlaps,
        // whatever their count.
        EXPECT_EQ (result.spans.front().bStart, 0);
        EXPECT_EQ (result.spans.back().bEnd, b.getNumSamples());
        for (size_t i = 1; i < result.spans.size(); ++i)
            EXPECT_EQ (result.spans[i].bStart, result.spans[i - 1].bEnd);

        ASSERT_EQ (result.removed.size(), c.removed.size());
        for (size_t i = 0; i < c.removed.size(); ++i)
        {
            // atEdge is true only for the parts of A before or after everything B uses, as in the
            // only-the-middle case.
            EXPECT_NEAR (double (result.removed[i].aStart), double (c.removed[i].aStart), double (c.seamTolerance));
            EXPECT_NEAR (double (result.removed[i].aEnd), double (c.removed[i].aEnd), double (c.seamTolerance));
            EXPECT_NEAR (double (result.removed[i].bPos), double (c.removed[i].bPos), double (c.seamTolerance));
            EXPECT_EQ (result.removed[i].atEdge, c.removed[i].atEdge);
        }
    }
}

TEST (Align, AFractionalDelayOfDarkMusicAfterAQuietIntroIsMeasuredExactly)
{
    // Music with nearly all its energy under 200 Hz, whose first 3.3 s play
    // at -59 dBFS; B is all of it a fraction of a sample late. One span over
    // all of B at the delay, to a hundredth of a sample, and nothing listed.
    auto a = makeDarkMusic (24 * seconds, 2, rate, 9, 200.0);
    // Scales the first 3.3 s of A down so that the intro is far quieter than the rest of the
    // music.
    a.applyGain (0, int (3.3 * rate), juce::Decibels::decibelsToGain (-53.0f));
    // One delay longer than 100 samples and one short, both with a quarter-sample fraction, so
    // both the coarse and the fractional search are exercised.
    for (const double delay : { 100.25, 7.25 })
    {
        SCOPED_TRACE (testing::Message() << delay << " samples late");
        const auto b = fractionalDelay (a, delay);
        const auto result = align (*makeCapture (a, rate), *makeCapture (b, rate), {});
        ASSERT_EQ (result.spans.size(), 1u) << describe (result, rate);
        EXPECT_TRUE (result.spans[0].matched);
        EXPECT_NEAR (result.spans[0].offset, -delay, 0.01);
        EXPECT_TRUE (result.removed.empty()) << describe (result, rate);
        EXPECT_EQ (result.numEdits(), 0);
    }
}

TEST (Align, ShortCapturesAreNewMaterialWithoutReports)
{
    struct Case { int64_t aLength, bLength; size_t spans; };
    // A 15-sample capture on either side gives one unmatched span over all of B; an empty B gives
    // no spans at all, even against an empty A.
    for (auto c : { Case { 15, 100, 1 }, Case { 100, 15, 1 }, Case { 100, 0, 0 }, Case { 0, 0, 0 } })
    {
        juce::AudioBuffer<float> a (2, int (c.aLength)), b (2, int (c.bLength));
        a.clear();
        b.clear();
        int reports = 0;
        // The callback counts calls; these inputs must end before any progress report is made.
        const auto result = align (*makeCapture (a), *makeCapture (b), [&] (float) { ++reports; return true; });
        EXPECT_EQ (reports, 0);
        ASSERT_EQ (result.spans.size(), c.spans) << c.aLength << " " << c.bLength;
        if (c.spans == 1)
        {
            EXPECT_EQ (result.spans[0].bStart, 0);
            EXPECT_EQ (result.spans[0].bEnd, c.bLength);
            EXPECT_FALSE (result.spans[0].matched);
        }
        EXPECT_TRUE (result.removed.empty());
        EXPECT_EQ (result.polarity, 1);
        EXPECT_FALSE (result.anyMatch);
    }
}

TEST (Align, SilenceAgainstSilenceIsOneUnmatchedSpan)
{
    juce::AudioBuffer<float> a (2, int (2 * seconds)), b (2, int (3 * seconds));
    a.clear();
    b.clear();
    const auto result = align (*makeCapture (a), *makeCapture (b), {});
    ASSERT_EQ (result.spans.size(), 1u);
    EXPECT_FALSE (result.spans[0].matched);
    EXPECT_EQ (result.spans[0].bEnd, 3 * seconds);
    EXPECT_FALSE (result.anyMatch);
}

TEST (Align, StopsWithTheEmptyAlignment)
{
    // Which answers stop align: every false answer does except those to the
    // whole-signal correlation (0.15) and to the final report (1.0).
    struct Case { const char* name; std::function<bool (float)> answer; bool stops; };
    // Each answer returns false for the first time at a different report: p < 0.25 answers true
    // until the first report at or above 0.25.
    const std::vector<Case> cases {
        { "first report", [] (float) { return false; }, true },
        { "first candidates scored", [] (float p) { return p < 0.25f; }, true },
        { "assignment made", [] (float p) { return p < 0.6f; }, true },
        { "last span refined", [] (float p) { return p < 0.89f; }, true },
        { "whole-signal correlation", [] (float p) { return std::abs (p - 0.15f) > 1e-6f; }, false },
        { "final report", [] (float p) { return p < 1.0f; }, false },
    };
    // A's first 3 s followed by its 5–8 s, a 2 s cut, so every step of the alignment has work to
    // do before the final report.
    const auto b = join ({ { &music(), 0, 3 * seconds }, { &music(), 5 * seconds, 3 * seconds } }, 2);
    for (const auto& c : cases)
    {
        const auto result = alignTo (b, c.answer);
        EXPECT_EQ (isEmpty (result), c.stops) << c.name;
    }
}

TEST (Align, ReportsAndLogsEveryStep)
{
    std::vector<float> reports;
    std::vector<juce::String> lines;
    diagLog = [&] (const juce::String& line) { lines.push_back (line); };
    // Aligning A against itself with a callback that never stops the run, so every report is seen.
    const auto result = alignTo (music(), [&] (float p) { reports.push_back (p); return true; });
    diagLog = nullptr;

    ASSERT_FALSE (result.spans.empty());
    ASSERT_GE (reports.size(), 10u);
    // Two channels each of A and B, then the fixed steps.
    EXPECT_FLOAT_EQ (reports[0], 0.015f);
    EXPECT_FLOAT_EQ (reports[1], 0.03f);
    EXPECT_FLOAT_EQ (reports[3], 0.06f);
    EXPECT_FLOAT_EQ (reports[4], 0.07f);
    EXPECT_FLOAT_EQ (reports[5], 0.08f);
    EXPECT_FLOAT_EQ (reports[6], 0.1f);
    EXPECT_FLOAT_EQ (reports[7], 0.1f);
    EXPECT_FLOAT_EQ (reports[8], 0.15f);
    EXPECT_FLOAT_EQ (reports.back(), 1.0f);
    EXPECT_TRUE (std::is_sorted (reports.begin(), reports.end()));

    // Each report writes exactly one log line, progress to two decimals followed by elapsed
    // milliseconds.
    ASSERT_EQ (lines.size(), reports.size());
    const std::regex format ("align [01]\\.\\d\\d at \\d+ ms");
    for (const auto& line : lines)
        EXPECT_TRUE (std::regex_match (line.toStdString(), format)) << line;
    // The first report is 0.015, which two-decimal formatting may print as either 0.01 or 0.02.
    EXPECT_TRUE (lines.front().startsWith ("align 0.01 at ") || lines.front().startsWith ("align 0.02 at "));
    EXPECT_TRUE (lines.back().startsWith ("align 1.00 at "));
}

TEST (Align, ACallbackThatThrowsGivesTheEmptyAlignmentAndSaysSo)
{
    std::vector<juce::String> lines;
    diagLog = [&] (const juce::String& line) { lines.push_back (line); };
    // Throws at the first report of 0.25 or more; align must catch it, return the empty alignment
    // and log the progress it had reached.
    const auto result = alignTo (music(), [] (float p)
    {
        if (p >= 0.25f)
            throw std::runtime_error ("no more");
        return true;
    });
    diagLog = nullptr;

    EXPECT_TRUE (isEmpty (result));
    ASSERT_FALSE (lines.empty());
    EXPECT_TRUE (std::regex_match (lines.back().toStdString(), std::regex ("align failed after 0\\.25 at \\d+ ms")))
        << lines.back();
}

// The full-rate stage copies both captures; when that memory is not there
// align answers with the empty alignment instead of throwing, and says so in
// the log: an empty alignment alone reads as "nothing in common". The captures
// are address space never touched, in a child whose address space is then
// capped.
TEST (AlignDeathTest, OutOfMemoryGivesTheEmptyAlignmentAndSaysSo)
{
    // Sanitizer runtimes reserve large address ranges, so capping the address space would end the
    // child before align runs.
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    // One channel of 100 million samples, reserved but never written, so the parent uses little
    // real memory.
    const auto capture = test::makeUntouchedCapture (1, 100'000'000);
    ASSERT_NE (capture, nullptr);
    // The threadsafe style runs the child as a fresh execution of the test binary rather than a
    // bare fork.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // The child logs to stderr so the death-test matcher can read the out-of-memory line; it exits
    // with 0 only when align returned the empty alignment.
    EXPECT_EXIT (
    {
        diagLog = [] (const juce::String& line) { std::fprintf (stderr, "%s\n", line.toRawUTF8()); };
        test::capAddressSpace();
        std::_Exit (isEmpty (align (*capture, *capture, {})) ? 0 : 1);
    }, testing::ExitedWithCode (0), "align out of memory after 0\\.00 at [0-9]+ ms");
}
