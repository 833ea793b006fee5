// The capture road: host blocks into a capture, in memory, spilled into cache
// files mid-capture, or in cache files from the start and grown; cut to the
// host's range and published; refused with a clear text when it cannot be
// held, the slot keeping what it had.

#include "tests/session/SessionAccess.h"

#include "engine/capture/Scratch.h"
#include "engine/capture/ScratchBuffer.h"
#include "platform/DiskSpace.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

namespace
{
using namespace kvr;
using test::ChangeCounter;

/** Sets the memory budget for the test's lifetime. */
struct Budget
{
    explicit Budget (int64_t floats) { Scratch::overrideRamBudgetFloats (floats); }
    ~Budget() { Scratch::overrideRamBudgetFloats (0); }
};

// A host channel's sample at a position of the pass: distinct per channel
// and position, so a sample copied to the wrong place shows.
float hostSample (int channel, int64_t position)
{
    return float ((position * 7919 + channel * 104729) % 2003) / 2003.0f - 0.5f;
}

// Feeds one block of the pass from position `at`; channel nullChannel (when
// not -1) is handed as a null pointer.
void appendBlock (Session& session, int hostChannels, int64_t at, int samples, int nullChannel = -1)
{
    std::vector<std::vector<float>> block ((size_t) hostChannels, std::vector<float> ((size_t) samples));
    std::vector<const float*> pointers;
    for (int ch = 0; ch < hostChannels; ++ch)
    {
        for (int i = 0; i < samples; ++i)
            block[(size_t) ch][(size_t) i] = hostSample (ch, at + i);
        pointers.push_back (ch == nullChannel ? nullptr : block[(size_t) ch].data());
    }
    session.appendCapture (pointers.data(), hostChannels, samples);
}

// Blocks a host must never be able to write with: each is ignored.
void appendIgnoredBlocks (Session& session)
{
    const float junk[4] = { 9.0f, 9.0f, 9.0f, 9.0f };
    const float* one[1] = { junk };
    session.appendCapture (one, 0, 4);
    session.appendCapture (one, -1, 4);
    session.appendCapture (nullptr, 1, 4);
    session.appendCapture (one, 1, 0);
    session.appendCapture (one, 1, -4);
}

std::shared_ptr<const CapturedAudio> earlierCapture()
{
    return test::makeMusicCapture (5000, 1, 44100.0, 7);
}

//==============================================================================
struct RoadCase
{
    const char* what;
    int hostChannels;
    int captureChannels;   // as announced by the host
    int64_t announced;
    int64_t budget;        // floats for one capture; 0 = the machine's
    std::vector<int> blocks;
    int64_t hostLength;    // handed to finishCapture
    int nullChannel;       // host channel handed as null, -1 none
    int64_t expectedLength;
    bool inFiles;

