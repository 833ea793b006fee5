#include "host/compare/CompareJob.h"

#include "host/app/FileArgument.h"
#include "host/compare/Printable.h"
#include "host/compare/RenderFile.h"
#include "host/material/DemoPair.h"
#include "session/Session.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvr::host
{
namespace
{
    constexpr double minSensitivityDb = -50.0, maxSensitivityDb = -10.0;

    double secondsSince (std::chrono::steady_clock::time_point t)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - t).count();
    }

    /** The plug-in's shared object, loaded once for the process and never
        unloaded. */
    const PluginBundle* loadedBundle (juce::String& error)
    {
        static std::unique_ptr<PluginBundle> bundle;
        static std::string loadError;
        if (bundle == nullptr && loadError.empty())
        {
            bundle = PluginBundle::load (bundledPlugin().getFullPathName().toStdString(), loadError);
            if (bundle == nullptr && loadError.empty())
                loadError = "the plug-in could not be loaded";
        }
        error = loadError;
        return bundle.get();
    }

    int monitorSource (const juce::String& monitor)
    {
        return monitor == "a" ? 0 : monitor == "diff" ? 2 : 1;
    }
} // namespace

CompareJob::CompareJob (CompareOptions o, std::ostream& output, std::ostream& errors, bool progress)
    : options (std::move (o)), out (output), err (errors), showProgress (progress)
{
}

CompareJob::~CompareJob()
{
    stopTimer();
    passes.reset();
    closeInstance();
}

int CompareJob::run()
{
    juce::MessageManager::callAsync ([this, token = std::weak_ptr<int> (alive)] {
        if (token.lock() != nullptr)
            start();
    });
    juce::MessageManager::getInstance()->runDispatchLoop();
    return status;
}

//==============================================================================
void CompareJob::start()
{
    if (showProgress)
        startTimerHz (10);
    if (! checkRenderTarget() || ! openClips() || ! checkRange())
        return;

    trackA = timeline.addTrack (clipA);
    trackB = timeline.addTrack (clipB);
    passes = std::make_unique<HostPasses> (timeline, [this, token = std::weak_ptr<int> (alive)] (const PassReport& r) {
        juce::MessageManager::callAsync ([this, token, r] {
            if (token.lock() != nullptr)
                passEnded (r);
        });
    });
    if (! openInstance())
        return;

    // The user's settings, as a host and the editor set them: the sensitivity
    // as the host parameter, the mode in the session.
    if (options.sensitivityDb)
        instance->parameters().automate ("Sensitivity", (*options.sensitivityDb - minSensitivityDb)
                                                            / (maxSensitivityDb - minSensitivityDb));
    if (options.mode != "auto")
        session->updateSettings ([detail = options.mode == "detail"] (DiffSettings& s) { s.detail = detail; });
    capture (A);
}

// Before anything is read, so that a target that must not be written fails
// the job before any work is done.
bool CompareJob::checkRenderTarget()
{
    if (! options.render)
        return true;
    std::vector<RenderSource> sources;
    for (const auto& [slot, file] : { std::pair { "A", &options.a }, std::pair { "B", &options.b } })
        if (file->has_value())
            sources.push_back ({ slot, **file });
    juce::String refusal;
    const auto path = host::checkRenderTarget (*options.render, sources, "the report is written into", refusal);
    if (! path)
    {
        fail ("cannot write " + options.render->getFullPathName() + ": " + refusal);
        return false;
    }
    renderPath = *path;
    return true;
}

bool CompareJob::openClips()
{
    if (! options.a)
    {
        auto pair = material::makeDemoPair();
        clipA = memoryClip (std::move (pair.a), pair.sampleRate, "demo A");
        clipB = memoryClip (std::move (pair.b), pair.sampleRate, "demo B");
        return true;
    }
    juce::String error;
    clipA = openAudioFile (*options.a, error);
    if (clipA == nullptr)
    {
        fail ("A " + options.a->getFullPathName() + ": " + error);
        return false;
    }
    clipB = openAudioFile (*options.b, error);
    if (clipB == nullptr)
    {
        fail ("B " + options.b->getFullPathName() + ": " + error);
        return false;
    }
    for (const auto& [slot, clip] : { std::pair { "A ", clipA.get() }, std::pair { "B ", clipB.get() } })
        if (clip->warning().isNotEmpty())
            err << "kvr-host: " << printable ("warning: " + juce::String (slot) + clip->origin() + ": " + clip->warning())
                << "\n";
    return true;
}

