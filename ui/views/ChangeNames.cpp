// The names, colours and texts of change regions: the statics of ChangeList
// and the amount helpers, shared by the list, the change map and the editor.

#include "ui/views/ChangeList.h"

#include "session/FormatTime.h"
#include "ui/look/Text.h"
#include "ui/look/Theme.h"

#include <cmath>

namespace kvr
{
namespace
{
    using Kind = ChangeRegion::Kind;

    // Values past Edited read as Level (see the header).
    Kind kindOf (const ChangeRegion& r)
    {
        return static_cast<uint32_t> (r.kind) <= static_cast<uint32_t> (Kind::Edited) ? r.kind : Kind::Level;
    }

    juce::String dash()
    {
        return " " + glyphText (glyph::enDash) + " ";
    }

    juce::String timeAt (int64_t position, double sampleRate)
    {
        return formatTime ((double) position / sampleRate, true);
    }

    juce::String seconds (int64_t samples, double sampleRate)
    {
        return juce::String ((double) samples / sampleRate, 2);
    }

    // A rounded value in decimal; JUCE's own spelling where no integer holds it.
    juce::String whole (double rounded)
    {
        if (! std::isfinite (rounded) || std::abs (rounded) > 1.0e15)
            return juce::String (rounded);
        return juce::String ((juce::int64) rounded);
    }

    // A blend proportion within 0 to 1; a value that is no number blends nothing.
    float proportion (float t, float low)
    {
        return std::isnan (t) ? 0.0f : juce::jlimit (low, 1.0f, t);
    }

    juce::String band (const ChangeRegion& r)
    {
        return hzText (r.lowHz) + dash() + hzText (r.highHz);
    }

    juce::String change (const ChangeRegion& r)
    {
        return juce::String (r.change, 1);
    }
} // namespace

juce::String centsText (float cents)
{
    const double n = std::nearbyint ((double) cents);
    const juce::String sign = n >= 0.0 ? juce::String ("+") : glyphText (glyph::minus);
    return sign + whole (std::abs (n)) + " cent";
}

juce::String shiftText (float ms)
{
    const double value = ms;
    const double size = std::abs (value);
    // JUCE's general format keeps six significant digits and turns scientific
    // ("1.23457e+06") once the value rounds to a million: write whole
    // milliseconds from there, as a shift between distant spans can reach it.
    const juce::String number = size < 10.0        ? juce::String (value, 1)
                                : size < 999999.5 ? juce::String (value, 0)
                                                  : whole (std::nearbyint (value));
    return number + (ms >= 0.0f ? " ms late" : " ms early");
}

juce::String ChangeList::kindName (const ChangeRegion& r)
{
    switch (kindOf (r))
    {
        case Kind::NewInB:  return "NEW IN B";
        case Kind::Removed: return "REMOVED";
        case Kind::Pitch:   return "PITCH " + glyphText (r.pitchCents >= 0.0f ? glyph::upArrow : glyph::downArrow);
        case Kind::Timing:  return r.timingMs >= 0.0f ? "TIMING LATE" : "TIMING EARLY";
        case Kind::Edited:  return "EDITED";
        case Kind::Level:   break;
    }
    if (r.part)
        return r.levelDb < 0.0f ? "PART GONE / DOWN" : "PART ADDED / UP";
    if (r.levelDb > 0.5f)
        return "LOUDER";
    if (r.levelDb < -0.5f)
        return "QUIETER";
    return "CHANGED";
}

juce::Colour ChangeList::kindColour (const ChangeRegion& r)
{
    switch (kindOf (r))
    {
        case Kind::NewInB:  return Palette::louder;
        case Kind::Removed: return Palette::quieter;
        case Kind::Pitch:   return Palette::pitch;
        case Kind::Timing:  return Palette::timing;
        case Kind::Edited:  return Palette::changed.interpolatedWith (Palette::flagGlitch, proportion ((r.change - 1.0f) / 6.0f, 0.0f));
        case Kind::Level:   break;
    }
    // Full colour at +-3 dB.
    const float t = proportion (r.levelDb / 3.0f, -1.0f);
    return t >= 0.0f ? Palette::changed.interpolatedWith (Palette::louder, t)
                     : Palette::changed.interpolatedWith (Palette::quieter, -t);
}

juce::String ChangeList::describe (const ChangeRegion& r, double rate, bool withDetail, int64_t originA,
                                   int64_t originB)
{
    const auto kind = kindOf (r);
    if (kind == Kind::Removed)
    {
        auto text = "at " + timeAt (originB + r.bStart, rate);
        if (withDetail)
            text << "  " << seconds (r.aEnd - r.aStart, rate) << " s of A (" << timeAt (originA + r.aStart, rate) << ")";
        return text;
    }

    auto text = timeAt (originB + r.bStart, rate) + dash() + timeAt (originB + r.bEnd, rate);
    if (! withDetail)
        return text;

    switch (kind)
    {
        case Kind::NewInB:
            return text + "  " + seconds (r.bEnd - r.bStart, rate) + " s not in A";
        case Kind::Pitch:
            text << "  " << centsText (r.pitchCents) << " (peak " << centsText (r.peakCents) << ")";
            if (r.timingMs != 0.0f)
                text << ", " << shiftText (r.timingMs);
            return text;
        case Kind::Timing:
            return text + "  B " + shiftText (r.timingMs);
        case Kind::Edited:
            return text + "  change " + change (r);
        case Kind::Level:
        case Kind::Removed:
            break;
    }
    return text + "  " + band (r) + "  " + dbText (r.levelDb);
}

juce::String ChangeList::channelSuffix (const ChangeRegion& r, int channels, const ChannelLayout& layout)
{
    if (channels < 2)
        return {};
    if (r.channel >= 0)
        return layout.channel (r.channel);
    // A 32-bit mask cannot say "all" of 32 channels or more.
    if (r.channelBits == 0 || channels > 31 || r.channelBits == (uint32_t (1) << channels) - 1)
        return {};

    juce::StringArray names;
    for (int i = 0; i < channels; ++i)
        if ((r.channelBits >> i) & 1u)
            names.add (layout.channel (i));
    if (names.isEmpty())
        return {};
    return names.size() <= 4 ? names.joinIntoString (" ") : juce::String (names.size()) + " ch";
}

juce::String ChangeList::detailLine (const ChangeRegion& r, double rate, int64_t originA)
{
    // Unlike the name, colour and time text, the second line of a kind past
    // Edited is a removal's (see the header).
    const bool known = static_cast<uint32_t> (r.kind) <= static_cast<uint32_t> (Kind::Edited);
    switch (known ? r.kind : Kind::Removed)
    {
        case Kind::NewInB:
            return seconds (r.bEnd - r.bStart, rate) + " s not in A";
        case Kind::Removed:
            return seconds (r.aEnd - r.aStart, rate) + " s of A from " + timeAt (originA + r.aStart, rate);
        case Kind::Pitch:
        {
            auto text = "B " + centsText (r.pitchCents) + " against A";
            if (std::abs (r.peakCents - r.pitchCents) >= 3.0f)
                text << "   peak " << centsText (r.peakCents);
            if (r.timingMs != 0.0f)
                text << "   " << shiftText (r.timingMs);
            return text;
        }
        case Kind::Timing:
            return "B " + shiftText (r.timingMs) + " against A";
        case Kind::Edited:
            return "change " + change (r) + "   " + seconds (r.bEnd - r.bStart, rate) + " s";
        case Kind::Level:
            break;
    }
    auto text = band (r) + "   " + dbText (r.levelDb);
    if (r.change > 0.0f)
        text << "   change " << change (r);
    return text;
}

} // namespace kvr
