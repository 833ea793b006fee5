/*
 * Builds the FLAGS list out of a hidden sensitivity slider, three group toggles and a transparent
 * list box that uses this component as its model. setData copies A's flags and then B's into rows
 * and refreshes the list box with updating held true, so the list box's own notifications do not
 * reach onSelect. resized stacks a header of up to 30 px, a toggle row of up to 28 px and the list
 * box. paintListBoxItem fills each row from left to right with the letter, time and kind, then the
 * right-aligned value, with the channel names in whatever width the value leaves free.
 */
#include "ui/views/ClickList.h"

#include "session/FormatTime.h"
#include "ui/look/Text.h"
#include "ui/look/Theme.h"

namespace kvr
{
namespace
{
    // Each row is drawn inside this height less 2 px, with 1 px free above and below.
    constexpr int rowHeight = 30;
    constexpr float frameCorner = 10.0f;

    struct Group
    {
        const char* text;
        juce::Colour colour;
        const char* tooltip;
    };

    // Indexed by group: 0 GLITCH, 1 CLIP, 2 TP. This order must match groupToggles, the index
    // passed to onGroupToggle and the bits of setGroups' shown mask.
    const Group groups[3] = {
        { "GLITCH", Palette::flagGlitch, "Show glitches: sudden cuts into / out of silence" },
        { "CLIP", Palette::flagClip,
          "Show CLIP (a flat top), 0 dBFS (touching the ceiling) and OVER (above 0 dBFS, float files)" },
        { "TP", Palette::flagTruePeak, "Show TRUE PEAK: inter-sample peaks over the ceiling set in Settings" },
    };

    const char* const sensitivityTooltip =
        "Glitches: sudden drops into silence are always listed; raise this to also list possible jumps (two pieces "
        "of audio joined abruptly), which drum hits can look like. Level flags are always listed: CLIP (a flat top), "
        "0 dBFS (touching the ceiling), OVER (above 0 dBFS, float files only) and TRUE PEAK (ceiling in Settings).";

    const char* const nothingFlagged = "Nothing flagged in the groups shown.";

    // Keeps derived widths and heights at zero or more when the component is smaller than its
    // margins.
    float atLeastZero (float v)
    {
        return juce::jmax (0.0f, v);
    }

    // The colour of a row's kind: its group's, a click or splice candidate
    // fainter than a cut.
    juce::Colour kindColour (const Click& f)
    {
        const auto colour = ClickList::groupColour (f.kind);
        return f.kind == Click::Kind::Click ? colour.withAlpha (0.6f) : colour;
    }

    juce::Font channelFont()
    {
        return Theme::mono (9.5f, true);
    }

