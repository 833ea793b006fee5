/*
 * Copies part of the A-on-B buffer into the caller's channels, times a gain, with silence wherever
 * the buffer has nothing.
 */
#include "engine/Comparison.h"

#include <algorithm>

namespace kvr
{

void Comparison::readA (int64_t bPos, int n, float* const* dst, int nCh, float gain) const
{
    if (dst == nullptr || n <= 0 || nCh <= 0)
        return;
    // Clearing every output first is what makes positions before 0 or past the buffer's end read
    // as silence.
    for (int c = 0; c < nCh; ++c)
        if (dst[c] != nullptr)
            juce::FloatVectorOperations::clear (dst[c], n);

    if (aOnB == nullptr || aOnB->getNumChannels() < 1)
        return;

    const int64_t start = std::max<int64_t> (bPos, 0);
    const int64_t end = std::min<int64_t> (bPos + n, aOnB->getNumSamples());
    if (end <= start)
        return;

    // Output channels beyond the buffer's count repeat its last channel, so a mono buffer fills
    // stereo.
    const int last = aOnB->getNumChannels() - 1;
    for (int c = 0; c < nCh; ++c)
        if (dst[c] != nullptr)
            juce::FloatVectorOperations::copyWithMultiply (dst[c] + (start - bPos),
                                                           aOnB->getReadPointer (std::min (c, last), int (start)),
                                                           gain, int (end - start));
}

} // namespace kvr
