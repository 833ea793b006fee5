/*
 * Runs a plug-in's analysis and render passes over a timeline selection, each kind on its own
 * worker thread that runs posted jobs in order. A pass prepares the plug-in with the clip's rate,
 * stem format and bounds, and publishes the selection as current so that GetAudio can serve the
 * plug-in's own reads. It then feeds the clip to the processor block by block, and finish clears
 * current and hands the report to the listener. A hold for testing keeps queued jobs waiting, and
 * stopping drops them.
 */
#include "host/app/HostPasses.h"

#include <chrono>

namespace kvr::host
{
namespace
{
    // Sent to the plug-in with 1 when a preview render starts and with 0 when it ends.
    constexpr AAX_CTypeID previewState = 0x41535076;   // 'ASPv'

    double secondsSince (std::chrono::steady_clock::time_point began)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count();
    }

    /** A pass's error for a clip that did not deliver: the clip, and why. */
    juce::String readFailed (const ClipAudio& clip)
    {
        const auto why = clip.readFailure();
        // A clip that gives no reason yields only "reading <name> failed".
        return "reading " + clip.name() + " failed" + (why.isEmpty() ? juce::String() : ": " + why);
    }

    /** Channels of one block, and their pointers. */
    struct BlockBuffer
    {
        // The pointers are taken once and stay valid while audio keeps the size it was built with.
        BlockBuffer (int numChannels, int numSamples) : audio (numChannels, numSamples)
        {
            for (int c = 0; c < numChannels; ++c)
                pointers.push_back (audio.getWritePointer (c));
        }
        juce::AudioBuffer<float> audio;
        std::vector<float*> pointers;
    };
} // namespace

//==============================================================================
HostPasses::PassThread::PassThread (const char* name, HostPasses& passes) : owner (passes)
{
    // The thread starts in the constructor and uses this object until the destructor joins it.
    thread = std::thread ([this, name] {
        juce::Thread::setCurrentThreadName (name);
        run();
    });
}

// Queued jobs are cleared so they never run, and join waits for a job already running to return.
HostPasses::PassThread::~PassThread()
{
    {
        const std::lock_guard<std::mutex> hold (lock);
        stopping = true;
        jobs.clear();
    }
    changed.notify_all();
    thread.join();
}

void HostPasses::PassThread::post (std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> hold (lock);
        jobs.push_back (std::move (job));
    }
    changed.notify_all();
}

void HostPasses::PassThread::run()
{
    for (;;)
    {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> hold (lock);
            // Stopping is checked before the queue, so jobs still waiting are dropped, not run.
            changed.wait (hold, [this] { return stopping || ! jobs.empty(); });
            if (stopping)
                return;
            // The job is moved out under the lock and run outside it, so post never waits for a
            // running job.
            job = std::move (jobs.front());
            jobs.pop_front();
        }
        // False when the owner is being destroyed: the job is then skipped.
        if (owner.waitUntilReleased())
            job();
    }
}

//==============================================================================
HostPasses::HostPasses (HostTimeline& t, Listener listener) : timeline (t), onPassEnd (std::move (listener))
{
    analysisThread = std::make_unique<PassThread> ("kvr-host analysis", *this);
    renderThread = std::make_unique<PassThread> ("kvr-host render", *this);
}

HostPasses::~HostPasses()
{
    // Stopping is set before the hold is released, so a thread waiting in waitUntilReleased wakes,
    // sees it and skips its job; only then are the threads joined.
    stopping = true;
    holdForTesting (false);
    analysisThread.reset();
    renderThread.reset();
}

void HostPasses::attach (PassTarget* plugin)
{
    instance = plugin;
}

void HostPasses::holdForTesting (bool hold)
{
    {
        const std::lock_guard<std::mutex> guard (holdLock);
        held = hold;
    }
    holdChanged.notify_all();
}

bool HostPasses::waitUntilReleased()
{
    std::unique_lock<std::mutex> guard (holdLock);
    // Waits while held, unless the owner is stopping.
    holdChanged.wait (guard, [this] { return ! held || stopping.load(); });
    return ! stopping.load();
}

