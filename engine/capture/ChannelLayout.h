#pragma once

#include <juce_core/juce_core.h>

namespace kvr
{

/** A capture's channel layout: a layout name ("stereo", "5.1") and one name per
    channel. The session chooses it from the host's stem format or channel
    count; the engine only stores and copies it. */
struct ChannelLayout
{
    juce::String name;
    juce::StringArray channelNames;
};

} // namespace kvr
