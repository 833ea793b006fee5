// The render road where the session's threads take part: a host range that is
// not B's own makes the session search its placement block by block on a
// thread of its own, and an offline render of A or DIFF waits for a running
// comparison.

#include "tests/aax/ProcessorFixture.h"

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

namespace
{
using kvr::test::Audio;

constexpr int sourceA = 0, sourceB = 1, sourceDiff = 2;

// The host's input: B, off by a twentieth of the placement search's tolerance,
// so that it is found in B and yet tells itself apart from B read from the
// capture.
Audio hostInputNearB (const juce::AudioBuffer<float>& b)
{
    auto input = Audio::of (b);
    for (auto& channel : input.channels)
        for (auto& sample : channel)
            sample += 5.0e-6f;
    return input;
}

class HostProcessorRenderThreads : public kvr::test::ProcessorTest
{
protected:
    HostProcessorRenderThreads()
    {
        // A search pause waits for the search itself: no sleeping, and never
        // out of retries however slow the machine.
        kvrProcessor().setWaitsForTesting ({ {}, [this] {
            while (session.searching.load())
                std::this_thread::yield();
        } });
    }
};

struct RenderCase
{
    int source;
    bool bypass;
    bool comparison;
    int rangeOverB;   // host range minus B's length: 0 and 2 read B from the capture, 3 searches for it
};

std::string caseName (const RenderCase& c)
{
    const char* sources[] = { "A", "B", "DIFF" };
    return std::string (sources[c.source]) + (c.bypass ? " bypass" : "") + (c.comparison ? " compared" : " alone")
           + " range+" + std::to_string (c.rangeOverB);
}

TEST_F (HostProcessorRenderThreads, EachSourceRendersExactlyFromTheCaptureOrThePlacedInput)
{
    std::vector<RenderCase> cases;
    for (int source : { sourceA, sourceB, sourceDiff })
        for (bool bypass : { false, true })
            for (bool compared : { true, false })
                for (int rangeOverB : { 0, 2, 3 })
                    cases.push_back ({ source, bypass, compared, rangeOverB });

    const auto b = bMaterial();
    const auto aOnB = aOnBMaterial();
    constexpr float levelDb = -3.0f;
    const float gain = std::pow (10.0f, levelDb * 0.05f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (caseName (c));
        {
            const std::lock_guard<std::mutex> hold (session.mutex);
            kvr::SessionTestAccess::comparisonResult (session).reset();
        }
        if (c.comparison)
            publishComparison (levelDb);
        session.monitorSource = c.source;
        ASSERT_EQ (params.automate ("MasterBypassID", c.bypass ? 1.0 : 0.0), AAX_SUCCESS);

        auto input = hostInputNearB (b);
        const auto output = render (input, 2, bLength + c.rangeOverB, 1024);

        const bool fromCapture = c.rangeOverB <= 2;
        int wrong = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < bLength; ++i)
            {
                const float in = input.channels[size_t (ch)][size_t (i)];
                const float bSignal = fromCapture ? b.getSample (ch, i) : in;
                const float a = aOnB.getSample (ch, i) * gain;
                float expected = in;
                if (c.comparison && ! c.bypass)
                    expected = c.source == sourceB ? bSignal : c.source == sourceA ? a : bSignal - a;
                wrong += output.channels[size_t (ch)][size_t (i)] != expected;
            }
        EXPECT_EQ (wrong, 0);
    }
}

TEST_F (HostProcessorRenderThreads, AnOutputOverItsInputRendersAsSeparateBuffersDo)
{
    // One input and two outputs, the first output in the input's own memory:
    // the second output still reads the host's input, and the block log the
    // input as it came.
    publishComparison();
    session.monitorSource = sourceDiff;
    auto separateInput = hostInputNearB (bMaterial());
    separateInput.channels.resize (1);
    const auto separate = render (separateInput, 2, bLength + 3, 1024);
    const auto separateLog = logLines ("  block ");

    auto shared = hostInputNearB (bMaterial());
    shared.channels.resize (1);
    Audio second (1, bLength);
    int64_t start = 0, end = 0;
    processor->InitOutputBounds (0, bLength + 3, &start, &end);
    ASSERT_EQ (processor->PreRender (1, 2, 1024), AAX_SUCCESS);
    for (int position = 0; position < bLength; position += 1024)
    {
        const float* in[] = { shared.channels[0].data() + position };
        float* out[] = { shared.channels[0].data() + position, second.channels[0].data() + position };
        std::int32_t n = 1024;
        processor->SetLocation (position);
        ASSERT_EQ (processor->RenderAudio (in, 1, out, 2, &n), AAX_SUCCESS);
    }
    processor->PostRender();

    EXPECT_EQ (shared.channels[0], separate.channels[0]);
    EXPECT_EQ (second.channels[0], separate.channels[1]);
    const auto logs = logLines ("  block ");
    ASSERT_EQ (logs.size(), 2 * separateLog.size());
    for (int i = 0; i < separateLog.size(); ++i)
        EXPECT_EQ (logs[separateLog.size() + i].fromFirstOccurrenceOf ("  block ", true, false),
                   separateLog[i].fromFirstOccurrenceOf ("  block ", true, false));
}

