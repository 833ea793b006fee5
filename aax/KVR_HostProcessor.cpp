#include "aax/KVR_HostProcessor.h"

#include "aax/AaxConstants.h"
#include "engine/capture/Scratch.h"
#include "engine/compare/DiffMap.h"
#include "session/PlacementSearch.h"
#include "session/Session.h"
#include "ui/link/ProToolsLink.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

namespace
{
using namespace kvr::aax;
using kvr::ProToolsLink;

constexpr std::int64_t unplaced = std::numeric_limits<std::int64_t>::min();
constexpr AAX_EStemFormat noStemFormat = 0xFF9C0000u;   // the host's "none" format
constexpr double defaultRate = 48000.0;
constexpr int minBlockBuffer = 256;
constexpr int searchRetries = 3000;   // 10 ms apart: at most 30 s a block
constexpr int sourceA = 0, sourceB = 1, sourceDiff = 2;

// Host positions are the host's to choose: sums and differences of them
// stop at the ends of the 64-bit range instead of overflowing.
std::int64_t saturatedAdd (std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow (a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

std::int64_t saturatedSub (std::int64_t a, std::int64_t b)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow (a, b, &difference))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return difference;
}

bool usableRate (double rate)
{
    return std::isfinite (rate) && rate > 0.0;
}

void grow (std::vector<float>& buffer, int n)
{
    if (buffer.size() < size_t (n))
        buffer.resize (size_t (n), 0.0f);
}

// 10 log10 of the mean square, the floor keeping silence finite; -200 for no
// buffer.
double levelDb (const float* samples, int n)
{
    if (samples == nullptr || n < 1)
        return -200.0;
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += double (samples[i]) * double (samples[i]);
    return 10.0 * std::log10 (sum / n + 1e-20);
}

bool overlaps (const float* a, const float* b, int n)
{
    const auto x = reinterpret_cast<std::uintptr_t> (a), y = reinterpret_cast<std::uintptr_t> (b);
    const auto bytes = std::uintptr_t (n) * sizeof (float);
    return x < y + bytes && y < x + bytes;
}

// Whether B read from the capture for the block at `at` is what the host's
// input holds: each channel an output reads (or only channel `only`, when it
// is not -1), within the placement's tolerance of the capture's channel that
// output would read instead, over the part of the block that lies in B.
// Another take as long as B (a second bounce of the range, a stem, a take cut
// to the same bars) differs there. heard, when given, receives whether the
// input has sound there on the channels compared.
bool inputIsCapture (const juce::AudioBuffer<float>& b, const float* const* inputs, int numInputs, int numOutputs,
                     int n, std::int64_t at, int only, bool* heard)
{
    const std::int64_t start = std::max<std::int64_t> (at, 0);
    const std::int64_t end = std::min<std::int64_t> (saturatedAdd (at, n), b.getNumSamples());
    if (end <= start)
        return true;   // wholly outside B: the capture gives silence there, as it always has
    const int channels = std::max (numInputs, numOutputs);
    for (int c = only < 0 ? 0 : only; c < (only < 0 ? channels : only + 1); ++c)
    {
        const float* in = inputs[std::min (c, numInputs - 1)];
        if (in == nullptr)
            continue;
        if (! kvr::placement::sameBlock (in + (start - at),
                                         b.getReadPointer (std::min (c, b.getNumChannels() - 1)) + start, end - start))
            return false;
        if (heard != nullptr && ! *heard)
            *heard = kvr::placement::loudestOf (in + (start - at), end - start) >= kvr::placement::usable;
    }
    return true;
}

} // namespace

//==============================================================================
AAX_IHostProcessor* KVR_HostProcessor::Create()
{
    try
    {
        return new KVR_HostProcessor();
    }
    catch (const std::exception& e)
    {
        ProToolsLink::log (juce::String ("host processor: not created: ") + e.what());
        return nullptr;
    }
}

