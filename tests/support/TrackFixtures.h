#pragma once

// Small material for the pitch, timing and edit tracks: steady harmonic tones
// that can be shifted by cents, copies moved in time or level, and alignments
// built from a list of spans.

#include "engine/Alignment.h"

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

/** A matched span at offset 0 with polarity +1. */
Span matchedSpan (int64_t bStart, int64_t bEnd);

/** A span new in B. */
Span newSpan (int64_t bStart, int64_t bEnd);

/** An alignment of the given spans (anyMatch set when one is matched). */
Alignment alignmentOf (std::vector<Span> spans);

/** One matched span over the whole of B. */
Alignment wholeMatch (int64_t bLength);

} // namespace kvr::test
