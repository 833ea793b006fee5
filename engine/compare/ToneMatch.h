#pragma once

// Takes the tone difference out of A-on-B: the per-band complex gains of the
// estimate become one gain per FFT bin, interpolated over log frequency, and a
// short-time Fourier filter applies them to every channel in place.

#include "engine/toolkit/Workers.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace kvr
{

struct DiffMap;

/** Filters every channel of aOnB in place with the map's trusted band gains
    (toneValid, toneRe, toneIm at the band centres), using the map's window as
    the FFT size: square-root Hann analysis and synthesis at three-quarter
    overlap, in chunks of at most 2^20 samples that give exactly what one piece
    would. Bins outside the trusted bands take the nearest band's gain. Frames
    are transformed times the map's signalScale and brought back after
    (exact), so that the spectra of the loudest captures stay within float.

    Channels are spread over up to 8 workers; progress is only asked (with 0)
    every 256 frames of a channel, as a stop check.

    Returns true when done, and when there was nothing to do (fewer than two
    trusted bands: aOnB untouched). Returns false when stopped or when memory
    ran out; aOnB is then partly filtered and must be discarded. */
bool applyTone (juce::AudioBuffer<float>& aOnB, const DiffMap& map, const ProgressFn& progress);

} // namespace kvr
