// The host processor on one thread: result codes, what passes through, the
// preview's late state and crossfade, the block log, the unarmed analysis pass
// and the analyse requester. The placement search and the comparison's
// threads are in HostProcessorThreadsTest.

#include "tests/aax/ProcessorFixture.h"

#include <cmath>
#include <limits>
#include <set>

namespace
{
using kvr::test::Audio;

constexpr AAX_CTypeID previewState = 0x41535076;   // 'ASPv'
// Values written to session.monitorSource to choose which source is heard.
constexpr int sourceA = 0, sourceB = 1;

class HostProcessor : public kvr::test::ProcessorTest
{
protected:
    // Sends the state as a 32-bit 1 or 0, the way the host notifies. An ASSERT failure here
    // returns only from this helper, not from the calling test.
    void notifyPreview (bool on)
    {
        const std::int32_t state = on ? 1 : 0;
        ASSERT_EQ (params.notify (previewState, &state, sizeof (state)), AAX_SUCCESS);
    }
};

// Each malformed RenderAudio call returns an error, or success for an empty window, and never
// writes the outputs, which are pre-filled with 7.
TEST_F (HostProcessor, EntriesRefuseWhatTheyCannotReadAndLeaveTheOutputsAlone)
{
    publishComparison();
    session.monitorSource = sourceA;
    ASSERT_EQ (processor->PreRender (2, 2, 64), AAX_SUCCESS);
    Audio input (2, 64), output (2, 64);
    for (auto& channel : output.channels)
        std::fill (channel.begin(), channel.end(), 7.0f);
    auto in = input.at (0);
    auto out = output.at (0);
    std::int32_t n = 64, none = 0;

    struct Case
    {
        const char* what;
        const float* const* inputs;
        std::int32_t numInputs;
        float* const* outputs;
        std::int32_t* window;
        AAX_Result result;
    };
    // Null arrays, zero input channels and a null window are refused; a zero-sample window
    // succeeds and writes nothing.
    const Case cases[] = {
        { "no input channel", in.data(), 0, out.data(), &n, -20004 },
        { "no window", in.data(), 2, out.data(), nullptr, -20004 },
        { "no input array", nullptr, 2, out.data(), &n, -20004 },
        { "no output array", in.data(), 2, nullptr, &n, -20004 },
        { "an empty window", in.data(), 2, out.data(), &none, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (processor->RenderAudio (c.inputs, c.numInputs, c.outputs, 2, c.window), c.result);
        EXPECT_EQ (output.channels[0][0], 7.0f);
    }
    // A missing window is refused by AnalyzeAudio too, and PostRender still succeeds after all the
    // failed calls.
    EXPECT_EQ (processor->AnalyzeAudio (in.data(), 2, nullptr), -20004);
    EXPECT_EQ (processor->PostRender(), 0);
}

// A processor on a bare driver has no session. Analysis entries fail, yet rendering succeeds and
// zeros only the window's samples.
TEST_F (HostProcessor, WithoutASessionAnalysisFailsAndRenderingIsSilent)
{
    kvr::host::ParameterDriver bare (nullptr);
    auto lone = std::unique_ptr<AAX_IHostProcessor> (KVR_HostProcessor::Create());
    ASSERT_EQ (lone->Initialize (&bare), AAX_SUCCESS);
    EXPECT_EQ (lone->PreAnalyze (2, 1024), -20004);
    std::int32_t n = 256;
    Audio input = Audio::of (bMaterial()), output (2, bLength);
    auto in = input.at (0);
    auto out = output.at (0);
    EXPECT_EQ (lone->AnalyzeAudio (in.data(), 2, &n), -20004);
    EXPECT_EQ (lone->PostAnalyze(), 0);

    ASSERT_EQ (lone->PreRender (2, 2, 256), 0);
    for (auto& channel : output.channels)
        std::fill (channel.begin(), channel.end(), 1.0f);
    EXPECT_EQ (lone->RenderAudio (in.data(), 2, out.data(), 2, &n), 0);
    EXPECT_EQ (lone->PostRender(), 0);
    for (const auto& channel : output.channels)
    {
        EXPECT_EQ (*std::max_element (channel.begin(), channel.begin() + 256), 0.0f);
        EXPECT_EQ (channel[256], 1.0f) << "past the window nothing is written";
    }
}

// RenderAudio without PreRender is still accepted, copies input to output, and logs one block line
// with A at -200.0 dB, the log's figure for a silent A.
TEST_F (HostProcessor, ABlockWithoutPreRenderPassesItsInputThrough)
{
    publishComparison();
    session.monitorSource = sourceA;
    Audio input = Audio::of (bMaterial()), output (2, bLength);
    auto in = input.at (0);
    auto out = output.at (0);
    std::int32_t n = 512;
    ASSERT_EQ (processor->RenderAudio (in.data(), 2, out.data(), 2, &n), AAX_SUCCESS);
    for (int c = 0; c < 2; ++c)
        EXPECT_TRUE (std::equal (input.channels[size_t (c)].begin(), input.channels[size_t (c)].begin() + 512,
                                 output.channels[size_t (c)].begin()));
    EXPECT_EQ (logLines ("A -200.0 dB").size(), 1);
}

// The preview is switched on during block 1, after PreRender has read the state. The late change
// must be logged once, and once the render ends the playhead is back at -1.
TEST_F (HostProcessor, APreviewStateArrivingAfterPreRenderIsLoggedAndTakenUp)
{
    publishComparison();
    Audio input = Audio::of (bMaterial());
    const auto output = render (input, 2, bLength, 1024, [this] (int block) {
        if (block == 1)
            notifyPreview (true);
    });
    EXPECT_EQ (logLines ("render: preview state arrived after PreRender (block 1)").size(), 1);
    EXPECT_EQ (session.previewPlayhead.load(), -1) << "the pass ended";
    notifyPreview (false);
}

// The fade length is 20 ms of the driver's rate: 48000 gives 960 and 88200 gives 1764. At 3000 Hz,
// 60 would follow, yet 64 is expected. A missing, zero or NaN rate falls back to 960, as at 48000.
// Without preview the switch is not taken up, and B stays.
TEST_F (HostProcessor, AMonitorChangeWhilePreviewingCrossfadesOverTwentyMilliseconds)
{
    struct Case
    {
        std::optional<float> rate;
        bool preview;
        int fade;   // samples; 0: no crossfade, the source stays
    };
    const Case cases[] = {
        { 48000.0f, true, 960 },
        { 88200.0f, true, 1764 },
        { 3000.0f, true, 64 },
        { std::nullopt, true, 960 },
        { 0.0f, true, 960 },
        { std::numeric_limits<float>::quiet_NaN(), true, 960 },
        { 48000.0f, false, 0 },
    };
    const auto b = bMaterial();
    const auto aOnB = aOnBMaterial();
    // -3 dB as a linear gain: 10^(-3/20) ≈ 0.708, the level publishComparison is given.
    const float gain = std::pow (10.0f, -3.0f * 0.05f);
    publishComparison (-3.0f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.rate.value_or (-1.0f)) + (c.preview ? " preview" : " render"));
        params.setSampleRate (c.rate);
        session.monitorSource = sourceB;
        notifyPreview (c.preview);
        Audio input = Audio::of (b);
        // Blocks of 256 with the switch made before block 1, so the fade starts at sample 256.
        const auto output = render (input, 2, bLength, 256, [this] (int block) {
            if (block == 1)
                session.monitorSource = sourceA;
        });
        notifyPreview (false);

        int wrong = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < bLength; ++i)
            {
                const float bSample = b.getSample (ch, i);
                const float aSample = aOnB.getSample (ch, i) * gain;
                float expected = bSample;
                // Pure B before sample 256, then a linear ramp from B to A over fade samples, then
                // A alone. With fade 960, sample 736 has g = 480/960 = 0.5, half of each.
                if (c.fade > 0 && i >= 256)
                {
                    const float g = std::min (float (i - 256) / float (c.fade), 1.0f);
                    expected = g * aSample + (1.0f - g) * bSample;
                }
                // Compared exactly, so the processor must mix with the same arithmetic.
                wrong += output.channels[size_t (ch)][size_t (i)] != expected;
            }
        EXPECT_EQ (wrong, 0);
    }
}

