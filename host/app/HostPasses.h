#pragma once

// The host stand-in's offline passes: an analysis thread and a render thread
// of its own, each running one pass at a time over the timeline's selection
// through the plug-in's host processor, block by block, as a host's AudioSuite
// does. It is also the host-processing delegate the plug-in reaches through
// its controller: ForceAnalyze only queues an analysis pass over the current
// selection and returns (the plug-in asks under its session's requester lock,
// and a pass run inside the call would re-enter the session), refusing it
// when that pass can run nothing.
//
// Per pass the controller reports the clip's rate and stem format, the
// processor gets the source range (InitOutputBounds) and each block's
// location, counted from the start of the range. A preview pass sends the
// preview-state notification 'ASPv' (1) before it starts and (0) after it
// ends, and releases each block no sooner than it would play in real time.
//
// Threads. attach and render are called from the message thread; the passes
// run on the two threads; onPassEnd is called on the pass's own thread (hand
// it to the message thread yourself). Destruction stops the running pass at
// its next block (the pass is still ended with its post call), drops the
// queued ones and joins both threads.

#include "host/app/HostTimeline.h"
#include "host/app/PluginInstance.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kvr::host
{

/** How one pass went. */
struct PassReport
{
    enum class Kind
    {
        analysis,
        render
    };

    Kind kind = Kind::analysis;
    juce::String error;           // empty when the pass ran to its end
    std::int64_t samples = 0;     // per channel, handed to the plug-in
    double seconds = 0.0;         // the whole pass
    double decodeSeconds = 0.0;   // of which reading the clip
};

class HostPasses final : public AAX_IHostProcessorDelegate
{
public:
    using Listener = std::function<void (const PassReport&)>;

    /** ForceAnalyze's answer when the pass it queues will run nothing: no
        plug-in is attached, or nothing is selected (the pass's end says
        which). */
    static constexpr AAX_Result noPass = -29101;

    /** Samples per analysis block and per render block. */
    static constexpr int analysisWindow = 16384;
    static constexpr int renderWindow = 4096;

    HostPasses (HostTimeline& timeline, Listener onPassEnd);
    ~HostPasses() override;

    HostPasses (const HostPasses&) = delete;
    HostPasses& operator= (const HostPasses&) = delete;

    /** The instance whose processor the passes drive, or none; only between
        passes. A pass without an instance ends at once with an error. */
    void attach (PassTarget* instance);

    /** Where a render pass's output goes: n samples of each channel, in the
        host's order; false stops the pass (the reason in error). */
    using Sink = std::function<bool (const float* const* channels, int numChannels, int n, juce::String& error)>;

    /** Queues a render pass over the current selection (a preview when asked)
        with as many outputs as the clip has channels. */
    void render (bool preview, Sink sink);
    /** The same over source, what the timeline's passSource gave. */
    void render (const PassSource& source, bool preview, Sink sink);

    /** The running pass's share done, 0 to 1; 0 between passes. */
    float progress() const { return passProgress.load(); }

    /** Test seam: while held, queued passes wait to start. */
    void holdForTesting (bool hold);

    // AAX_IHostProcessorDelegate
    AAX_Result ForceAnalyze() override;
    /** The running pass's source: location counts from the pass's start. */
    AAX_Result GetAudio (float* const audio[], std::int32_t numChannels, std::int64_t location,
                         std::int32_t* ioNumSamples) override;

private:
    /** One thread that runs queued jobs in order. */
    class PassThread
    {
    public:
        PassThread (const char* name, HostPasses& owner);
        ~PassThread();
        void post (std::function<void()> job);

    private:
        void run();
        HostPasses& owner;
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
        std::thread thread;
    };

    void runAnalysis (std::optional<PassSource> source);
    void runRender (std::optional<PassSource> source, bool preview, const Sink& sink);
    PassTarget* prepare (const std::optional<PassSource>& source, PassReport& report);
    void finish (PassReport& report, std::chrono::steady_clock::time_point began, const PassSource* source,
                 double decodedBefore);
    bool waitUntilReleased();

    HostTimeline& timeline;
    Listener onPassEnd;
    std::atomic<PassTarget*> instance { nullptr };
    std::atomic<bool> stopping { false };
    std::atomic<float> passProgress { 0.0f };

    std::mutex holdLock;
    std::condition_variable holdChanged;
    bool held = false;

    std::mutex currentLock;
    std::optional<PassSource> current;   // the running pass's source, for GetAudio

    // Last: started after everything above exists, joined before it goes.
    std::unique_ptr<PassThread> analysisThread, renderThread;
};

} // namespace kvr::host