// As soon as B's rate is known, before anything is compared: a range that
// holds no whole sample of B is a wrong command line, one that runs past B's
// end a wrong file.
bool CompareJob::checkRange()
{
    if (! options.range)
        return true;
    const auto [start, end] = rangeSamples();
    const auto rangeText = stringOfBytes (options.rangeText);
    if (end <= start)
    {
        failUsage ("--range " + rangeText + " holds no sample of B, whose samples are "
                   + juce::String (1000.0 / clipB->sampleRate(), 4) + " ms apart at " + juce::String (clipB->sampleRate())
                   + " Hz");
        return false;
    }
    if (options.range->second > double (clipB->length()) / clipB->sampleRate() + 1e-9)
    {
        fail ("the range " + rangeText + " s reaches past the end of B ("
              + juce::String (double (clipB->length()) / clipB->sampleRate(), 3) + " s)");
        return false;
    }
    return true;
}

std::pair<std::int64_t, std::int64_t> CompareJob::rangeSamples() const
{
    return { std::int64_t (std::llround (options.range->first * clipB->sampleRate())),
             std::int64_t (std::llround (options.range->second * clipB->sampleRate())) };
}

// Made only now that the render starts: a run stopped before it leaves
// nothing, and the file is one with no name until it is complete.
bool CompareJob::openRenderFile()
{
    const auto& file = *options.render;
    std::string error;
    renderFile = RenderFile::open (renderPath, error);
    if (renderFile == nullptr)
    {
        fail ("cannot write " + file.getFullPathName() + ": " + juce::String (error));
        return false;
    }
    auto stream = renderFile->createStream();
    juce::WavAudioFormat wav;
    // 32-bit WAV is float: a render keeps every sample as the plug-in made it.
    writer.reset (wav.createWriterFor (stream.get(), clipB->sampleRate(), unsigned (clipB->numChannels()), 32, {}, 0));
    if (writer == nullptr)
    {
        fail ("cannot write " + file.getFullPathName() + ": no WAV writer for " + juce::String (clipB->numChannels())
              + " channels at " + juce::String (clipB->sampleRate()) + " Hz");
        return false;
    }
    stream.release();   // the writer owns it now
    return true;
}

bool CompareJob::openInstance()
{
    juce::String error;
    const auto* bundle = loadedBundle (error);
    if (bundle == nullptr)
    {
        fail (error);
        return false;
    }
    instance = PluginInstance::open (*bundle, *passes, error);
    if (instance == nullptr)
    {
        fail (error);
        return false;
    }
    session = instance->session();
    session->addChangeListener (this);
    passes->attach (instance.get());
    return true;
}

void CompareJob::closeInstance()
{
    if (passes != nullptr)
        passes->attach (nullptr);
    if (session != nullptr)
        session->removeChangeListener (this);
    session = nullptr;
    instance.reset();
}

void CompareJob::capture (int slot)
{
    // As the editor's CAPTURE does: the slot, the armed flag, the request.
    timeline.selectClip (slot == A ? trackA : trackB);
    step = slot == A ? Step::capturingA : Step::capturingB;
    timerCallback();
    session->pendingSlot = slot;
    session->captureArmed = true;
    // A pass the host refuses ends with its reason, which fails the job.
    if (session->requestAnalysis() == Session::AnalysisRequest::unavailable)
    {
        session->captureArmed = false;
        fail ("the plug-in's host processor did not register for analysis passes");
    }
}

