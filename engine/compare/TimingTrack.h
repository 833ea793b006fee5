#pragma once

// Local timing of B against A rendered on B's timeline, on the pitch track's
// frame grid.

#include "engine/alignment/Alignment.h"
#include "engine/toolkit/Workers.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <vector>

namespace kvr
{

/** One reading per frame of B; frame f stands for B position f × hop. */
struct TimingTrack
{
    int hop = 1;                // the hop it was built with
    std::vector<float> values;  // floor (B length / hop) + 1 entries, in ms; B late = positive; NaN = no reading
};

/** The timing track's block at a sample rate: one millisecond, at least 1 sample. */
int timingBlock (double rate);

/** Measures how many milliseconds B is late against aOnB at every hop of B,
    within ±40 ms: the loudness envelopes (1 ms blocks, dB) of the two are
    correlated over a 200 ms window around the frame, and the best shift, refined
    by a parabola, is kept only where it matches clearly better than no shift.
    Frames whose analysis reaches within 140 ms of their matched span's ends or
    of B's ends, silent or steady windows, and frames that already line up read
    NaN: identical signals give NaN everywhere, never 0.

    The channels summed are the first min (channels of b, channels of aOnB);
    samples beyond the shorter buffer are never read. Both signals are
    measured times signalScale, a power of two (the comparison passes its
    DiffMap::signalScale, which keeps loud captures' channel sums within
    float). A hop below 1 counts as 1.
    A B shorter than 16 blocks, or a rate that is not a positive number, gives a
    track of NaN.

    Returns null when the progress callback asked to stop (it is called with 0
    as a stop check) or when memory ran out; never otherwise. */
std::shared_ptr<TimingTrack> measureTiming (const juce::AudioBuffer<float>& b,
                                            const juce::AudioBuffer<float>& aOnB,
                                            const Alignment& alignment,
                                            double rate,
                                            int hop,
                                            const ProgressFn& progress,
                                            float signalScale = 1.0f);

} // namespace kvr
