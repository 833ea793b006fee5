#pragma once

// Seeded, music-like test material: non-periodic drums, a harmonic voice with
// vibrato, a bass line and a noise pad, each panned across the channels. The
// same seed, length, channel count and rate always give the same samples, and
// no stretch of it repeats, so an alignment against it is unique.

#include "engine/capture/CapturedAudio.h"

#include <cstdint>
#include <memory>

namespace kvr::test
{

/** A small deterministic generator (splitmix64), the same on every platform. */
class Rng
{
public:
    explicit Rng (uint64_t seed) : state (seed) {}

    uint64_t next();
    /** Uniform in [0, 1). */
    double uniform();
    /** Uniform in [lo, hi). */
    double uniform (double lo, double hi) { return lo + (hi - lo) * uniform(); }
    /** Standard normal. */
    double gaussian();

private:
    uint64_t state;
};

/** Music of numSamples per channel, peaking at -6 dBFS. */
juce::AudioBuffer<float> makeMusic (int64_t numSamples, int numChannels, double sampleRate, uint64_t seed);

/** A published-style capture that owns the given samples. */
std::shared_ptr<const CapturedAudio> makeCapture (juce::AudioBuffer<float> audio, double sampleRate = 48000.0);

/** makeCapture (makeMusic (...)). */
std::shared_ptr<const CapturedAudio> makeMusicCapture (int64_t numSamples, int numChannels,
                                                       double sampleRate = 48000.0, uint64_t seed = 1);

} // namespace kvr::test
