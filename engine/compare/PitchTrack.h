#pragma once

// Pitch of B against A rendered on B's timeline, every 20 ms of B.

#include "engine/alignment/Alignment.h"
#include "engine/toolkit/Workers.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <vector>

namespace kvr
{

/** One reading per frame of B; frame f stands for B position hop × f. */
struct PitchTrack
{
    int hop = 1;                // lround (0.02 × rate), at least 1
    std::vector<float> cents;   // floor (B length / hop) + 1 entries; B higher = positive; NaN = no reading
};

/** The smallest power of two of at least trunc (seconds × rate) samples, kept
    within 256 to 32768: the FFT size of the pitch and edit tracks. */
int trackFftSize (double seconds, double rate);

/** The pitch track's frame step at a sample rate: 20 ms, at least 1 sample. */
int pitchHop (double rate);

/** The pitch track's analysis size at a sample rate: 85 ms rounded up to a
    power of two (4096 at 44.1 and 48 kHz). */
int pitchWindowSize (double rate);

/** Measures by how many cents B is higher than aOnB, frame by frame, within
    ±200 cents: the two signals' whitened log spectra (5-cent grid from 150 Hz)
    are correlated over 81 shifts, the best refined by a parabola, and the track
    smoothed by a 5-frame median. A frame reads exactly 0 where the two are
    practically the same signal, and NaN where its analysis window does not lie
    inside one matched span and inside B, where either signal is too quiet, or
    where the spectra do not line up.

    The channels summed are the first min (channels of b, channels of aOnB);
    samples beyond the shorter buffer are never read. Both signals are
    measured times signalScale, a power of two (the comparison passes its
    DiffMap::signalScale, which keeps loud captures' spectra within float). A
    rate that is not a positive number gives a track of NaN.

    Returns null when the progress callback asked to stop (it is called with 0
    as a stop check) or when memory ran out; never otherwise. */
std::shared_ptr<PitchTrack> measurePitch (const juce::AudioBuffer<float>& b,
                                          const juce::AudioBuffer<float>& aOnB,
                                          const Alignment& alignment,
                                          double sampleRate,
                                          const ProgressFn& progress,
                                          float signalScale = 1.0f);

} // namespace kvr
