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
// Whatever ends the job (done or failed), it ends on the spot and closes the
// plug-in only once nothing of it runs any more, so that nothing runs on
// while the process exits: the passes are stopped, the session's scans
// cancelled and joined, its comparison waited for. The end never waits for a
// message: a failed worker may send none, and a failure may arrive in any
// order with the results.
//
// The render goes to a file of its own in the target's folder, made as the
// render starts, which replaces the target once the pass has written it all
// (RenderFile.h): a run that fails or is stopped leaves whatever was at that
// path as it was. The target is checked before anything else is done: a
// rename puts the render in place of anything but a folder, so a target that
// is A or B (under any name), that is not a regular file, that the user may
// not write, that is the file standard output goes to, or whose folder takes
// no new file is refused. A link is written through: its file is replaced,
// the link kept. A report that cannot be written fails the job, quietly when
// its reader has gone away.

#include "host/app/HostPasses.h"
#include "host/compare/CompareOptions.h"
#include "host/compare/RenderFile.h"
#include "host/compare/Report.h"

#include <juce_audio_formats/juce_audio_formats.h>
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
        ends; the exit status: 0 done, 1 failed, 2 a range that holds no
        sample of B (known only once B's header is read). */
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
    bool checkRenderTarget();
    bool openClips();
    bool openInstance();
    void closeInstance();
    bool checkRange();
    std::pair<std::int64_t, std::int64_t> rangeSamples() const;
    bool openRenderFile();
    void capture (int slot);
    void passEnded (const PassReport& report);
    void checkResults();
    void afterResults();
    void startRender();
    void writeReport();
    bool finishRenderFile();
    void fail (const juce::String& message);
    void failUsage (const juce::String& message);
    void end();
    void stopSessionWork();
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;
    void clearProgress();

    CompareOptions options;
    std::ostream& out;
    std::ostream& err;
    const bool showProgress;

    Step step = Step::starting;
    int status = 0;   // the exit status
    bool ended = false;
    bool reopened = false;

    HostTimeline timeline { "kvr-host" };
    std::shared_ptr<ClipAudio> clipA, clipB;
    int trackA = -1, trackB = -1;
    std::unique_ptr<HostPasses> passes;
    std::unique_ptr<PluginInstance> instance;
    Session* session = nullptr;
    std::shared_ptr<const CapturedAudio> capturedA, capturedB;

    std::string renderPath;                  // options.render, its links followed
    std::unique_ptr<RenderFile> renderFile;  // while the render runs, until it replaces renderPath
    std::unique_ptr<juce::AudioFormatWriter> writer;   // writes into renderFile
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