KVR_HostProcessor::~KVR_HostProcessor()
{
    try
    {
        if (auto* s = session())
            s->clearAnalyzeRequester (this);
    }
    catch (...)
    {
        // Only the requester's own destruction could throw; nothing is left to do.
    }
}

kvr::Session* KVR_HostProcessor::session() const
{
    auto* parameters = effectParameters (*this);
    if (parameters == nullptr)
        return nullptr;
    kvr::Session* pointer = nullptr;
    std::uint32_t written = 0;
    if (parameters->GetCustomData (sessionBlock, sizeof (pointer), &pointer, &written) != ok
        || written != sizeof (pointer))
        return nullptr;
    return pointer;
}

std::int64_t KVR_HostProcessor::rangeLength() const
{
    return saturatedSub (sourceEnd (*this), sourceStart (*this));
}

double KVR_HostProcessor::controllerRate() const
{
    AAX_CSampleRate rate = 0.0f;
    if (auto* host = controller (*this); host != nullptr && host->GetSampleRate (&rate) == ok && usableRate (rate))
        return rate;
    return defaultRate;
}

AAX_Result KVR_HostProcessor::Initialize (AAX_IController* host)
{
    const auto result = AAX_CHostProcessor::Initialize (host);
    if (result != ok)
        return result;
    try
    {
        if (auto* s = session())
            s->setAnalyzeRequester (this, [this] {
                using Request = kvr::Session::AnalysisRequest;
                auto* delegate = hostDelegate (*this);
                if (delegate == nullptr)
                    return Request::unavailable;
                // A host that will run no pass (nothing is selected) says so.
                return delegate->ForceAnalyze() == ok ? Request::asked : Request::refused;
            });
    }
    catch (const std::exception& e)
    {
        ProToolsLink::log (juce::String ("host processor: no analyse requester: ") + e.what());
    }
    return result;
}

AAX_Result KVR_HostProcessor::Uninitialize()
{
    try
    {
        if (auto* s = session())
            s->clearAnalyzeRequester (this);
    }
    catch (...)
    {
    }
    return AAX_CHostProcessor::Uninitialize();
}

//==============================================================================
// The capture road.

AAX_Result KVR_HostProcessor::PreAnalyze (std::int32_t numChannels, std::int32_t)
{
    try
    {
        auto* s = session();
        if (s == nullptr)
            return missingObject;

        double rate = defaultRate;
        AAX_EStemFormat format = noStemFormat;
        if (auto* host = controller (*this))
        {
            rate = controllerRate();
            AAX_EStemFormat reported = noStemFormat;
            if (host->GetInputStemFormat (&reported) == ok)
                format = reported;
        }
        const int stemIndex = format == noStemFormat ? -1 : int (std::int32_t (format) >> 16);

        if (! s->captureArmed.exchange (false))
        {
            ProToolsLink::log ("analysis pass without CAPTURE (the host's own, e.g. before a render): captures kept");
            return ok;
        }

        ProToolsLink::log ("capture: " + juce::String (numChannels) + " ch, stem format "
             + juce::String (juce::uint64 (format)) + " (index " + juce::String (stemIndex) + "), input range "
             + juce::String (rangeLength()) + ", src start " + juce::String (sourceStart (*this)));
        s->beginCapture (rate, numChannels, rangeLength(), stemIndex);
        return ok;
    }
    catch (const std::exception& e)
    {
        ProToolsLink::log (juce::String ("capture: ") + e.what());
        return missingObject;
    }
}

AAX_Result KVR_HostProcessor::AnalyzeAudio (const float* const inputs[], std::int32_t numChannels,
                                            std::int32_t* ioWindowSize)
{
    auto* s = session();
    if (s == nullptr || ioWindowSize == nullptr)
        return missingObject;
    s->appendCapture (inputs, numChannels, *ioWindowSize);   // ignores a null input array
    return ok;
}

