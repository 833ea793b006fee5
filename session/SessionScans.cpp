// The single-clip scans of the two slots, their level-flag rescans when the
// ceiling drops, the per-channel spectrograms, and the flags filtered again
// when the flag settings change.

#include "session/SessionWorkers.h"

#include "engine/overview/Peaks.h"
#include "platform/Qos.h"

#include <algorithm>
#include <iterator>

namespace kvr
{
namespace
{
    using CapturePtr = std::shared_ptr<const CapturedAudio>;
    using FlagsPtr = std::shared_ptr<const std::vector<Click>>;

    // Made before they are needed: storing a copy allocates nothing, so the
    // text still gets through when memory has run out.
    const juce::String noMemoryForFlagsText[2] = { "Not enough memory to check A for flags.",
                                                   "Not enough memory to check B for flags." };
    const juce::String noMemoryToFilterText ("Not enough memory to show the flags for these settings.");

    bool isGlitch (const Click& c)
    {
        return c.kind == Click::Kind::CutToSilence || c.kind == Click::Kind::CutFromSilence
               || c.kind == Click::Kind::Click;
    }

    // All flags sorted by position; a stable sort keeps glitches before level
    // flags that share a position.
    FlagsPtr rawList (const std::vector<Click>& glitches, const std::vector<Click>& levelFlags)
    {
        std::vector<Click> all;
        all.reserve (glitches.size() + levelFlags.size());
        all.insert (all.end(), glitches.begin(), glitches.end());
        all.insert (all.end(), levelFlags.begin(), levelFlags.end());
        std::stable_sort (all.begin(), all.end(), [] (const Click& x, const Click& y) { return x.position < y.position; });
        return std::make_shared<const std::vector<Click>> (std::move (all));
    }
}

// One scan (or level rescan) of one slot: its generation, its capture and
// the progress callback its stages share, which answers whether it is still
// current.
struct Session::ScanRun
{
    ScanRun (Session& s, Slot sl, uint64_t g, CapturePtr c)
        : session (s), slot (sl), generation (g), capture (std::move (c)),
          progress ([this] (float) { return current(); })
    {
    }

    bool current() const { return session.scanGenerations[slot].load() == generation; }