//==============================================================================
void CompareJob::passEnded (const PassReport& report)
{
    if (ended)
        return;
    if (report.kind == PassReport::Kind::analysis)
    {
        decodeSeconds += report.decodeSeconds;
        passSeconds += report.seconds - report.decodeSeconds;
    }
    else
    {
        decodeSeconds += report.decodeSeconds;
        renderSeconds = report.seconds;
    }

    const auto slotName = step == Step::capturingA ? "A" : "B";
    if (report.error.isNotEmpty())
    {
        fail (juce::String (step == Step::rendering ? "rendering" : "capturing ") + (step == Step::rendering ? "" : slotName)
              + ": " + report.error);
        return;
    }
    if (const auto error = session->takeLastError(); error.isNotEmpty())
    {
        fail (error);
        return;
    }

    switch (step)
    {
        case Step::capturingA:
            capturedA = session->capture (A);
            if (capturedA == nullptr)
                fail ("the plug-in kept no capture of A");
            else
                capture (B);
            break;
        case Step::capturingB:
            capturedB = session->capture (B);
            if (capturedB == nullptr)
            {
                fail ("the plug-in kept no capture of B");
                break;
            }
            bCaptured = Clock::now();
            step = Step::comparing;
            timerCallback();
            checkResults();
            break;
        case Step::rendering:
            if (! finishRenderFile())
                break;
            rendered.peakDb = renderPeak.load() > 0.0f ? 20.0f * std::log10 (renderPeak.load()) : -200.0f;
            rendered.samples = report.samples;
            writeReport();
            break;
        case Step::starting:
        case Step::comparing:
        case Step::ending:
            break;
    }
}

void CompareJob::changeListenerCallback (juce::ChangeBroadcaster*)
{
    if (ended || session == nullptr)
        return;
    if (step == Step::comparing)
    {
        checkResults();
        return;
    }
    if (const auto error = session->takeLastError(); error.isNotEmpty())
        fail (error);
}

void CompareJob::checkResults()
{
    if (const auto error = session->takeLastError(); error.isNotEmpty())
    {
        fail (error);
        return;
    }
    const bool scansDone = session->peakLevels (A) && session->peakLevels (B) && session->clicks (A) != nullptr
                           && session->clicks (B) != nullptr;
    const auto comparison = session->comparison();
    const bool compared = comparison != nullptr && session->regions() != nullptr && ! session->analysisRunning.load();
    if (scansDone && scanSeconds < 0.0)
        scanSeconds = secondsSince (bCaptured);
    if (compared && compareSeconds < 0.0)
        compareSeconds = secondsSince (bCaptured);
    if (! scansDone || ! compared)
        return;

    // AUTO follows the comparison's verdict; the regions are found again on
    // this thread when it changes the mode.
    if (options.mode == "auto" && session->settings().detail != comparison->suitsDetail)
        session->updateSettings ([detail = comparison->suitsDetail] (DiffSettings& s) { s.detail = detail; });
    afterResults();
}

void CompareJob::afterResults()
{
    if (options.reopen && ! reopened)
    {
        // Closing parks the session; the instance opened next adopts it.
        reopened = true;
        closeInstance();
        if (! openInstance())
            return;
        if (session->capture (A) != capturedA || session->capture (B) != capturedB)
        {
            fail ("the reopened plug-in did not keep the captures");
            return;
        }
    }
    if (options.render)
        startRender();
    else
        writeReport();
}

void CompareJob::startRender()
{
    if (! openRenderFile())
        return;
    step = Step::rendering;
    timerCallback();
    session->monitorSource = monitorSource (options.monitor);
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
    if (options.range)
        range = rangeSamples();
    timeline.selectClip (trackB, range);
    const auto source = timeline.passSource();
    rendered = { options.render->getFullPathName(), options.monitor, options.preview,
                 source ? source->in : 0, 0, -200.0f };

    const auto order = clipB->hostOrder().fileChannel;
    passes->render (options.preview, [this, order] (const float* const* channels, int numChannels, int n,
                                                    juce::String& error) {
        // Host order back to the file's.
        fileOrder.resize (size_t (numChannels));
        for (int h = 0; h < numChannels; ++h)
        {
            fileOrder[size_t (order[size_t (h)])] = const_cast<float*> (channels[h]);
            const auto range = juce::FloatVectorOperations::findMinAndMax (channels[h], n);
            renderPeak = std::max ({ renderPeak.load(), std::abs (range.getStart()), std::abs (range.getEnd()) });
        }
        if (writer->writeFromFloatArrays (fileOrder.data(), numChannels, n))
            return true;
        const auto why = renderFile->writeFailure();
        error = "writing " + options.render->getFullPathName() + " failed" + (why.empty() ? "" : ": " + juce::String (why));
        return false;
    });
}