// One piece of the host's input: samples of B, or of other music.
struct Piece
{
    bool fromB;
    int from, count;
};

// The blocks of an offline render placed as the rule for each block places
// them, worked out from the fixture alone: while the pass has no offset, a
// block is searched for (silence never is) and placed when it matches B at
// exactly one start, on the loudest channel; from then on the pass keeps
// that offset. An entry per block: its offset, or INT64_MIN.
std::vector<int64_t> offsetsByTheRule (const Audio& input, const juce::AudioBuffer<float>& b, int window)
{
    std::vector<int64_t> offsets;
    int64_t pass = INT64_MIN;
    for (int at = 0; at < input.numSamples(); at += window)
    {
        const int n = std::min (window, input.numSamples() - at);
        if (pass == INT64_MIN)
        {
            int channel = 0;
            float loudest = -1.0f;
            for (int ch = 0; ch < input.numChannels(); ++ch)
                for (int i = 0; i < n; ++i)
                    if (std::abs (input.channels[size_t (ch)][size_t (at + i)]) > loudest)
                    {
                        loudest = std::abs (input.channels[size_t (ch)][size_t (at + i)]);
                        channel = ch;
                    }
            int matches = 0, start = 0;
            for (int s = 0; loudest >= 0.001f && s + n <= b.getNumSamples() && matches < 2; ++s)
            {
                bool same = true;
                for (int i = 0; i < n && same; ++i)
                    same = std::abs (b.getSample (channel, s + i) - input.channels[size_t (channel)][size_t (at + i)])
                           <= 0.0001f;
                if (same && ++matches == 1)
                    start = s;
            }
            if (matches == 1)
                pass = start - at;
        }
        offsets.push_back (pass);
    }
    return offsets;
}

