#include "session/Session.h"
#include "session/SessionWorkers.h"

#include "engine/capture/Scratch.h"
#include "engine/capture/ScratchBuffer.h"
#include "engine/toolkit/UsableRate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <sys/mman.h>

namespace kvr
{

LogHook Session::logger;

namespace
{
    constexpr int64_t maxSamples = CapturedAudio::maxSamples;
    constexpr int64_t tooLong = maxSamples + 1;   // 2^31 - 64: the first length refused
    // Made before it is needed: a copy of a juce::String allocates nothing,
    // so the text can still be stored when memory has run out.
    const juce::String noMemoryText ("Not enough memory to capture this selection.");

    // The analysis sizes its windows from the rate: above the highest rate
    // the product takes, its time and memory have no bound.
    bool tooHighRate (double rate)
    {
        return rate > maxCaptureRate;
    }

    juce::String tooHighRateText()
    {
        return "This sample rate is too high to analyse: capture at " + juce::String (int (maxCaptureRate / 1000.0))
               + " kHz or lower.";
    }

    bool isSlot (int slot)
    {
        return slot == A || slot == B;
    }

    void log (const juce::String& line)
    {
        if (Session::logger)
            Session::logger (line);
    }

    // The whole hours the longest capture lasts at this rate. The whole-number
    // part of the rate is kept within 1 and maxSamples before it becomes an
    // integer: below 1 Hz it would be a division by 0. Above about 597 kHz the
    // longest capture is under an hour: its whole minutes are given instead
    // of "0 hours".
    juce::String tooLongText (double rate)
    {
        if (! usableRate (rate))
            rate = 48000.0;
        const auto wholeRate = (int64_t) std::clamp (std::floor (rate), 1.0, (double) maxSamples);
        const int64_t seconds = maxSamples / wholeRate;
        const juce::String limit = seconds >= 3600 ? juce::String (seconds / 3600) + " hours"
                                                   : juce::String (seconds / 60) + " minutes";
        return "Selection too long to capture: keep it under " + limit + ".";
    }

    // Copies n samples, writing 0 for every one that is not finite, and
    // returns how many those were. Works on the bits (all exponent bits set
    // means Inf or NaN) so that the loop vectorises and the check costs next
    // to nothing beside the copy itself.
    int64_t copyFinite (float* __restrict dst, const float* __restrict src, int n)
    {
        uint32_t replaced = 0;   // n < 2^31 fits
        for (int i = 0; i < n; ++i)
        {
            uint32_t bits;
            std::memcpy (&bits, src + i, sizeof bits);
            const uint32_t nonFinite = (bits & 0x7f800000u) == 0x7f800000u;
            bits = nonFinite != 0 ? 0u : bits;
            std::memcpy (dst + i, &bits, sizeof bits);
            replaced += nonFinite;
        }
        return replaced;
    }

    // The system makes a fresh buffer's pages as they are first written, and
    // a fault for every 4 KiB page costs several times the copy into it. Where
    // the system backs memory with 2 MiB pages on request, a capture's buffer
    // asks for them: one fault per 2 MiB.
    void preferLargePages (const juce::AudioBuffer<float>& audio)
    {
#if defined(MADV_HUGEPAGE)
        if (audio.getNumChannels() < 1 || audio.getNumSamples() < 1)
            return;
        constexpr uintptr_t largePage = uintptr_t (2) << 20;
        uintptr_t first = UINTPTR_MAX, last = 0;
        for (int c = 0; c < audio.getNumChannels(); ++c)
        {
            const auto start = reinterpret_cast<uintptr_t> (audio.getReadPointer (c));
            first = std::min (first, start);
            last = std::max (last, start + (uintptr_t) audio.getNumSamples() * sizeof (float));
        }
        const uintptr_t from = (first + largePage - 1) & ~(largePage - 1);
        const uintptr_t to = last & ~(largePage - 1);
        if (to > from)
            ::madvise (reinterpret_cast<void*> (from), to - from, MADV_HUGEPAGE);   // advice: failure is harmless
#else
        juce::ignoreUnused (audio);
#endif
    }

