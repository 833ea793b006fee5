#pragma once

// Fixtures for whole comparisons: B with a change confined to a stretch of
// time, a mono fold, a capture held in cache files, the residual of B against
// A-on-B, and a collector of the log lines a run leaves.

#include "engine/compare/Comparison.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kvr::test
{

/** x with the bell of withBell (DiffFixtures.h) over [from, to) only, faded in
    and out over fade samples on the inside of each end. */
juce::AudioBuffer<float> withBellBetween (const juce::AudioBuffer<float>& x, double sampleRate, double centreHz,
                                          double widthOctaves, double gainDb, int64_t from, int64_t to, int64_t fade);

/** One channel: the mean of x's channels. */
juce::AudioBuffer<float> foldToMono (const juce::AudioBuffer<float>& x);

/** A published-style capture whose samples live in cache files, as the
    capture road makes them for long selections. Null when the files cannot be
    made. Needs a writable cache root: use it under a TempHome. */
std::shared_ptr<const CapturedAudio> makeCachedCapture (const juce::AudioBuffer<float>& audio,
                                                        double sampleRate = 48000.0);

/** How far B − gain·A-on-B (read through readA) lies below B over the B
    positions [from, to): 10·log10 of the residual energy over B's energy, both
    summed over the channels, or taken of the channels' means when
    meanOfChannels (what the difference map measures when A and B differ in
    channel count). -300 when both are silent. */
double residualDb (const Comparison& comparison, float gain, int64_t from, int64_t to, bool meanOfChannels = false);

/** align, then compare with the given settings. */
std::shared_ptr<Comparison> alignAndCompare (std::shared_ptr<const CapturedAudio> a,
                                             std::shared_ptr<const CapturedAudio> b,
                                             const DiffSettings& settings = {}, const ProgressFn& progress = {});

/** Points kvr::diagLog at a list of lines while it lives; empties the hook
    afterwards. Lines may come from any thread. */
class LogLines
{
public:
    LogLines();
    ~LogLines();
    LogLines (const LogLines&) = delete;
    LogLines& operator= (const LogLines&) = delete;

    std::vector<juce::String> all() const;

    /** The lines that start with prefix. */
    std::vector<juce::String> startingWith (const juce::String& prefix) const;

private:
    mutable std::mutex lock;
    std::vector<juce::String> lines;
};

} // namespace kvr::test
