#include "engine/toolkit/Headroom.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace kvr::headroom
{

float peakOf (const float* x, int64_t n) noexcept
{
    // Magnitudes order like their bit patterns, which lie below 2^31 once the
    // sign is cleared: a signed integer maximum, in vectors that plain SSE2
    // handles. Inf and every NaN lie above all finite values.
    using Int4 = int32_t __attribute__ ((vector_size (16)));
    constexpr int32_t magnitude = 0x7fffffff;
    Int4 acc0 {}, acc1 {};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        Int4 a, b;
        std::memcpy (&a, x + i, sizeof a);
        std::memcpy (&b, x + i + 4, sizeof b);
        a &= magnitude;
        b &= magnitude;
        acc0 = a > acc0 ? a : acc0;
        acc1 = b > acc1 ? b : acc1;
    }
    const Int4 acc = acc0 > acc1 ? acc0 : acc1;
    int32_t largest = std::max ({ acc[0], acc[1], acc[2], acc[3] });
    for (; i < n; ++i)
        largest = std::max (largest, std::bit_cast<int32_t> (x[i]) & magnitude);
    return largest >= 0x7f800000 ? std::numeric_limits<float>::infinity() : std::bit_cast<float> (largest);
}

float peakOf (const juce::AudioBuffer<float>& buffer) noexcept
{
    float peak = 0.0f;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        peak = std::max (peak, peakOf (buffer.getReadPointer (c), buffer.getNumSamples()));
    return peak;
}

float scaleFor (float peak) noexcept
{
    if (! (peak > ceiling))
        return 1.0f;
    const float bounded = std::min (peak, std::numeric_limits<float>::max());
    int e = 0;
    // bounded / ceiling = m·2^e with m in [0.5, 1), and e >= 1 since it
    // passes 1; a peak exactly at a power of two reaches the ceiling one
    // step earlier.
    const float m = std::frexp (bounded / ceiling, &e);
    if (m == 0.5f)
        --e;
    return std::ldexp (1.0f, -e);
}

} // namespace kvr::headroom