TEST_F (HostProcessorRenderThreads, AnOfflineRenderPlacesEveryBlockThatTheRuleForEachBlockPlaces)
{
    // The host's input, rendered as DIFF in blocks of 1024 over a range that
    // is not B's own (B is one second long here). A block that fails to be
    // found says nothing of where the blocks after it lie: each one is
    // searched for until one is placed.
    struct Case
    {
        const char* what;
        std::vector<Piece> pieces;
        int editAt = -1;   // a sample moved by 0.01 there: the clip edited after the capture
        bool quiet = false;   // B's last 40 % a held chord at -46 dBFS, the other audio another one
    };
    constexpr int bSamples = 48000, otherSamples = 14400;   // 0.3 s of other audio
    const Case cases[] = {
        { "other audio, then B with its head trimmed", { { false, 0, otherSamples }, { true, 20000, 28000 } } },
        { "B from 5000 with its first block edited", { { true, 5000, 43000 } }, 300 },
        { "other audio, then all of B", { { false, 0, otherSamples }, { true, 0, bSamples } } },
        { "B's last 500 samples, then B again", { { true, 47500, 500 }, { true, 0, bSamples } } },
        { "wholly outside B", { { false, 0, 6 * 1024 } } },
        { "starting in B", { { true, 0, bSamples } } },
        { "entering B within a block", { { false, 0, 1500 }, { true, 0, bSamples } } },
        { "entering B at a block's start", { { false, 0, 2048 }, { true, 0, bSamples } } },
        { "entering B after five blocks", { { false, 0, 5 * 1024 + 100 }, { true, 0, bSamples } } },
        { "other quiet audio, then B ending in a quiet chord",
          { { false, 0, otherSamples }, { true, 20000, 28000 } }, -1, true },
    };
    constexpr int window = 1024;
    constexpr float levelDb = -3.0f;
    const float gain = std::pow (10.0f, levelDb * 0.05f);
    const auto music = kvr::test::makeMusic (bSamples, 2, 48000.0, 21);
    auto quietEnd = music;
    const int chordFrom = bSamples * 3 / 5;
    const auto chord = kvr::test::makeHeldChord (bSamples - chordFrom, 2, 48000.0, 23, -46.0f);
    for (int ch = 0; ch < 2; ++ch)
        quietEnd.copyFrom (ch, chordFrom, chord, ch, 0, bSamples - chordFrom);
    const auto aOnB = kvr::test::makeMusic (bSamples, 2, 48000.0, 22);
    const auto otherMusic = kvr::test::makeMusic (otherSamples, 2, 48000.0, 99);
    const auto otherChord = kvr::test::makeHeldChord (otherSamples, 2, 48000.0, 24, -46.0f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto& b = c.quiet ? quietEnd : music;
        const auto& other = c.quiet ? otherChord : otherMusic;
        auto made = std::make_shared<kvr::Comparison> (*publishComparison (levelDb));
        made->b = kvr::test::makeCapture (b);
        made->aOnB = std::make_shared<juce::AudioBuffer<float>> (aOnB);
        {
            // B in the slot too, as a capture leaves it: its index is made
            // beside the searches.
            const std::lock_guard<std::mutex> hold (session.mutex);
            session.captures[kvr::B] = made->b;
            kvr::SessionTestAccess::comparisonResult (session) = made;
        }
        session.monitorSource = sourceDiff;

        int total = 0;
        for (const auto& piece : c.pieces)
            total += piece.count;
        Audio input (2, total);
        for (int ch = 0; ch < 2; ++ch)
            for (int at = 0; const auto& piece : c.pieces)
            {
                const auto& from = piece.fromB ? b : other;
                std::copy_n (from.getReadPointer (ch, piece.from), piece.count,
                             input.channels[size_t (ch)].begin() + at);
                at += piece.count;
            }
        if (c.editAt >= 0)
            input.channels[0][size_t (c.editAt)] += 0.01f;

        const auto expected = offsetsByTheRule (input, b, window);
        const auto loggedBefore = logLines ("(not placed in B)").size();
        const auto output = render (input, 2, bSamples + 3, window);

        int wrong = 0, unplacedLogged = 0;
        for (size_t block = 0; block < expected.size(); ++block)
        {
            const int at = int (block) * window;
            const int64_t offset = expected[block];
            unplacedLogged += offset == INT64_MIN && (block < 4 || block % 64 == 0);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = at; i < std::min (at + window, total); ++i)
                {
                    const float in = input.channels[size_t (ch)][size_t (i)];
                    const int64_t p = i + offset;
                    const float a = offset != INT64_MIN && p >= 0 && p < bSamples ? aOnB.getSample (ch, int (p)) * gain
                                                                                   : 0.0f;
                    const float diff = offset == INT64_MIN ? 0.0f : in - a;
                    wrong += output.channels[size_t (ch)][size_t (i)] != diff;
                }
        }
        EXPECT_EQ (wrong, 0);
        EXPECT_EQ (logLines ("(not placed in B)").size() - loggedBefore, unplacedLogged);

        // The same range again: the session answers from what the first pass found.
        const auto again = render (input, 2, bSamples + 3, window);
        EXPECT_EQ (again.channels, output.channels);
    }
}

// A range exactly as long as capture B reads B from the capture only while
// the host's input is B there: another take of that length (a second bounce,
// a stem, a take cut to the same bars), or one that leaves B part way
// through, is the host's own audio from the first block that differs, and is
// placed as any other range's (here it is nowhere in B: A and DIFF silent).
// Once a block with sound has been B on both channels, a block is checked on
// one channel in turn: a take that leaves B on one channel alone is the
// host's from that block or the next.
TEST_F (HostProcessorRenderThreads, ARangeAsLongAsBIsReadFromTheCaptureOnlyWhereItIsB)
{
    struct Case
    {
        const char* what;
        int bUntil;        // the input is B up to here, then other music
        int channel = -1;  // on this channel alone; -1 on both
    };
    const Case cases[] = {
        { "B itself", bLength },
        { "another take", 0 },
        { "another take from its second block", 1024 },
        { "another take from within its third block", 2500 },
        { "another take on the left from its second block", 1024, 0 },
        { "another take on the right from its second block", 1024, 1 },
        { "another take on the right from within its third block", 2500, 1 },
    };
    const auto b = bMaterial();
    const auto aOnB = aOnBMaterial();
    const auto other = kvr::test::makeMusic (bLength, 2, 48000.0, 98);
    constexpr float levelDb = -3.0f;
    const float gain = std::pow (10.0f, levelDb * 0.05f);
    publishComparison (levelDb);

    for (const auto& c : cases)
        for (const int source : { sourceA, sourceB, sourceDiff })
        {
            // A take still B on one channel may be placed in B by it, as any
            // range is placed by one channel: there only what MONITOR B plays
            // is checked, the host's input from the block where it switched.
            if (c.channel >= 0 && source != sourceB)
                continue;
            SCOPED_TRACE (std::string (c.what) + ", source " + std::to_string (source));
            session.monitorSource = source;
            Audio input (2, bLength);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < bLength; ++i)
                    input.channels[size_t (ch)][size_t (i)] = i < c.bUntil || (c.channel >= 0 && ch != c.channel)
                                                                 ? b.getSample (ch, i)
                                                                 : other.getSample (ch, i);
            const auto switched = logLines ("is not capture B").size();
            const auto output = render (input, 2, bLength, 1024);

            // The block where the pass took B from the host: the first that
            // differs, or, for one channel, that one or the next.
            const auto lines = logLines ("is not capture B");
            ASSERT_EQ (lines.size() - switched, c.bUntil < bLength ? 1 : 0);
            int leaves = bLength;
            if (c.bUntil < bLength)
            {
                leaves = lines[lines.size() - 1].fromLastOccurrenceOf ("(block ", false, false).getIntValue() * 1024;
                EXPECT_GE (leaves, c.bUntil / 1024 * 1024);
                EXPECT_LE (leaves, c.bUntil / 1024 * 1024 + (c.channel < 0 ? 0 : 1024));
            }
            int wrong = 0;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < bLength; ++i)
                {
                    const bool ownB = i < leaves;
                    const float bSignal = ownB ? b.getSample (ch, i) : input.channels[size_t (ch)][size_t (i)];
                    const float a = ownB ? aOnB.getSample (ch, i) * gain : 0.0f;
                    const float expected = source == sourceB ? bSignal : source == sourceA ? a : ownB ? bSignal - a : 0.0f;
                    wrong += output.channels[size_t (ch)][size_t (i)] != expected;
                }
            EXPECT_EQ (wrong, 0);
        }
}

