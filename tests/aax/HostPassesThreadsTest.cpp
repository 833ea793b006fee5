// The host stand-in's passes driving the plug-in's objects in-process: the
// capture request reaches the host through the processor, the host queues the
// analysis pass and returns, and the pass on the host's own thread becomes
// the capture.

#include "aax/KVR_HostProcessor.h"
#include "host/app/HostPasses.h"
#include "tests/aax/PluginFixture.h"
#include "tests/support/TestMaterial.h"

#include <condition_variable>

namespace
{
using kvr::host::HostPasses;
using kvr::host::PassReport;

// Owns a timeline and a HostPasses whose report callback queues each PassReport under the lock and
// wakes waitForPass. Passes end on the host's thread, so tests see their outcome only through this
// queue.
class HostPassesThreads : public kvr::test::PluginTest
{
protected:
    // Hands HostPasses the plug-in's parameter driver and host processor by reference. Both must
    // outlive any pass, which is why every test detaches before resetting the processor.
    struct Target final : kvr::host::PassTarget
    {
        kvr::host::ParameterDriver& driver;
        AAX_IHostProcessor& hostProcessor;
        Target (kvr::host::ParameterDriver& d, AAX_IHostProcessor& p) : driver (d), hostProcessor (p) {}
        kvr::host::ParameterDriver& parameters() override { return driver; }
        AAX_IHostProcessor& processor() override { return hostProcessor; }
    };

    // Blocks until a report is queued, then takes the oldest, so reports come back in the order
    // the passes ended. If no pass ever ends, this waits forever.
    PassReport waitForPass()
    {
        std::unique_lock<std::mutex> hold (lock);
        ended.wait (hold, [this] { return reports.size() > 0; });
        auto report = reports.front();
        reports.erase (reports.begin());
        return report;
    }