    friend void PrintTo (const RoadCase& c, std::ostream* os)
    {
        *os << c.what;
    }
};

class CaptureRoadTable : public ::testing::TestWithParam<RoadCase>
{
};

TEST_P (CaptureRoadTable, ContentsEqualTheBlocksAndNoFileOutlivesTheCapture)
{
    const auto& c = GetParam();
    const test::TempHome home;
    const Budget budget (c.budget);
    {
        Session session;
        ChangeCounter changes (session);
        session.pendingSlot = B;
        session.beginCapture (48000.0, c.captureChannels, c.announced, -1);
        int64_t at = 0;
        for (int samples : c.blocks)
        {
            appendBlock (session, c.hostChannels, at, samples, c.nullChannel);
            appendIgnoredBlocks (session);
            at += samples;
        }
        session.finishCapture (c.hostLength);

        EXPECT_EQ (changes.take(), 1);
        EXPECT_TRUE (session.takeLastError().isEmpty());
        EXPECT_EQ (session.capture (A), nullptr);
        const auto capture = session.capture (B);
        ASSERT_NE (capture, nullptr);
        EXPECT_EQ (capture->audio.getNumChannels(), c.captureChannels);
        EXPECT_EQ (capture->audio.getNumSamples(), c.expectedLength);
        EXPECT_EQ (capture->scratch != nullptr, c.inFiles);
        EXPECT_EQ (capture->sampleRate, 48000.0);
        EXPECT_EQ (capture->layout.name, ChannelLayout::forHostCount (c.captureChannels).name);

        int wrong = 0;
        for (int ch = 0; ch < c.captureChannels; ++ch)
        {
            const int source = std::min (ch, c.hostChannels - 1);
            const float* samples = capture->audio.getReadPointer (ch);
            for (int64_t i = 0; i < c.expectedLength; ++i)
                wrong += samples[i] != (source == c.nullChannel ? 0.0f : hostSample (source, i));
        }
        EXPECT_EQ (wrong, 0);
    }
    EXPECT_TRUE (test::openFilesNamed (".f32").empty());
    EXPECT_TRUE (test::mappingsNamed (".f32").empty());
}

INSTANTIATE_TEST_SUITE_P (
    Session, CaptureRoadTable,
    ::testing::Values (
        RoadCase { "as announced, in memory", 2, 2, 10000, 0, { 4096, 4096, 1808 }, 10000, -1, 10000, false },
        RoadCase { "more than announced is cut to it", 2, 2, 5000, 0, { 4096, 4096 }, 5000, -1, 5000, false },
        RoadCase { "fewer than announced: the written length", 2, 2, 10000, 0, { 1024, 1000 }, 10000, -1, 2024, false },
        RoadCase { "no host length cuts nothing", 1, 1, 100, 0, { 700, 700 }, 0, -1, 1400, false },
        RoadCase { "mono blocks fill both channels", 1, 2, 3000, 0, { 1000, 1000, 1000 }, 3000, -1, 3000, false },
        RoadCase { "extra host channels are ignored", 4, 2, 3000, 0, { 3000 }, 3000, -1, 3000, false },
        RoadCase { "a null channel pointer stays silent", 2, 2, 3000, 0, { 1500, 1500 }, 3000, 1, 3000, false },
        RoadCase { "grown in memory from no announced length", 2, 2, 0, 0, { 333, 4096, 5000 }, 0, -1, 9429, false },
        // 8192 floats hold 4096 stereo samples: the buffer doubles to them,
        // then the capture moves into files and they grow.
        RoadCase { "spilled mid-capture, then grown", 2, 2, 1000, 8192, { 1500, 1500, 1500, 1500, 1500, 1500, 9000 }, 0, -1, 18000, true },
        RoadCase { "spilled with a mono host", 1, 2, 10, 8192, { 6000, 6000 }, 12000, -1, 12000, true },
        RoadCase { "in files from the start, grown, cut", 2, 2, 6000, 8192, { 4096, 4096, 4096, 4096, 4096 }, 19000, -1, 19000, true },
        RoadCase { "in files, fewer than announced", 2, 2, 30000, 8192, { 4096, 904 }, 30000, -1, 5000, true }),
    [] (const auto& info)
    {
        auto name = juce::String (info.param.what).retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ");
        return name.replaceCharacter (' ', '_').toStdString();
    });

//==============================================================================
TEST (CaptureRoad, NothingWrittenIsNotPublishedButStillAnnounced)
{
    Session session;
    ChangeCounter changes (session);
    const auto earlier = earlierCapture();
    session.loadCapture (A, earlier);
    changes.take();

    // A pass that was never armed: its blocks and its end.
    appendBlock (session, 2, 0, 512);
    session.finishCapture (512);
    EXPECT_EQ (changes.take(), 1);
    EXPECT_EQ (session.capture (A), earlier);

    // An armed pass whose blocks were all unusable.
    session.pendingSlot = A;
    session.beginCapture (48000.0, 2, 1000, -1);
    appendIgnoredBlocks (session);
    session.finishCapture (1000);
    EXPECT_EQ (changes.take(), 1);
    EXPECT_EQ (session.capture (A), earlier);
    EXPECT_FALSE (SessionTestAccess::captureUnderWay (session));
    EXPECT_TRUE (session.takeLastError().isEmpty());
}

TEST (CaptureRoad, SamplesThatAreNotFiniteBecomeZeroAndAreCountedOnce)
{
    std::vector<juce::String> lines;
    Session::logger = [&lines] (const juce::String& line) { lines.push_back (line); };

    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::vector<float> left (1000, 0.25f), right (1000, -0.5f);
    left[0] = nan;
    left[999] = inf;
    right[500] = -inf;
    right[501] = -nan;
    right[502] = std::numeric_limits<float>::max();   // finite: kept
    right[503] = std::numeric_limits<float>::denorm_min();
    const float* block[2] = { left.data(), right.data() };

    Session session;
    session.beginCapture (48000.0, 2, 2000, -1);
    session.appendCapture (block, 2, 1000);
    session.appendCapture (block, 2, 1000);
    session.finishCapture (2000);
    Session::logger = nullptr;

    const auto capture = session.capture (A);
    ASSERT_NE (capture, nullptr);
    for (int64_t at : { 0, 1000 })
    {
        const float* l = capture->audio.getReadPointer (0) + at;
        const float* r = capture->audio.getReadPointer (1) + at;
        EXPECT_EQ (l[0], 0.0f);
        EXPECT_EQ (l[999], 0.0f);
        EXPECT_EQ (l[1], 0.25f);
        EXPECT_EQ (r[500], 0.0f);
        EXPECT_EQ (r[501], 0.0f);
        EXPECT_EQ (r[502], std::numeric_limits<float>::max());
        EXPECT_EQ (r[503], std::numeric_limits<float>::denorm_min());
        EXPECT_FALSE (std::signbit (r[501]));   // a plain zero, not the NaN's sign
    }
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0], "capture: 8 samples that were not finite written as 0");
}