    // How many samples per channel a capture of this width may keep in memory.
    int64_t memoryCapacity (int channels)
    {
        return std::min (Scratch::ramBudgetFloats() / std::max (channels, 1), maxSamples);
    }
}

// What an operation takes out of the session under mutex. It is released
// when the operation's local goes out of scope, after the lock: a capture in
// cache files takes the cache folders' lock as it is freed, and freeing large
// buffers is work the lock must not wait for.
struct Session::Leftovers
{
    std::vector<std::shared_ptr<const void>> objects;
    std::array<std::map<int, std::shared_ptr<const Spectrogram>>, 2> channelMaps;

    Leftovers() { objects.reserve (16); }   // never allocates under the lock

    template <typename T>
    void take (std::shared_ptr<T>& field)
    {
        if (field != nullptr)
            objects.push_back (std::move (field));
        field.reset();
    }
};

Session::Session() = default;

//==============================================================================
void Session::beginCapture (double sampleRate, int numChannels, int64_t length, int stemIndex)
{
    captureSlot = pendingSlot.load();
    pendingCapture.reset();
    writtenSamples = 0;
    nonFiniteSamples = 0;

    const int channels = std::max (numChannels, 1);
    const double rate = usableRate (sampleRate) ? sampleRate : 48000.0;

    if (! isSlot (captureSlot))
    {
        refuseCapture ("Capture slot unknown: capture A or B again.");
        return;
    }
    if (tooHighRate (rate))
    {
        refuseCapture (tooHighRateText());
        return;
    }
    if (length >= tooLong)
    {
        refuseCapture (tooLongText (rate));
        return;
    }

    try
    {
        const int64_t capacity = memoryCapacity (channels);
        pendingCapture = std::make_unique<CapturedAudio>();
        pendingCapture->sampleRate = rate;
        pendingCapture->layout = stemIndex >= 0 ? ChannelLayout::forStemIndex (stemIndex, channels)
                                                : ChannelLayout::forHostCount (channels);

        if (length <= capacity)
        {
            // Allocated once at the announced length, zeroed.
            pendingCapture->audio.setSize (channels, (int) std::max<int64_t> (length, 1), false, true, false);
            preferLargePages (pendingCapture->audio);
            return;
        }

        juce::String error;
        std::shared_ptr<ScratchBuffer> files = ScratchBuffer::create (channels, length, error);
        if (files == nullptr)
        {
            refuseCapture (error);
            return;
        }
        files->refer (pendingCapture->audio, length);
        pendingCapture->scratch = std::move (files);
    }
    catch (const std::exception&)
    {
        refuseCapture (noMemoryText);
    }
}

void Session::appendCapture (const float* const* data, int numChannels, int numSamples)
{
    // Fewer than 1 channel would have the copy read channel -1.
    if (data == nullptr || numChannels < 1 || numSamples < 1 || pendingCapture == nullptr)
        return;

    const int64_t total = writtenSamples + numSamples;
    if (total >= tooLong)
    {
        refuseCapture (tooLongText (pendingCapture->sampleRate));
        return;
    }

    try
    {
        if (! makeRoom (total))
            return;
    }
    catch (const std::exception&)
    {
        refuseCapture (noMemoryText);
        return;
    }

    auto& audio = pendingCapture->audio;
    for (int c = 0; c < audio.getNumChannels(); ++c)
        if (const float* source = data[std::min (c, numChannels - 1)])
            nonFiniteSamples += copyFinite (audio.getWritePointer (c) + writtenSamples, source, numSamples);

    writtenSamples = total;
}

// Makes the capture hold at least total samples per channel. False when the
// capture was refused on the way (lastError says why).
bool Session::makeRoom (int64_t total)
{
    auto& capture = *pendingCapture;
    const int channels = capture.audio.getNumChannels();

    if (capture.scratch == nullptr)
    {
        // The budget is read only when the buffer must grow: a buffer already
        // holding total samples has its memory.
        const int64_t length = capture.audio.getNumSamples();
        if (total <= length)
            return true;
        const int64_t capacity = memoryCapacity (channels);
        if (total > capacity)
            return spill (std::min (std::max (total, 2 * capacity), maxSamples));
        capture.audio.setSize (channels, (int) std::min (std::max (total, 2 * length), capacity), true, true, false);
        preferLargePages (capture.audio);
        return true;
    }

    auto& files = *capture.scratch;
    if (total <= files.getCapacity())
        return true;
    juce::String error;
    if (! files.grow (std::min (std::max (2 * files.getCapacity(), total), maxSamples), error))
    {
        refuseCapture (error);
        return false;
    }
    files.refer (capture.audio, files.getCapacity());
    return true;
}

// Moves the samples written so far from memory into new cache files of the
// given capacity; the capture then refers to the files.
bool Session::spill (int64_t capacity)
{
    auto& capture = *pendingCapture;
    const int channels = capture.audio.getNumChannels();

    juce::String error;
    std::shared_ptr<ScratchBuffer> files = ScratchBuffer::create (channels, capacity, error);
    if (files == nullptr)
    {
        refuseCapture (error);
        return false;
    }

    juce::AudioBuffer<float> mapped;
    files->refer (mapped, capacity);
    for (int c = 0; c < channels; ++c)
        std::memcpy (mapped.getWritePointer (c), capture.audio.getReadPointer (c),
                     (size_t) writtenSamples * sizeof (float));

    files->refer (capture.audio, capacity);   // releases the memory
    capture.scratch = std::move (files);
    return true;
}

void Session::finishCapture (int64_t hostLength)
{
    if (hostLength >= 1 && hostLength < writtenSamples)
        writtenSamples = hostLength;

    if (pendingCapture != nullptr && writtenSamples > 0)
    {
        std::shared_ptr<const CapturedAudio> done;
        try
        {
            auto& capture = *pendingCapture;
            const int channels = capture.audio.getNumChannels();
            if (capture.scratch != nullptr)
            {
                capture.scratch->trim (writtenSamples);
                capture.scratch->refer (capture.audio, writtenSamples);
            }
            else
            {
                try
                {
                    capture.audio.setSize (channels, (int) writtenSamples, true, false, false);
                }
                catch (const std::exception&)
                {
                    // No memory for a tighter copy: keep the larger block.
                    capture.audio.setSize (channels, (int) writtenSamples, true, false, true);
                }
            }
            done = std::move (pendingCapture);
        }
        catch (const std::exception&)
        {
            refuseCapture (noMemoryText);
        }

        if (done != nullptr)
        {
            if (nonFiniteSamples > 0)
                log ("capture: " + juce::String (nonFiniteSamples) + " samples that were not finite written as 0");
            writtenSamples = 0;
            nonFiniteSamples = 0;
            publishSlot (Slot (captureSlot), std::move (done));
            return;
        }
    }

    pendingCapture.reset();
    writtenSamples = 0;
    nonFiniteSamples = 0;
    sendChangeMessage();
}

void Session::loadCapture (Slot slot, std::shared_ptr<const CapturedAudio> capture)
{
    const bool usable = capture != nullptr && capture->audio.getNumChannels() >= 1
                        && capture->audio.getNumSamples() >= 1 && capture->audio.getNumSamples() <= maxSamples
                        && usableRate (capture->sampleRate);
    if (! isSlot (slot) || ! usable)
    {
        const std::lock_guard<std::mutex> hold (mutex);
        lastError = "This capture cannot be loaded: it holds no audio or no usable sample rate.";
        return;
    }
    if (tooHighRate (capture->sampleRate))
    {
        const auto text = tooHighRateText();
        const std::lock_guard<std::mutex> hold (mutex);
        lastError = text;
        return;
    }
    publishSlot (slot, std::move (capture));
}

void Session::refuseCapture (const juce::String& message)
{
    pendingCapture.reset();
    writtenSamples = 0;
    nonFiniteSamples = 0;
    const std::lock_guard<std::mutex> hold (mutex);
    lastError = message;
}

void Session::publishSlot (Slot slot, std::shared_ptr<const CapturedAudio> capture)
{
    Leftovers leftovers;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        leftovers.take (captures[slot]);
        captures[slot] = capture;
        if (slot == B)
            dropPlacementIndex (leftovers);
        dropComparison (leftovers);
        origins[slot] = {};
        originCaptures[slot].reset();
        dropSlotResults (slot, leftovers);
    }
    // The scan and the comparison join their cancelled predecessors: the
    // publishing thread may wait here for them to reach their next check.
    startClickScan (slot, std::move (capture));
    startComparison();
    sendChangeMessage();
}