TEST_F (HostProcessorRenderThreads, SilenceAfterAFailedSearchLeavesTheMusicAfterItPlaceable)
{
    // B's first two blocks are silent. A one-block pass outside B leaves its
    // failed search behind; a second pass of B itself then asks first about
    // silence, which no search can place, and then about B's music.
    auto silentHead = bMaterial();
    silentHead.clear (0, 2048);
    auto made = std::make_shared<kvr::Comparison> (*publishComparison (0.0f));   // A at unit gain
    made->b = kvr::test::makeCapture (silentHead);
    {
        const std::lock_guard<std::mutex> hold (session.mutex);
        kvr::SessionTestAccess::comparisonResult (session) = made;
    }
    session.monitorSource = sourceA;

    auto outside = Audio::of (kvr::test::makeMusic (1024, 2, 48000.0, 99));
    render (outside, 2, bLength + 3, 1024);
    ASSERT_EQ (session.searchOutcome.load(), kvr::Session::SearchOutcome::notFound);

    auto input = Audio::of (silentHead);
    const auto output = render (input, 2, bLength + 3, 1024);
    const auto aOnB = aOnBMaterial();
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE (std::equal (output.channels[size_t (ch)].begin() + 2048, output.channels[size_t (ch)].end(),
                                 aOnB.getReadPointer (ch, 2048)))
            << "A placed from B's music on";
}

TEST_F (HostProcessorRenderThreads, AnOfflineRenderOfAWaitsInPreRenderForTheRunningComparison)
{
    // The comparison runs for real and is held before it stores its result;
    // the render lets it go only once it waits for it.
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, released = false;
    kvr::SessionTestAccess::setHook (session, [&] (kvr::Session::WorkerPoint point, int) {
        if (point != kvr::Session::WorkerPoint::storeComparison)
            return;
        std::unique_lock<std::mutex> hold (lock);
        held = true;
        changed.notify_all();
        changed.wait (hold, [&] { return released; });
    });
    kvrProcessor().setWaitsForTesting ({ [&] {
        const std::lock_guard<std::mutex> hold (lock);
        released = true;
        changed.notify_all();
    }, {} });

    const auto a = kvr::test::makeMusic (48000, 2, 48000.0, 5);
    session.loadCapture (kvr::A, kvr::test::makeCapture (a));
    session.loadCapture (kvr::B, kvr::test::makeCapture (a));
    {
        std::unique_lock<std::mutex> hold (lock);
        changed.wait (hold, [&] { return held; });
    }
    session.monitorSource = sourceA;
    auto input = Audio::of (a);
    const auto output = render (input, 2, 48000, 4096);

    EXPECT_EQ (logLines ("render: waiting for the comparison").size(), 1);
    EXPECT_EQ (logLines ("comparison yes").size(), 1);
    ASSERT_NE (session.comparison(), nullptr);
    std::vector<float> expected (48000);
    float* channel[] = { expected.data() };
    const float gain = std::pow (10.0f, session.comparison()->diffMap->levelDb * 0.05f);
    session.comparison()->readA (0, 48000, channel, 1, gain);
    EXPECT_EQ (output.channels[0], expected);
}

} // namespace