AAX_Result KVR_HostProcessor::PostAnalyze()
{
    try
    {
        auto* s = session();
        if (s == nullptr)
            return ok;
        s->finishCapture (rangeLength());
        const auto capture = s->capture (kvr::Slot (s->pendingSlot.load()));
        if (capture != nullptr && capture->scratch != nullptr)
            ProToolsLink::log ("capture: " + juce::String (capture->audio.getNumSamples()) + " samples x "
                 + juce::String (capture->audio.getNumChannels()) + " ch in cache files under "
                 + kvr::Scratch::root().getFullPathName());
    }
    catch (const std::exception& e)
    {
        ProToolsLink::log (juce::String ("capture: ") + e.what());
    }
    return ok;
}

//==============================================================================
// The render road.

AAX_Result KVR_HostProcessor::PreRender (std::int32_t, std::int32_t numOutputs, std::int32_t windowSize)
{
    comparison.reset();
    bypass = false;
    bFromCapture = false;
    captureHeard = false;
    try
    {
        const int n = std::max<int> (windowSize, minBlockBuffer);
        aBuffers.assign (size_t (std::max<int> (numOutputs, 1)), std::vector<float> (size_t (n), 0.0f));
        bBuffers = aBuffers;
    }
    catch (const std::bad_alloc&)
    {
        // Without buffers every block of the pass passes its input through.
        aBuffers.clear();
        bBuffers.clear();
        ProToolsLink::log ("render: no memory for the block buffers; the input passes through");
    }

    renderSession = session();
    if (auto* parameters = effectParameters (*this))
    {
        double value = 0.0;
        if (parameters->GetParameterNormalizedValue (cDefaultMasterBypassID, &value) == ok)
            bypass = value > 0.5;
    }

    try
    {
        if (renderSession != nullptr)
        {
            previewing = renderSession->previewing.load();
            source = renderSession->monitorSource.load();
            comparison = renderSession->comparison();
            if (source != sourceB && comparison == nullptr && renderSession->analysisRunning.load())
            {
                ProToolsLink::log ("render: waiting for the comparison");
                if (testWaits.beforeComparisonWait)
                    testWaits.beforeComparisonWait();
                renderSession->waitForAnalysis();
                comparison = renderSession->comparison();
            }

            if (comparison != nullptr)
            {
                gainA = 1.0f;
                if (renderSession->settings().matchLevel && comparison->diffMap != nullptr)
                {
                    const float level = comparison->diffMap->levelDb;
                    gainA = level <= -100.0f ? 0.0f : std::pow (10.0f, level * 0.05f);
                }
                if (comparison->b != nullptr)
                {
                    const auto difference = saturatedSub (rangeLength(), comparison->b->audio.getNumSamples());
                    bFromCapture = difference >= -2 && difference <= 2;
                    bOffset = bFromCapture ? 0 : unplaced;
                }
                else
                {
                    bOffset = unplaced;
                }
            }
            else
            {
                bOffset = 0;
            }
            renderSession->previewPlayhead.store (previewing ? 0 : -1);
        }

        blockCount = 0;
        fadeFrom = -1;
        fadeLength = controller (*this) != nullptr ? std::max (64, int (controllerRate() * 0.02)) : 960;

        ProToolsLink::log (juce::String ("render: ") + (previewing ? "preview" : "render") + ", source "
             + juce::String (source) + " (0 A, 1 B, 2 DIFF), comparison " + (comparison != nullptr ? "yes" : "no")
             + ", bypass " + (bypass ? "1" : "0") + ", window " + juce::String (windowSize)
             + ", outs " + juce::String (numOutputs)
             + ", input range " + juce::String (rangeLength()) + ", src start " + juce::String (sourceStart (*this))
             + ", location " + juce::String (kvr::aax::location (*this)) + ", gainA " + juce::String (gainA, 3) + ", B from "
             + (bFromCapture ? "the capture" : "the host"));
    }
    catch (const std::exception& e)
    {
        ProToolsLink::log (juce::String ("render: ") + e.what());
    }
    return ok;
}

