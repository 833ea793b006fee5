/*
 * Pins the text helpers' formatting of frequencies, levels, UTF-8 input and widths, and the
 * default typefaces the look relies on, including that every extra glyph the UI uses has an
 * outline in both typefaces at both weights.
 */
#include "tests/views/support/ViewTesting.h"
#include "ui/look/Text.h"
#include "ui/look/Theme.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
struct TextCase
{
    float value;
    const char* expected;
};

TEST (TextHelpers, FrequenciesInHzAndKhz)
{
    // Below 1000 Hz the text is whole hertz; from 1000 Hz it is kHz with one decimal; from 10000
    // Hz it is whole kHz. 9999 Hz is 9.999 kHz, still under the 10 kHz step, so it shows one
    // decimal as 10.0.
    const TextCase cases[] = {
        { 0.0f, "0 Hz" },
        { 440.0f, "440 Hz" },
        { 440.5f, "440 Hz" },      // ties to even
        { 441.5f, "442 Hz" },
        { 999.6f, "1000 Hz" },     // rounds up to 1000 but stays below the kHz step
        { 1000.0f, "1.0 kHz" },
        { 2500.0f, "2.5 kHz" },
        { 9999.0f, "10.0 kHz" },
        { 10000.0f, "10 kHz" },
        { 12000.0f, "12 kHz" },
        { 12500.0f, "12 kHz" },    // ties to even
        { 13500.0f, "14 kHz" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (kvr::hzText (c.value), juce::String (c.expected)) << c.value;
}

TEST (TextHelpers, LevelsWithSignAndOneDecimal)
{
    // Always a sign and one decimal; -0.25 rounds to -0.2, in line with ties going to even.
    const TextCase cases[] = {
        { 0.0f, "+0.0 dB" },
        { -0.0f, "+0.0 dB" },      // negative zero is zero, not "+-0.0"
        { -3.0f, "-3.0 dB" },
        { 1.5f, "+1.5 dB" },
        { -0.25f, "-0.2 dB" },
        { 12.04f, "+12.0 dB" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (kvr::dbText (c.value, 0), juce::String (c.expected)) << c.value;
        EXPECT_EQ (kvr::dbText (c.value, 3), kvr::dbText (c.value, 0)) << "the int argument has no effect";
    }
}

TEST (TextHelpers, NonFiniteValuesStillMakeText)
{
    // Only the unit suffix is checked: NaN still ends in Hz, infinity takes the kHz branch and
    // minus infinity still gets dB.
    EXPECT_TRUE (kvr::hzText (std::nanf ("")).endsWith ("Hz"));
    EXPECT_TRUE (kvr::hzText (INFINITY).endsWith (" kHz"));
    EXPECT_TRUE (kvr::dbText (-INFINITY).endsWith (" dB"));
}

TEST (TextHelpers, Utf8MakesOneCharacterPerCodePoint)
{
    // The leading byte sequence must make a single character, glyph::minus, so the five characters
    // are it followed by the four of "3 dB".
    const auto minusThree = kvr::utf8 ("\xe2\x88\x92" "3 dB");
    EXPECT_EQ (minusThree.length(), 5);
    EXPECT_EQ (minusThree[0], kvr::glyph::minus);
    EXPECT_EQ (minusThree, kvr::glyphText (kvr::glyph::minus) + "3 dB");
}

// The default typefaces are DejaVu's: without fonts-dejavu-core JUCE silently
// takes another typeface, or none, and every text measurement shifts.
TEST (Fonts, DefaultTypefacesAreDejaVu)
{
    for (const bool bold : { false, true })
    {
        const auto mono = Theme::mono (12.0f, bold);
        const auto sans = Theme::sans (12.0f, bold);
        EXPECT_EQ (mono.getTypefacePtr()->getName(), "DejaVu Sans Mono");
        EXPECT_EQ (sans.getTypefacePtr()->getName(), "DejaVu Sans");
        EXPECT_EQ (mono.isBold(), bold);
        // The regular weight must report its style as Book.
        EXPECT_EQ (mono.getTypefacePtr()->getStyle(), bold ? "Bold" : "Book");
        EXPECT_FLOAT_EQ (mono.getHeight(), 12.0f);
    }
}

// Lays one character out at the origin and returns its outline as path text, so two characters can
// be compared by shape.
juce::String outlineOf (const juce::Font& font, juce::juce_wchar character)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (font, kvr::glyphText (character), 0.0f, 0.0f);
    juce::Path outline;
    glyphs.createPath (outline);
    return outline.toString();
}

// JUCE 7 has no font fallback: a character the typeface lacks draws as the
// box of its missing glyph. U+4E2D is one DejaVu lacks.
TEST (Fonts, EveryCharacterBeyondAsciiIsInBothTypefaces)
{
    for (const bool bold : { false, true })
        for (const auto& font : { Theme::mono (20.0f, bold), Theme::sans (20.0f, bold) })
        {
            // Reference outline of a character the typeface lacks; a glyph whose outline equals it
            // would draw as that box.
            const auto box = outlineOf (font, 0x4E2D);
            ASSERT_TRUE (box.isNotEmpty());
            for (const auto character : kvr::glyph::all)
            {
                const auto outline = outlineOf (font, character);
                EXPECT_TRUE (outline.isNotEmpty()) << std::hex << (int) character;
                EXPECT_NE (outline, box) << "U+" << std::hex << (int) character << " draws as a box in "
                                         << font.getTypefacePtr()->getName() << (bold ? " bold" : "");
            }
        }
}

TEST (Fonts, TextWidthIsTheStringWidth)
{
    const juce::String texts[] = { "ANALYSING...", "  440 Hz ", kvr::utf8 ("\xe2\x88\x92" "3.0 dB"), "" };
    // A bold mono font with extra kerning and a plain sans font, against texts with leading and
    // trailing blanks, a non-ASCII character and the empty string.
    for (const auto& font : { Theme::mono (10.5f, true).withExtraKerningFactor (0.08f), Theme::sans (13.0f, false) })
        for (const auto& text : texts)
            EXPECT_NEAR (kvr::textWidth (font, text), font.getStringWidthFloat (text), 1.0e-3f) << text;

    // Monospaced: every character, blanks included, is as wide as the next.
    const auto mono = Theme::mono (12.0f, false);
    EXPECT_NEAR (kvr::textWidth (mono, " 1 "), 3.0f * kvr::textWidth (mono, "x"), 1.0e-3f);
}
} // namespace