// Monitoring B reads B from the capture, so the 0.5-filled tail past B's length must come out as
// zeros, not as the host's input.
TEST_F (HostProcessor, BFromTheCaptureIsSilentPastItsEnd)
{
    publishComparison();
    session.monitorSource = sourceB;
    const auto b = bMaterial();
    // The input is B's own, and something else past B's end.
    Audio input (2, bLength + 1024);
    for (int c = 0; c < 2; ++c)
    {
        auto& channel = input.channels[size_t (c)];
        std::fill (channel.begin(), channel.end(), 0.5f);
        std::copy_n (b.getReadPointer (c), bLength, channel.begin());
    }
    // A range two samples longer than B still reads B from the capture.
    const auto output = render (input, 2, bLength + 2, 1536);
    for (int c = 0; c < 2; ++c)
    {
        const auto& out = output.channels[size_t (c)];
        EXPECT_TRUE (std::equal (out.begin(), out.begin() + bLength, b.getReadPointer (c)));
        EXPECT_EQ (*std::max_element (out.begin() + bLength, out.end()), 0.0f);
        EXPECT_EQ (*std::min_element (out.begin() + bLength, out.end()), 0.0f);
    }
}

// PreRender announces 256-sample blocks and no outputs, then one bLength-sample block arrives. It
// must still be logged, with A silent since no output is written.
TEST_F (HostProcessor, ABlockLargerThanAnnouncedWithoutOutputsGrowsTheBufferItsLogReads)
{
    publishComparison();
    session.monitorSource = sourceA;
    int64_t start = 0, end = 0;
    processor->InitOutputBounds (0, bLength, &start, &end);
    ASSERT_EQ (processor->PreRender (2, 0, 256), AAX_SUCCESS);
    Audio input = Audio::of (bMaterial());
    auto in = input.at (0);
    // A one-entry array holding nullptr, with zero outputs declared, so there is nowhere to write.
    float* noOutput[] = { nullptr };
    std::int32_t n = bLength;
    EXPECT_EQ (processor->RenderAudio (in.data(), 2, noOutput, 0, &n), AAX_SUCCESS);
    EXPECT_EQ (processor->PostRender(), AAX_SUCCESS);
    // Nothing is read into A without an output: its buffer stays silent.
    const auto lines = logLines ("  block 0 at 0 n 4096: in ");
    ASSERT_EQ (lines.size(), 1);
    EXPECT_TRUE (lines[0].endsWith (" dB, A -200.0 dB, out -200.0 dB")) << lines[0];
}

