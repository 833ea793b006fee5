#pragma once

// Levels and peaks of stretches of one channel, shared by the single-clip
// scans. Every helper reads a non-finite sample (NaN, ±Inf) as 0, so that
// damaged float material reads as silence instead of poisoning a sum.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kvr::levels
{

/** The sample, or 0 when it is not finite. */
inline float finiteOrZero (float v) noexcept
{
    return (std::bit_cast<uint32_t> (v) & 0x7f800000u) != 0x7f800000u ? v : 0.0f;
}

/** Whether none of the n samples is NaN or infinite. */
bool allFinite (const float* x, int64_t n) noexcept;

/** 10·log10 (mean square + 1e-30) of [a, b), squares and sum in double, index
    order; -200 for an empty stretch. */
float rmsDb (const float* x, int64_t a, int64_t b) noexcept;

/** Largest magnitude in [a, b); 0 for an empty stretch. */
float peakOf (const float* x, int64_t a, int64_t b) noexcept;

/** 20·log10 (max (1e-7, magnitude)) in single precision. */
inline float magnitudeDb (float magnitude) noexcept
{
    return 20.0f * std::log10 (std::max (1.0e-7f, magnitude));
}

/** |a - b| of two finite samples; the largest float where the step passes
    float's range (neighbours near its limit, of opposite signs), so that a
    step always reads as a level. */
inline float stepOf (float a, float b) noexcept
{
    const float step = std::abs (a - b);
    return step <= std::numeric_limits<float>::max() ? step : std::numeric_limits<float>::max();
}

/** ratioDb's reading in double. */
float wideRatioDb (float magnitude, float noise) noexcept;

/** 20·log10 (max (1e-7, magnitude) / noise) in single precision, as the
    scans form it; in double where the ratio of a magnitude near float's limit
    to a quiet noise level passes float's range. */
inline float ratioDb (float magnitude, float noise) noexcept
{
    const float ratio = std::max (1.0e-7f, magnitude) / noise;
    return ratio <= std::numeric_limits<float>::max() ? 20.0f * std::log10 (ratio) : wideRatioDb (magnitude, noise);
}

/** A count of samples from a product of a duration and a rate, truncated
    toward zero; saturates instead of overflowing for absurd rates. */
int64_t truncatedSamples (double value) noexcept;

/** The same rounded to nearest, halves away from zero (lround). */
int64_t roundedSamples (double value) noexcept;

} // namespace kvr::levels
