#include "ui/look/Text.h"

#include <cmath>

namespace kvr
{
namespace
{
    // Rounded to the nearest integer, ties to even (the default rounding mode).
    juce::String wholeNumber (double value)
    {
        const double rounded = std::nearbyint (value);
        if (! std::isfinite (rounded) || std::abs (rounded) > 1.0e15)
            return juce::String (rounded);   // JUCE's own spelling; no integer conversion out of range
        return juce::String ((juce::int64) rounded);
    }
} // namespace

juce::String hzText (float hz)
{
    if (hz < 1000.0f)
        return wholeNumber (hz) + " Hz";
    if (hz < 10000.0f)
        return juce::String ((double) hz / 1000.0, 1) + " kHz";
    return wholeNumber ((double) hz / 1000.0) + " kHz";
}

juce::String dbText (float db, int)
{
    // Negative zero passes db >= 0 and JUCE writes it "-0.0": take it as zero.
    const float value = db == 0.0f ? 0.0f : db;
    return (value >= 0.0f ? "+" : "") + juce::String (value, 1) + " dB";
}

float textWidth (const juce::Font& font, const juce::String& text)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (font, text, 0.0f, 0.0f);
    return glyphs.getBoundingBox (0, -1, true).getWidth();
}

juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

juce::String glyphText (juce::juce_wchar character)
{
    return juce::String::charToString (character);
}

} // namespace kvr