    int roundedWidth (const juce::Font& font, const juce::String& text)
    {
        return juce::roundToInt (textWidth (font, text));
    }
} // namespace

ClickList::ClickList()
{
    glitchSensitivity.setSliderStyle (juce::Slider::LinearHorizontal);
    glitchSensitivity.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    glitchSensitivity.setRange (0.0, 1.0, 0.01);
    glitchSensitivity.setValue (0.0, juce::dontSendNotification);
    glitchSensitivity.setRepaintsOnMouseActivity (true);
    glitchSensitivity.setTooltip (sensitivityTooltip);
    // addChildComponent leaves the slider invisible, but it still holds its value and its tooltip.
    addChildComponent (glitchSensitivity);

    for (int i = 0; i < (int) groupToggles.size(); ++i)
    {
        auto& toggle = groupToggles[(size_t) i];
        toggle.setButtonText (groups[i].text);
        toggle.setTooltip (groups[i].tooltip);
        toggle.setClickingTogglesState (true);
        toggle.setToggleState (true, juce::dontSendNotification);
        // The ARGB value is unsigned, so it is widened to int64 to fit a juce::var without turning
        // negative when alpha is 0xFF.
        toggle.getProperties().set ("tint", (juce::int64) groups[i].colour.getARGB());
        // JUCE flips the state before onClick runs: this reports the new one.
        toggle.onClick = [this, i] {
            if (onGroupToggle)
                onGroupToggle (i, groupToggles[(size_t) i].getToggleState());
        };
        addAndMakeVisible (toggle);
    }

    listBox.setRowHeight (rowHeight);
    listBox.setColour (juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    listBox.setColour (juce::ListBox::outlineColourId, juce::Colours::transparentBlack);
    listBox.setOutlineThickness (0);
    // From here on the list box asks this object for its row count and row painting, and reports
    // selection changes to it.
    listBox.setModel (this);
    addAndMakeVisible (listBox);
}

ClickList::~ClickList() = default;

void ClickList::setData (std::shared_ptr<const std::vector<Click>> flagsA,
                         std::shared_ptr<const std::vector<Click>> flagsB, double sampleRateA, double sampleRateB,
                         bool nowScanning)
{
    const size_t countA = flagsA != nullptr ? flagsA->size() : 0;
    const size_t countB = flagsB != nullptr ? flagsB->size() : 0;
    std::vector<Row> fresh;
    fresh.reserve (countA + countB);
    // Rows of A come first: with 3 flags in A and 2 in B, rows 0 to 2 are A's and 3 to 4 are B's.
    // The row index that onSelect reports indexes this vector.
    for (int slot = 0; slot < 2; ++slot)
        if (const auto& flags = slot == 0 ? flagsA : flagsB; flags != nullptr)
            for (const auto& flag : *flags)
                fresh.push_back ({ slot, flag });
    rows = std::move (fresh);

    sampleRate = { sampleRateA, sampleRateB };
    scanning = nowScanning;
    hasFlagsA = flagsA != nullptr;
    {
        // The setter holds updating at true until the end of the block and then restores its old
        // value, so the selection changes caused by updateContent and deselectAllRows do not reach
        // onSelect.
        const juce::ScopedValueSetter<bool> quiet (updating, true);
        listBox.updateContent();
        listBox.deselectAllRows();
    }
    // The header and the empty-list message depend on scanning, hasFlagsA and rows, so the whole
    // component is repainted.
    repaint();
}

void ClickList::setGroups (const std::array<int, 3>& counts, int shown)
{
    for (int i = 0; i < (int) groupToggles.size(); ++i)
    {
        auto& toggle = groupToggles[(size_t) i];
        toggle.setButtonText (juce::String (groups[i].text) + "  " + juce::String (counts[(size_t) i]));
        // For example, shown = 5 (binary 101) turns GLITCH and TP on and CLIP off; counts {4, 0,
        // 2} label the first toggle "GLITCH  4".
        toggle.setToggleState (((shown >> i) & 1) != 0, juce::dontSendNotification);
    }
}

void ClickList::setSelected (int row)
{
    const juce::ScopedValueSetter<bool> quiet (updating, true);
    if (row < 0)
    {
        listBox.deselectAllRows();
        return;
    }
    // Past the end JUCE selects nothing and clears the selection.
    listBox.selectRow (row, false, true);
    // Only a row that exists is scrolled to.
    if (row < getNumRows())
        listBox.scrollToEnsureRowIsOnscreen (row);
}

juce::String ClickList::timeText (const Row& row) const
{
    // Any slot other than 0 is timed as capture B.
    const auto slot = (size_t) (row.slot == 0 ? 0 : 1);
    const int64_t origin = slot == 0 ? originA : originB;
    // For example, origin 48000, position 96000 and rate 48000 give 3.0 s.
    return formatTime ((double) (origin + row.click.position) / sampleRate[slot], true);
}

juce::String ClickList::channelText (const Click& flag, const ChannelLayout& layout, float room)
{
    const auto names = channelNames (flag, layout);
    if (textWidth (channelFont(), names) <= room)
        return names;
    // The same rule as channelNames: the flag's own channel stands in when it has no mask.
    const uint32_t mask = flag.channelMask != 0 ? flag.channelMask : Click::maskFor (flag.channel);
    // A channel without a mask bit is one channel.
    const int count = mask != 0 ? juce::countNumberOfBits (mask) : 1;
    // For example, mask 0b1011 gives "3 ch".
    return juce::String (count) + " ch";
}

int ClickList::getNumRows()
{
    return (int) rows.size();
}

void ClickList::selectedRowsChanged (int lastRowSelected)
{
    if (! updating && onSelect)
        onSelect (lastRowSelected);
}

void ClickList::listBoxItemClicked (int row, const juce::MouseEvent&)
{
    // This also reports a click on a row that was already selected, which leaves the selection
    // unchanged and so does not trigger selectedRowsChanged.
    if (! updating && onSelect)
        onSelect (row);
}

void ClickList::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    const float x = bounds.getX(), y = bounds.getY(), w = bounds.getWidth(), h = bounds.getHeight();

    g.setColour (Theme::well);
    // The fill and stroke are 1 px smaller than the bounds, and the stroke is offset by half a
    // pixel so the 1 px line lands on whole pixels.
    g.fillRoundedRectangle (x, y, atLeastZero (w - 1.0f), atLeastZero (h - 1.0f), frameCorner);
    g.setColour (Theme::line);
    g.drawRoundedRectangle (x + 0.5f, y + 0.5f, atLeastZero (w - 1.0f), atLeastZero (h - 1.0f), frameCorner, 1.0f);

    const float headerHeight = juce::jmin (30.0f, atLeastZero (h));
    g.setFont (Theme::mono (10.0f, true).withExtraKerningFactor (0.22f));
    g.setColour (Palette::flagGlitch);
    g.drawText ("FLAGS", juce::Rectangle<float> (x + 14.0f, y, atLeastZero (w - 28.0f), headerHeight),
                juce::Justification::centredLeft, true);

    if (scanning)
    {
        // Blanks keep the word still while the dots step.
        const int shownDots = juce::jlimit (0, 3, dots);
        // For example, dots = 2 gives "SCANNING.. ". Every state has the same length, and the text
        // is right-aligned, so the word stays in place.
        const auto text = "SCANNING" + juce::String::repeatedString (".", shownDots)
                          + juce::String::repeatedString (" ", 3 - shownDots);
        g.setColour (Theme::faint);
        // The right edge of this box stops 164 px short of the frame's right side.
        g.drawText (text, juce::Rectangle<float> (x + 14.0f, y, atLeastZero (w - 178.0f), headerHeight),
                    juce::Justification::centredRight, true);
    }
    else if (hasFlagsA && rows.empty())
    {
        g.setFont (Theme::sans (12.0f, false));
        g.setColour (Theme::muted);
        // The message sits 74 px down, below the header and the toggle row, and wraps onto at most
        // two lines.
        g.drawFittedText (nothingFlagged,
                          juce::Rectangle<float> (x + 16.0f, y + 74.0f, atLeastZero (w - 32.0f), atLeastZero (h - 90.0f)).toNearestInt(),
                          juce::Justification::centredTop, 2);
    }
}

void ClickList::resized()
{
    const auto bounds = getLocalBounds();
    const int hh = juce::jmin (bounds.getHeight(), 30);
    // For example, a height of 200 gives hh 30 and rr 28, so the toggles sit at y 33 with a height
    // of 22 and the list box at y 58 with a height of 136.
    const int rr = juce::jmin (bounds.getHeight() - hh, 28);

    juce::Rectangle<int> toggles (bounds.getX() + 12, bounds.getY() + hh + 3, juce::jmax (0, bounds.getWidth() - 24),
                                  juce::jmax (0, rr - 6));
    // The 12 px taken off covers the two 6 px gaps. For example, a width of 300 leaves 276 px, so
    // each toggle is 88 px wide.
    const int each = juce::jmax (0, (toggles.getWidth() - 12) / 3);
    for (size_t i = 0; i < groupToggles.size(); ++i)
    {
        if (i > 0)
            toggles.removeFromLeft (6);
        groupToggles[i].setBounds (toggles.removeFromLeft (each));
    }

    listBox.setBounds (bounds.getX() + 4, bounds.getY() + hh + rr, juce::jmax (0, bounds.getWidth() - 8),
                       juce::jmax (0, bounds.getHeight() - hh - rr - 6));
}

void ClickList::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    // Guards against rows the list box may ask to paint past the end of rows.
    if (row < 0 || row >= getNumRows())
        return;
    const auto& entry = rows[(size_t) row];
    const auto& f = entry.click;