// Under mutex.
void Session::dropSlotResults (Slot slot, Leftovers& leftovers)
{
    leftovers.take (rawClicks[slot]);
    leftovers.take (shownClicks[slot]);
    leftovers.take (spectrograms[slot]);
    measuredLevels[slot].reset();
    leftovers.channelMaps[slot].swap (channelSpectrograms[slot]);
    ++spectrogramGenerations[slot];
}

// Under mutex.
void Session::dropComparison (Leftovers& leftovers)
{
    leftovers.take (alignedFrom[A]);
    leftovers.take (alignedFrom[B]);
    leftovers.take (alignment);
    leftovers.take (comparisonResult);
    leftovers.take (regionCache);
    leftovers.take (regionList);
}

// Under mutex. The index worker, should it run, stops at its next stretch
// and publishes nothing; so does a search for the capture slot B held.
void Session::dropPlacementIndex (Leftovers& leftovers)
{
    ++indexGeneration;
    indexStop.exchange (true);
    if (searchOfSlotB && searching.load())
    {
        searchStop.exchange (true);
        scanLeaves.exchange (true);   // its first scan, too
    }
    const std::lock_guard<std::mutex> hold (indexLock);
    leftovers.take (placementIndex);
}

//==============================================================================
juce::String Session::takeLastError()
{
    const std::lock_guard<std::mutex> hold (mutex);
    return std::exchange (lastError, {});
}

