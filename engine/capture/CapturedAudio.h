#pragma once

#include "engine/capture/ChannelLayout.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <map>
#include <memory>
#include <mutex>

namespace kvr
{

class ScratchBuffer;
struct Peaks;

/** One captured selection: the samples of one analysis pass with their rate and
    layout. Shared as std::shared_ptr<const CapturedAudio> once published, and
    then never changed except for the derived-data cache.

    A published capture has at least 1 channel and 1 sample, at most
    maxSamples per channel, and a positive rate. When scratch is set, audio
    refers to the first n samples of its mapped files (channel c = file c) and
    the record keeps the files alive for as long as anybody holds it.

    Fields are destroyed in reverse order: cached peaks first, then the cache
    files, then the layout, the label and the buffer's own memory. */
struct CapturedAudio
{
    /** 2^31 - 65: the most samples per channel a capture may hold. */
    static constexpr int64_t maxSamples = 2147483583;

    double sampleRate = 48000.0;
    juce::AudioBuffer<float> audio;
    juce::String label;                        // display name; empty on the capture road
    ChannelLayout layout;
    std::shared_ptr<ScratchBuffer> scratch;    // null when audio owns its memory

    // Derived data, keyed by channel (-1 = all channels): the 64-sample
    // overview peaks. Filled lazily by readers of a const capture.
    mutable std::mutex cacheLock;
    mutable std::map<int, std::shared_ptr<Peaks>> cache;
};

} // namespace kvr