    const float W = (float) juce::jmax (0, width - 4);
    const float H = (float) juce::jmax (0, height - 2);
    if (selected)
    {
        g.setColour (Theme::accent.withAlpha (0.1f));
        g.fillRoundedRectangle (2.0f, 1.0f, W, H, 5.0f);
        g.setColour (Theme::accent);
        g.fillRoundedRectangle (2.0f, 1.0f, 2.5f, H, 1.0f);
    }

    // The letter column is at most 26 px wide and shrinks for narrow rows.
    const float S = juce::jmin (W, 26.0f);
    g.setFont (Theme::mono (11.0f, true));
    g.setColour (entry.slot == 0 ? Palette::laneA : Palette::laneB);
    g.drawText (entry.slot == 0 ? "A" : "B", juce::Rectangle<float> (2.0f, 1.0f, S, H), juce::Justification::centred, true);

    const float X = S + 2.0f;
    const float R = W - S;

    // The time column is at most 76 px wide, within R, the width left after the letter.
    const float Tw = juce::jmin (R, 76.0f);
    g.setFont (Theme::mono (10.5f, false));
    g.setColour (Theme::ink.withAlpha (0.9f));
    g.drawText (timeText (entry), juce::Rectangle<float> (X, 1.0f, Tw, H), juce::Justification::centredLeft, true);