// 200 blocks of 64: only blocks 0 to 3 and each multiple of 64 (64, 128, 192) are logged, seven
// lines in all.
TEST_F (HostProcessor, APassOfTwoHundredBlocksLogsTheFirstFourAndEverySixtyFourth)
{
    Audio input (1, 200 * 64);
    for (auto& sample : input.channels[0])
        sample = 0.25f;
    // A constant 0.25 is 20·log10(0.25) ≈ -12.0 dB, the level each logged line must show for in
    // and out.
    render (input, 1, 200 * 64, 64);
    std::set<int> logged;
    for (const auto& line : logLines ("  block "))
        logged.insert (line.fromFirstOccurrenceOf ("  block ", false, false).getIntValue());
    EXPECT_EQ (logged, (std::set<int> { 0, 1, 2, 3, 64, 128, 192 }));
    // Without a comparison the input passes: -12 dB in and out, no A.
    EXPECT_EQ (logLines (": in -12.0 dB, A -200.0 dB, out -12.0 dB").size(), 7);
}

TEST_F (HostProcessor, AnAnalysisPassNobodyArmedKeepsTheCapturesAndTheNextArmedOneCaptures)
{
    const auto keptA = kvr::test::makeMusicCapture (1000, 2, 48000.0, 1);
    const auto keptB = kvr::test::makeMusicCapture (1000, 2, 48000.0, 2);
    {
        // The captures are seeded under the session's mutex.
        const std::lock_guard<std::mutex> hold (session.mutex);
        session.captures[kvr::A] = keptA;
        session.captures[kvr::B] = keptB;
    }
    session.pendingSlot = kvr::B;
    Audio input = Audio::of (bMaterial());
    // One analysis pass over all of B in a single block, preceded by a block with null inputs that
    // must be skipped without error.
    const auto pass = [&] {
        auto in = input.at (0);
        std::int32_t n = bLength;
        int64_t start = 0, end = 0;
        processor->InitOutputBounds (0, bLength, &start, &end);
        EXPECT_EQ (processor->PreAnalyze (2, bLength), 0);
        EXPECT_EQ (processor->AnalyzeAudio (nullptr, 2, &n), 0) << "a block without inputs is ignored";
        EXPECT_EQ (processor->AnalyzeAudio (in.data(), 2, &n), 0);
        EXPECT_EQ (processor->PostAnalyze(), 0);
    };

    // Not armed: the pass must leave both captures untouched and log why.
    pass();
    EXPECT_EQ (session.capture (kvr::A), keptA);
    EXPECT_EQ (session.capture (kvr::B), keptB);
    EXPECT_EQ (logLines ("analysis pass without CAPTURE (the host's own, e.g. before a render): captures kept").size(), 1);

    // Armed: the pass puts a new capture of exactly the input into pendingSlot B, clears the arm,
    // and leaves A alone.
    session.captureArmed = true;
    pass();
    EXPECT_FALSE (session.captureArmed.load());
    EXPECT_EQ (session.capture (kvr::A), keptA);
    const auto captured = session.capture (kvr::B);
    ASSERT_NE (captured, nullptr);
    ASSERT_NE (captured, keptB);
    ASSERT_EQ (captured->audio.getNumSamples(), bLength);
    const auto b = bMaterial();
    int wrong = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < bLength; ++i)
            wrong += captured->audio.getSample (c, i) != b.getSample (c, i);
    EXPECT_EQ (wrong, 0);
}

// requestAnalysis reaches the fixture's delegate only while the processor is initialised.
// Uninitialize and destruction both withdraw it, and neither re-initialising nor resetting the
// processor asks the host again.
TEST_F (HostProcessor, TheRequesterAsksTheHostUntilTheProcessorLetsGo)
{
    EXPECT_EQ (session.requestAnalysis(), kvr::Session::AnalysisRequest::asked);
    EXPECT_EQ (delegate.requests, 1);

    // Uninitialised, the processor no longer answers, though the host may
    // delete it only later.
    EXPECT_EQ (processor->Uninitialize(), 0);
    EXPECT_FALSE (session.canRequestAnalysis());
    EXPECT_EQ (session.requestAnalysis(), kvr::Session::AnalysisRequest::unavailable);

    ASSERT_EQ (processor->Initialize (&params), 0);
    EXPECT_TRUE (session.canRequestAnalysis());
    processor.reset();
    EXPECT_FALSE (session.canRequestAnalysis());
    EXPECT_EQ (delegate.requests, 1);
}

} // namespace
