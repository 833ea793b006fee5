/*
 * Turns a stem index or a bare channel count into a named layout with one label per channel.
 * forStemIndex looks for a row of the stem table that has both the index and the channel count,
 * and otherwise falls back to a generic ambisonic layout or to forCount. forCount gives WAV
 * speaker order for 1 to 8 channels and hands larger counts to forHostCount. forHostCount maps 1
 * to 16 channels onto stem-table rows by name and gives generic "chN" labels beyond that.
 */
#include "engine/capture/ChannelLayout.h"

#include <array>

namespace kvr
{
namespace
{
    // Each stem index appears in one row only; channel labels are separated by spaces and are
    // listed in the stem's own order, which is not the file's order.
    constexpr detail::StemRow stems[] = {
        { 0, "mono", "M" },
        { 1, "stereo", "L R" },
        { 2, "LCR", "L C R" },
        { 3, "LCRS", "L C R S" },
        { 4, "quad", "L R Ls Rs" },
        { 5, "5.0", "L C R Ls Rs" },
        { 6, "5.1", "L C R Ls Rs LFE" },
        { 7, "6.0", "L C R Ls Cs Rs" },
        { 8, "6.1", "L C R Ls Cs Rs LFE" },
        { 9, "7.0 SDDS", "L Lc C Rc R Ls Rs" },
        { 10, "7.1 SDDS", "L Lc C Rc R Ls Rs LFE" },
        { 11, "7.0", "L C R Lss Rss Lsr Rsr" },
        { 12, "7.1", "L C R Lss Rss Lsr Rsr LFE" },
        { 20, "7.0.2", "L C R Lss Rss Lsr Rsr Lts Rts" },
        { 13, "7.1.2", "L C R Lss Rss Lsr Rsr LFE Lts Rts" },
        { 21, "5.0.2", "L C R Ls Rs Ltm Rtm" },
        { 22, "5.1.2", "L C R Ls Rs LFE Ltm Rtm" },
        { 23, "5.0.4", "L C R Ls Rs Ltf Rtf Ltr Rtr" },
        { 24, "5.1.4", "L C R Ls Rs LFE Ltf Rtf Ltr Rtr" },
        { 25, "7.0.4", "L C R Lss Rss Lsr Rsr Ltf Rtf Ltr Rtr" },
        { 26, "7.1.4", "L C R Lss Rss Lsr Rsr LFE Ltf Rtf Ltr Rtr" },
        { 35, "7.0.6", "L C R Lss Rss Lsr Rsr Ltf Rtf Ltm Rtm Ltr Rtr" },
        { 36, "7.1.6", "L C R Lss Rss Lsr Rsr LFE Ltf Rtf Ltm Rtm Ltr Rtr" },
        { 27, "9.0.4", "L C R Lw Rw Lss Rss Lsr Rsr Ltf Rtf Ltr Rtr" },
        { 28, "9.1.4", "L C R Lw Rw Lss Rss Lsr Rsr LFE Ltf Rtf Ltr Rtr" },
        { 29, "9.0.6", "L C R Lw Rw Lss Rss Lsr Rsr Ltf Rtf Ltm Rtm Ltr Rtr" },
        { 30, "9.1.6", "L C R Lw Rw Lss Rss Lsr Rsr LFE Ltf Rtf Ltm Rtm Ltr Rtr" },
    };

    // File order (WAV's speaker order) for the counts a file can carry without
    // telling its layout.
    constexpr detail::StemRow fileOrder[] = {
        { 1, "mono", "M" },
        { 2, "stereo", "L R" },
        { 3, "LCR", "L R C" },
        { 4, "quad", "L R Ls Rs" },
        { 5, "5.0", "L R C Ls Rs" },
        { 6, "5.1", "L R C LFE Ls Rs" },
        { 7, "6.1", "L R C LFE Cs Ls Rs" },
        { 8, "7.1", "L R C LFE Lsr Rsr Lss Rss" },
    };

    // The stem row the host means by a bare channel count of 1 to 15.
    constexpr std::array<const char*, 15> hostCountRows = {
        "mono", "stereo", "LCR", "quad", "5.0", "5.1", "7.0", "7.1",
        "7.0.2", "7.1.2", "7.0.4", "7.1.4", "7.0.6", "7.1.6", "9.0.6",
    };

    ChannelLayout fromRow (const detail::StemRow& row)
    {
        return { row.name, juce::StringArray::fromTokens (row.channels, " ", "") };
    }

    // Linear search by exact name; null when no row matches. forHostCount dereferences the result
    // unchecked, so every name in hostCountRows, and "9.1.6", must exist here.
    const detail::StemRow* stemRowNamed (const char* name)
    {
        for (const auto& row : stems)
            if (juce::String (row.name) == name)
                return &row;
        return nullptr;
    }

    // Counts space-separated labels, e.g. "L C R Ls Rs LFE" gives 6.
    int channelCount (const detail::StemRow& row)
    {
        return juce::StringArray::fromTokens (row.channels, " ", "").size();
    }

    bool isAmbisonic (int stemIndex)
    {
        return stemIndex == 14 || stemIndex == 18 || stemIndex == 19 || (stemIndex >= 31 && stemIndex <= 34);
    }
} // namespace

const detail::StemRow* detail::stemTable (int& rows)
{
    rows = (int) std::size (stems);
    return stems;
}

// For example, stem 6 with 6 channels gives the "5.1" row; stem 6 with 8 channels matches no row
// and is not ambisonic, so it falls through to forCount (8), the file-order 7.1.
ChannelLayout ChannelLayout::forStemIndex (int stemIndex, int numChannels)
{
    for (const auto& row : stems)
        if (row.stemIndex == stemIndex && channelCount (row) == numChannels)
            return fromRow (row);

    if (isAmbisonic (stemIndex))
    {
        auto layout = generic (numChannels);
        // For example, 4 channels gives "ambisonics 4 ch" with labels ch1 to ch4.
        layout.name = "ambisonics " + juce::String (numChannels) + " ch";
        return layout;
    }
    return forCount (numChannels);
}

ChannelLayout ChannelLayout::forCount (int numChannels)
{
    // For example, 6 gives "L R C LFE Ls Rs"; 9 goes on to forHostCount and becomes "7.0.2".
    if (numChannels >= 1 && numChannels <= (int) std::size (fileOrder))
        return fromRow (fileOrder[numChannels - 1]);
    return forHostCount (numChannels);
}

ChannelLayout ChannelLayout::forHostCount (int numChannels)
{
    if (numChannels >= 1 && numChannels <= (int) hostCountRows.size())
        return fromRow (*stemRowNamed (hostCountRows[(size_t) numChannels - 1]));
    if (numChannels == 16)
        return fromRow (*stemRowNamed ("9.1.6"));
    // A count of 0 or less gives a layout named "0 ch" (or the negative count) with no labels; 17
    // gives "17 ch".
    return generic (numChannels);
}

ChannelLayout ChannelLayout::generic (int numChannels)
{
    ChannelLayout layout;
    layout.name = juce::String (numChannels) + " ch";
    for (int i = 1; i <= numChannels; ++i)
        layout.channelNames.add ("ch" + juce::String (i));
    return layout;
}

juce::String ChannelLayout::channel (int index) const
{
    if (index >= 0 && index < channelNames.size())
        return channelNames[index];
    // An index past the labels, e.g. 7 on stereo, reads "ch8". Widening before the +1 keeps
    // INT_MAX from overflowing.
    return "ch" + juce::String ((juce::int64) index + 1);
}

} // namespace kvr
