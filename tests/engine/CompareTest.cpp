// The comparison driver itself: its input checks, stage marks and progress,
// where it stops, where A-on-B lives and who keeps it alive, how memory
// running out shows, and the single-source verdict.

#include "engine/compare/Comparison.h"
#include "engine/toolkit/DiagLog.h"
#include "engine/compare/DiffMap.h"
#include "engine/compare/EditTrack.h"
#include "engine/compare/PitchTrack.h"
#include "engine/capture/ScratchBuffer.h"
#include "engine/compare/TimingTrack.h"
#include "engine/toolkit/Workers.h"
#include "platform/DiskSpace.h"
#include "tests/support/CompareScenarios.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/SpanFixtures.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>
#include <vector>

using namespace kvr;
using namespace kvr::test;

namespace
{
    using kvr::test::rate;

    const std::vector<juce::String> allStages { "aOnB render", "tiles 1",       "tone",   "dynamics", "tiles 2",
                                                "pitch",       "single source", "timing", "edit" };

    /** Stereo music and a compressed copy of it, lined up sample for sample:
        both corrections apply, so every stage has work. */
    struct CompressedPair
    {
        std::shared_ptr<const CapturedAudio> a, b;
        std::shared_ptr<const Alignment> alignment;

        explicit CompressedPair (int64_t length, uint64_t seed = 5)
        {
            const auto music = makeMusic (length, 2, rate, seed);
            a = makeCapture (music, rate);
            b = makeCapture (compressed (music, rate, -30.0, 4.0), rate);
            alignment = std::make_shared<const Alignment> (wholeMatch (length));
        }
    };

    /** The stage names of the "compare: <stage> at <n> ms" lines, in order. */
    std::vector<juce::String> stagesOf (const std::vector<juce::String>& lines)
    {
        static const std::regex format ("compare: ([a-z0-9 A-Z]+) at \\d+ ms");
        std::vector<juce::String> stages;
        for (const auto& line : lines)
        {
            std::smatch m;
            const auto text = line.toStdString();
            if (std::regex_match (text, m, format))
                stages.push_back (juce::String (m[1].str()));
            else
                ADD_FAILURE() << "not a stage mark: " << text;
        }
        return stages;
    }

    std::vector<juce::String> firstStages (size_t n)
    {
        return { allStages.begin(), allStages.begin() + std::ptrdiff_t (n) };
    }

    bool sameBytes (const void* x, const void* y, size_t bytes) { return bytes == 0 || std::memcmp (x, y, bytes) == 0; }

    template <typename T>
    bool sameVector (const std::vector<T>& x, const std::vector<T>& y)
    {
        return x.size() == y.size() && sameBytes (x.data(), y.data(), x.size() * sizeof (T));
    }
}

TEST (Compare, MissingInputGivesNullWithoutReportsOrLogLines)
{
    const CompressedPair p (48000);
    struct Case { const char* name; bool a, b, alignment; };
    for (auto c : { Case { "no A", false, true, true }, Case { "no B", true, false, true },
                    Case { "no alignment", true, true, false } })
    {
        const LogLines log;
        int reports = 0;
        const auto result = compare (c.a ? p.a : nullptr, c.b ? p.b : nullptr, c.alignment ? p.alignment : nullptr, {},
                                     [&] (float) { ++reports; return true; });
        EXPECT_EQ (result, nullptr) << c.name;
        EXPECT_EQ (reports, 0) << c.name;
        EXPECT_TRUE (log.all().empty()) << c.name;
    }
}