void CompareJob::writeReport()
{
    CompareReport report;
    const auto clipOf = [this] (Slot slot, const ClipAudio& clip) {
        ReportedClip reported { clip.name(), clip.origin(), session->capture (slot), session->peakLevels (slot), {} };
        if (const auto flags = session->clicks (slot))
            reported.flags = *flags;
        return reported;
    };
    report.a = clipOf (A, *clipA);
    report.b = clipOf (B, *clipB);
    report.comparison = session->comparison();
    if (const auto regions = session->regions())
        report.regions = *regions;
    report.settings = session->settings();
    report.modeChoice = options.mode;
    if (options.render)
        report.render = rendered;

    clearProgress();
    errno = 0;
    if (options.json)
        writeJson (out, report);
    else
        writeText (out, report);
    out.flush();
    if (! out)
    {
        const int error = errno;
        if (error == EPIPE)
        {
            // The reader has gone (`| head`): nobody is left to tell, as
            // with any command-line tool whose output is cut short.
            status = 1;
            end();
            return;
        }
        fail ("cannot write the report: "
              + (error != 0 ? juce::String (std::strerror (error)) : juce::String ("the output refused it")));
        return;
    }

    if (std::getenv ("KVR_PROFILE") != nullptr)
        err << "kvr-host: stage times: decode " << decodeSeconds << " s, analysis passes " << passSeconds
            << " s, scans " << scanSeconds << " s and comparison " << compareSeconds
            << " s after B's pass, render " << renderSeconds << " s, total " << secondsSince (began) << " s\n";
    end();
}

//==============================================================================
bool CompareJob::finishRenderFile()
{
    // The writer's end writes the header's sizes and hands the rest to the
    // file.
    writer.reset();
    std::string error;
    if (! renderFile->finish (error))
    {
        fail ("cannot write " + options.render->getFullPathName() + ": " + juce::String (error));
        return false;
    }
    renderFile.reset();
    return true;
}

void CompareJob::fail (const juce::String& message)
{
    if (ended)
        return;
    status = 1;
    clearProgress();
    err << "kvr-host: " << printable (message) << "\n";
    err.flush();
    end();
}

void CompareJob::failUsage (const juce::String& message)
{
    if (ended)
        return;
    status = 2;
    clearProgress();
    err << "kvr-host compare: " << printable (message) << "\n" << compareUsage;
    err.flush();
    end();
}

void CompareJob::end()
{
    if (ended)
        return;
    ended = true;
    step = Step::ending;
    stopTimer();
    clearProgress();
    // No pass runs from here on: the running one stops at its next block, and
    // what its end publishes is published before this returns.
    passes.reset();
    writer.reset();
    renderFile.reset();   // what a render that did not finish wrote
    stopSessionWork();
    closeInstance();
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

// Nothing of the session may run on once the job has ended, and nothing of it
// is waited for through a message: a scan that failed never publishes its
// flags and says so only once, in lastError, which the next error may
// replace. So the scans are cancelled and joined, and the comparison, which
// ends by itself, is waited for. A job that is done finds them all ended.
void CompareJob::stopSessionWork()
{
    if (session == nullptr)
        return;
    for (const auto slot : { A, B })
        session->startClickScan (slot, nullptr);
    session->waitForAnalysis();
}

//==============================================================================
// Each step shows as it starts, then ten times a second.
void CompareJob::timerCallback()
{
    if (! showProgress)
        return;
    juce::String text;
    switch (step)
    {
        case Step::capturingA: text = "capturing A " + juce::String (int (passes->progress() * 100)) + "%"; break;
        case Step::capturingB: text = "capturing B " + juce::String (int (passes->progress() * 100)) + "%"; break;
        case Step::comparing:
            text = "comparing " + juce::String (int ((session != nullptr ? session->analysisProgress.load() : 0.0f) * 100)) + "%";
            break;
        case Step::rendering: text = "rendering " + juce::String (int (passes->progress() * 100)) + "%"; break;
        case Step::starting:
        case Step::ending: return;
    }
    err << "\r" << text.paddedRight (' ', 24).toStdString();
    err.flush();
}

void CompareJob::clearProgress()
{
    if (! showProgress)
        return;
    err << "\r" << std::string (24, ' ') << "\r";
    err.flush();
}

} // namespace kvr::host
