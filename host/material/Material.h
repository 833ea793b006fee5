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

/** A dense mix of numSamples per channel, peaking at -6 dBFS: sustained
    chords and a bass loud enough, and drums and a noise pad quiet enough,
    that short windows read tonal (the glitch scan's 128-sample spectral
    flatness stays under 0.04 at most positions), as in a full arrangement. */
juce::AudioBuffer<float> makeDenseMusic (int64_t numSamples, int numChannels, double sampleRate, uint64_t seed);

/** makeMusic's voice alone, the same in every channel, peaking at -6 dBFS:
    one speech-like source of phrases and rests. */
juce::AudioBuffer<float> makeVoice (int64_t numSamples, int numChannels, double sampleRate, uint64_t seed);

} // namespace kvr::material
