/*
 * Builds whole-comparison test inputs and measurements. withBellBetween blends a bell-filtered
 * copy into the original over one stretch of time. foldToMono averages the channels.
 * makeCachedCapture copies samples into scratch-file storage. residualDb compares B with A as the
 * comparison reads it onto B's timeline. alignAndCompare runs align with default options and
 * passes the result to compare. LogLines points the global diagLog hook at a mutex-guarded list
 * and clears the hook when it is destroyed.
 */
#include "tests/support/CompareScenarios.h"

#include "engine/alignment/Alignment.h"
#include "engine/toolkit/DiagLog.h"
#include "engine/capture/ScratchBuffer.h"
#include "tests/support/DiffFixtures.h"

#include <algorithm>
#include <cmath>

namespace kvr::test
{

juce::AudioBuffer<float> withBellBetween (const juce::AudioBuffer<float>& x, double sampleRate, double centreHz,
                                          double widthOctaves, double gainDb, int64_t from, int64_t to, int64_t fade)
{
    // The bell is zero-phase, so a crossfade between the two versions only
    // blends magnitudes: no comb filtering at the ends.
    const auto wet = withBell (x, sampleRate, centreHz, widthOctaves, gainDb);
    juce::AudioBuffer<float> y (x);
    // Clamp the range to the buffer, and keep fade at least 1 so the weight's division below never
    // divides by zero.
    from = std::max<int64_t> (0, from);
    to = std::min<int64_t> (x.getNumSamples(), to);
    fade = std::max<int64_t> (1, fade);
    for (int c = 0; c < x.getNumChannels(); ++c)
        for (int64_t i = from; i < to; ++i)
        {
            // The weight ramps linearly at both ends and is 1 between them, but it never reaches 0
            // inside the range. With from 0, to 10 and fade 4: i=0 gives 0.25, i=3 gives 1 and i=9
            // gives 0.25.
            const double w = std::min ({ 1.0, double (i - from + 1) / double (fade), double (to - i) / double (fade) });
            y.setSample (c, int (i), float ((1.0 - w) * x.getSample (c, int (i)) + w * wet.getSample (c, int (i))));
        }
    return y;
}

juce::AudioBuffer<float> foldToMono (const juce::AudioBuffer<float>& x)
{
    juce::AudioBuffer<float> m (1, x.getNumSamples());
    m.clear();
    // max(1, ...) avoids dividing by zero for a channel-less buffer; the loop then adds nothing
    // and m stays silent.
    const float scale = 1.0f / float (std::max (1, x.getNumChannels()));
    for (int c = 0; c < x.getNumChannels(); ++c)
        m.addFrom (0, 0, x, c, 0, x.getNumSamples(), scale);
    return m;
}

std::shared_ptr<const CapturedAudio> makeCachedCapture (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    juce::String error;
    // On failure create returns null with a message in error, which is dropped here; the caller
    // only sees nullptr.
    std::shared_ptr<ScratchBuffer> files = ScratchBuffer::create (audio.getNumChannels(), audio.getNumSamples(), error);
    if (files == nullptr)
        return nullptr;
    auto capture = std::make_shared<CapturedAudio>();
    capture->sampleRate = sampleRate;
    // Holding the scratch in the capture keeps its storage alive as long as the capture that
    // refers into it.
    capture->scratch = files;
    files->refer (capture->audio, audio.getNumSamples());
    for (int c = 0; c < audio.getNumChannels(); ++c)
        std::copy (audio.getReadPointer (c), audio.getReadPointer (c) + audio.getNumSamples(),
                   capture->audio.getWritePointer (c));
    return capture;
}

double residualDb (const Comparison& comparison, float gain, int64_t from, int64_t to, bool meanOfChannels)
{
    const auto& b = comparison.b->audio;
    const int channels = b.getNumChannels();
    from = std::max<int64_t> (0, from);
    to = std::min<int64_t> (b.getNumSamples(), to);
    // An empty clamped range or a channel-less B counts as silence.
    if (to <= from || channels < 1)
        return -300.0;

    const int n = int (to - from);
    juce::AudioBuffer<float> a (channels, n);
    // a receives gain times A, read onto the B positions [from, from + n).
    comparison.readA (from, n, a.getArrayOfWritePointers(), channels, gain);

    double residual = 0.0, energy = 0.0;
    const auto add = [&] (double x, double y)
    {
        energy += x * x;
        residual += (x - y) * (x - y);
    };
    for (int i = 0; i < n; ++i)
    {
        // Averaging first lets differences of opposite sign on two channels cancel, as the map
        // does for mismatched channel counts.
        if (meanOfChannels)
        {
            double x = 0.0, y = 0.0;
            for (int c = 0; c < channels; ++c)
            {
                x += b.getSample (c, int (from) + i);
                y += a.getSample (c, i);
            }
            add (x / channels, y / channels);
        }
        else
        {
            for (int c = 0; c < channels; ++c)
                add (b.getSample (c, int (from) + i), a.getSample (c, i));
        }
    }
    // The 1e-30 terms keep the log finite. For example, residual = 0.01 × energy gives -20 dB, and
    // a residual over a silent B gives a large positive value.
    if (energy <= 0.0 && residual <= 0.0)
        return -300.0;
    return 10.0 * std::log10 ((residual + 1e-30) / (energy + 1e-30));
}

std::shared_ptr<Comparison> alignAndCompare (std::shared_ptr<const CapturedAudio> a,
                                             std::shared_ptr<const CapturedAudio> b,
                                             const DiffSettings& settings, const ProgressFn& progress)
{
    // The alignment is made shared and const so the returned comparison can hold on to it.
    auto alignment = std::make_shared<const Alignment> (align (*a, *b, {}));
    return compare (std::move (a), std::move (b), std::move (alignment), settings, progress);
}

LogLines::LogLines()
{
    // The lambda captures this, so the destructor must clear the hook before the list goes away.
    diagLog = [this] (const juce::String& line)
    {
        const std::lock_guard<std::mutex> guard (lock);
        lines.push_back (line);
    };
}

LogLines::~LogLines()
{
    diagLog = nullptr;
}

// Returns a copy taken under the lock; callers, startingWith included, then work without holding
// it.
std::vector<juce::String> LogLines::all() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return lines;
}

std::vector<juce::String> LogLines::startingWith (const juce::String& prefix) const
{
    std::vector<juce::String> found;
    for (const auto& line : all())
        if (line.startsWith (prefix))
            found.push_back (line);
    return found;
}

} // namespace kvr::test
