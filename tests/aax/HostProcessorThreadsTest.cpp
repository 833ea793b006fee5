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

// Each placement search is held at its start until the render waits for it
// (or the pass is over), so a block that does not wait for its search finds
// it still running: the blocks do not race the searches.
struct HeldSearches
{
    explicit HeldSearches (kvr::Session& s) : session (s)
    {
        kvr::SessionTestAccess::setHook (session, [this] (kvr::Session::WorkerPoint point, int) {
            if (point != kvr::Session::WorkerPoint::searchBegins)
                return;
            std::unique_lock<std::mutex> hold (lock);
            ++searches;
            changed.wait_for (hold, std::chrono::seconds (30), [this] { return waiting || over; });
        });
    }

    ~HeldSearches()
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            over = true;
        }
        changed.notify_all();
        kvr::SessionTestAccess::joinWorkers (session);
        kvr::SessionTestAccess::setHook (session, {});
    }

    /** The render's pause while B is searched. */
    void pause()
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            waiting = true;
        }
        changed.notify_all();
        while (session.searching.load())
            std::this_thread::yield();
        const std::lock_guard<std::mutex> hold (lock);
        waiting = false;
    }

    int started()
    {
        const std::lock_guard<std::mutex> hold (lock);
        return searches;
    }

    kvr::Session& session;
    std::mutex lock;
    std::condition_variable changed;
    bool waiting = false, over = false;
    int searches = 0;
};

TEST_F (HostProcessorRenderThreads, AnOfflineRenderPlacesEveryBlockInBAndWaitsOnlyForItsFirstSearch)
{
    // The host's input: other music up to `enters`, then B from its start,
    // rendered as DIFF in blocks of 1024 over a range that is not B's own.
    // A block lying wholly in B renders placed; every other one is silence.
    // The first block's search fails or places it; the blocks after it are
    // placed, or found not to be in B, without another search or wait.
    struct Case
    {
        const char* what;
        int enters;   // -1: B never comes
    };
    const Case cases[] = {
        { "wholly outside B", -1 },
        { "starting in B", 0 },
        { "entering B within a block", 1500 },
        { "entering B at a block's start", 2048 },
        { "entering B after five blocks", 5 * 1024 + 100 },
    };
    constexpr int window = 1024;
    constexpr float levelDb = -3.0f;
    const float gain = std::pow (10.0f, levelDb * 0.05f);
    const auto b = bMaterial();
    const auto aOnB = aOnBMaterial();
    const auto other = kvr::test::makeMusic (6 * window, 2, 48000.0, 99);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        publishComparison (levelDb);
        session.monitorSource = sourceDiff;
        const int before = c.enters < 0 ? other.getNumSamples() : c.enters;
        Audio input (2, before + (c.enters < 0 ? 0 : bLength));
        for (int ch = 0; ch < 2; ++ch)
        {
            auto& channel = input.channels[size_t (ch)];
            std::copy_n (other.getReadPointer (ch), before, channel.begin());
            if (c.enters >= 0)
                std::copy_n (b.getReadPointer (ch), bLength, channel.begin() + before);
        }

        const int loggedBefore = logLines ("(not placed in B)").size();
        HeldSearches held (session);
        int block = -1;
        std::vector<int> pauses (size_t (input.numSamples() / window + 1), 0);
        kvrProcessor().setWaitsForTesting ({ {}, [&] {
            ++pauses[size_t (block)];
            held.pause();
        } });
        const auto output = render (input, 2, bLength + 3, window, [&] (int at) { block = at; });

        EXPECT_EQ (held.started(), 1);
        EXPECT_EQ (std::accumulate (pauses.begin() + 1, pauses.end(), 0), 0);
        int wrong = 0, unplaced = 0;
        for (int start = 0; start < input.numSamples(); start += window)
        {
            const bool inB = c.enters >= 0 && start >= c.enters;
            unplaced += ! inB;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = start; i < std::min (start + window, input.numSamples()); ++i)
                {
                    const float in = input.channels[size_t (ch)][size_t (i)];
                    const float expected = inB ? in - aOnB.getSample (ch, i - c.enters) * gain : 0.0f;
                    wrong += output.channels[size_t (ch)][size_t (i)] != expected;
                }
        }
        EXPECT_EQ (wrong, 0);
        EXPECT_EQ (logLines ("(not placed in B)").size() - loggedBefore, std::min (unplaced, 4));
    }
}

TEST_F (HostProcessorRenderThreads, SilenceAfterAFailedSearchRulesNothingOut)
{
    // B's first two blocks are silent. A one-block pass outside B leaves its
    // failed search behind; a second pass of B itself then asks first about
    // silence, which no search can place and which rules out none of the
    // offsets where B's music lies.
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
