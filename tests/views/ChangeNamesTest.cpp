/*
 * Tests ChangeList's static helpers (kindName, kindColour, describe) and the free functions
 * centsText and shiftText: titles and colours per kind, the rounding and sign of cents and
 * milliseconds, and time ranges shifted by the session origins. Expected colours are mixed here
 * with explicit rounding and compared with a tolerance of one per channel, so the result does not
 * depend on JUCE's own interpolation. Each test is a table of cases run through one loop, and
 * every failure is tagged with its case.
 */
#include "ui/look/Text.h"
#include "ui/look/Theme.h"
#include "ui/views/ChangeList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace
{
using kvr::ChangeList;
using kvr::ChangeRegion;
using Kind = kvr::ChangeRegion::Kind;

// Literals below are UTF-8 ("–", "−", "↑"): read them as such.
juce::String u (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// The exact mix of two colours, worked out here rather than by JUCE.
juce::Colour towards (juce::Colour from, juce::Colour to, float t)
{
    // Mixes each channel as a + t * (b - a) and rounds to the nearest value; for example t 0.5
    // between 0 and 255 gives 127.5, which rounds to 128.
    const auto mix = [t] (juce::uint8 a, juce::uint8 b) { return (juce::uint8) std::lround (a + t * (b - a)); };
    return juce::Colour (mix (from.getRed(), to.getRed()), mix (from.getGreen(), to.getGreen()),
                         mix (from.getBlue(), to.getBlue()), mix (from.getAlpha(), to.getAlpha()));
}

::testing::AssertionResult near (juce::Colour actual, juce::Colour expected)
{
    // Takes the largest difference over red, green, blue and alpha, and accepts 1 or less to allow
    // for rounding in the list's own mixing.
    const int d = juce::jmax (std::abs (actual.getRed() - expected.getRed()),
                              std::abs (actual.getGreen() - expected.getGreen()),
                              std::abs (actual.getBlue() - expected.getBlue()),
                              std::abs (actual.getAlpha() - expected.getAlpha()));
    if (d <= 1)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.toDisplayString (true) << " is not "
                                         << expected.toDisplayString (true);
}

// Makes a region with default fields and only its kind set.
ChangeRegion region (Kind kind)
{
    ChangeRegion r;
    r.kind = kind;
    return r;
}

TEST (ChangeNames, TitleAndColourOfEveryKind)
{
    struct Case
    {
        const char* what;
        ChangeRegion r;
        const char* title;
        juce::Colour colour;
    };
    // The part flag switches the title to PART ADDED / UP or PART GONE / DOWN, chosen by the sign
    // of the level.
    const auto level = [] (float db, bool part = false) {
        auto r = region (Kind::Level);
        r.levelDb = db;
        r.part = part;
        return r;
    };
    // Sets one float field of a region through a member pointer, so one helper serves pitch,
    // timing, change and level values.
    const auto with = [] (Kind kind, float ChangeRegion::*field, float value) {
        auto r = region (kind);
        r.*field = value;
        return r;
    };
    // A level colour moves from changed toward louder or quieter by |dB| / 3, reaching the full
    // colour at 3 dB. For example +0.6 dB gives a mix of 0.2 and -5 dB gives quieter outright. The
    // title stays CHANGED at 0.5 dB or less and becomes LOUDER or QUIETER from 0.6 dB. For an
    // edit, a change of 1 or less or NaN stays at changed, 4 is halfway to flagGlitch and 7
    // reaches it. Pitch 0 counts as up and timing 0 as late, and kinds past the named ones follow
    // the level rules.
    const Case cases[] = {
        { "level +0.4 dB", level (0.4f), "CHANGED", towards (Palette::changed, Palette::louder, 0.4f / 3.0f) },
        { "level -0.5 dB", level (-0.5f), "CHANGED", towards (Palette::changed, Palette::quieter, 0.5f / 3.0f) },
        { "level +0.6 dB", level (0.6f), "LOUDER", towards (Palette::changed, Palette::louder, 0.2f) },
        { "level +3 dB", level (3.0f), "LOUDER", Palette::louder },
        { "level -5 dB", level (-5.0f), "QUIETER", Palette::quieter },
        { "level 0 dB", level (0.0f), "CHANGED", Palette::changed },
        { "part 0 dB", level (0.0f, true), "PART ADDED / UP", Palette::changed },
        { "part +2 dB", level (2.0f, true), "PART ADDED / UP", towards (Palette::changed, Palette::louder, 2.0f / 3.0f) },
        { "part -0.1 dB", level (-0.1f, true), "PART GONE / DOWN", towards (Palette::changed, Palette::quieter, 0.1f / 3.0f) },
        { "new in B", region (Kind::NewInB), "NEW IN B", Palette::louder },
        { "removed", region (Kind::Removed), "REMOVED", Palette::quieter },
        { "pitch +3", with (Kind::Pitch, &ChangeRegion::pitchCents, 3.0f), "PITCH ↑", Palette::pitch },
        { "pitch 0", with (Kind::Pitch, &ChangeRegion::pitchCents, 0.0f), "PITCH ↑", Palette::pitch },
        { "pitch -2", with (Kind::Pitch, &ChangeRegion::pitchCents, -2.0f), "PITCH ↓", Palette::pitch },
        { "timing 0", with (Kind::Timing, &ChangeRegion::timingMs, 0.0f), "TIMING LATE", Palette::timing },
        { "timing -1", with (Kind::Timing, &ChangeRegion::timingMs, -1.0f), "TIMING EARLY", Palette::timing },
        { "edited change 0", with (Kind::Edited, &ChangeRegion::change, 0.0f), "EDITED", Palette::changed },
        { "edited change 1", with (Kind::Edited, &ChangeRegion::change, 1.0f), "EDITED", Palette::changed },
        { "edited change 4", with (Kind::Edited, &ChangeRegion::change, 4.0f), "EDITED", towards (Palette::changed, Palette::flagGlitch, 0.5f) },
        { "edited change 7", with (Kind::Edited, &ChangeRegion::change, 7.0f), "EDITED", Palette::flagGlitch },
        { "edited change NaN", with (Kind::Edited, &ChangeRegion::change, NAN), "EDITED", Palette::changed },
        { "kind 9 at -5 dB", with (Kind (9), &ChangeRegion::levelDb, -5.0f), "QUIETER", Palette::quieter },
        { "kind 6 at +1 dB", with (Kind (6), &ChangeRegion::levelDb, 1.0f), "LOUDER", towards (Palette::changed, Palette::louder, 1.0f / 3.0f) },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (ChangeList::kindName (c.r), u (c.title)) << c.what;
        EXPECT_TRUE (near (ChangeList::kindColour (c.r), c.colour)) << c.what;
    }

    // The arrows are the characters U+2191 and U+2193, not their UTF-8 bytes.
    const auto up = ChangeList::kindName (with (Kind::Pitch, &ChangeRegion::pitchCents, 1.0f));
    const auto down = ChangeList::kindName (with (Kind::Pitch, &ChangeRegion::pitchCents, -1.0f));
    // "PITCH ↑" is seven characters, so the arrow sits at index 6 as a single character.
    EXPECT_EQ (up.length(), 7);
    EXPECT_EQ (up[6], (juce::juce_wchar) 0x2191);
    EXPECT_EQ (down[6], (juce::juce_wchar) 0x2193);
}

// Cents are rounded before the sign is chosen, so -0.4 becomes "+0" rather than a negative zero.
// Negative values use the minus sign U+2212, and 2.5 gives "+2".
TEST (ChangeNames, CentsRoundedBeforeTheSign)
{
    const std::pair<float, const char*> cases[] = {
        { 12.4f, "+12 cent" }, { -7.2f, "−7 cent" }, { -0.4f, "+0 cent" }, { -0.6f, "−1 cent" },
        { 0.0f, "+0 cent" },   { 2.5f, "+2 cent" },  { 1200.0f, "+1200 cent" },
    };
    for (const auto& [cents, text] : cases)
        EXPECT_EQ (kvr::centsText (cents), u (text)) << cents;
    EXPECT_EQ (kvr::centsText (-7.2f)[0], (juce::juce_wchar) 0x2212);
}

TEST (ChangeNames, TimingShiftsStayPlainNumbers)
{
    // The word follows the number's sign, with zero counted as late. Large values are written as
    // whole numbers and never in exponent form.
    const std::pair<float, const char*> cases[] = {
        { 9.96f, "10.0 ms late" },          // one decimal: below 10 before rounding
        { 12.5f, "12.5 ms late" },          // general format keeps what it needs
        { -3.5f, "-3.5 ms early" },         // the number's own ASCII sign
        { 0.0f, "0.0 ms late" },
        { -10.0f, "-10 ms early" },
        { 123456.7f, "123457 ms late" },
        { 999999.4f, "999999 ms late" },
        { 999999.5f, "1000000 ms late" },   // where the general format would write 1e+06
        { 1234567.0f, "1234567 ms late" },
        { -1234567.0f, "-1234567 ms early" },
        { 3.0e9f, "3000000000 ms late" },
    };
    for (const auto& [ms, text] : cases)
        EXPECT_EQ (kvr::shiftText (ms), juce::String (text)) << ms;
}

// describe is called twice per case, plain and detailed; a null detailed text skips the detailed
// call.
struct DescribeCase
{
    const char* what;
    ChangeRegion r;
    int64_t originA, originB;
    const char* plain;
    const char* detailed;
};

constexpr double rate = 48000.0;
constexpr int64_t second = 48000;
constexpr int64_t minute = 60 * second;

ChangeRegion span (Kind kind, int64_t bStart, int64_t bEnd)
{
    auto r = region (kind);
    r.bStart = bStart;
    r.bEnd = bEnd;
    return r;
}

TEST (ChangeNames, DescribeEveryKindWithOrigins)
{
    auto level = span (Kind::Level, second, 3 * second);
    level.lowHz = 200.0f;
    level.highHz = 2500.0f;
    level.levelDb = 1.5f;

    // The removal has no length in B and sits at 10 s. With origin B at 1 minute it reads "at
    // 1:10.000", and its span in A, 20 minutes plus the 60-minute origin A, reads 80:00.000, 1.5 s
    // long.
    auto removed = span (Kind::Removed, 10 * second, 10 * second);
    removed.aStart = 20 * minute;
    removed.aEnd = 20 * minute + 3 * second / 2;

    auto pitch = span (Kind::Pitch, 0, 2 * second);
    pitch.pitchCents = 12.4f;
    pitch.peakCents = -7.2f;
    auto pitchMoved = pitch;
    pitchMoved.timingMs = -3.5f;

    auto timing = span (Kind::Timing, 0, second);
    timing.timingMs = 12.5f;

    auto edited = span (Kind::Edited, 0, second);
    edited.change = 2.34f;

    auto unknown = span (Kind (9), 0, second);
    unknown.lowHz = 50.0f;
    unknown.highHz = 12000.0f;
    unknown.levelDb = -5.0f;

    // Minutes are not folded into hours: 180 minutes into the capture plus a 180-minute origin
    // gives 360:00.000.
    const auto threeHours = 180 * minute;
    const DescribeCase cases[] = {
        { "level, origin B 1 min", level, 0, minute, "1:01.000 – 1:03.000", "1:01.000 – 1:03.000  200 Hz – 2.5 kHz  +1.5 dB" },
        { "level, no origins", level, 0, 0, "0:01.000 – 0:03.000", "0:01.000 – 0:03.000  200 Hz – 2.5 kHz  +1.5 dB" },
        { "new in B", span (Kind::NewInB, 0, 5 * second / 2), 0, 0, "0:00.000 – 0:02.500", "0:00.000 – 0:02.500  2.50 s not in A" },
        { "removed, origins A 1 h and B 1 min", removed, 60 * minute, minute, "at 1:10.000", "at 1:10.000  1.50 s of A (80:00.000)" },
        { "pitch", pitch, 0, 0, "0:00.000 – 0:02.000", "0:00.000 – 0:02.000  +12 cent (peak −7 cent)" },
        { "pitch that also moved", pitchMoved, 0, 0, "0:00.000 – 0:02.000", "0:00.000 – 0:02.000  +12 cent (peak −7 cent), -3.5 ms early" },
        { "timing", timing, 0, 0, "0:00.000 – 0:01.000", "0:00.000 – 0:01.000  B 12.5 ms late" },
        { "edited", edited, 0, 0, "0:00.000 – 0:01.000", "0:00.000 – 0:01.000  change 2.3" },
        { "kind 9 reads as level", unknown, 0, 0, "0:00.000 – 0:01.000", "0:00.000 – 0:01.000  50 Hz – 12 kHz  -5.0 dB" },
        { "three hours into a capture three hours into the session", span (Kind::Level, threeHours, threeHours + second),
          0, threeHours, "360:00.000 – 360:01.000", nullptr },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (ChangeList::describe (c.r, rate, false, c.originA, c.originB), u (c.plain)) << c.what;
        if (c.detailed != nullptr)
        {
            EXPECT_EQ (ChangeList::describe (c.r, rate, true, c.originA, c.originB), u (c.detailed)) << c.what;
        }
    }

    const auto range = ChangeList::describe (level, rate, false, 0, 0);
    // "0:01.000 – 0:03.000" is two 8-character times around a blank, a dash and a blank, 19
    // characters in all, so the dash is at index 9.
    EXPECT_EQ (range.length(), 19);
    EXPECT_EQ (range[9], (juce::juce_wchar) 0x2013) << "the dash is U+2013 between blanks";
}

TEST (ChangeNames, DescribeWithoutARateStillMakesText)
{
    const auto r = span (Kind::NewInB, 0, second);
    // With a rate of 0, times are written as -:--.--- and the length as inf, yet describe still
    // returns text.
    EXPECT_EQ (ChangeList::describe (r, 0.0, true, 0, 0), u ("-:--.--- – -:--.---  inf s not in A"));
}
} // namespace
