/*
 * Writes the buffer's samples frame by frame as interleaved floats, collecting them in one reused
 * block that is flushed to the stream each time it nears a million samples.
 */
#include "bench/AudioFiles.h"

#include <vector>

namespace kvr::bench
{

void writeInterleavedFloats (std::ostream& out, const juce::AudioBuffer<float>& x)
{
    std::vector<float> block;
    block.reserve (1 << 20);
    const auto flush = [&]
    {
        out.write (reinterpret_cast<const char*> (block.data()), std::streamsize (block.size() * sizeof (float)));
        block.clear();
    };
    for (int i = 0; i < x.getNumSamples(); ++i)
    {
        for (int c = 0; c < x.getNumChannels(); ++c)
            block.push_back (x.getSample (c, i));
        // Flushing 64 short of the reserve keeps a frame of up to 64 channels inside the reserved
        // capacity, so the block never reallocates.
        if (block.size() >= (1 << 20) - 64)
            flush();
    }
    // Writes whatever the loop left over; with no samples this writes zero bytes.
    flush();
}

} // namespace kvr::bench
