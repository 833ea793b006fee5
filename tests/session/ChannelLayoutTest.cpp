/*
 * Checks how ChannelLayout turns a stem index or a host channel count into a layout name and
 * channel names. Each LayoutCase goes through layoutFor, which picks the factory, and is compared
 * by name and by space-joined channel names. Further tests cover the generic names past a layout's
 * list and check that each row of the stem table is distinct and reachable.
 */
#include "engine/capture/ChannelLayout.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
struct LayoutCase
{
    const char* what;
    int stemIndex; // -1: no stem format, only the host's channel count
    int channels;
    const char* name;
    const char* channelNames;
};

// Any negative stemIndex uses the host count alone: the case with -5 and 1 channel goes to
// forHostCount (1) and expects "mono" with "M".
kvr::ChannelLayout layoutFor (const LayoutCase& c)
{
    return c.stemIndex >= 0 ? kvr::ChannelLayout::forStemIndex (c.stemIndex, c.channels)
                            : kvr::ChannelLayout::forHostCount (c.channels);
}

class ChannelLayoutTable : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P (ChannelLayoutTable, NameAndChannels)
{
    const auto& c = GetParam();
    const auto layout = layoutFor (c);
    EXPECT_EQ (layout.name, juce::String (c.name)) << c.what;
    EXPECT_EQ (layout.channelNames.joinIntoString (" "), juce::String (c.channelNames)) << c.what;
}

// The cases show that a stem whose channel count does not match its row is named by the count
// instead: stem 6 with 2 channels gives "stereo", "L R".
INSTANTIATE_TEST_SUITE_P (
    Factories, ChannelLayoutTable,
    ::testing::Values (
        LayoutCase { "5.1 stem in film order", 6, 6, "5.1", "L C R Ls Rs LFE" },
        LayoutCase { "5.1 stem with 2 channels falls back to the count", 6, 2, "stereo", "L R" },
        LayoutCase { "6 channels without a stem: host order", -1, 6, "5.1", "L C R Ls Rs LFE" },
        LayoutCase { "unknown stem 15: file order", 15, 6, "5.1", "L R C LFE Ls Rs" },
        LayoutCase { "first-order ambisonics", 14, 4, "ambisonics 4 ch", "ch1 ch2 ch3 ch4" },
        LayoutCase { "third-order ambisonics", 34, 16, "ambisonics 16 ch", "ch1 ch2 ch3 ch4 ch5 ch6 ch7 ch8 ch9 ch10 ch11 ch12 ch13 ch14 ch15 ch16" },
        LayoutCase { "SDDS 7.0", 9, 7, "7.0 SDDS", "L Lc C Rc R Ls Rs" },
        LayoutCase { "SDDS stem with 8 channels: file-order 7.1", 9, 8, "7.1", "L R C LFE Lsr Rsr Lss Rss" },
        LayoutCase { "7.1.2 sits after 7.0.2 in the table", 13, 10, "7.1.2", "L C R Lss Rss Lsr Rsr LFE Lts Rts" },
        LayoutCase { "24 channels without a stem", -1, 24, "24 ch", "ch1 ch2 ch3 ch4 ch5 ch6 ch7 ch8 ch9 ch10 ch11 ch12 ch13 ch14 ch15 ch16 ch17 ch18 ch19 ch20 ch21 ch22 ch23 ch24" },
        LayoutCase { "16 channels without a stem", -1, 16, "9.1.6", "L C R Lw Rw Lss Rss Lsr Rsr LFE Ltf Rtf Ltm Rtm Ltr Rtr" },
        LayoutCase { "15 channels without a stem", -1, 15, "9.0.6", "L C R Lw Rw Lss Rss Lsr Rsr Ltf Rtf Ltm Rtm Ltr Rtr" },
        LayoutCase { "7 channels without a stem", -1, 7, "7.0", "L C R Lss Rss Lsr Rsr" },
        LayoutCase { "negative stem index", -5, 1, "mono", "M" },
        LayoutCase { "stem index above the table", 37, 3, "LCR", "L R C" },
        LayoutCase { "no channels", -1, 0, "0 ch", "" }));

// Past the named channels, channel (i) reads "ch" followed by i + 1: index 3 gives "ch4" and index
// -1 gives "ch0".
TEST (ChannelLayout, ChannelNamesContinueGenericallyPastTheList)
{
    const auto stereo = kvr::ChannelLayout::forHostCount (2);
    EXPECT_EQ (stereo.channel (0), "L");
    EXPECT_EQ (stereo.channel (1), "R");
    EXPECT_EQ (stereo.channel (3), "ch4");
    EXPECT_EQ (stereo.channel (-1), "ch0");
    EXPECT_EQ (kvr::ChannelLayout {}.channel (0), "ch1");
}

TEST (ChannelLayout, StemTableRowsAreWhole)
{
    int rows = 0;
    // stemTable reports its row count through the out parameter and returns the rows.
    const auto* table = kvr::detail::stemTable (rows);
    ASSERT_EQ (rows, 27);
    std::set<int> seen;
    for (int i = 0; i < rows; ++i)
    {
        // set::insert returns false for a stem index already seen, so a duplicate fails and names
        // its row.
        EXPECT_TRUE (seen.insert (table[i].stemIndex).second) << table[i].name;
        // Every row is reachable through its own stem index and channel count.
        const int count = juce::StringArray::fromTokens (table[i].channels, " ", "").size();
        EXPECT_EQ (kvr::ChannelLayout::forStemIndex (table[i].stemIndex, count).name, juce::String (table[i].name));
    }
}
} // namespace
