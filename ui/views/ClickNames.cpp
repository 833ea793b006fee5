// The names, value texts and colours of the single-clip scan's flags: the statics of
// ClickList, shared by the list, the editor, the overview and the map.

#include "ui/views/ClickList.h"

#include "ui/look/Text.h"
#include "ui/look/Theme.h"

#include <cmath>

namespace kvr
{
namespace
{
    using Kind = Click::Kind;

    // Rounded to the nearest integer, ties to even, with an ASCII hyphen for
    // negatives; JUCE's own spelling where no integer holds the value.
    juce::String integer (double value)
    {
        const double rounded = std::nearbyint (value);
        if (! std::isfinite (rounded) || std::abs (rounded) > 1.0e15)
            return juce::String (rounded);
        return juce::String ((juce::int64) rounded);
    }

    juce::String signedLevel (float level, const char* unit)
    {
        const juce::String sign = level < -0.005f ? glyphText (glyph::minus)
                                  : level > 0.005f ? juce::String ("+")
                                                   : juce::String();
        return sign + juce::String (std::abs (level), 1) + unit;
    }

    juce::String samples (const Click& f)
    {
        return juce::String (f.count) + " smp";
    }
} // namespace

juce::Colour ClickList::groupColour (Kind kind)
{
    switch (kind)
    {
        case Kind::Clip:
        case Kind::Over:
        case Kind::ZeroDbfs:
            return Palette::flagClip;
        case Kind::TruePeak:
            return Palette::flagTruePeak;
        case Kind::CutToSilence:
        case Kind::CutFromSilence:
        case Kind::Click:
            break;
    }
    return Palette::flagGlitch;
}

juce::String ClickList::kindName (const Click& f)
{
    switch (f.kind)
    {
        case Kind::CutToSilence:   return "CUT TO SILENCE";
        case Kind::CutFromSilence: return "CUT FROM SILENCE";
        case Kind::Click:          return f.definite ? "CLICK" : "SPLICE?";
        case Kind::Clip:           return "CLIP";
        case Kind::Over:           return "OVER";
        case Kind::TruePeak:       return "TRUE PEAK";
        case Kind::ZeroDbfs:       return "0 dBFS";
    }
    return {};
}

juce::String ClickList::valueText (const Click& f)
{
    switch (f.kind)
    {
        case Kind::Clip:
            return f.levelDb > 0.05f ? signedLevel (f.levelDb, " dBFS") + "  " + samples (f) : samples (f);
        case Kind::Over:     return signedLevel (f.levelDb, " dBFS");
        case Kind::TruePeak: return signedLevel (f.levelDb, " dBTP");
        case Kind::ZeroDbfs: return samples (f);
        case Kind::CutToSilence:
        case Kind::CutFromSilence:
        case Kind::Click:
            break;
    }
    return integer (f.levelDb) + " dBFS";
}

juce::String ClickList::channelNames (const Click& f, const ChannelLayout& layout)
{
    const uint32_t mask = f.channelMask != 0 ? f.channelMask : Click::maskFor (f.channel);
    // Channels 32 and up have no bit: the flag stands for its own channel.
    if (mask == 0)
        return layout.channel (f.channel);

    const int n = layout.channelNames.size();
    if (n >= 2 && n <= 31 && mask == (uint32_t (1) << n) - 1)
        return "ALL";

    juce::StringArray names;
    for (int i = 0; i < 32; ++i)
        if ((mask >> i) & 1u)
            names.add (layout.channel (i));
    return names.joinIntoString (" ");
}

} // namespace kvr