AAX_Result KVR_HostProcessor::RenderAudio (const float* const inputs[], std::int32_t numInputs,
                                           float* const outputs[], std::int32_t numOutputs,
                                           std::int32_t* ioWindowSize)
{
    // Null arrays are refused like a missing window: they are never read.
    if (numInputs < 1 || ioWindowSize == nullptr || inputs == nullptr || outputs == nullptr)
        return missingObject;
    const int n = *ioWindowSize;
    if (n < 1)
        return ok;
    const int outs = std::max<int> (numOutputs, 0);

    try
    {
        return render (inputs, numInputs, outputs, outs, n);
    }
    catch (const std::exception& e)
    {
        // Only a block buffer that could not grow lands here: the block keeps
        // the host's audio rather than half a rendering.
        ProToolsLink::log (juce::String ("render: block ") + juce::String (blockCount) + " passed through: "
                           + e.what());
        for (int c = 0; c < outs; ++c)
        {
            const float* in = inputs[std::min (c, numInputs - 1)];
            if (outputs[c] != nullptr && in != nullptr && outputs[c] != in)
                std::memmove (outputs[c], in, size_t (n) * sizeof (float));
        }
        ++blockCount;
        return ok;
    }
}

AAX_Result KVR_HostProcessor::render (const float* const hostInputs[], int numInputs, float* const outputs[],
                                      int numOutputs, int n)
{
    const std::int64_t at = kvr::aax::location (*this);

    if (! previewing && renderSession != nullptr && renderSession->previewing.load())
    {
        previewing = true;
        ProToolsLink::log ("render: preview state arrived after PreRender (block " + juce::String (blockCount) + ")");
    }
    if (previewing && renderSession != nullptr)
    {
        const int now = renderSession->monitorSource.load();
        if (now != source)
        {
            fadeFrom = source;
            source = now;
            fadePos = 0;
        }
    }

    // A block outside any pass has no buffers to render with: it passes through.
    const bool prepared = ! aBuffers.empty();
    const bool rendering = prepared && ! bypass && comparison != nullptr;
    // Until a block with sound in it has shown the input to be B on every
    // channel an output reads, each block is compared whole (B's silence
    // tells nothing). After it, one channel a block in turn, as a placed
    // range's block is checked in place by one: a take that leaves B is the
    // host's from the first block where the channel compared differs, and a
    // change on one channel alone once it has lasted as many blocks as there
    // are channels. The check reads the host's input, which B from the
    // capture does not otherwise need; read one channel a block, and with no
    // copy of B that MONITOR A does not play, a render from the capture reads
    // no more from memory than it did without the check.
    const int only = captureHeard ? blockCount % std::max (numInputs, numOutputs) : -1;
    bool heard = false;
    if (rendering && bFromCapture
        && ! inputIsCapture (comparison->b->audio, hostInputs, numInputs, numOutputs, n, at, only,
                             captureHeard ? nullptr : &heard))
    {
        // The range is as long as B but holds other audio: from here on B is
        // the host's input, and the block is placed as any other range's.
        bFromCapture = false;
        bOffset = unplaced;
        ProToolsLink::log ("render: the input is not capture B at " + juce::String (at) + " (block "
                           + juce::String (blockCount) + "): B from the host");
    }
    captureHeard = captureHeard || heard;
    if (rendering)
        place (hostInputs, numInputs, n, at);
    const bool placed = bOffset != unplaced;

    // Everything the block reads of the inputs once it writes: copies, when an
    // output lies over one of them.
    const float* const* in = inputsSafeFrom (hostInputs, numInputs, outputs, numOutputs, n);

    if (rendering)
    {
        const size_t count = aBuffers.size();
        grow (aBuffers.front(), n);   // the block log reads it, outputs or none
        aChannels.resize (size_t (numOutputs));
        for (int c = 0; c < numOutputs; ++c)
        {
            auto& buffer = aBuffers[std::min (size_t (c), count - 1)];
            grow (buffer, n);
            aChannels[size_t (c)] = buffer.data();
        }
        // A block not placed plays silence for A and DIFF, and reads no A.
        if (placed)
            comparison->readA (saturatedAdd (at, bOffset), n, aChannels.data(), numOutputs, gainA);

        // B from the capture for the sources that play it (MONITOR A alone
        // reads none of it): read where it lies, and copied only for a block
        // that B's ends cut, with silence beyond them.
        const bool playsB = source != sourceA || (fadeFrom >= 0 && fadeFrom != sourceA);
        bChannels.assign (size_t (numOutputs), nullptr);
        if (bFromCapture && playsB)
        {
            const auto& b = comparison->b->audio;
            const std::int64_t start = std::max<std::int64_t> (at, 0);
            const std::int64_t end = std::min<std::int64_t> (saturatedAdd (at, n), b.getNumSamples());
            const auto inside = std::max<std::int64_t> (end - start, 0);
            const auto before = std::min<std::int64_t> (std::max<std::int64_t> (saturatedSub (start, at), 0), n);
            for (int c = 0; c < numOutputs; ++c)
            {
                const float* own = b.getReadPointer (std::min (c, b.getNumChannels() - 1));
                if (inside == n)
                {
                    bChannels[size_t (c)] = own + start;
                    continue;
                }
                auto& buffer = bBuffers[std::min (size_t (c), bBuffers.size() - 1)];
                grow (buffer, n);
                std::fill_n (buffer.begin(), before, 0.0f);
                if (inside > 0)
                    std::copy_n (own + start, inside, buffer.begin() + before);
                std::fill (buffer.begin() + before + inside, buffer.begin() + n, 0.0f);
                bChannels[size_t (c)] = buffer.data();
            }
        }
    }

    if (previewing && renderSession != nullptr)
        renderSession->previewPlayhead.store (placed ? saturatedAdd (saturatedAdd (at, bOffset), n) : -1);

    if (fadeFrom >= 0)
        grow (fadeBuffer, n);

    for (int c = 0; c < numOutputs; ++c)
    {
        float* out = outputs[c];
        const float* input = in[std::min (c, numInputs - 1)];
        if (out == nullptr || input == nullptr)
            continue;
        if (fadeFrom < 0)
        {
            renderSource (source, rendering, placed, c, input, out, n);
            continue;
        }
        renderSource (fadeFrom, rendering, placed, c, input, fadeBuffer.data(), n);
        renderSource (source, rendering, placed, c, input, out, n);
        for (int i = 0; i < n; ++i)
        {
            const float g = std::min (float (fadePos + i) / float (fadeLength), 1.0f);
            out[i] = g * out[i] + (1.0f - g) * fadeBuffer[size_t (i)];
        }
    }
    if (fadeFrom >= 0)
    {
        fadePos += n;
        if (fadePos >= fadeLength)
            fadeFrom = -1;
    }

    if (prepared && renderSession == nullptr)
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                std::fill_n (outputs[c], n, 0.0f);

    if (blockCount < 4 || blockCount % 64 == 0)
        logBlock (in[0], numOutputs > 0 ? outputs[0] : nullptr, rendering, placed, n, at);
    ++blockCount;
    return ok;
}