// 2.73 s of B gives 257 tile frames; one worker reports every 64 frames, so
// the second tile pass ends on 256/257 of its range, 0.9988, just before the
// tracks' fixed 0.99.
TEST (Compare, MarksEveryStageAndProgressNeverGoesBack)
{
    overrideHardwareThreads (1);
    const CompressedPair compressedPair (131072 + 100);
    const CompressedPair samePair = [&]
    {
        CompressedPair p = compressedPair;
        p.b = p.a;
        return p;
    }();

    struct Case
    {
        const char* name;
        const CompressedPair& pair;
        bool matchTone, matchDynamics;
        bool toneApplied, dynamicsApplied;
    };
    const std::vector<Case> cases {
        { "both corrections", compressedPair, true, true, true, true },
        // applyDynamics still runs, measuring without correcting; one tile pass.
        { "no corrections asked", compressedPair, false, false, false, false },
        // Nothing to correct: no tone amount, no dynamics found, one tile pass.
        { "identical", samePair, true, true, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<float> reports;
        std::shared_ptr<Comparison> result;
        std::vector<juce::String> lines;
        {
            const LogLines log;
            DiffSettings settings;
            settings.matchTone = c.matchTone;
            settings.matchDynamics = c.matchDynamics;
            result = compare (c.pair.a, c.pair.b, c.pair.alignment, settings,
                              [&] (float p) { reports.push_back (p); return true; });
            lines = log.startingWith ("compare: ");
        }
        ASSERT_NE (result, nullptr);
        EXPECT_EQ (result->diffMap->toneApplied, c.toneApplied);
        EXPECT_EQ (result->diffMap->dynamicsApplied, c.dynamicsApplied);
        EXPECT_EQ (stagesOf (lines), allStages);

        ASSERT_FALSE (reports.empty());
        EXPECT_TRUE (std::is_sorted (reports.begin(), reports.end()));
        EXPECT_EQ (reports.back(), 1.0f);
        for (float fixed : { 0.1f, 0.6f, 0.7f })
            EXPECT_NE (std::find (reports.begin(), reports.end(), fixed), reports.end()) << fixed;

        const bool secondPass = c.toneApplied || c.dynamicsApplied;
        const auto inSecondPass = std::count_if (reports.begin(), reports.end(),
                                                 [] (float p) { return p > 0.7f && p < 0.99f; });
        EXPECT_EQ (inSecondPass > 0, secondPass);
        if (secondPass)
        {
            // The pass went past the tracks' 0.99, which then held there.
            const auto last = std::find_if (reports.rbegin(), reports.rend(), [] (float p) { return p < 1.0f; });
            EXPECT_GT (*last, 0.99f);
        }
    }
    overrideHardwareThreads (0);
}

TEST (CompareThreads, StopsWhereverTheCallbackSaysSo)
{
    // 6 s: long enough for the tone and dynamics corrections to make a stop
    // check (every 256 frames, every 4096 ms), short enough for the second
    // tile pass to end below 0.99, so that each range below is one stage's.
    const CompressedPair p (6 * 48000);
    struct Case
    {
        const char* name;
        std::function<bool (float)> refuses;
        bool stops;
        size_t marks;   // stage marks left before the stop
    };
    const std::vector<Case> cases {
        { "poll after the render", [] (float x) { return x >= 0.1f; }, true, 1 },
        { "first tile pass", [] (float x) { return x > 0.1f && x < 0.5f; }, true, 1 },
        { "tone correction", [] (float x) { return x == 0.55f; }, true, 2 },
        { "poll after the tone", [] (float x) { return x == 0.6f; }, true, 3 },
        // A stop seen only by applyDynamics is no stop: the next poll decides.
        { "dynamics only", [] (float x) { return x == 0.65f; }, false, allStages.size() },
        { "poll after the dynamics", [] (float x) { return x == 0.7f; }, true, 4 },
        { "second tile pass", [] (float x) { return x > 0.7f && x < 0.99f; }, true, 4 },
        { "pitch track", [] (float x) { return x == 0.99f; }, true, 5 },
        { "the final report", [] (float x) { return x == 1.0f; }, false, allStages.size() },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const LogLines log;
        int refusals = 0;
        const auto result = compare (p.a, p.b, p.alignment, {}, [&] (float x)
        {
            if (! c.refuses (x))
                return true;
            ++refusals;
            return false;
        });
        EXPECT_GE (refusals, 1);
        EXPECT_EQ (result == nullptr, c.stops);
        EXPECT_EQ (stagesOf (log.all()), firstStages (c.marks));
        if (c.name == std::string ("dynamics only"))
        {
            ASSERT_NE (result, nullptr);
            EXPECT_FALSE (result->diffMap->dynamicsApplied);
        }
    }
}

// Worker 0 reports on its 32nd block; one worker and 33 blocks of silence
// (address space only) reach it. No stage mark, not even the render's.
TEST (Compare, StopsDuringTheRenderWithoutAMark)
{
    constexpr int64_t length = 33 * 65536;
    const auto silence = makeUntouchedCapture (1, length);
    ASSERT_NE (silence, nullptr);
    const auto alignment = std::make_shared<const Alignment> (wholeMatch (length));
    overrideHardwareThreads (1);
    const LogLines log;
    std::vector<float> reports;
    const auto result = compare (silence, silence, alignment, {}, [&] (float x) { reports.push_back (x); return false; });
    overrideHardwareThreads (0);
    EXPECT_EQ (result, nullptr);
    EXPECT_EQ (reports, (std::vector<float> { 0.1f * float (31 * 65536) / float (length) }));
    EXPECT_TRUE (log.all().empty());
}

TEST (CompareThreads, OneAndEightWorkersGiveTheSameComparison)
{
    const CompressedPair p (3 * 48000);
    std::shared_ptr<Comparison> results[2];
    const int workers[] { 1, 8 };
    for (int i = 0; i < 2; ++i)
    {
        overrideHardwareThreads (workers[i]);
        results[i] = compare (p.a, p.b, p.alignment, {}, {});
    }
    overrideHardwareThreads (0);
    ASSERT_TRUE (results[0] && results[1]);
    const auto &one = *results[0], &eight = *results[1];
    EXPECT_TRUE (identical (*one.aOnB, *eight.aOnB));
    EXPECT_TRUE (sameVector (one.diffMap->aPower, eight.diffMap->aPower));
    EXPECT_TRUE (sameVector (one.diffMap->bPower, eight.diffMap->bPower));
    EXPECT_TRUE (sameVector (one.diffMap->crossRe, eight.diffMap->crossRe));
    EXPECT_TRUE (sameVector (one.diffMap->crossIm, eight.diffMap->crossIm));
    EXPECT_TRUE (sameVector (one.pitch->cents, eight.pitch->cents));
    EXPECT_TRUE (sameVector (one.timing->values, eight.timing->values));
    EXPECT_TRUE (sameVector (one.edit->change, eight.edit->change));
    EXPECT_EQ (one.edit->nullShare, eight.edit->nullShare);
    EXPECT_EQ (one.diffMap->levelDb, eight.diffMap->levelDb);
}

TEST (Compare, ChannelsOfTheMapAndOfAOnB)
{
    struct Case { int aChannels, bChannels, mapChannels; };
    for (auto c : { Case { 2, 2, 2 }, Case { 2, 1, 1 }, Case { 1, 2, 1 }, Case { 6, 2, 1 } })
    {
        constexpr int64_t length = 48000;
        const auto music = makeMusic (length, c.bChannels, rate, 3);
        const auto a = makeCapture (makeMusic (length, c.aChannels, rate, 3), rate);
        const auto result = compare (a, makeCapture (music, rate),
                                     std::make_shared<const Alignment> (wholeMatch (length)), {}, {});
        ASSERT_NE (result, nullptr);
        EXPECT_EQ (result->diffMap->channels, c.mapChannels) << c.aChannels << " " << c.bChannels;
        EXPECT_EQ (result->aOnB->getNumChannels(), c.bChannels);
        EXPECT_EQ (result->aOnB->getNumSamples(), length);
        EXPECT_FALSE (result->singleSource);   // music, and a mono B needs a mono A
    }
}

// A B held in cache files puts A-on-B in cache files too; without room for
// them A-on-B is made in memory. Either way it holds the same samples.
TEST (CompareThreads, AOnBFollowsBIntoCacheFiles)
{
    const TempHome home;
    constexpr int64_t length = 2 * 48000;
    const auto music = makeMusic (length, 2, rate, 8);
    const auto a = makeCapture (music, rate);
    const auto alignment = std::make_shared<const Alignment> (wholeMatch (length));
    const auto inMemory = compare (a, makeCapture (compressed (music, rate, -30.0, 4.0), rate), alignment, {}, {});
    ASSERT_NE (inMemory, nullptr);

    const auto cachedB = makeCachedCapture (compressed (music, rate, -30.0, 4.0), rate);
    ASSERT_NE (cachedB, nullptr);
    struct Case { const char* name; bool roomForFiles; };
    for (auto c : { Case { "room for the files", true }, Case { "no room", false } })
    {
        SCOPED_TRACE (c.name);
        if (! c.roomForFiles)
            platform::overrideDiskSpace ([] (const juce::File&) { return int64_t (1); }, {});
        const auto result = compare (a, cachedB, alignment, {}, {});
        platform::overrideDiskSpace ({}, {});
        ASSERT_NE (result, nullptr);
        EXPECT_EQ (result->scratch != nullptr, c.roomForFiles);
        if (c.roomForFiles)
        {
            EXPECT_EQ (result->scratch->getNumChannels(), 2);
            EXPECT_EQ (result->scratch->getCapacity(), length);
        }
        EXPECT_TRUE (identical (*result->aOnB, *inMemory->aOnB));
    }
}

// A reader that kept only A-on-B (the player between two comparisons) keeps
// the cache files it points into: they go with the last holder, not before.
TEST (Compare, AOnBAloneKeepsItsCacheFiles)
{
    const TempHome home;
    constexpr int64_t length = 48000;
    const auto music = makeMusic (length, 2, rate, 9);
    std::shared_ptr<juce::AudioBuffer<float>> aOnB;
    juce::AudioBuffer<float> copy;
    {
        auto result = compare (makeCapture (music, rate), makeCachedCapture (music, rate),
                               std::make_shared<const Alignment> (wholeMatch (length)), {}, {});
        ASSERT_NE (result, nullptr);
        ASSERT_NE (result->scratch, nullptr);
        aOnB = result->aOnB;
        copy = *aOnB;
    }
    // The comparison and both captures are gone: only A-on-B's two files are left.
    ASSERT_EQ (openFilesNamed (".f32").size(), 2u);
    EXPECT_TRUE (identical (*aOnB, copy));
    EXPECT_TRUE (identical (*aOnB, music));

    aOnB.reset();
    EXPECT_TRUE (openFilesNamed (".f32").empty());
    EXPECT_TRUE (mappingsNamed (".f32").empty());
}

// The longest B there can be, on address space alone, with no room for cache
// files and the child's address space capped: A-on-B cannot be had. The answer
// is the null of a stop, and one log line says what happened.
TEST (CompareDeathTest, OutOfMemoryGivesNullAndSaysSo)
{
    if (sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    const TempHome home;
    platform::overrideDiskSpace ([] (const juce::File&) { return int64_t (1); }, {});
    const auto b = makeUntouchedCapture (2, CapturedAudio::maxSamples);
    const auto a = makeUntouchedCapture (2, 1000);
    ASSERT_TRUE (a && b);
    const auto alignment = std::make_shared<const Alignment> (wholeMatch (CapturedAudio::maxSamples));
    EXPECT_EXIT (
    {
        diagLog = [] (const juce::String& line) { std::fprintf (stderr, "%s\n", line.toRawUTF8()); };
        capAddressSpace();
        const auto result = compare (a, b, alignment, {}, [] (float) { std::_Exit (2); return true; });
        std::_Exit (result == nullptr ? 0 : 1);
    }, ::testing::ExitedWithCode (0), "compare: out of memory in aOnB render");
    platform::overrideDiskSpace ({}, {});
}

TEST (Compare, SingleSourceNeedsOneSignalThatIsMostlyPitched)
{
    // Frames of 100 samples; frame f covers [100 f - 50, 100 f + 50), so frame
    // 0 lies partly before B and is never counted.
    constexpr int hop = 100;
    const auto track = [] (int frames, int voiced)
    {
        PitchTrack t;
        t.hop = hop;
        t.cents.assign (size_t (frames + 1), std::numeric_limits<float>::quiet_NaN());
        for (int f = 1; f <= voiced; ++f)
            t.cents[size_t (f)] = 0.0f;
        return t;
    };
    const auto steady = [] (int channels, int frames, std::vector<float> levels)
    {
        juce::AudioBuffer<float> b (channels, hop * frames + hop / 2);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill (b.getWritePointer (c), levels[size_t (c)], b.getNumSamples());
        return b;
    };
    // A level on one channel, a sine on the other: as much apart as in common.
    const auto twoSignals = [&]
    {
        auto b = steady (2, 10, { 0.1f, 0.0f });
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (1, i, 0.1f * float (std::sin (0.05 * i)));
        return b;
    };

    struct Case
    {
        const char* name;
        int aChannels;
        juce::AudioBuffer<float> b;
        PitchTrack pitch;
        bool single;
    };
    const std::vector<Case> cases {
        { "6 of 10 loud frames voiced", 1, steady (1, 10, { 0.1f }), track (10, 6), true },
        { "5 of 9 (54 % rounds down to 5)", 1, steady (1, 9, { 0.1f }), track (9, 5), true },
        { "5 of 10", 1, steady (1, 10, { 0.1f }), track (10, 5), false },
        { "quiet frames do not count", 1, steady (1, 10, { 0.001f }), track (10, 10), false },
        { "empty track", 1, steady (1, 10, { 0.1f }), PitchTrack {}, false },
        { "B mono, A stereo", 2, steady (1, 10, { 0.1f }), track (10, 10), false },
        { "stereo, the same in both", 2, steady (2, 10, { 0.1f, 0.1f }), track (10, 10), true },
        { "stereo, one channel silent", 2, steady (2, 10, { 0.1f, 0.0f }), track (10, 10), true },
        { "stereo, two signals", 2, twoSignals(), track (10, 10), false },
        { "silence", 2, steady (2, 10, { 0.0f, 0.0f }), track (10, 10), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isSingleSource (c.aChannels, c.b, c.pitch), c.single) << c.name;
}
