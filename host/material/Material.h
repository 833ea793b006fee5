#pragma once

// Seeded, music-like material: non-periodic drums, a harmonic voice with
// vibrato, a bass line and a noise pad, each panned across the channels. The
// same seed, length, channel count and rate always give the same samples, and
// no stretch of it repeats, so an alignment against it is unique. The host
// stand-in's demo pair and the tests are made of it.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace kvr::material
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

} // namespace kvr::material