// Where the block lies in B, asked of the session while the pass has no
// offset. A preview never waits; an offline render waits for the search of
// every block it cannot place otherwise, so that each block lying in B is
// placed whatever came before it. (The session answers most of them at once,
// from its index of B.)
void KVR_HostProcessor::place (const float* const inputs[], int numInputs, int n, std::int64_t at)
{
    if (bFromCapture || renderSession == nullptr || bOffset != unplaced)
        return;
    bOffset = previewing ? renderSession->previewOffsetFor (comparison->b, inputs, numInputs, n, at)
                         : searchAndWait (inputs, numInputs, n, at);
}

// Asks the session, then, until the answer is the block's own, waits while
// it searches (at most searchRetries pauses) and asks again. Most blocks not
// in B are answered by the first question, from B's index.
std::int64_t KVR_HostProcessor::searchAndWait (const float* const inputs[], int numInputs, int n, std::int64_t at)
{
    const auto& b = comparison->b;
    bool answered = false;
    auto offset = renderSession->previewOffsetFor (b, inputs, numInputs, n, at, &answered);
    // The search may end between the question and the look at `searching`:
    // once it is seen ended, the block is asked about one more time, which
    // reads that search's answer (or starts the search a busy session could
    // not start before).
    bool askedAfterEnd = false;
    for (int retry = 0; offset == unplaced && ! answered && retry < searchRetries; ++retry)
    {
        if (renderSession->searching.load())
        {
            askedAfterEnd = false;
            if (testWaits.searchPause)
                testWaits.searchPause();
            else
                renderSession->waitForSearch (std::chrono::milliseconds (10));
        }
        else if (askedAfterEnd)
        {
            break;
        }
        else
        {
            askedAfterEnd = true;
        }
        offset = renderSession->previewOffsetFor (b, inputs, numInputs, n, at, &answered);
    }
    return offset;
}

