#pragma once

// A float sample may hold any finite value up to about 3.4e38, but a square or
// a spectrum bin of one beyond about 1e19 passes float's range, and so do the
// products of band powers well before that. Stages that keep energies or
// spectra in float measure such signals brought down by a power of two: that
// scales every value exactly, so ratios, correlations and nulls read as they
// would at the signals' own level, and material within the ceiling is never
// touched at all.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace kvr::headroom
{

/** 2^8 (+48 dBFS): a peak at or below it is measured as it is. Far above any
    real master's overs, and far enough below the float limits that a stage's
    corrections (tone, dynamics) and channel sums cannot reach them. */
constexpr float ceiling = 256.0f;

/** The largest magnitude of the n samples; +Inf when one is infinite, and a
    NaN counts as +Inf too (both mean a sum already overflowed). 0 when n <= 0. */
float peakOf (const float* x, int64_t n) noexcept;

/** The largest peakOf over the buffer's channels. */
float peakOf (const juce::AudioBuffer<float>& buffer) noexcept;

/** The power of two that brings a peak within the ceiling: 1 for a peak at or
    below it, else 2^-e for the least e with peak·2^-e <= ceiling, so that a
    louder signal is measured between half the ceiling and the ceiling. A peak
    that is not finite gets the scale of the largest float. */
float scaleFor (float peak) noexcept;

} // namespace kvr::headroom
