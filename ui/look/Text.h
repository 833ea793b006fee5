#pragma once

// Texts the views share: frequencies and levels as the views write them, the
// width of a drawn text, and the few characters beyond ASCII that the views
// draw.
//
// Two habits of JUCE 7 shape this header:
// - juce::String's const char* constructor reads each byte as a character, so
//   "\xe2\x88\x92" becomes three characters instead of one minus sign. Text
//   with anything beyond ASCII goes through utf8 () or glyphText () below.
// - Fonts have no fallback: a character the typeface lacks draws as a box. Every
//   character in glyph::all is in DejaVu Sans Mono and DejaVu Sans, plain and
//   bold (a test holds each against the box); a view that draws another
//   character beyond ASCII adds it there first.

#include <juce_graphics/juce_graphics.h>

#include <array>

namespace kvr
{

/** A frequency as the views write it: below 1000 the value rounded to the
    nearest integer, ties to even, with " Hz" (440 Hz, 999.6 gives 1000 Hz);
    from 1000 to below 10000 in kHz with one decimal (2.5 kHz, 9999 gives
    10.0 kHz); from 10000 up in whole kHz, ties to even (12 kHz). */
juce::String hzText (float hz);

/** A level as the views write it: "+" for zero and above (negative zero
    counts as zero), the value with one decimal, " dB": +1.5 dB, +0.0 dB,
    -3.0 dB. The int argument has no effect; callers pass what they like. */
juce::String dbText (float db, int = 0);

/** The width of a text on one line in the given font, its trailing and leading
    blanks included: what a view reserves for a label. (JUCE 7 has no
    GlyphArrangement::getStringBounds; with DejaVu this equals
    Font::getStringWidthFloat.) */
float textWidth (const juce::Font& font, const juce::String& text);

/** A string from UTF-8 bytes: utf8 ("\xe2\x88\x92" "3 dB") is "−3 dB", four
    characters before the blank. */
juce::String utf8 (const char* text);

/** One character as a string. */
juce::String glyphText (juce::juce_wchar character);

/** The characters beyond ASCII that the views draw. */
namespace glyph
{
    constexpr juce::juce_wchar minus = 0x2212;       // − in negative values
    constexpr juce::juce_wchar enDash = 0x2013;      // – in ranges
    constexpr juce::juce_wchar upArrow = 0x2191;     // ↑
    constexpr juce::juce_wchar downArrow = 0x2193;   // ↓
    constexpr juce::juce_wchar middleDot = 0x00B7;   // · between items
    constexpr juce::juce_wchar cross = 0x2715;       // ✕ close and clear
    constexpr juce::juce_wchar ellipsis = 0x2026;    // … in cut texts

    constexpr std::array<juce::juce_wchar, 7> all { minus, enDash, upArrow, downArrow, middleDot, cross, ellipsis };
} // namespace glyph

} // namespace kvr