TEST (CaptureRoad, AFiniteCaptureLogsNothing)
{
    std::vector<juce::String> lines;
    Session::logger = [&lines] (const juce::String& line) { lines.push_back (line); };
    Session session;
    session.beginCapture (48000.0, 2, 100, -1);
    appendBlock (session, 2, 0, 100);
    session.finishCapture (100);
    Session::logger = nullptr;
    EXPECT_NE (session.capture (A), nullptr);
    EXPECT_TRUE (lines.empty());
}

TEST (CaptureRoad, StemFormatChoosesTheLayoutAndARateThatIsNotUsableReads48000)
{
    Session session;
    session.beginCapture (std::numeric_limits<double>::quiet_NaN(), 6, 100, 6);
    appendBlock (session, 6, 0, 100);
    session.finishCapture (100);
    const auto capture = session.capture (A);
    ASSERT_NE (capture, nullptr);
    EXPECT_EQ (capture->sampleRate, 48000.0);
    EXPECT_EQ (capture->layout.channelNames.joinIntoString (" "), "L C R Ls Rs LFE");

    session.beginCapture (-44100.0, 0, 100, -1);   // no channels: one
    appendBlock (session, 1, 0, 100);
    session.finishCapture (100);
    EXPECT_EQ (session.capture (A)->sampleRate, 48000.0);
    EXPECT_EQ (session.capture (A)->layout.name, "mono");
}

//==============================================================================
// Refusals: each leaves the slot as it was, says why, ignores the rest of the
// pass and still announces its end.

struct TooLongCase
{
    const char* what;
    double rate;
    const char* limit;

    friend void PrintTo (const TooLongCase& c, std::ostream* os)
    {
        *os << c.what;
    }
};

class TooLongTable : public ::testing::TestWithParam<TooLongCase>
{
};

TEST_P (TooLongTable, AnnouncedLengthIsRefusedWithTheLongestCapture)
{
    const auto& c = GetParam();
    Session session;
    ChangeCounter changes (session);
    const auto earlier = earlierCapture();
    session.loadCapture (A, earlier);
    changes.take();

    session.beginCapture (c.rate, 2, CapturedAudio::maxSamples + 1, -1);
    appendBlock (session, 2, 0, 1000);
    session.finishCapture (1000);

    EXPECT_EQ (session.takeLastError(),
               juce::String ("Selection too long to capture: keep it under ") + c.limit + ".")
        << c.what;
    EXPECT_EQ (session.capture (A), earlier);
    EXPECT_EQ (changes.take(), 1);
    EXPECT_TRUE (session.takeLastError().isEmpty());   // taken means cleared
}

