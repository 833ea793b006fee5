#pragma once

// Small material for the pitch, timing and edit tracks: steady harmonic tones
// that can be shifted by cents and copies moved in time or level (alignments
// built from spans are in SpanFixtures.h).

#include "tests/support/SpanFixtures.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

namespace kvr::test
{

/** A tone of ten harmonics (amplitudes 1/k, fixed phases) on fundamentalHz
    raised by cents, the same in every channel, peaking near gain; steady, or
    gliding by centsPerSecond from there. Partials at or above 0.45 × rate (at
    the start) are left out. */
juce::AudioBuffer<float> harmonicTone (int numSamples, int numChannels, double rate, double fundamentalHz,
                                       double cents = 0.0, float gain = 0.25f, double centsPerSecond = 0.0);

/** x moved later by delay samples (earlier when negative), the same length;
    what moves in from outside is silence. */
juce::AudioBuffer<float> delayed (const juce::AudioBuffer<float>& x, int delay);

/** x times gain. */
juce::AudioBuffer<float> scaled (const juce::AudioBuffer<float>& x, float gain);

} // namespace kvr::test
