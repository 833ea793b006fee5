#include "engine/check/SampleLevels.h"

#include <cmath>

namespace kvr::levels
{
namespace
{
    // 2^62 samples is beyond any capture; a saturated length simply finds
    // nothing rather than wrapping into a negative one.
    constexpr double saturation = 4611686018427387904.0;
}

bool allFinite (const float* x, int64_t n) noexcept
{
    // An exponent of all ones is NaN or Inf. The OR over a block vectorises;
    // checking per block lets a long clean channel run without branches.
    constexpr int64_t block = 4096;
    for (int64_t start = 0; start < n; start += block)
    {
        const int64_t stop = std::min (n, start + block);
        uint32_t bad = 0;
        for (int64_t i = start; i < stop; ++i)
            bad |= uint32_t ((std::bit_cast<uint32_t> (x[i]) & 0x7f800000u) == 0x7f800000u);
        if (bad != 0)
            return false;
    }
    return true;
}

float rmsDb (const float* x, int64_t a, int64_t b) noexcept
{
    if (b <= a)
        return -200.0f;
    double sum = 0.0;
    for (int64_t i = a; i < b; ++i)
    {
        const double v = finiteOrZero (x[i]);
        sum += v * v;
    }
    return float (10.0 * std::log10 (sum / double (b - a) + 1.0e-30));
}

float peakOf (const float* x, int64_t a, int64_t b) noexcept
{
    float peak = 0.0f;
    for (int64_t i = a; i < b; ++i)
        peak = std::max (peak, std::abs (finiteOrZero (x[i])));
    return peak;
}

float wideRatioDb (float magnitude, float noise) noexcept
{
    return float (20.0 * std::log10 (double (std::max (1.0e-7f, magnitude)) / double (noise)));
}

int64_t truncatedSamples (double value) noexcept
{
    if (! (value > -saturation))   // NaN too
        return value != value ? 0 : -int64_t (saturation);
    if (value >= saturation)
        return int64_t (saturation);
    return int64_t (value);
}

int64_t roundedSamples (double value) noexcept
{
    return truncatedSamples (std::round (value));
}

} // namespace kvr::levels