std::shared_ptr<const CapturedAudio> Session::capture (Slot slot) const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return isSlot (slot) ? captures[slot] : nullptr;
}

std::shared_ptr<const Comparison> Session::comparison() const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return comparisonResult;
}

std::shared_ptr<const std::vector<ChangeRegion>> Session::regions() const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return regionList;
}

DiffSettings Session::settings() const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return diffSettings;
}

std::shared_ptr<const std::vector<Click>> Session::clicks (Slot slot) const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return isSlot (slot) ? shownClicks[slot] : nullptr;
}

std::optional<PeakLevels> Session::peakLevels (Slot slot) const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return isSlot (slot) ? measuredLevels[slot] : std::nullopt;
}

std::shared_ptr<const Spectrogram> Session::spectrogram (Slot slot) const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return isSlot (slot) ? spectrograms[slot] : nullptr;
}

ClickSettings Session::clickSettings() const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return clickFilter;
}

//==============================================================================
void Session::updateSettings (const std::function<void (DiffSettings&)>& edit)
{
    if (! edit)
        return;

    bool restart = false;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        auto next = diffSettings;
        edit (next);
        const auto& now = diffSettings;
        if (next.sensitivityDb == now.sensitivityDb && next.matchLevel == now.matchLevel
            && next.matchTone == now.matchTone && next.matchDynamics == now.matchDynamics
            && next.detail == now.detail)
            return;
        restart = next.matchTone != now.matchTone || next.matchDynamics != now.matchDynamics;
        diffSettings = next;
    }

    if (restart)
    {
        startComparison();
        sendChangeMessage();
    }
    else
    {
        recomputeRegions();
    }
}

void Session::setClickSensitivity (float sensitivity)
{
    {
        const std::lock_guard<std::mutex> hold (mutex);
        if (clickFilter.sensitivity == sensitivity)
            return;
        clickFilter.sensitivity = sensitivity;
    }
    refilterClicks();
}

void Session::setTruePeakCeiling (float ceilingDb)
{
    // The slots whose true peaks were looked for only above a higher level
    // than the new ceiling asks for: their level flags are found again.
    std::array<std::shared_ptr<const CapturedAudio>, 2> rescan;
    std::array<std::shared_ptr<const std::vector<Click>>, 2> earlier;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        if (clickFilter.truePeakCeilingDb == ceilingDb)
            return;
        clickFilter.truePeakCeilingDb = ceilingDb;
        for (const Slot slot : { A, B })
            if (rawClicks[slot] != nullptr && captures[slot] != nullptr
                && workers::detectionLevelDb (ceilingDb) < workers::detectionLevelDb (flagCeilings[slot]))
            {
                rescan[slot] = captures[slot];
                earlier[slot] = rawClicks[slot];
            }
    }
    for (const Slot slot : { A, B })
        if (rescan[slot] != nullptr)
            startLevelScan (slot, rescan[slot], earlier[slot]);
    refilterClicks();
}

