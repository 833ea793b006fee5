/*
 * Tests ClickList's static text helpers: kindName and valueText for each Click kind, and
 * channelNames, which builds names from a channel mask, or from the lone channel when the mask is
 * 0, against a ChannelLayout.
 */
#include "ui/views/ClickList.h"

#include <gtest/gtest.h>

namespace
{
using kvr::ChannelLayout;
using kvr::Click;
using kvr::ClickList;
using ClickKind = Click::Kind;

// Reads the literal as UTF-8 so that expected strings with non-ASCII characters compare equal to
// juce::String results.
juce::String u (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// Sets only the fields that names and values read here; position and channels keep Click's
// defaults.
Click flag (ClickKind kind, float levelDb, int count = 0, bool definite = false)
{
    Click f;
    f.kind = kind;
    f.levelDb = levelDb;
    f.count = count;
    f.definite = definite;
    return f;
}

TEST (ClickNames, NameAndValueOfEveryKind)
{
    struct Case
    {
        const char* what;
        Click f;
        const char* name;
        const char* value;
    };
    // Traces: -42.6 rounds to -43; -0.4 shows as 0; -12.5 rounds to even (-12); a clip at 0.04
    // shows only its count, but at 0.3 adds "+0.3 dBFS"; TruePeak 0.004 gives "0.0" without a plus
    // and 0.04 gives "+0.0"; kind 7 has an empty name but a value from its level.
    const Case cases[] = {
        { "cut to silence", flag (ClickKind::CutToSilence, -42.6f), "CUT TO SILENCE", "-43 dBFS" },
        { "cut from silence near 0", flag (ClickKind::CutFromSilence, -0.4f), "CUT FROM SILENCE", "0 dBFS" },
        { "click, ties to even", flag (ClickKind::Click, -12.5f, 0, true), "CLICK", "-12 dBFS" },
        { "splice candidate", flag (ClickKind::Click, -20.0f), "SPLICE?", "-20 dBFS" },
        { "clip at 0.04 dBFS", flag (ClickKind::Clip, 0.04f, 12), "CLIP", "12 smp" },
        { "clip at 0.3 dBFS", flag (ClickKind::Clip, 0.3f, 12), "CLIP", "+0.3 dBFS  12 smp" },
        { "clip below 0 dBFS", flag (ClickKind::Clip, -0.5f, 40), "CLIP", "40 smp" },
        { "over", flag (ClickKind::Over, 1.26f), "OVER", "+1.3 dBFS" },
        { "true peak 0.004 dBTP", flag (ClickKind::TruePeak, 0.004f), "TRUE PEAK", "0.0 dBTP" },
        { "true peak 0.04 dBTP", flag (ClickKind::TruePeak, 0.04f), "TRUE PEAK", "+0.0 dBTP" },
        { "true peak below 0", flag (ClickKind::TruePeak, -0.3f), "TRUE PEAK", "−0.3 dBTP" },
        { "0 dBFS", flag (ClickKind::ZeroDbfs, 0.0f, 3), "0 dBFS", "3 smp" },
        { "unknown kind", flag (ClickKind (7), -6.0f, 9), "", "-6 dBFS" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (ClickList::kindName (c.f), u (c.name)) << c.what;
        EXPECT_EQ (ClickList::valueText (c.f), u (c.value)) << c.what;
    }
    // A negative true peak starts with U+2212, the minus sign, not the ASCII hyphen that dBFS
    // values use.
    EXPECT_EQ (ClickList::valueText (flag (ClickKind::TruePeak, -0.3f))[0], (juce::juce_wchar) 0x2212);
}

Click on (int channel, uint32_t mask)
{
    Click f;
    f.channel = channel;
    f.channelMask = mask;
    return f;
}

TEST (ClickNames, ChannelNamesByMaskOrChannel)
{
    const auto surround = ChannelLayout::forHostCount (6);   // L C R Ls Rs LFE
    const auto stereo = ChannelLayout::forHostCount (2);
    const auto wide = ChannelLayout::generic (34);
    struct Case
    {
        const char* what;
        Click f;
        const ChannelLayout& layout;
        const char* names;
    };
    // A mask of 0 names the click's own channel; a bit past the layout's names becomes "ch" plus
    // its one-based number (bit 7 gives ch8); mono never reads ALL; channels 32 and 33 are named
    // from the channel field; an empty layout still names channel 2 as ch3.
    const Case cases[] = {
        { "every channel of six", on (0, 0x3F), surround, "ALL" },
        { "channels 0 and 2", on (0, 0b101), surround, "L R" },
        { "own channel when the mask is 0", on (4, 0), surround, "Rs" },
        { "a bit past the names", on (0, 1u << 7 | 1u), surround, "L ch8" },
        { "both of stereo", on (1, 0b11), stereo, "ALL" },
        { "one of stereo", on (1, 0), stereo, "R" },
        { "mono is never ALL", on (0, 1), ChannelLayout::forHostCount (1), "M" },
        { "16 channels, all", on (0, 0xFFFF), ChannelLayout::forHostCount (16), "ALL" },
        { "34 channels: 0", on (0, 1), wide, "ch1" },
        { "34 channels: 31", on (31, 1u << 31), wide, "ch32" },
        { "34 channels: 32 has no bit", on (32, Click::maskFor (32)), wide, "ch33" },
        { "34 channels: 33 has no bit", on (33, 0), wide, "ch34" },
        { "no layout", on (2, 0), ChannelLayout {}, "ch3" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ClickList::channelNames (c.f, c.layout), juce::String (c.names)) << c.what;
}
} // namespace
