#pragma once

// Test material written out for peer tools that read files.

#include <juce_audio_basics/juce_audio_basics.h>

#include <ostream>

namespace kvr::bench
{

/** The samples of x as interleaved 32-bit floats in the machine's byte order. */
void writeInterleavedFloats (std::ostream& out, const juce::AudioBuffer<float>& x);

} // namespace kvr::bench
