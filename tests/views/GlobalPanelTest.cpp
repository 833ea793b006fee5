/*
 * Tests the global panel by building comparisons from fixtures, handing them to `setData` and
 * reading the lines, colours, highlights and status that `shown()` reports, or the pixels of a
 * render. `mapNulling` makes a map in which every tile gives the same null depth. `compared` wraps
 * that map in a pair whose alignment has one matched span at a chosen offset. `shownFor` lays out
 * a panel and returns its `shown()` result. Settings, `originOffset` and `peakLevels` are written
 * before `setData` or `shown()`, because the panel reads them when asked.
 */
#include "tests/support/DiffFixtures.h"
#include "tests/support/GridFixtures.h"
#include "tests/support/SpanFixtures.h"
#include "tests/views/support/Pairs.h"
#include "tests/views/support/ViewTesting.h"
#include "ui/look/Text.h"
#include "ui/look/Theme.h"
#include "ui/views/GlobalPanel.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace
{
namespace vt = kvr::viewtest;
using kvr::GlobalPanel;
using kvr::test::alignmentOf;
using kvr::test::matchedSpan;
using kvr::test::newSpan;

// A map whose every frame nulls to nullDb (level difference 0 unless set).
std::shared_ptr<kvr::DiffMap> mapNulling (float nullDb)
{
    // Every tile gets the levels -10 and -10 + nullDb, so the second level sits nullDb from the
    // first on every tile; -30 leaves a residual 30 dB down.
    return std::make_shared<kvr::DiffMap> (
        kvr::test::handMadeMap (4, 6, [=] (int, int) { return kvr::test::tileOfLevels (-10.0f, -10.0f + nullDb); }));
}

// A comparison whose one matched span lies at the offset, with the map.
std::shared_ptr<kvr::Comparison> compared (double offset, std::shared_ptr<kvr::DiffMap> map, int polarity = 1)
{
    // One matched span covers samples 0 to 48000, and A's position is B's plus the offset; the
    // polarity is set on the alignment afterwards.
    auto alignment = alignmentOf ({ matchedSpan (0, 48000, offset) });
    alignment.polarity = polarity;
    // B's length is paired with the map's rate, so a test that changes the map's rate before
    // calling this changes the rate the offset text is read in.
    const double rate = map->sampleRate;
    return vt::pairOf (vt::lengthOnly (48000), vt::lengthOnly (48000, rate), std::move (alignment), std::move (map));
}

// The 320 x 172 bounds match the other layout tests; analysing is false, so a usable comparison
// shows "B AGAINST A".
GlobalPanel::Shown shownFor (std::shared_ptr<const kvr::Comparison> comparison, kvr::DiffSettings settings = {},
                             std::optional<int64_t> origin = {})
{
    GlobalPanel panel;
    panel.setBounds (0, 0, 320, 172);
    // The origin is set before `setData` so the offset line can be judged against the host's
    // timeline.
    panel.originOffset = origin;
    panel.setData (std::move (comparison), settings, false);
    return panel.shown();
}

// Signed dB values in the expected strings use this glyph, while the "-" placeholder and the
// negative clock time "-0:01.500" stay a plain hyphen.
const juce::String minus = kvr::glyphText (kvr::glyph::minus);

//==============================================================================
struct OffsetCase
{
    double offset;
    int polarity;
    // The host timeline's offset in samples; empty means no host figure to compare with.
    std::optional<int64_t> origin;
    const char* text;
    // Whether the OFFSET line is expected to carry the caution highlight.
    bool highlighted;
};

TEST (GlobalPanel, OffsetTexts)
{
    // The cases walk the format thresholds at 48 kHz. Values that round to 0 show "same". Below 48
    // samples (one millisecond) the offset is shown in samples: a whole count when it rounds
    // there, as 12.0000004 does, otherwise two decimals. From 48 up to 47999 it is shown in
    // milliseconds with the samples in brackets. From 48000 (one second) on it is shown as a start
    // time on A. Shifts of two seconds or more are not highlighted unless polarity is inverted or
    // a host origin disagrees.
    const OffsetCase cases[] = {
        { 0.004, 1, {}, "same", false },
        { -0.004, -1, {}, "polarity inverted", true },
        // A position = B position + offset: below 0 B's audio comes later (B
        // is A delayed), above 0 earlier (B is A advanced).
        { 12.0, 1, {}, "12 smp earlier", true },
        { 12.0000004, 1, {}, "12 smp earlier", true },
        { 0.5, 1, {}, "0.50 smp earlier", true },
        { -30.0, 1, {}, "30 smp later", true },
        { 30.0, 1, {}, "30 smp earlier", true },
        { 47.9, 1, {}, "47.90 smp earlier", true },
        { 48.0, 1, {}, "1.0 ms earlier  (48 smp)", true },
        { 96.0, 1, {}, "2.0 ms earlier  (96 smp)", true },
        { -96.5, -1, {}, "2.0 ms later  (96.50 smp)   polarity inverted", true },
        { -24000.0, 1, {}, "500.0 ms later  (24000 smp)", true },   // B = A after 0.5 s of silence
        { 47999.0, 1, {}, "1000.0 ms earlier  (47999 smp)", true },
        { 48000.0, 1, {}, "starts at A 0:01.000", true },
        { -72000.25, 1, {}, "starts at A -0:01.500", true },
        { 91200.0, 1, {}, "starts at A 0:01.900", true },       // 1.9 s: shorter than two seconds
        { 100800.0, 1, {}, "starts at A 0:02.100", false },     // 2.1 s: the hosts' own placement, no caution
        { 100800.0, -1, {}, "starts at A 0:02.100   polarity inverted", true },
        { 12.0, 1, 12, "12 smp earlier", false },               // as the host's timeline says
        { 12.004, 1, 12, "12.00 smp earlier", false },
        { 12.0, 1, 11, "12 smp earlier", true },
        { 100800.0, 1, 0, "starts at A 0:02.100", true },
    };
    // The pair uses a -30 dB map so only the offset and polarity change from case to case.
    for (const auto& c : cases)
    {
        const auto s = shownFor (compared (c.offset, mapNulling (-30.0f), c.polarity), {}, c.origin);
        ASSERT_TRUE (s.compare) << c.text;
        EXPECT_EQ (s.lines[0].label, "OFFSET");
        EXPECT_EQ (s.lines[0].value, c.text) << c.offset;
        EXPECT_EQ (s.lines[0].highlighted, c.highlighted) << c.text;
        // The expected colour rule: "same" is faint, a highlighted value is `flagGlitch`, and
        // anything else is plain ink.
        const auto colour = juce::String (c.text) == "same" ? Theme::faint
                            : c.highlighted                 ? Palette::flagGlitch
                                                            : Theme::ink;
        EXPECT_EQ (s.lines[0].valueColour, colour) << c.text;
    }

    // The rate is the map's: 96 samples at 96 kHz are one millisecond.
    auto fast = mapNulling (-30.0f);
    // At 96 kHz, 96 samples are 1.0 ms, which shows the millisecond figure is divided by the map's
    // rate.
    fast->sampleRate = 96000.0;
    EXPECT_EQ (shownFor (compared (96.0, fast)).lines[0].value, "1.0 ms earlier  (96 smp)");
}

TEST (GlobalPanel, LevelToneAndDynamicsTexts)
{
    struct Case
    {
        const char* what;
        // Mutates a fresh map before it is compared, so each case starts from the -30 dB null map.
        std::function<void (kvr::DiffMap&)> set;
        // Index into `shown().lines`: 1 is level, 2 is tone and 3 is dynamics in these cases.
        size_t line;
        const char* text;
    };
    // Returns a setter for the tone bands, their validity flags and the tone amount; amount 0
    // stands for no tone spread.
    const auto tones = [] (std::vector<float> db, std::vector<uint8_t> valid, float amount = 1.0f)
    {
        return [=] (kvr::DiffMap& m)
        {
            m.toneDb = db;
            m.toneValid = valid;
            m.toneAmount = amount;
        };
    };
    // Returns a setter for the dynamics curve gains and amount. In the cases below, the summary
    // compares the last gain with the first: {0, 3, -1.24} ends 1.24 dB lower and shows "1.2 dB
    // more compressed".
    const auto curve = [] (std::vector<float> gains, float amount = 1.0f)
    {
        return [=] (kvr::DiffMap& m)
        {
            m.curveGainDb = gains;
            m.dynamicsAmount = amount;
        };
    };
    // Band k of the hand-made map runs from 100 x 2^(k/6) Hz to 100 x 2^((k+1)/6) Hz.
    const Case cases[] = {
        { "level 0.004 dB", [] (kvr::DiffMap& m) { m.levelDb = 0.004f; }, 1, "same" },
        { "level -1.234 dB", [] (kvr::DiffMap& m) { m.levelDb = -1.234f; }, 1, "1.23 dB quieter" },
        { "level +2.5 dB", [] (kvr::DiffMap& m) { m.levelDb = 2.5f; }, 1, "2.50 dB louder" },
        { "level -100 dB", [] (kvr::DiffMap& m) { m.levelDb = -100.0f; }, 1, "100.00 dB quieter" },
        { "level far below", [] (kvr::DiffMap& m) { m.levelDb = -180.0f; }, 1, "180.00 dB quieter" },
        { "level not a number", [] (kvr::DiffMap& m) { m.levelDb = std::numeric_limits<float>::quiet_NaN(); }, 1, "-" },
        { "level -infinite", [] (kvr::DiffMap& m) { m.levelDb = -std::numeric_limits<float>::infinity(); }, 1, "-" },
        { "level +infinite", [] (kvr::DiffMap& m) { m.levelDb = std::numeric_limits<float>::infinity(); }, 1, "-" },
        { "one band stands out", tones ({ 0, 0, 0, 1.5f, 0, 0 }, { 1, 1, 1, 1, 1, 1 }), 2, "+1.5 dB at 150 Hz" },
        { "below the upper median", tones ({ 1, 1, 1, -0.5f }, { 1, 1, 1, 1 }), 2, "-1.5 dB at 150 Hz" },
        { "equal deviations: the first band", tones ({ 0, 1, -1, 0, 0 }, { 1, 1, 1, 1, 1 }), 2, "+1.0 dB at 119 Hz" },
        { "invalid bands left out", tones ({ 0, 5, 0.5f }, { 1, 0, 1 }), 2, "-0.5 dB at 106 Hz" },
        { "all valid bands equal", tones ({ 2, 2, 2 }, { 1, 1, 1 }), 2, "same" },
        { "no valid band", tones ({ 0, 3, 0 }, { 0, 0, 0 }), 2, "same" },
        { "no tone spread", tones ({ 0, 3, 0 }, { 1, 1, 1 }, 0.0f), 2, "same" },
        { "largest deviation 0.09 dB", tones ({ 0, 0.09f, 0 }, { 1, 1, 1 }), 2, "same" },
        { "more compressed", curve ({ 0.0f, 3.0f, -1.24f }), 3, "1.2 dB more compressed" },
        { "less compressed", curve ({ -2.0f, 1.0f }), 3, "3.0 dB less compressed" },
        { "ends within 0.1 dB", curve ({ 1.0f, 5.0f, 1.05f }), 3, "same" },
        { "one point", curve ({ -4.0f }), 3, "same" },
        { "no dynamics spread", curve ({ 0.0f, -3.0f }, 0.0f), 3, "same" },
    };
    // Each case gets a fresh map, so the setters never stack.
    for (const auto& c : cases)
    {
        auto map = mapNulling (-30.0f);
        c.set (*map);
        const auto s = shownFor (compared (0.0, map));
        const auto& line = s.lines[c.line];
        EXPECT_EQ (line.value, c.text) << c.what;
        // "same" and the "-" shown for a non-finite level both count as blank: faint and
        // unhighlighted; every other value is highlighted in `flagGlitch`.
        const bool blank = juce::String (c.text) == "same" || juce::String (c.text) == "-";
        EXPECT_EQ (line.highlighted, ! blank) << c.what;
        EXPECT_EQ (line.valueColour, blank ? Theme::faint : Palette::flagGlitch) << c.what;
        // The static summaries must give the same text as the rendered line, so both paths share
        // one wording.
        if (c.line == 2)
        {
            EXPECT_EQ (GlobalPanel::toneSummary (*map), c.text) << c.what;
        }
        if (c.line == 3)
        {
            EXPECT_EQ (GlobalPanel::dynamicsSummary (*map), c.text) << c.what;
        }
    }
}

TEST (GlobalPanel, NullTexts)
{
    // A map of floats holds residuals down to about -70 dB under its
    // reference; deeper ones read as nothing left (-120 dB).
    const std::pair<float, juce::String> cases[] = {
        { -95.0f, "100 %   (nulls)" },
        { -50.0f, "99 %   (residual " + minus + "50 dB)" },
        { -20.0f, "90 %   (residual " + minus + "20 dB)" },
        { -0.6f, "7 %   (residual " + minus + "1 dB)" },
        { -0.3f, "3 %   (residual 0 dB)" },
        { 3.0f, "0 %   (residual 0 dB)" },   // never above 0 dB
    };
    // The NULL line is informational: never highlighted, always ink.
    for (const auto& [db, text] : cases)
    {
        const auto s = shownFor (compared (0.0, mapNulling (db)));
        EXPECT_EQ (s.lines[4].label, "NULL");
        EXPECT_EQ (s.lines[4].value, text) << db;
        EXPECT_FALSE (s.lines[4].highlighted) << db;
        EXPECT_EQ (s.lines[4].valueColour, Theme::ink) << db;
    }
}

// The null follows the level matching of the settings: B is A 6 dB louder,
// so matching the level nulls it and not matching leaves half of it.
TEST (GlobalPanel, NullFollowsTheLevelMatching)
{
    // Every tile gets the same tile values; the test relies only on the null they give once the
    // level is or is not matched.
    auto map = std::make_shared<kvr::DiffMap> (
        kvr::test::handMadeMap (4, 6, [] (int, int) { return kvr::test::Tile { 1.0f, 4.0f, 2.0f, 0.0f }; }));
    // 20 x log10 2 ≈ 6.02 dB, which is a factor of two in amplitude, shown on the level line as
    // "6.02 dB louder".
    map->levelDb = 20.0f * std::log10 (2.0f);
    const auto pair = compared (0.0, map);

    GlobalPanel panel;
    kvr::DiffSettings settings;
    // Default settings match the level, so the 6 dB gap is taken out and the pair nulls fully.
    panel.setData (pair, settings, false);
    EXPECT_EQ (panel.shown().lines[4].value, "100 %   (nulls)");
    EXPECT_EQ (panel.shown().lines[1].value, "6.02 dB louder");
    settings.matchLevel = false;
    // Without level matching the residual is half of B: 1 - 0.5 = 50 %, and 20 x log10 0.5 rounds
    // to -6 dB.
    panel.setData (pair, settings, false);
    EXPECT_EQ (panel.shown().lines[4].value, "50 %   (residual " + minus + "6 dB)");
    settings.matchLevel = true;
    // Analysing is true this time, yet the null line still reflects the comparison already held.
    panel.setData (pair, settings, true);
    EXPECT_EQ (panel.shown().lines[4].value, "100 %   (nulls)");

    // Settings written past setData are still read right.
    panel.settings.matchLevel = false;
    EXPECT_EQ (panel.shown().lines[4].value, "50 %   (residual " + minus + "6 dB)");
}

//==============================================================================
TEST (GlobalPanel, CheckStateAndPeaks)
{
    struct Case
    {
        std::optional<kvr::PeakLevels> peaks;
        const char* label;
        juce::String text;
        juce::Colour colour;
    };
    // Colour rule shown by the cases: a sample peak above 0 dBFS gives full `flagGlitch`. A true
    // peak above -1 dBTP, with the sample peak not above 0, gives the same colour at 0.85 alpha.
    // Exactly -1 dBTP stays ink. Peaks at -149 or below, or no peaks, switch the label to LEVEL
    // with a faint "-".
    const Case cases[] = {
        { kvr::PeakLevels { 0.3f, 1.2f }, "PEAK", "+0.3 dBFS   TP +1.2 dBTP", Palette::flagGlitch },
        { kvr::PeakLevels { -6.0f, -5.8f }, "PEAK", minus + "6.0 dBFS   TP " + minus + "5.8 dBTP", Theme::ink },
        { kvr::PeakLevels { -0.8f, -0.5f }, "PEAK", minus + "0.8 dBFS   TP " + minus + "0.5 dBTP",
          Palette::flagGlitch.withAlpha (0.85f) },
        { kvr::PeakLevels { -3.0f, -1.0f }, "PEAK", minus + "3.0 dBFS   TP " + minus + "1.0 dBTP", Theme::ink },
        { kvr::PeakLevels { -0.05f, 0.05f }, "PEAK", "0.1 dBFS   TP 0.1 dBTP", Palette::flagGlitch.withAlpha (0.85f) },
        { kvr::PeakLevels { 0.04f, -0.04f }, "PEAK", "0.0 dBFS   TP 0.0 dBTP", Palette::flagGlitch },
        { kvr::PeakLevels { -150.0f, -149.0f }, "LEVEL", "-", Theme::faint },
        { kvr::PeakLevels { -200.0f, -200.0f }, "LEVEL", "-", Theme::faint },
        { std::nullopt, "LEVEL", "-", Theme::faint },
    };
    for (const auto& c : cases)
    {
        // `setData` is never called, so the panel is in its check state: no status and no
        // comparison.
        GlobalPanel panel;
        panel.peakLevels = c.peaks;
        const auto s = panel.shown();
        EXPECT_FALSE (s.compare);
        EXPECT_EQ (s.status, "");
        EXPECT_EQ (s.lines[1].label, c.label) << c.text;
        EXPECT_EQ (s.lines[1].value, c.text);
        EXPECT_EQ (s.lines[1].valueColour, c.colour) << c.text;
        for (size_t i = 0; i < s.lines.size(); ++i)
        {
            EXPECT_FALSE (s.lines[i].highlighted) << "CHECK highlights nothing";
            if (i != 1)
            {
                EXPECT_EQ (s.lines[i].value, "-");
            }
        }
    }
}

TEST (GlobalPanel, WhatCountsAsComparing)
{
    // Each of these four copies breaks one requirement for comparing: a zero rate, no matched
    // span, no map, or no alignment.
    auto noRate = mapNulling (-30.0f);
    noRate->sampleRate = 0.0;
    auto unmatched = compared (12.0, mapNulling (-30.0f));
    unmatched->alignment = std::make_shared<const kvr::Alignment> (alignmentOf ({ newSpan (0, 48000) }));
    auto noMap = compared (12.0, mapNulling (-30.0f));
    noMap->diffMap = nullptr;
    auto noAlignment = compared (12.0, mapNulling (-30.0f));
    noAlignment->alignment = nullptr;

    struct Case
    {
        const char* what;
        std::shared_ptr<const kvr::Comparison> comparison;
        bool analysing;
        const char* status;
        bool compare;
    };
    // A comparison is shown only with an alignment holding a matched span, a map and a nonzero
    // rate. Analysing shows "COMPARING" over whatever was already there.
    const Case cases[] = {
        { "nothing captured", nullptr, false, "", false },
        { "comparison running", nullptr, true, "COMPARING", false },
        { "a comparison", compared (12.0, mapNulling (-30.0f)), false, "B AGAINST A", true },
        { "running again over the last one", compared (12.0, mapNulling (-30.0f)), true, "COMPARING", true },
        { "a map without a rate", compared (12.0, noRate), false, "", false },
        { "nothing matched", unmatched, false, "", false },
        { "no map", noMap, false, "", false },
        { "no alignment", noAlignment, false, "", false },
    };
    for (const auto& c : cases)
    {
        GlobalPanel panel;
        panel.setBounds (0, 0, 320, 172);
        panel.setData (c.comparison, {}, c.analysing);
        const auto s = panel.shown();
        EXPECT_EQ (s.status, c.status) << c.what;
        EXPECT_EQ (s.compare, c.compare) << c.what;
        // A failed comparison blanks every line, the same as no comparison at all.
        if (! c.compare)
        {
            for (const auto& line : s.lines)
                EXPECT_EQ (line.value, "-") << c.what;
        }
        // The match buttons follow only whether a comparison object exists, so they show even when
        // it cannot be compared.
        for (const auto& button : panel.matchButtons)
            EXPECT_EQ (button.isVisible(), c.comparison != nullptr) << c.what;
    }
}

TEST (GlobalPanel, OffsetHelpers)
{
    // `mainOffset` returns the matched span's offset unchanged, fractions included, and empty when
    // no span is matched or there is no alignment.
    EXPECT_EQ (GlobalPanel::mainOffset (*compared (-30.5, mapNulling (-30.0f))), -30.5);
    auto unmatched = compared (12.0, mapNulling (-30.0f));
    unmatched->alignment = std::make_shared<const kvr::Alignment> (alignmentOf ({ newSpan (0, 48000) }));
    EXPECT_EQ (GlobalPanel::mainOffset (*unmatched), std::nullopt);
    unmatched->alignment = nullptr;
    EXPECT_EQ (GlobalPanel::mainOffset (*unmatched), std::nullopt);

    struct Case
    {
        double offset;
        std::optional<int64_t> origin;
        double rate;
        bool shift;
    };
    // Without an origin, shifts under two seconds at the given rate count as a shift (91200 is 1.9
    // s, and -91200 too), while 96000 (exactly 2 s) and more do not. With an origin, 12.004
    // against 12 matches but 12.005 does not, and 500000 against 0 is a shift. A zero rate never
    // counts.
    const Case cases[] = {
        { 91200.0, {}, 48000.0, true },      { 100800.0, {}, 48000.0, false }, { -91200.0, {}, 48000.0, true },
        { 96000.0, {}, 48000.0, false },     { 12.0, 12, 48000.0, false },     { 12.004, 12, 48000.0, false },
        { 12.005, 12, 48000.0, true },       { 500000.0, 0, 48000.0, true },   { 0.0, {}, 0.0, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (GlobalPanel::offsetIsShift (c.offset, c.origin, c.rate), c.shift) << c.offset;
}

//==============================================================================
TEST (GlobalPanel, MatchToggles)
{
    GlobalPanel panel;
    panel.setBounds (0, 0, 320, 172);
    const char* tips[] = {
        "Take the overall level difference out before comparing",
        "Take the overall tonal difference (EQ) out before comparing; also out of DIFF and RENDER",
        "Take the overall dynamics difference (bus compression, limiting) out before comparing; also out of DIFF and RENDER",
    };
    // Each toggle sits 4 px into its 28 px row (rows 1 to 3 start at 58, 86 and 114), which
    // centres the 20 px button. Its right edge is at 242 + 66 = 308, 12 px in from the 320 px
    // width.
    const int ys[] = { 62, 90, 118 };
    for (int i = 0; i < 3; ++i)
    {
        auto& b = panel.matchButtons[(size_t) i];
        EXPECT_EQ (b.getButtonText(), "MATCH");
        EXPECT_EQ (b.getTooltip(), tips[i]);
        EXPECT_TRUE (b.getClickingTogglesState());
        EXPECT_TRUE ((bool) b.getProperties()["segment"]);
        EXPECT_EQ ((juce::uint32) (juce::int64) b.getProperties()["tint"], Theme::accent.getARGB());
        EXPECT_FALSE (b.isVisible()) << "no comparison yet";
        EXPECT_EQ (b.getBounds(), juce::Rectangle<int> (242, ys[i], 66, 20));
    }

    // setData sets the toggles without a report.
    std::vector<std::pair<GlobalPanel::Row, bool>> reported;
    panel.onMatchToggle = [&] (GlobalPanel::Row row, bool on) { reported.push_back ({ row, on }); };
    kvr::DiffSettings settings;
    settings.matchTone = false;
    panel.setData (compared (0.0, mapNulling (-30.0f)), settings, false);
    EXPECT_TRUE (reported.empty());
    // Default settings match the level and dynamics; tone was turned off above, so only its button
    // reads "MATCH".
    EXPECT_EQ (panel.matchButtons[0].getButtonText(), "MATCHED");
    EXPECT_EQ (panel.matchButtons[1].getButtonText(), "MATCH");
    EXPECT_TRUE (panel.matchButtons[2].isVisible());

    auto& tone = panel.matchButtons[GlobalPanel::Tone];
    // Tone was off, so this click reports true; dynamics was on, so the next click reports false.
    vt::click (tone, tone.getLocalBounds().toFloat().getCentre());
    auto& dynamics = panel.matchButtons[GlobalPanel::Dynamics];
    vt::click (dynamics, dynamics.getLocalBounds().toFloat().getCentre());
    const std::vector<std::pair<GlobalPanel::Row, bool>> expected { { GlobalPanel::Tone, true },
                                                                    { GlobalPanel::Dynamics, false } };
    EXPECT_EQ (reported, expected);
    EXPECT_EQ (tone.getButtonText(), "MATCHED");
    EXPECT_EQ (dynamics.getButtonText(), "MATCH");

    // Without a callback only the text changes.
    panel.onMatchToggle = nullptr;
    auto& level = panel.matchButtons[GlobalPanel::Level];
    vt::click (level, level.getLocalBounds().toFloat().getCentre());
    EXPECT_FALSE (level.getToggleState());
    EXPECT_EQ (level.getButtonText(), "MATCH");
    // A click changes the button but not `panel.settings`; the owner is expected to push new
    // settings back through `setData`.
    EXPECT_FALSE (panel.settings.matchLevel == level.getToggleState()) << "the panel's settings wait for setData";

    // A null comparison hides the toggles again.
    panel.setData (nullptr, settings, false);
    EXPECT_FALSE (level.isVisible());
}

//==============================================================================
// Rows at y 30, 58, 86, 114 and 142; labels from x 14, values from x 90.
TEST (GlobalPanel, ColoursAndHighlightBoxes)
{
    // A level of -1.234 dB highlights the LEVEL row, while the 2.1 s offset leaves OFFSET plain,
    // so both box states appear in one render.
    auto map = mapNulling (-20.0f);
    map->levelDb = -1.234f;
    GlobalPanel panel;
    panel.setBounds (0, 0, 320, 172);
    panel.setData (compared (100800.0, map), {}, false);   // 2.1 s: not highlighted
    // Rendered at scale 2; the probe coordinates below are in component units.
    const auto shot = vt::render (panel, 2);
    vt::writeSnapshot (shot, "global-panel", "compare");

    const auto glow = Palette::flagGlitch.withAlpha (0.12f);
    const auto over = [] (std::initializer_list<juce::Colour> layers) { return vt::blend (Theme::well, layers); };
    EXPECT_TRUE (vt::pixelIs (shot, 10.0f, 44.0f, Theme::well)) << "OFFSET not highlighted";
    EXPECT_TRUE (vt::pixelIs (shot, 10.0f, 72.0f, over ({ glow }), 2)) << "LEVEL highlighted";
    // The highlight box runs to width - 8 = 312, so x 311 is inside it and x 313 is background.
    EXPECT_TRUE (vt::pixelIs (shot, 311.0f, 72.0f, over ({ glow }), 2)) << "to width - 8";
    EXPECT_TRUE (vt::pixelIs (shot, 313.0f, 72.0f, Theme::well));
    EXPECT_TRUE (vt::pixelIs (shot, 10.0f, 100.0f, Theme::well)) << "TONE same";
    EXPECT_TRUE (vt::pixelIs (shot, 10.0f, 156.0f, Theme::well)) << "NULL never";
    // Row 1 begins at y 58; the hairline drawn there is the accent-derived line colour over the
    // well.
    EXPECT_TRUE (vt::pixelIs (shot, 100.0f, 58.25f, over ({ Theme::line }), 2)) << "the row's hairline";

    // Label boxes run from x 14 to 90, and value boxes start at 90; each row is 28 px tall from y
    // 30.
    const auto labelBox = [] (int row) { return juce::Rectangle<float> (14.0f, 30.0f + 28.0f * row, 76.0f, 28.0f); };
    const auto valueBox = [] (int row, float width) { return juce::Rectangle<float> (90.0f, 30.0f + 28.0f * row, width, 28.0f); };
    EXPECT_TRUE (vt::inkReaches (shot, labelBox (0), Theme::faint));
    EXPECT_TRUE (vt::inkReaches (shot, valueBox (0, 200.0f), Theme::ink));
    EXPECT_TRUE (vt::inkReaches (shot, labelBox (1), Palette::flagGlitch, 2));
    EXPECT_TRUE (vt::inkReaches (shot, valueBox (1, 130.0f), Palette::flagGlitch, 2));
    EXPECT_TRUE (vt::inkReaches (shot, valueBox (2, 130.0f), Theme::faint));
    EXPECT_TRUE (vt::inkReaches (shot, valueBox (4, 200.0f), Theme::ink));
    // The header strip is the top 30 px: the title on the left in accent, the status on the right
    // in faint.
    EXPECT_TRUE (vt::inkReaches (shot, { 14.0f, 0.0f, 80.0f, 30.0f }, Theme::accent)) << "GLOBAL";
    EXPECT_TRUE (vt::inkReaches (shot, { 200.0f, 0.0f, 106.0f, 30.0f }, Theme::faint)) << "B AGAINST A";

    // The values of the toggled rows stop 72 px short of the right: at 240
    // wide, LEVEL's value box ends at x 154, its toggle starts at 162.
    panel.setBounds (0, 0, 240, 172);
    // Rendered at scale 1 over the well colour so `inkCount` measures text rather than background.
    const auto narrow = vt::render (panel, 1, Theme::well);
    // (Above the highlight box's own difference from the background.)
    EXPECT_GT (vt::inkCount (narrow, valueBox (1, 64.0f), 60), 0);
    // The 6 px gap between LEVEL's value box and its toggle must stay empty at an ink threshold of
    // 60.
    EXPECT_EQ (vt::inkCount (narrow, { 155.0f, 58.0f, 6.0f, 28.0f }, 60), 0);
    // OFFSET has no toggle, so its text may run past x 154.
    EXPECT_GT (vt::inkCount (narrow, valueBox (0, 136.0f), 60), 0) << "OFFSET has the whole width";
}

TEST (GlobalPanel, Snapshots)
{
    GlobalPanel panel;
    panel.setBounds (0, 0, 320, 172);

    // Peaks of -0.8 dBFS and -0.5 dBTP give the faded caution colour in the check state.
    panel.peakLevels = kvr::PeakLevels { -0.8f, -0.5f };
    panel.setData (nullptr, {}, false);
    const auto check = vt::render (panel, 2);
    vt::writeSnapshot (check, "global-panel", "check");
    EXPECT_TRUE (vt::inkReaches (check, { 90.0f, 58.0f, 216.0f, 28.0f },
                                 vt::blend (Theme::well, { Palette::flagGlitch.withAlpha (0.85f) }), 2));

    panel.peakLevels.reset();
    // No peaks, analysing and no comparison: the running state, with "COMPARING" in the header.
    panel.setData (nullptr, {}, true);
    const auto running = vt::render (panel, 2);
    vt::writeSnapshot (running, "global-panel", "running");
    EXPECT_TRUE (vt::inkReaches (running, { 200.0f, 0.0f, 106.0f, 30.0f }, Theme::faint)) << "COMPARING";

    // Every row differs here: level 0.8 dB, one tone band +2.2 dB, a curve falling 1.5 dB, an
    // offset of -96 samples and inverted polarity.
    auto map = mapNulling (-24.0f);
    map->levelDb = 0.8f;
    map->toneDb = { 0, 0, 0, 2.2f, 0, 0 };
    map->toneValid = { 1, 1, 1, 1, 1, 1 };
    map->toneAmount = 1.0f;
    map->curveGainDb = { 0.0f, -1.5f };
    map->dynamicsAmount = 1.0f;
    panel.setData (compared (-96.0, map, -1), {}, false);
    vt::writeSnapshot (vt::render (panel, 2), "global-panel", "compare-all-differ");
}

} // namespace