INSTANTIATE_TEST_SUITE_P (
    Session, TooLongTable,
    ::testing::Values (TooLongCase { "48 kHz", 48000.0, "12 hours" }, TooLongCase { "44.1 kHz", 44100.0, "13 hours" },
                       TooLongCase { "96 kHz", 96000.0, "6 hours" },
                       TooLongCase { "384 kHz", 384000.0, "1 hours" },
                       TooLongCase { "under an hour at 768 kHz: minutes", 768000.0, "46 minutes" },
                       TooLongCase { "below 1 Hz counts as 1 Hz", 0.5, "596523 hours" },
                       TooLongCase { "NaN counts as 48 kHz", std::numeric_limits<double>::quiet_NaN(), "12 hours" },
                       TooLongCase { "infinity counts as 48 kHz", std::numeric_limits<double>::infinity(),
                                     "12 hours" }));

// The analysis sizes its windows from the rate, so its time and memory grow
// with it: a capture above 768 kHz is refused before anything is held, and so
// is a capture made elsewhere. Rates far below audio are taken as they always
// were; the engine measures what it can at them.
struct CaptureRateCase
{
    const char* what;
    double rate;
    int64_t announced;
    bool taken;

    friend void PrintTo (const CaptureRateCase& c, std::ostream* os)
    {
        *os << c.what;
    }
};

class CaptureRateTable : public ::testing::TestWithParam<CaptureRateCase>
{
};

TEST_P (CaptureRateTable, TakenUpTo768KilohertzAndRefusedAbove)
{
    const auto& c = GetParam();
    const juce::String tooHigh ("This sample rate is too high to analyse: capture at 768 kHz or lower.");
    Session session;
    ChangeCounter changes (session);
    const auto earlier = earlierCapture();
    session.loadCapture (A, earlier);
    changes.take();

    session.beginCapture (c.rate, 2, c.announced, -1);
    EXPECT_EQ (SessionTestAccess::captureUnderWay (session), c.taken);
    appendBlock (session, 2, 0, 1000);
    session.finishCapture (1000);
    if (c.taken)
    {
        EXPECT_TRUE (session.takeLastError().isEmpty());
        ASSERT_NE (session.capture (A), earlier);
        EXPECT_EQ (session.capture (A)->sampleRate, c.rate);
    }
    else
    {
        EXPECT_EQ (session.takeLastError(), tooHigh);
        EXPECT_EQ (session.capture (A), earlier);
        EXPECT_EQ (changes.take(), 1);
    }

    const auto elsewhere = test::makeCapture (juce::AudioBuffer<float> (2, 1000), c.rate);
    session.loadCapture (B, elsewhere);
    EXPECT_EQ (session.takeLastError(), c.taken ? juce::String() : tooHigh);
    EXPECT_EQ (session.capture (B), c.taken ? elsewhere : nullptr);
}

INSTANTIATE_TEST_SUITE_P (
    Session, CaptureRateTable,
    ::testing::Values (CaptureRateCase { "half a hertz", 0.5, 1000, true },
                       CaptureRateCase { "1 Hz", 1.0, 1000, true },
                       CaptureRateCase { "768 kHz, the highest", 768000.0, 1000, true },
                       CaptureRateCase { "just above 768 kHz", 768000.5, 1000, false },
                       CaptureRateCase { "1 MHz", 1.0e6, 1000, false },
                       CaptureRateCase { "1 GHz", 1.0e9, 1000, false },
                       CaptureRateCase { "a huge rate, too long as well: the rate is what is said", 1.0e300,
                                         CapturedAudio::maxSamples + 1, false }));

TEST (CaptureRoad, WrittenSamplesReachingTheLimitRefuseTheCapture)
{
    Session session;
    const auto earlier = earlierCapture();
    session.loadCapture (A, earlier);
    session.beginCapture (44100.0, 1, 0, -1);
    appendBlock (session, 1, 0, 1);
    // The check comes before any sample is read: this block is never copied.
    const float one = 0.5f;
    const float* block[1] = { &one };
    session.appendCapture (block, 1, int (CapturedAudio::maxSamples));
    EXPECT_FALSE (SessionTestAccess::captureUnderWay (session));
    appendBlock (session, 1, 1, 100);
    session.finishCapture (0);
    EXPECT_EQ (session.takeLastError(), "Selection too long to capture: keep it under 13 hours.");
    EXPECT_EQ (session.capture (A), earlier);
}