//==============================================================================
void Session::clear()
{
    log (juce::String ("clear: captures let go")
         + (analysisRunning.load() ? " (a running analysis stops at its next check)" : ""));

    ++analysisGeneration;
    for (auto& generation : scanGenerations)
        ++generation;

    Leftovers leftovers;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        for (const Slot slot : { A, B })
        {
            leftovers.take (captures[slot]);
            dropSlotResults (slot, leftovers);   // tells the spectrogram workers to stop
        }
        dropPlacementIndex (leftovers);
        dropComparison (leftovers);
    }
    analysisRunning.exchange (false);
    analysisProgress.exchange (0.0f);
    sendChangeMessage();
}

void Session::clearSlot (Slot slot)
{
    if (! isSlot (slot))
        return;

    ++analysisGeneration;
    ++scanGenerations[slot];
    Leftovers leftovers;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        leftovers.take (captures[slot]);
        // The per-channel spectrograms go too, and their worker is told to
        // stop: they belong to the capture that goes.
        dropSlotResults (slot, leftovers);
        if (slot == B)
            dropPlacementIndex (leftovers);
        dropComparison (leftovers);
    }
    analysisRunning.exchange (false);
    analysisProgress.exchange (0.0f);
    sendChangeMessage();
}

void Session::swapSlots()
{
    std::array<std::shared_ptr<const CapturedAudio>, 2> unscanned;
    Leftovers leftovers;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        std::swap (captures[A], captures[B]);
        dropPlacementIndex (leftovers);
        std::swap (rawClicks[A], rawClicks[B]);
        std::swap (shownClicks[A], shownClicks[B]);
        std::swap (spectrograms[A], spectrograms[B]);
        std::swap (measuredLevels[A], measuredLevels[B]);
        std::swap (flagCeilings[A], flagCeilings[B]);
        for (const Slot slot : { A, B })
        {
            leftovers.channelMaps[slot].swap (channelSpectrograms[slot]);
            ++spectrogramGenerations[slot];
            // A scan still running was for the other slot and stores
            // nothing: the capture is scanned again where it now is.
            if (rawClicks[slot] == nullptr && captures[slot] != nullptr)
                unscanned[slot] = captures[slot];
        }
        // The alignment maps B onto A: swapped, it belongs to no pair in the
        // slots.
        dropComparison (leftovers);
    }
    for (const Slot slot : { A, B })
        if (unscanned[slot] != nullptr)
            startClickScan (slot, unscanned[slot]);
    startComparison();
    sendChangeMessage();
}

//==============================================================================
void Session::setHostOrigin (Slot slot, std::shared_ptr<const CapturedAudio> capture, HostOrigin origin)
{
    if (! isSlot (slot) || capture == nullptr)
        return;
    const std::lock_guard<std::mutex> hold (mutex);
    // An answer that arrives after the slot got another capture is not this
    // capture's origin any more.
    if (captures[slot] != capture)
        return;
    origins[slot] = std::move (origin);
    originCaptures[slot] = capture;
}

Session::HostOrigin Session::hostOrigin (Slot slot, const std::shared_ptr<const CapturedAudio>& capture) const
{
    if (! isSlot (slot) || capture == nullptr)
        return {};
    std::weak_ptr<const CapturedAudio> owner;
    HostOrigin origin;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        owner = originCaptures[slot];
        origin = origins[slot];
    }
    // Locked outside mutex: the copy may turn out to be the last owner of a
    // capture let go meanwhile, and freeing it must not happen under the lock.
    if (owner.lock() != capture)
        return {};
    return origin;
}

//==============================================================================
void Session::setAnalyzeRequester (const void* owner, std::function<AnalysisRequest()> request)
{
    std::function<AnalysisRequest()> previous;
    const std::lock_guard<std::mutex> hold (requesterLock);
    requesterOwner = owner;
    previous = std::exchange (requester, std::move (request));
}

void Session::clearAnalyzeRequester (const void* owner)
{
    std::function<AnalysisRequest()> previous;
    const std::lock_guard<std::mutex> hold (requesterLock);
    if (requesterOwner != owner)
        return;
    requesterOwner = nullptr;
    previous = std::exchange (requester, {});
}

bool Session::canRequestAnalysis() const
{
    const std::lock_guard<std::mutex> hold (requesterLock);
    return static_cast<bool> (requester);
}

Session::AnalysisRequest Session::requestAnalysis()
{
    // Held during the call: the host processor that registered the requester
    // cannot unregister, and so cannot be destroyed, while it runs.
    const std::lock_guard<std::mutex> hold (requesterLock);
    if (! requester)
        return AnalysisRequest::unavailable;
    return requester();
}

} // namespace kvr