    const auto kindFont = Theme::mono (9.5f, true).withExtraKerningFactor (0.08f);
    const auto kind = kindName (f);
    // The kind column is at least 62 px plus 10 px of padding, but never wider than what remains
    // after the time.
    const float K = juce::jmin ((float) juce::jmax (roundedWidth (kindFont, kind), 62) + 10.0f, R - Tw);
    g.setFont (kindFont);
    g.setColour (kindColour (f));
    g.drawText (kind, juce::Rectangle<float> (X + Tw, 1.0f, atLeastZero (K), H), juce::Justification::centredLeft, true);

    const float V = R - Tw - K;
    const auto valueFont = Theme::mono (10.0f, false);
    const auto value = valueText (f);
    g.setFont (valueFont);
    g.setColour (Theme::faint);
    // The value is right-aligned 6 px inside the remaining width V.
    g.drawText (value, juce::Rectangle<float> (X + Tw + K, 1.0f, atLeastZero (V - 6.0f), H),
                juce::Justification::centredRight, true);

    const auto& layout = entry.slot == 0 ? layoutA : layoutB;
    // A capture with fewer than two channel names shows no channel column.
    if (layout.channelNames.size() < 2)
        return;
    const float Vw = juce::jmin (V, (float) roundedWidth (valueFont, value) + 12.0f);
    // The channels get whatever V leaves beside the value's text and its 12 px gap. For example, V
    // = 150 with a 60 px value gives room 78.
    const float room = V - Vw;
    g.setFont (channelFont());
    g.setColour (Theme::muted);
    // The channel text starts where the value area starts, and stays in the room left of the
    // value.
    g.drawText (channelText (f, layout, room), juce::Rectangle<float> (X + Tw + K, 1.0f, atLeastZero (room), H),
                juce::Justification::centredLeft, true);
}

} // namespace kvr