    Session& session;
    const Slot slot;
    const uint64_t generation;
    const CapturePtr capture;
    uint32_t start = juce::Time::getMillisecondCounter();
    const ProgressFn progress;
    bool logged = false;
};

//==============================================================================
void Session::startClickScan (Slot slot, std::shared_ptr<const CapturedAudio> capture)
{
    if (slot != A && slot != B)
        return;
    const std::lock_guard<std::mutex> serial (scanLock);
    const uint64_t generation = ++scanGenerations[slot];
    if (scanThreads[slot].joinable())
        scanThreads[slot].join();   // the cancelled scan stops at its next check
    if (capture == nullptr)
        return;
    startThread (scanThreads[slot], WorkerPoint::startScanThread, slot, "scan",
                 [this, slot, generation, capture] { scanWorker (slot, generation, capture); });
}

void Session::startLevelScan (Slot slot, std::shared_ptr<const CapturedAudio> capture, FlagsPtr earlier)
{
    const std::lock_guard<std::mutex> serial (scanLock);
    {
        // A capture published since has its own scan, which must go on.
        const std::lock_guard<std::mutex> hold (mutex);
        if (captures[slot] != capture)
            return;
    }
    const uint64_t generation = ++scanGenerations[slot];
    if (scanThreads[slot].joinable())
        scanThreads[slot].join();
    startThread (scanThreads[slot], WorkerPoint::startScanThread, slot, "scan",
                 [this, slot, generation, capture, earlier] { levelScanWorker (slot, generation, capture, earlier); });
}

void Session::scanWorker (Slot slot, uint64_t generation, std::shared_ptr<const CapturedAudio> capture)
{
    ScanRun run (*this, slot, generation, std::move (capture));
    const auto& audio = *run.capture;
    try
    {
        becomeUtilityWork();
        at (WorkerPoint::scanBegins, slot);
        Peaks::precompute (audio);
        run.start = juce::Time::getMillisecondCounter();

        std::shared_ptr<const Spectrogram> spectrogram = analyseSpectrogram (audio, run.progress, -1);
        if (! run.current())
        {
            workers::log (workers::letter (slot) + " scan cancelled in spectrogram after " + workers::msSince (run.start) + " ms");
            return;
        }
        if (spectrogram == nullptr)
        {
            // Out of memory: the flags matter more than the picture.
            workers::log (workers::letter (slot) + " scan: no spectrogram (not enough memory)");
        }
        else
        {
            at (WorkerPoint::storeSpectrogram, slot);
            std::shared_ptr<const Spectrogram> replaced;
            {
                const std::lock_guard<std::mutex> hold (mutex);
                if (captures[slot] == run.capture)
                    replaced = std::exchange (spectrograms[slot], spectrogram);
            }
            sendChangeMessage();
        }

        auto glitches = findClicks (audio, run.progress);
        if (! run.current())
        {
            workers::log (workers::letter (slot) + " scan cancelled in clicks after " + workers::msSince (run.start) + " ms");
            return;
        }
        if (! glitches)
        {
            scanFailed (run, "clicks");
            return;
        }

        float ceiling;
        {
            const std::lock_guard<std::mutex> hold (mutex);
            ceiling = clickFilter.truePeakCeilingDb;
        }
        auto levelFlags = findPeaks (audio, run.progress, ceiling);
        if (! run.current())
            return;

        const auto levels = measurePeakLevels (audio);
        at (WorkerPoint::storeLevels, slot);
        {
            const std::lock_guard<std::mutex> hold (mutex);
            if (captures[slot] == run.capture)
                measuredLevels[slot] = levels;
        }
        if (! levelFlags)
        {
            scanFailed (run, "peaks");
            return;
        }

        publishFlags (run, std::move (*glitches), std::move (*levelFlags), ceiling);
    }
    catch (...)
    {
        scanFailed (run, "scan");
    }
}

// The glitch flags of the earlier list stay; the level flags are found again
// at the current ceiling.
void Session::levelScanWorker (Slot slot, uint64_t generation, std::shared_ptr<const CapturedAudio> capture,
                               FlagsPtr earlier)
{
    ScanRun run (*this, slot, generation, std::move (capture));
    try
    {
        becomeUtilityWork();
        at (WorkerPoint::scanBegins, slot);
        std::vector<Click> glitches;
        std::copy_if (earlier->begin(), earlier->end(), std::back_inserter (glitches), isGlitch);

        float ceiling;
        {
            const std::lock_guard<std::mutex> hold (mutex);
            ceiling = clickFilter.truePeakCeilingDb;
        }

        auto levelFlags = findPeaks (*run.capture, run.progress, ceiling);
        if (! run.current())
            return;
        if (! levelFlags)
        {
            scanFailed (run, "peaks");
            return;
        }
        publishFlags (run, std::move (glitches), std::move (*levelFlags), ceiling);
    }
    catch (...)
    {
        scanFailed (run, "scan");
    }
}

// Steps 8 to 11 of a scan: the raw list, the shown list, the done line and
// the store, which happens only while the scan is current, the slot holds its
// capture and the flag settings are the ones the lists were made with. A
// ceiling lowered below the detection level meanwhile finds the level flags
// again first; any other settings change filters again.
void Session::publishFlags (ScanRun& run, std::vector<Click> glitches, std::vector<Click> levelFlags, float ceiling)
{
    const Slot slot = run.slot;
    for (;;)
    {
        const FlagsPtr raw = rawList (glitches, levelFlags);
        for (;;)
        {
            ClickSettings filter;
            {
                const std::lock_guard<std::mutex> hold (mutex);
                filter = clickFilter;
            }
            auto filtered = filterClicks (*raw, filter);
            if (! filtered)
            {
                scanFailed (run, "filter");
                return;
            }
            const FlagsPtr shown = std::make_shared<const std::vector<Click>> (std::move (*filtered));
            if (! run.logged)
            {
                workers::log (workers::letter (slot) + " scan done in " + workers::msSince (run.start) + " ms ("
                              + juce::String ((int64_t) raw->size()) + " flags)");
                run.logged = true;
            }

            at (WorkerPoint::storeFlags, slot);
            FlagsPtr replacedRaw, replacedShown;
            bool lowered = false, stored = false;
            {
                const std::lock_guard<std::mutex> hold (mutex);
                if (! run.current() || captures[slot] != run.capture)
                    return;
                if (workers::detectionLevelDb (clickFilter.truePeakCeilingDb) < workers::detectionLevelDb (ceiling))
                {
                    lowered = true;
                    ceiling = clickFilter.truePeakCeilingDb;
                }
                else if (workers::sameFilter (clickFilter, filter))
                {
                    replacedRaw = std::exchange (rawClicks[slot], raw);
                    replacedShown = std::exchange (shownClicks[slot], shown);
                    flagCeilings[slot] = ceiling;
                    stored = true;
                }
            }
            if (stored)
            {
                sendChangeMessage();
                return;
            }
            if (lowered)
                break;
        }

        auto found = findPeaks (*run.capture, run.progress, ceiling);
        if (! run.current())
            return;
        if (! found)
        {
            scanFailed (run, "peaks");
            return;
        }
        levelFlags = std::move (*found);
    }
}

// A stage failed while the scan was current: no flag list is published in
// place of the flags (an empty one would read as a clean clip); the text and
// the log say so. A scan no longer current fails silently.
void Session::scanFailed (const ScanRun& run, const char* stage)
{
    try
    {
        bool said = false;
        {
            const std::lock_guard<std::mutex> hold (mutex);
            if (run.current() && captures[run.slot] == run.capture)
            {
                lastError = noMemoryForFlagsText[run.slot];
                said = true;
            }
        }
        if (! said)
            return;
        workers::log (workers::letter (run.slot) + " scan failed in " + juce::String (stage) + " after "
                      + workers::msSince (run.start) + " ms");
        sendChangeMessage();
    }
    catch (...)
    {
    }
}

//==============================================================================
std::shared_ptr<const Spectrogram> Session::channelSpectrogram (Slot slot, int channel)
{
    if (slot != A && slot != B)
        return nullptr;
    CapturePtr capture;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        const auto& cached = channelSpectrograms[slot];
        if (const auto found = cached.find (channel); found != cached.end())
            return found->second;
        if (spectrogramBusy[slot])
            return nullptr;
        capture = captures[slot];
        if (channel < 0 || capture == nullptr || channel >= capture->audio.getNumChannels())
            return nullptr;
        spectrogramBusy[slot] = true;
    }

