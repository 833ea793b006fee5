/*
 * Shows the GLOBAL panel of offset, level, tone, dynamics and null lines for B compared against A,
 * with MATCH toggles on the level, tone and dynamics lines. setData stores the comparison, the
 * settings and the analysing state, refreshes the cached null measurement, then places the toggles
 * and updates their states and captions. paint calls takeNull and then shown(), which builds each
 * line's label, text, highlight and colour from the members. Without a usable map, a PEAK line
 * takes the level line's place whenever peakLevels holds a level above -150 dBFS. takeNull caches
 * medianNullDb for one comparison and one level gain, and shown reuses that value only when both
 * still match.
 */
#include "ui/views/GlobalPanel.h"

#include "session/FormatTime.h"
#include "ui/look/Text.h"
#include "ui/look/Theme.h"
#include "ui/views/Timeline.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvr
{
namespace
{
    // Indexed by the Line enum below; the order must match s.lines.
    const char* const labels[] = { "OFFSET", "LEVEL", "TONE", "DYNAMICS", "NULL" };
    enum Line : size_t
    {
        offsetLine = 0,
        levelLine = 1,
        toneLine = 2,
        dynamicsLine = 3,
        nullLine = 4
    };

    // The constructor indexes this array with row, running from Level to Dynamics.
    const char* const tooltips[] = {
        "Take the overall level difference out before comparing",
        "Take the overall tonal difference (EQ) out before comparing; also out of DIFF and RENDER",
        "Take the overall dynamics difference (bus compression, limiting) out before comparing; also out of DIFF and RENDER",
    };

    constexpr int headerHeight = 30;
    constexpr int firstRowY = 30;
    constexpr int rowHeight = 28;
    constexpr int toggleWidth = 66, toggleHeight = 20;
    constexpr int toggleRoom = 72;   // kept free right of the values while the toggles show

    // "same" and "-" mean no difference or no value: shown() paints them faint, and they never
    // highlight a level, tone or dynamics line.
    bool isBlank (const juce::String& value)
    {
        return value == "same" || value == "-";
    }

    juce::String minus()
    {
        return glyphText (glyph::minus);
    }

    // OFFSET: o is A position - B position in samples, r the map's rate (> 0).
    // Below 0, B reaches a passage at a later position than A does: B's audio
    // comes later.
    juce::String offsetText (double o, double r, bool inverted)
    {
        const double size = std::abs (o);
        juce::String text;
        // An offset under 0.005 samples counts as none.
        if (size < 0.005)
        {
            text = "same";
        }
        else
        {
            // Offsets within a millionth of a whole number are written as integers, others with
            // two decimals.
            const bool whole = std::abs (o - std::round (o)) < 0.000001;
            const auto samples = (whole ? juce::String ((juce::int64) std::llround (size)) : juce::String (size, 2))
                                 + " smp";
            // For example, at r = 48000, o = -240 gives "5.0 ms later  (240 smp)", o = 12 gives
            // "12 smp earlier", and 48000 or more samples either way read as a time.
            if (size >= r)
                text = "starts at A " + formatTime (o / r, true);
            else if (size >= 48.0)
                text = juce::String (size / r * 1000.0, 1) + (o < 0.0 ? " ms later  (" : " ms earlier  (") + samples
                       + ")";
            else
                text = samples + (o < 0.0 ? " later" : " earlier");
        }
        // An inverted polarity either replaces "same" or is appended to the offset text.
        if (inverted)
            text = text == "same" ? juce::String ("polarity inverted") : text + "   polarity inverted";
        return text;
    }

    // LEVEL: every finite difference is written, however large; only a value
    // that is no number cannot be.
    juce::String levelText (float levelDb)
    {
        if (! std::isfinite (levelDb))
            return "-";
        if (std::abs (levelDb) < 0.005f)
            return "same";
        return juce::String (std::abs (levelDb), 2) + (levelDb > 0.0f ? " dB louder" : " dB quieter");
    }

    // NULL: the percentage reaches 100 only at -90 dB or deeper.
    juce::String nullText (float medianNull)
    {
        // A positive null is treated as 0 dB. For example, -20 dB gives 1 - 0.1 = 90 %, and -60 dB
        // rounds to 100 but is capped at 99 because it is shallower than -90.
        const float n = std::min (0.0f, medianNull);
        const bool nulls = n <= -90.0f;
        const int percent = nulls ? 100
                                  : std::clamp ((int) std::lround ((1.0 - std::pow (10.0, n / 20.0)) * 100.0), 0, 99);
        auto text = juce::String (percent) + " %   (";
        if (nulls)
            text += "nulls";
        else
            text += "residual " + (n < -0.5f ? minus() : juce::String()) + juce::String ((int) std::lround (std::abs (n)))
                    + " dB";
        return text + ")";
    }

    juce::String signedDb (float v)
    {
        // The same ±0.05 threshold as one-decimal rounding, so a value that prints as 0.0 carries
        // no sign.
        const auto sign = v < -0.05f ? minus() : v > 0.05f ? juce::String ("+") : juce::String();
        return sign + juce::String (std::abs (v), 1);
    }

    juce::Colour peakColour (const PeakLevels& levels)
    {
        // A sample peak above 0 dBFS gets the full warning colour; a true peak above -1 dBTP gets
        // a slightly faded one.
        if (levels.peakDb > 0.0f)
            return Palette::flagGlitch;
        if (levels.truePeakDb > -1.0f)
            return Palette::flagGlitch.withAlpha (0.85f);
        return Theme::ink;
    }

    // Returns a map only with a comparison, a map, an alignment with some match, and a positive
    // rate; otherwise the panel has nothing to compare.
    const DiffMap* comparedMap (const std::shared_ptr<const Comparison>& comparison)
    {
        if (comparison == nullptr || comparison->diffMap == nullptr || comparison->alignment == nullptr)
            return nullptr;
        const auto* map = comparison->diffMap.get();
        // A map without a positive rate cannot turn samples into time.
        return comparison->alignment->anyMatch && map->sampleRate > 0.0 ? map : nullptr;
    }
} // namespace

GlobalPanel::GlobalPanel()
{
    for (int row = Level; row <= Dynamics; ++row)
    {
        auto& button = matchButtons[(size_t) row];
        button.setButtonText ("MATCH");
        button.setClickingTogglesState (true);
        // Both properties are set on the button for its look and feel to read.
        button.getProperties().set ("segment", true);
        button.getProperties().set ("tint", (juce::int64) Theme::accent.getARGB());
        button.setTooltip (tooltips[row]);
        // JUCE flips the state before onClick runs: this reports the new one.
        button.onClick = [this, row]
        {
            // The captions are updated before the callback, so they already show the new state
            // when the listener runs.
            syncMatchText();
            if (onMatchToggle != nullptr)
                onMatchToggle (Row (row), matchButtons[(size_t) row].getToggleState());
        };
        addAndMakeVisible (button);
    }
    // With no comparison yet, this hides the toggles.
    resized();
}

GlobalPanel::~GlobalPanel() = default;

void GlobalPanel::setData (std::shared_ptr<const Comparison> newComparison, const DiffSettings& newSettings,
                           bool isAnalysing)
{
    comparison = std::move (newComparison);
    settings = newSettings;
    analysing = isAnalysing;
    // Must come after comparison and settings are stored, because the cache key depends on both.
    takeNull();

    // Shows or hides the toggles according to whether a comparison is present.
    resized();
    // In matchButtons order: level, tone, dynamics.
    const bool flags[] = { settings.matchLevel, settings.matchTone, settings.matchDynamics };
    for (size_t i = 0; i < matchButtons.size(); ++i)
        matchButtons[i].setToggleState (flags[i], juce::dontSendNotification);
    syncMatchText();
    repaint();
}

void GlobalPanel::syncMatchText()
{
    for (auto& button : matchButtons)
        button.setButtonText (button.getToggleState() ? "MATCHED" : "MATCH");
}

void GlobalPanel::takeNull()
{
    const auto* map = comparedMap (comparison);
    if (map == nullptr)
    {
        // Nothing to measure: holding the last comparison would keep both
        // captures, A-on-B and their cache files alive after the session let
        // them go.
        nullComparison.reset();
        return;
    }
    // The null is measured with level compensation only when matchLevel is on.
    const float gain = compensationFor (*map, settings.matchLevel).levelGain;
    // Compares shared_ptr identity and the exact gain; either change makes the median null be
    // measured again.
    if (comparison != nullComparison || gain != nullGain)
    {
        nullDb = medianNullDb (*map, Compensation { gain });
        nullComparison = comparison;
        nullGain = gain;
    }
}

//==============================================================================
juce::String GlobalPanel::toneSummary (const DiffMap& map)
{
    // The negated test also treats a NaN amount as "same".
    if (! (map.toneAmount > 0.0f))
        return "same";

    // Bounded by the shortest of the four vectors, so every index below is valid in each.
    const size_t bands = std::min ({ map.toneDb.size(), map.toneValid.size(), map.bandLowHz.size(),
                                     map.bandHighHz.size() });
    std::vector<float> valid;
    for (size_t k = 0; k < bands; ++k)
        if (map.toneValid[k] != 0)
            valid.push_back (map.toneDb[k]);
    if (valid.empty())
        return "same";

    // The upper median for an even count.
    auto sorted = valid;
    // For example, the valid values {1, 3, -2, 0} sort to -2 0 1 3, and index 2 gives a median of
    // 1.
    std::nth_element (sorted.begin(), sorted.begin() + (ptrdiff_t) (sorted.size() / 2), sorted.end());
    const float median = sorted[sorted.size() / 2];

    std::optional<size_t> picked;
    float deviation = 0.0f;
    // Picks the valid band furthest from the median; on a tie the earlier band wins because the
    // test is strict.
    for (size_t k = 0; k < bands; ++k)
    {
        if (map.toneValid[k] == 0)
            continue;
        const float d = map.toneDb[k] - median;
        if (std::abs (d) > std::abs (deviation))
        {
            picked = k;
            deviation = d;
        }
    }
    // Deviations under 0.1 dB count as no tonal difference.
    if (! picked.has_value() || std::abs (deviation) < 0.1f)
        return "same";

    // The band's centre is the geometric mean of its edges: 1000 and 4000 Hz give 2000 Hz.
    const float centre = std::sqrt (map.bandLowHz[*picked] * map.bandHighHz[*picked]);
    return dbText (deviation) + " at " + hzText (centre);
}

juce::String GlobalPanel::dynamicsSummary (const DiffMap& map)
{
    // The curve needs at least two points to have two ends.
    if (! (map.dynamicsAmount > 0.0f) || map.curveGainDb.size() < 2)
        return "same";
    // Gain at the curve's end minus its start; a negative value reads as more compressed. For
    // example, 0 falling to -2.5 gives "2.5 dB more compressed".
    const float d = map.curveGainDb.back() - map.curveGainDb.front();
    // The negated test also catches a NaN difference.
    if (! (std::abs (d) >= 0.1f))
        return "same";
    return juce::String (std::abs (d), 1) + (d < 0.0f ? " dB more compressed" : " dB less compressed");
}

std::optional<double> GlobalPanel::mainOffset (const Comparison& comparison)
{
    if (comparison.alignment == nullptr || ! comparison.alignment->anyMatch)
        return std::nullopt;
    return mainSpanOffset (&comparison);
}

bool GlobalPanel::offsetIsShift (double offset, std::optional<int64_t> origin, double sampleRate)
{
    // With an origin, the offset is a shift when it differs from the origin by at least 0.005
    // samples. Without one, it is a shift when it is under two seconds of samples: at 48000, 50000
    // is a shift and 100000 is not.
    if (origin.has_value())
        return std::abs (offset - double (*origin)) >= 0.005;
    return 2.0 * sampleRate > std::abs (offset);
}

GlobalPanel::Shown GlobalPanel::shown() const
{
    Shown s;
    for (size_t i = 0; i < s.lines.size(); ++i)
        s.lines[i] = { labels[i], "-", false, Theme::faint };

    const auto* map = comparedMap (comparison);
    s.compare = map != nullptr;
    // The status is empty when the panel is neither analysing nor comparing.
    s.status = analysing ? "COMPARING" : s.compare ? "B AGAINST A" : "";

    if (s.compare)
    {
        const double o = mainSpanOffset (comparison.get());
        const double r = map->sampleRate;
        const bool inverted = comparison->alignment->polarity < 0;
        auto& offset = s.lines[offsetLine];
        offset.value = offsetText (o, r, inverted);
        // The offset is highlighted when it is nonzero and counts as a shift, or when the polarity
        // is inverted.
        offset.highlighted = (std::abs (o) >= 0.005 && offsetIsShift (o, originOffset, r)) || inverted;

        s.lines[levelLine].value = levelText (map->levelDb);
        s.lines[toneLine].value = toneSummary (*map);
        s.lines[dynamicsLine].value = dynamicsSummary (*map);
        for (auto line : { levelLine, toneLine, dynamicsLine })
            s.lines[line].highlighted = ! isBlank (s.lines[line].value);

        const float gain = compensationFor (*map, settings.matchLevel).levelGain;
        // The cached null is used only for the same comparison and gain; otherwise it is measured
        // here without updating the cache.
        const bool cached = comparison == nullComparison && gain == nullGain;
        s.lines[nullLine].value = nullText (cached ? nullDb : medianNullDb (*map, Compensation { gain }));
    }
    else if (peakLevels.has_value() && peakLevels->peakDb > -150.0f)
    {
        auto& peak = s.lines[levelLine];
        peak.label = "PEAK";
        peak.value = signedDb (peakLevels->peakDb) + " dBFS   TP " + signedDb (peakLevels->truePeakDb) + " dBTP";
        peak.valueColour = peakColour (*peakLevels);
    }

    // The final colour pass: blank values are faint, highlighted ones take the warning colour, and
    // the PEAK line keeps its peakColour.
    for (size_t i = 0; i < s.lines.size(); ++i)
    {
        auto& line = s.lines[i];
        if (isBlank (line.value))
            line.valueColour = Theme::faint;
        else if (line.highlighted)
            line.valueColour = Palette::flagGlitch;
        else if (! (i == levelLine && line.label == "PEAK"))
            line.valueColour = Theme::ink;
    }
    return s;
}

//==============================================================================
void GlobalPanel::resized()
{
    // Each toggle sits 4 px below the top of its line (30 + 28 × line), which centres the 20 px
    // toggle in the 28 px line.
    const int ys[] = { 62, 90, 118 };
    for (size_t i = 0; i < matchButtons.size(); ++i)
    {
        // Toggles are 66 px wide, leaving 12 px to the right edge.
        matchButtons[i].setBounds (getWidth() - 78, ys[i], toggleWidth, toggleHeight);
        matchButtons[i].setVisible (comparison != nullptr);
    }
}

void GlobalPanel::paint (juce::Graphics& g)
{
    takeNull();   // in case comparison or settings were written without setData
    const auto s = shown();

    const auto bounds = getLocalBounds().toFloat();
    g.setColour (Theme::well);
    g.fillRoundedRectangle (bounds, 10.0f);
    g.setColour (Theme::line);
    g.drawRoundedRectangle (bounds.reduced (0.5f), 10.0f, 1.0f);

    const int width = getWidth();
    const juce::Rectangle<int> header (14, 0, std::max (0, width - 28), std::min (headerHeight, getHeight()));
    g.setFont (Theme::mono (10.0f, true).withExtraKerningFactor (0.22f));
    g.setColour (Theme::accent);
    g.drawText ("GLOBAL", header, juce::Justification::centredLeft);
    g.setColour (Theme::faint);
    g.drawText (s.status, header, juce::Justification::centredRight);

    const int c = width - 28;
    // The label column is 76 px wide, or less when the content width is narrower.
    const int labelWidth = std::max (0, std::min (76, c));
    for (size_t i = 0; i < s.lines.size(); ++i)
    {
        const auto& line = s.lines[i];
        const int y = firstRowY + (int) i * rowHeight;
        if (line.highlighted)
        {
            g.setColour (Palette::flagGlitch.withAlpha (0.12f));
            g.fillRoundedRectangle (juce::Rectangle<float> (8.0f, float (y + 2), float (width - 16), 24.0f), 5.0f);
        }
        g.setColour (Theme::line);
        g.drawHorizontalLine (y, 14.0f, float (width - 14));

        g.setFont (Theme::mono (9.5f, true).withExtraKerningFactor (0.14f));
        g.setColour (line.highlighted ? Palette::flagGlitch : Theme::faint);
        g.drawText (line.label, juce::Rectangle<int> (14, y, labelWidth, rowHeight), juce::Justification::centredLeft);

        // Only while the toggles are visible, the values on the level, tone and dynamics lines
        // leave toggleRoom free.
        const bool besideToggle = comparison != nullptr && i >= levelLine && i <= dynamicsLine;
        const int valueWidth = std::max (0, c - labelWidth - (besideToggle ? toggleRoom : 0));
        g.setFont (Theme::mono (11.0f, line.highlighted));
        g.setColour (line.valueColour);
        // Drawn on one line and squeezed to at most 80 % width before it is cut.
        g.drawFittedText (line.value, juce::Rectangle<int> (14 + labelWidth, y, valueWidth, rowHeight),
                          juce::Justification::centredLeft, 1, 0.8f);
    }
}

} // namespace kvr
