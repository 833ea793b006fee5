#pragma once

// `kvr-host compare`: one comparison driven through the plug-in as a user in
// a host would drive it, on the message thread's loop. It opens the plug-in,
// selects A's clip and asks for a capture (the plug-in has the host run its
// analysis pass), then B's; waits, on the loop and never by sleeping, for the
// session's scans and comparison (a session error ends the wait); lets AUTO
// follow the comparison's verdict; optionally closes and reopens the plug-in,
// renders B's clip through a real pass; and prints the report. Every step
// starts from a message: a pass's end, or the session's change message.
//
// Whatever ends the job (done or failed), it closes the plug-in only once the
// session's workers are idle, so that nothing of the plug-in runs on while
// the process exits.

#include "host/app/HostPasses.h"
#include "host/compare/CompareOptions.h"
#include "host/compare/Report.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <memory>
#include <ostream>

namespace kvr::host
{

class CompareJob final : private juce::ChangeListener, private juce::Timer
{
public:
    /** Report to out, errors and progress to err; progress only when
        showProgress (a terminal). */
    CompareJob (CompareOptions options, std::ostream& out, std::ostream& err, bool showProgress);
    ~CompareJob() override;

    /** Runs the job on the calling thread, the message thread, until it
        ends; the exit status: 0 done, 1 failed. */
    int run();

private:
    enum class Step
    {
        starting,
        capturingA,
        capturingB,
        comparing,
        rendering,
        ending
    };

    void start();
    bool openClips();
    bool openInstance();
    void closeInstance();
    bool openRenderFile();
    void capture (int slot);
    void passEnded (const PassReport& report);
    void checkResults();
    void afterResults();
    void startRender();
    void writeReport();
    void fail (const juce::String& message);
    void finishWhenIdle();
    bool sessionIdle() const;
    void end();
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;
    void clearProgress();

    CompareOptions options;
    std::ostream& out;
    std::ostream& err;
    const bool showProgress;

    Step step = Step::starting;
    bool failed = false;
    bool ended = false;
    bool reopened = false;

    HostTimeline timeline { "kvr-host" };
    std::shared_ptr<ClipAudio> clipA, clipB;
    int trackA = -1, trackB = -1;
    std::unique_ptr<HostPasses> passes;
    std::unique_ptr<PluginInstance> instance;
    Session* session = nullptr;
    std::shared_ptr<const CapturedAudio> capturedA, capturedB;

    std::unique_ptr<juce::AudioFormatWriter> writer;
    std::atomic<float> renderPeak { 0.0f };   // render thread while the pass runs
    ReportedRender rendered;
    std::vector<float*> fileOrder;            // render thread: the output in the file's channel order

    // Stage times, seconds.
    using Clock = std::chrono::steady_clock;
    Clock::time_point began = Clock::now(), bCaptured;
    double decodeSeconds = 0.0, passSeconds = 0.0, scanSeconds = -1.0, compareSeconds = -1.0, renderSeconds = 0.0;

    std::shared_ptr<int> alive = std::make_shared<int> (0);   // what pass messages check before they run
};

} // namespace kvr::host