AAX_Result HostPasses::ForceAnalyze()
{
    // The selection as it is when asked: the pass plays what the user had
    // selected when pressing CAPTURE. One that can run nothing still ends,
    // with its reason, and the plug-in hears at once that none will come.
    const auto source = timeline.passSource();
    const bool runs = source.has_value() && instance.load() != nullptr;
    analysisThread->post ([this, source] { runAnalysis (source); });
    // Whether a pass runs is only foreseen here: prepare in the job checks the plug-in and
    // selection again.
    return runs ? AAX_SUCCESS : noPass;
}

void HostPasses::render (bool preview, Sink sink)
{
    // The selection is taken when render is called, not when the job runs.
    renderThread->post ([this, source = timeline.passSource(), preview, sink = std::move (sink)] {
        runRender (source, preview, sink);
    });
}

void HostPasses::render (const PassSource& source, bool preview, Sink sink)
{
    renderThread->post ([this, source, preview, sink = std::move (sink)] { runRender (source, preview, sink); });
}

AAX_Result HostPasses::GetAudio (float* const audio[], std::int32_t numChannels, std::int64_t location,
                                 std::int32_t* ioNumSamples)
{
    if (audio == nullptr || ioNumSamples == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    const std::lock_guard<std::mutex> hold (currentLock);
    // The plug-in must ask for exactly the clip's channels, and only while a pass is current.
    if (! current || numChannels != current->clip->numChannels() || *ioNumSamples < 0)
        return AAX_ERROR_INVALID_VALUE;
    for (int c = 0; c < numChannels; ++c)
        if (audio[c] == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
    // location counts from the start of the pass, so it is shifted by the selection's in point
    // before it is mapped into the clip. The lock is held through the read, so finish cannot clear
    // current in the middle of it.
    return current->clip->read (audio, current->clipPosition (current->in + location), *ioNumSamples)
               ? AAX_SUCCESS
               : AAX_ERROR_INVALID_VALUE;
}

//==============================================================================
PassTarget* HostPasses::prepare (const std::optional<PassSource>& source, PassReport& report)
{
    auto* plugin = instance.load();
    if (plugin == nullptr)
        report.error = "no plug-in is open";
    else if (! source)
        report.error = "nothing is selected on the timeline";
    if (! report.error.isEmpty())
        return nullptr;

    auto& controller = plugin->parameters();
    controller.setSampleRate (AAX_CSampleRate (source->clip->sampleRate()));
    controller.setInputStemFormat (source->clip->hostOrder().stemFormat());
    std::int64_t start = 0, end = 0;
    plugin->processor().InitOutputBounds (source->in, source->out, &start, &end);
    {
        const std::lock_guard<std::mutex> hold (currentLock);
        // Published before the pass starts, so that GetAudio can serve the plug-in's reads made
        // during the pass.
        current = source;
    }
    passProgress = 0.0f;
    return plugin;
}

void HostPasses::finish (PassReport& report, std::chrono::steady_clock::time_point began, const PassSource* source,
                         double decodedBefore)
{
    {
        const std::lock_guard<std::mutex> hold (currentLock);
        current.reset();
    }
    report.seconds = secondsSince (began);
    if (source != nullptr)
        report.decodeSeconds = source->clip->decodeSeconds() - decodedBefore;
    passProgress = 0.0f;
    if (onPassEnd)
        onPassEnd (report);
}

void HostPasses::runAnalysis (std::optional<PassSource> source)
{
    const auto began = std::chrono::steady_clock::now();
    PassReport report;
    report.kind = PassReport::Kind::analysis;
    auto* plugin = prepare (source, report);
    if (plugin == nullptr)
    {
        finish (report, began, nullptr, 0.0);
        return;
    }

    auto& processor = plugin->processor();
    const int channels = source->clip->numChannels();
    const double decodedBefore = source->clip->decodeSeconds();
    // A refusal ends the loop before its first block, yet PostAnalyze is still called below.
    if (const auto result = processor.PreAnalyze (channels, analysisWindow); result != AAX_SUCCESS)
        report.error = "the plug-in refused the analysis pass (" + juce::String (result) + ")";

    BlockBuffer block (channels, analysisWindow);
    const auto length = source->length();
    for (std::int64_t offset = 0; offset < length && report.error.isEmpty() && ! stopping.load();
         offset += analysisWindow)
    {
        // The last block is shorter. With a window of 1024 and a length of 2500, blocks of 1024,
        // 1024 and 452 samples are read.
        std::int32_t n = std::int32_t (std::min<std::int64_t> (analysisWindow, length - offset));
        if (! source->clip->read (block.pointers.data(), source->clipPosition (source->in + offset), n))
        {
            report.error = readFailed (*source->clip);
            break;
        }
        processor.SetLocation (offset);
        // The plug-in may lower n. A refused block does not break out: the error ends the loop at
        // its next check, after samples and progress have counted that block.
        if (const auto result = processor.AnalyzeAudio (block.pointers.data(), channels, &n); result != AAX_SUCCESS)
            report.error = "the plug-in refused an analysis block (" + juce::String (result) + ")";
        report.samples = offset + n;
        // A fraction from 0 to 1 of the selection done, reset to 0 by prepare and finish.
        passProgress = float (double (report.samples) / double (length));
    }
    processor.PostAnalyze();
    finish (report, began, &*source, decodedBefore);
}

void HostPasses::runRender (std::optional<PassSource> source, bool preview, const Sink& sink)
{
    const auto began = std::chrono::steady_clock::now();
    PassReport report;
    report.kind = PassReport::Kind::render;
    auto* plugin = prepare (source, report);
    if (plugin == nullptr)
    {
        finish (report, began, nullptr, 0.0);
        return;
    }

    auto& processor = plugin->processor();
    auto& controller = plugin->parameters();
    const int channels = source->clip->numChannels();
    const double decodedBefore = source->clip->decodeSeconds();
    // Passed by address to notify, so these must be named values, not temporaries.
    const std::int32_t on = 1, off = 0;
    if (preview)
        controller.notify (previewState, &on, sizeof (on));
    processor.PreRender (channels, channels, renderWindow);

    BlockBuffer input (channels, renderWindow), output (channels, renderWindow);
    const auto length = source->length();
    const auto playStart = std::chrono::steady_clock::now();
    for (std::int64_t offset = 0; offset < length && report.error.isEmpty() && ! stopping.load();
         offset += renderWindow)
    {
        std::int32_t n = std::int32_t (std::min<std::int64_t> (renderWindow, length - offset));
        if (! source->clip->read (input.pointers.data(), source->clipPosition (source->in + offset), n))
        {
            report.error = readFailed (*source->clip);
            break;
        }
        // Cleared so that any channel or sample the plug-in leaves unwritten is silence.
        output.audio.clear();
        processor.SetLocation (offset);
        if (const auto result = processor.RenderAudio (input.pointers.data(), channels, output.pointers.data(),
                                                       channels, &n);
            result != AAX_SUCCESS)
        {
            report.error = "the plug-in refused a render block (" + juce::String (result) + ")";
            break;
        }
        // The sink stops the pass by returning false, and may set the report's error as it does.
        if (! sink (output.pointers.data(), channels, n, report.error))
            break;
        report.samples = offset + n;
        passProgress = float (double (report.samples) / double (length));
        // Each sleep runs to a time measured from playStart, not from the last block, so the waits
        // do not add up drift. At 48000 Hz, the block that brings samples to 96000 sleeps until 2
        // s after playStart.
        if (preview)
            std::this_thread::sleep_until (playStart + std::chrono::duration<double> (double (report.samples)
                                                                                       / source->clip->sampleRate()));
    }
    // Called however the loop ended, and the preview notice is then withdrawn.
    processor.PostRender();
    if (preview)
        controller.notify (previewState, &off, sizeof (off));
    finish (report, began, &*source, decodedBefore);
}

} // namespace kvr::host
