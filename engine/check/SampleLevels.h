#pragma once

// Levels and peaks of stretches of one channel, shared by the single-clip
// scans. Every helper reads a non-finite sample (NaN, ±Inf) as 0, so that
// damaged float material reads as silence instead of poisoning a sum.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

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

/** A count of samples from a product of a duration and a rate, truncated
    toward zero; saturates instead of overflowing for absurd rates. */
int64_t truncatedSamples (double value) noexcept;

/** The same rounded to nearest, halves away from zero (lround). */
int64_t roundedSamples (double value) noexcept;

} // namespace kvr::levels
