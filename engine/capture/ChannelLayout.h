#pragma once

#include <juce_core/juce_core.h>

namespace kvr
{

/** A capture's channel layout: a layout name ("stereo", "5.1", "7.1.4") and one
    short name per channel ("L", "C", "LFE"), in the capture's channel order.

    The engine only stores and copies it. The factories belong to the session,
    which chooses the layout when a capture begins; they are defined in the
    session library (session/ChannelLayouts.cpp), so only code that links the
    session may call them. */
struct ChannelLayout
{
    juce::String name;
    juce::StringArray channelNames;

    /** The layout of a host stem format: its index is the stem format shifted
        right by 16 bits. A stem whose channel count differs from numChannels,
        or one without a row, falls back to the file order of forCount;
        ambisonic stems get generic names. */
    static ChannelLayout forStemIndex (int stemIndex, int numChannels);

    /** The layout of a bare host channel count (host channel order); counts
        outside 1 to 16 are generic. */
    static ChannelLayout forHostCount (int numChannels);

    /** The layout of a channel count in file order (WAV's speaker order for 1
        to 8 channels); other counts as forHostCount. */
    static ChannelLayout forCount (int numChannels);

    /** "N ch" with the channels "ch1" ... "chN"; none for 0 or fewer. */
    static ChannelLayout generic (int numChannels);

    /** The name of one channel; an index past the list continues the generic
        naming ("ch" + index + 1), so a label never reads empty. */
    juce::String channel (int index) const;
};

namespace detail
{
    /** One row of the host's stem formats: its index, layout name and channel
        names separated by single blanks. */
    struct StemRow
    {
        int stemIndex;
        const char* name;
        const char* channels;
    };

    /** The stem table in its documented order, with its row count. */
    const StemRow* stemTable (int& rows);
} // namespace detail

} // namespace kvr