TEST (CaptureRoad, AnUnknownSlotIsRefused)
{
    Session session;
    session.pendingSlot = 2;
    session.beginCapture (48000.0, 1, 100, -1);
    appendBlock (session, 1, 0, 100);
    session.finishCapture (100);
    EXPECT_EQ (session.takeLastError(), "Capture slot unknown: capture A or B again.");
    EXPECT_EQ (session.capture (A), nullptr);
    EXPECT_EQ (session.capture (B), nullptr);
}

// Where the cache files are refused: when the capture begins, when it spills
// from memory, and when its files grow. The volume says it has one byte free.
struct FullDiskCase
{
    const char* what;
    int64_t announced;
    bool fullFromTheStart;   // else the volume fills after the capture began
    std::vector<int> blocks;

    friend void PrintTo (const FullDiskCase& c, std::ostream* os)
    {
        *os << c.what;
    }
};

class FullDiskTable : public ::testing::TestWithParam<FullDiskCase>
{
};

TEST_P (FullDiskTable, RefusedWithTheCacheFilesTextAndNothingLeft)
{
    const auto& c = GetParam();
    const test::TempHome home;
    const Budget budget (8192);
    const auto fullDisk = [] { platform::overrideDiskSpace ([] (const juce::File&) { return int64_t (1); }, {}); };
    {
        Session session;
        const auto earlier = earlierCapture();
        session.loadCapture (B, earlier);
        session.pendingSlot = B;
        if (c.fullFromTheStart)
            fullDisk();
        session.beginCapture (48000.0, 2, c.announced, -1);
        if (! c.fullFromTheStart)
        {
            EXPECT_TRUE (SessionTestAccess::captureUnderWay (session));
            fullDisk();
        }
        int64_t at = 0;
        for (int samples : c.blocks)
        {
            appendBlock (session, 2, at, samples);
            at += samples;
        }
        session.finishCapture (at);

        EXPECT_TRUE (session.takeLastError().startsWith ("Not enough free space for the cache files on ")) << c.what;
        EXPECT_EQ (session.capture (B), earlier);
        EXPECT_EQ (session.capture (A), nullptr);
    }
    EXPECT_TRUE (test::openFilesNamed (".f32").empty());
}

INSTANTIATE_TEST_SUITE_P (
    Session, FullDiskTable,
    ::testing::Values (FullDiskCase { "begin", 100000, true, { 4096 } },
                       FullDiskCase { "spill", 100, false, { 4096, 4096 } },
                       FullDiskCase { "grow", 5000, false, { 4096, 4096 } }));

// In a child whose address space is capped once an earlier capture is in
// place: a capture too large for what is left is refused with the memory
// text, and the slot keeps its capture. Exits 0 when all of that holds.
[[noreturn]] void captureWithoutMemory()
{
    Session session;
    const auto earlier = earlierCapture();
    session.loadCapture (A, earlier);
    SessionTestAccess::joinWorkers (session);   // its scan must not run out of memory instead
    session.takeLastError();
    test::capAddressSpace();
    session.beginCapture (48000.0, 2, 50'000'000, -1);
    static const float silence[16] = {};
    const float* block[2] = { silence, silence };
    session.appendCapture (block, 2, 16);
    session.finishCapture (16);
    const auto error = session.takeLastError();
    std::fprintf (stderr, "%s\n", error.toRawUTF8());
    std::_Exit (session.capture (A) == earlier && ! SessionTestAccess::captureUnderWay (session) ? 0 : 1);
}

TEST (CaptureRoadDeathTest, OutOfMemoryRefusesTheCapture)
{
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (captureWithoutMemory(), ::testing::ExitedWithCode (0), "Not enough memory to capture this selection\\.");
}

} // namespace
