#pragma once

// Seeded, music-like test material (host/material/Material.h), and captures
// made of it.

#include "engine/capture/CapturedAudio.h"
#include "host/material/Material.h"

#include <cstdint>
#include <memory>

namespace kvr::test
{

using material::makeDenseMusic;
using material::makeMusic;
using material::makeVoice;
using material::Rng;

/** The rate of the material a test makes when the rate itself is not what it
    tests. */
inline constexpr double rate = 48000.0;

/** A published-style capture that owns the given samples. */
std::shared_ptr<const CapturedAudio> makeCapture (juce::AudioBuffer<float> audio, double sampleRate = 48000.0);

/** A held chord, as a sustained pad or the tail of a song leaves it: four
    notes from the seed with a few harmonics each and a slow swell, the same
    notes in every channel at phases of their own, peaking at peakDb, over a
    noise floor 44 dB under that peak (a recording's, so that no stretch of it
    repeats within the placement search's tolerance). */
juce::AudioBuffer<float> makeHeldChord (int64_t numSamples, int numChannels, double sampleRate, uint64_t seed,
                                        float peakDb);

/** makeMusic through four low-passes at cutoffHz, peaking at -6 dBFS: dark
    music (a bass line, a low drone) that holds nearly all its energy under a
    few hundred Hz, where a fraction of a sample changes little. */
juce::AudioBuffer<float> makeDarkMusic (int64_t numSamples, int numChannels, double sampleRate, uint64_t seed,
                                        double cutoffHz);

/** makeCapture (makeMusic (...)). */
std::shared_ptr<const CapturedAudio> makeMusicCapture (int64_t numSamples, int numChannels,
                                                       double sampleRate = 48000.0, uint64_t seed = 1);

} // namespace kvr::test