const float* const* KVR_HostProcessor::inputsSafeFrom (const float* const inputs[], int numInputs,
                                                       float* const outputs[], int numOutputs, int n)
{
    // Inputs read after writing starts: those the outputs map to, and input 0
    // for the block log.
    const int used = std::max (1, std::min (numInputs, numOutputs));
    bool aliased = false;
    for (int i = 0; i < used && ! aliased; ++i)
        for (int c = 0; c < numOutputs && ! aliased; ++c)
            aliased = inputs[i] != nullptr && outputs[c] != nullptr && overlaps (inputs[i], outputs[c], n);
    if (! aliased)
        return inputs;

    inChannels.assign (inputs, inputs + numInputs);
    if (inCopies.size() < size_t (used))
        inCopies.resize (size_t (used));
    for (int i = 0; i < used; ++i)
        if (inputs[i] != nullptr)
        {
            grow (inCopies[size_t (i)], n);
            std::copy_n (inputs[i], n, inCopies[size_t (i)].begin());
            inChannels[size_t (i)] = inCopies[size_t (i)].data();
        }
    return inChannels.data();
}

// One source of output channel c into out: without rendering the input;
// B from the capture or the input; A when placed, else silence; DIFF, B - A
// when placed, else silence. An unknown source plays B: the host's own audio.
void KVR_HostProcessor::renderSource (int which, bool rendering, bool placed, int c, const float* in, float* out,
                                      int n) const
{
    if (! rendering)
    {
        std::copy_n (in, n, out);
        return;
    }
    const float* b = bFromCapture ? bChannels[size_t (c)] : in;
    const float* a = aBuffers[std::min (size_t (c), aBuffers.size() - 1)].data();
    if (which == sourceA || which == sourceDiff)
    {
        if (! placed)
            std::fill_n (out, n, 0.0f);
        else if (which == sourceA)
            std::copy_n (a, n, out);
        else
            for (int i = 0; i < n; ++i)
                out[i] = b[i] - a[i];
        return;
    }
    std::copy_n (b, n, out);
}

void KVR_HostProcessor::logBlock (const float* input, const float* output, bool rendering, bool placed, int n,
                                  std::int64_t at) const
{
    juce::String note;
    if (! bFromCapture)
        note = placed ? " (B " + juce::String (saturatedAdd (at, bOffset)) + ")" : juce::String (" (not placed in B)");
    const bool aRead = rendering && placed && ! (source == sourceB && ! bFromCapture);
    const double aLevel = aRead ? levelDb (aBuffers.front().data(), n) : -200.0;
    ProToolsLink::log ("  block " + juce::String (blockCount) + " at " + juce::String (at) + " n " + juce::String (n)
         + note + ": in " + juce::String (levelDb (input, n), 1) + " dB, A " + juce::String (aLevel, 1) + " dB, out "
         + juce::String (levelDb (output, n), 1) + " dB");
}

AAX_Result KVR_HostProcessor::PostRender()
{
    comparison.reset();
    if (auto* s = session())
        s->previewPlayhead.store (-1);
    renderSession = nullptr;
    previewing = false;
    return ok;
}
