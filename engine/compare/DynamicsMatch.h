#pragma once

// Finds how the gain of B against A-on-B follows the level of the music (a
// compressor or limiter on one of the versions) and, when asked, applies the
// matching gain to A-on-B one millisecond at a time. Gain changes that last a
// second or more are left out of the applied gain, so a slow fader ride still
// shows as a level difference.

#include "engine/toolkit/Workers.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace kvr
{

struct Alignment;
struct DiffMap;

/** Fits the dynamics curve of A-on-B against B (b: capture B's samples; aOnB:
    B's channel count by B's length) over the matched spans of the alignment,
    and replaces the map's curveLevelDb, curveGainDb and dynamicsAmount with
    it, whatever apply is. With apply, multiplies every channel of aOnB in
    place by the gain, interpolated linearly over each millisecond; the last
    part of a millisecond at the end keeps its samples.

    The analysis window is 4 ms, or the milliseconds in the environment
    variable KVR_DYNW, read on every call (never below 2 samples). With
    KVR_DYN_DEBUG set the null improvement is printed on the standard output.

    Returns true when a relation was found that deepens the null by at least
    0.1 dB (and, with apply, was applied). Returns false when there was none
    (the map's curve is then empty or flat and dynamicsAmount 0, aOnB
    untouched), when stopped (the map is then unchanged) and when memory ran
    out. progress is asked (with 0) only as a stop check. */
bool applyDynamics (juce::AudioBuffer<float>& aOnB, const juce::AudioBuffer<float>& b, DiffMap& map,
                    const Alignment& alignment, bool apply, const ProgressFn& progress);

/** The analysis window applyDynamics uses at this rate, in samples: KVR_DYNW
    milliseconds as it stands now (4 when unset or not a number), at least 2. */
int64_t dynamicsWindowSamples (double sampleRate);

} // namespace kvr