    const uint64_t generation = ++spectrogramGenerations[slot];
    if (spectrogramThreads[slot].joinable())
        spectrogramThreads[slot].join();   // it cleared busy: it is at its end
    if (! startThread (spectrogramThreads[slot], WorkerPoint::startSpectrogramThread, slot, "channel spectrogram",
                       [this, slot, generation, capture, channel] { spectrogramWorker (slot, generation, capture, channel); }))
    {
        const std::lock_guard<std::mutex> hold (mutex);
        spectrogramBusy[slot] = false;
    }
    return nullptr;
}

void Session::spectrogramWorker (Slot slot, uint64_t generation, std::shared_ptr<const CapturedAudio> capture,
                                 int channel)
{
    const auto current = [this, slot, generation] { return spectrogramGenerations[slot].load() == generation; };
    std::shared_ptr<const Spectrogram> spectrogram;
    try
    {
        at (WorkerPoint::channelSpectrogramBegins, slot);
        spectrogram = analyseSpectrogram (*capture, [&current] (float) { return current(); }, channel);
    }
    catch (...)
    {
    }
    at (WorkerPoint::storeChannelSpectrogram, slot);
    {
        const std::lock_guard<std::mutex> hold (mutex);
        spectrogramBusy[slot] = false;
        if (spectrogram != nullptr && current() && captures[slot] == capture)
        {
            try
            {
                channelSpectrograms[slot][channel] = spectrogram;
            }
            catch (...)
            {
                // No memory for the map's entry: the editor asks again.
            }
        }
    }
    sendChangeMessage();
}

//==============================================================================
void Session::refilterClicks()
{
    for (const Slot slot : { A, B })
    {
        try
        {
            for (;;)
            {
                FlagsPtr raw;
                ClickSettings filter;
                {
                    const std::lock_guard<std::mutex> hold (mutex);
                    raw = rawClicks[slot];
                    filter = clickFilter;
                }
                if (raw == nullptr)
                    break;
                auto filtered = filterClicks (*raw, filter);
                if (! filtered)
                    throw std::bad_alloc();
                const FlagsPtr shown = std::make_shared<const std::vector<Click>> (std::move (*filtered));

                FlagsPtr replaced;
                bool again = false;
                {
                    const std::lock_guard<std::mutex> hold (mutex);
                    // Another list in the slot was filtered as it was stored.
                    if (rawClicks[slot] != raw)
                        break;
                    again = ! workers::sameFilter (clickFilter, filter);
                    if (! again)
                        replaced = std::exchange (shownClicks[slot], shown);
                }
                if (! again)
                    break;
            }
        }
        catch (...)
        {
            workers::log (workers::letter (slot) + " flags: not enough memory to filter them again");
            const std::lock_guard<std::mutex> hold (mutex);
            lastError = noMemoryToFilterText;
        }
    }
    sendChangeMessage();
}

} // namespace kvr