    kvr::host::HostTimeline timeline { "test" };
    std::mutex lock;
    std::condition_variable ended;
    std::vector<PassReport> reports;
    // Declared after lock, ended and reports, so these exist before passes can call back into
    // them, and passes is destroyed before them.
    HostPasses passes { timeline, [this] (const PassReport& report) {
                           const std::lock_guard<std::mutex> hold (lock);
                           reports.push_back (report);
                           ended.notify_all();
                       } };
};

TEST_F (HostPassesThreads, ACaptureRequestOnlyQueuesThePassWhichThenBecomesTheCapture)
{
    // A clip longer than one analysis block, in 5.1 as a file holds it.
    const auto music = kvr::test::makeMusic (HostPasses::analysisWindow + 5000, 6, 44100.0, 3);
    timeline.selectClip (timeline.addTrack (kvr::host::memoryClip (music, 44100.0, "clip")));

    auto& params = open();
    // With the passes as the processor's delegate, the session's analysis request reaches
    // HostPasses through KVR_HostProcessor.
    params.setHostProcessorDelegate (&passes);
    std::unique_ptr<AAX_IHostProcessor> processor (KVR_HostProcessor::Create());
    ASSERT_EQ (processor->Initialize (&params), AAX_SUCCESS);
    Target target (params, *processor);
    passes.attach (&target);
    auto& session = *sessionOf (params);

    // While held, the request can only queue its pass. Had the pass run inside requestAnalysis,
    // captureArmed would already be cleared below.
    passes.holdForTesting (true);
    session.pendingSlot = kvr::B;
    session.captureArmed = true;
    EXPECT_EQ (session.requestAnalysis(), kvr::Session::AnalysisRequest::asked);
    EXPECT_TRUE (session.captureArmed.load()) << "the pass began inside the request";
    passes.holdForTesting (false);

    // Releasing the hold lets the queued pass run; waiting for its report orders the capture
    // checks after it.
    const auto report = waitForPass();
    EXPECT_EQ (report.error, "");
    EXPECT_EQ (report.samples, music.getNumSamples());
    const auto capture = session.capture (kvr::B);
    ASSERT_NE (capture, nullptr);
    EXPECT_EQ (capture->sampleRate, 44100.0);
    EXPECT_EQ (capture->audio.getNumSamples(), music.getNumSamples());
    // Sample-exact: the capture must equal the clip on all six channels.
    int wrong = 0;
    for (int c = 0; c < 6; ++c)
        for (int i = 0; i < music.getNumSamples(); ++i)
            wrong += capture->audio.getSample (c, i) != music.getSample (c, i);
    EXPECT_EQ (wrong, 0);

    // Detach first, since target refers to the processor about to be destroyed.
    passes.attach (nullptr);
    processor.reset();
}

TEST_F (HostPassesThreads, ARequestTheHostCannotRunIsRefusedAndItsPassSaysWhy)
{
    const auto music = kvr::test::makeMusic (4800, 2, 48000.0, 5);
    const int track = timeline.addTrack (kvr::host::memoryClip (music, 48000.0, "clip"));
    auto& params = open();
    params.setHostProcessorDelegate (&passes);
    std::unique_ptr<AAX_IHostProcessor> processor (KVR_HostProcessor::Create());
    ASSERT_EQ (processor->Initialize (&params), AAX_SUCCESS);
    Target target (params, *processor);
    auto& session = *sessionOf (params);

    struct Case
    {
        const char* what;
        bool attached;   // a plug-in's processor is attached to the passes
        std::pair<std::int64_t, std::int64_t> selection;
        kvr::Session::AnalysisRequest answer;
        const char* error;   // the pass's
    };
    // A selection whose start equals its end counts as nothing selected.
    const Case cases[] = {
        { "nothing is selected", true, { 100, 100 }, kvr::Session::AnalysisRequest::refused,
          "nothing is selected on the timeline" },
        { "no plug-in is attached", false, { 0, 4800 }, kvr::Session::AnalysisRequest::refused, "no plug-in is open" },
        { "a selection on the clip", true, { 0, 4800 }, kvr::Session::AnalysisRequest::asked, "" },
    };
    // Every case, refused or asked, yields exactly one report, so waitForPass consumes each case's
    // report before the next case starts.
    for (const auto& c : cases)
    {
        // Attaching nullptr leaves no plug-in, which gives the "no plug-in is open" refusal.
        passes.attach (c.attached ? &target : nullptr);
        timeline.selectClip (track, c.selection);
        session.pendingSlot = kvr::A;
        session.captureArmed = true;
        EXPECT_EQ (session.requestAnalysis(), c.answer) << c.what;
        EXPECT_EQ (waitForPass().error, c.error) << c.what;
    }
    passes.attach (nullptr);
    processor.reset();
}

TEST_F (HostPassesThreads, AFileClipPlaysInTheHostsChannelOrderUnderItsStem)
{
    kvr::test::TempHome here;
    const auto file = here.base().getChildFile ("surround.wav");
    auto music = kvr::test::makeMusic (2000, 6, 48000.0, 4);
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 6, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (music, 0, music.getNumSamples());
    }
    juce::String error;
    const std::shared_ptr<kvr::host::ClipAudio> clip = kvr::host::openAudioFile (file, error);
    ASSERT_NE (clip, nullptr) << error;
    EXPECT_EQ (clip->hostOrder().stemFormat(), (6u << 16) | 6u);
    timeline.selectClip (timeline.addTrack (clip));

    auto& params = open();
    params.setHostProcessorDelegate (&passes);
    std::unique_ptr<AAX_IHostProcessor> processor (KVR_HostProcessor::Create());
    ASSERT_EQ (processor->Initialize (&params), AAX_SUCCESS);
    Target target (params, *processor);
    passes.attach (&target);
    auto& session = *sessionOf (params);
    session.pendingSlot = kvr::A;
    session.captureArmed = true;
    ASSERT_EQ (session.requestAnalysis(), kvr::Session::AnalysisRequest::asked);
    EXPECT_EQ (waitForPass().error, "");

    // File order L R C LFE Ls Rs; the host's L C R Ls Rs LFE.
    const auto capture = session.capture (kvr::A);
    ASSERT_NE (capture, nullptr);
    EXPECT_EQ (capture->layout.name, "5.1");
    // For each host channel, the file channel it comes from, following the order comment above.
    // Host 1 (C) reads file channel 2, and host 5 (LFE) reads file channel 3.
    const int fileChannelOf[] = { 0, 2, 1, 4, 5, 3 };
    for (int h = 0; h < 6; ++h)
    {
        SCOPED_TRACE (capture->layout.channel (h));
        // One mid-clip sample per channel is enough to show which file channel landed where.
        EXPECT_EQ (capture->audio.getSample (h, 1000), music.getSample (fileChannelOf[h], 1000));
    }

    passes.attach (nullptr);
    processor.reset();
}

} // namespace
