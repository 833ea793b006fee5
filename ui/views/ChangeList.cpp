/*
 * Lists the current comparison's change regions in a JUCE list box for which this component is the
 * model. setData and setSelected change the content and selection while updating is set, so only
 * the user's clicks and keys reach onSelect. paint draws the frame, the header with the row count
 * and the empty message around the list box; paintListBoxItem draws each row from the shared
 * region list. The texts come from the name helpers, with times read at B's sample rate.
 */
#include "ui/views/ChangeList.h"

#include "ui/look/Theme.h"

namespace kvr
{
namespace
{
    constexpr int rowHeight = 44;
    constexpr int headerHeight = 30;
    constexpr float frameCorner = 10.0f;

    const char* const defaultEmptyText = "No differences above the sensitivity.\nThe two clips null.";

    float atLeastZero (float v)
    {
        return juce::jmax (0.0f, v);
    }
} // namespace

ChangeList::ChangeList()
{
    listBox.setRowHeight (rowHeight);
    // The list box is transparent and has no outline, so the frame and well drawn by paint show
    // through it.
    listBox.setColour (juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    listBox.setColour (juce::ListBox::outlineColourId, juce::Colours::transparentBlack);
    listBox.setOutlineThickness (0);
    listBox.setModel (this);
    addAndMakeVisible (listBox);
}

ChangeList::~ChangeList() = default;

void ChangeList::setData (std::shared_ptr<const Comparison> newComparison,
                          std::shared_ptr<const std::vector<ChangeRegion>> newRegions)
{
    comparison = std::move (newComparison);
    regions = std::move (newRegions);
    {
        // updateContent and deselectAllRows can raise selection notifications; while updating is
        // set, those do not reach onSelect as if the user had chosen a row.
        const juce::ScopedValueSetter<bool> quiet (updating, true);
        listBox.updateContent();
        listBox.deselectAllRows();
    }
    // The header count and the empty message lie outside the list box, so this component repaints
    // too.
    repaint();
}

void ChangeList::setSelected (int row)
{
    const juce::ScopedValueSetter<bool> quiet (updating, true);
    if (row < 0)
    {
        listBox.deselectAllRows();
        return;
    }
    // Past the end JUCE selects nothing and clears the selection.
    listBox.selectRow (row, false, true);
    // Scrolls only to a row that exists.
    if (row < getNumRows())
        listBox.scrollToEnsureRowIsOnscreen (row);
}

// A null comparison or a null region list gives no rows at all, so the list box never asks for a
// row that paintListBoxItem cannot draw.
int ChangeList::getNumRows()
{
    // Rows without a comparison could be chosen but never drawn.
    return comparison != nullptr && regions != nullptr ? (int) regions->size() : 0;
}

void ChangeList::selectedRowsChanged (int lastRowSelected)
{
    // Selection changes made by setData or setSelected are silenced here by updating.
    if (! updating && onSelect)
        onSelect (lastRowSelected);
}

void ChangeList::listBoxItemClicked (int row, const juce::MouseEvent&)
{
    if (! updating && onSelect)
        onSelect (row);
}

void ChangeList::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    const float x = bounds.getX(), y = bounds.getY(), w = bounds.getWidth(), h = bounds.getHeight();

    g.setColour (Theme::well);
    g.fillRoundedRectangle (x, y, atLeastZero (w - 1.0f), atLeastZero (h - 1.0f), frameCorner);
    g.setColour (Theme::line);
    // The half-pixel offset puts the 1 px stroke on whole pixels, inside the filled well.
    g.drawRoundedRectangle (x + 0.5f, y + 0.5f, atLeastZero (w - 1.0f), atLeastZero (h - 1.0f), frameCorner, 1.0f);

    const juce::Rectangle<float> header (x + 14.0f, y, atLeastZero (w - 28.0f),
                                         juce::jmin ((float) headerHeight, atLeastZero (h)));
    g.setFont (Theme::mono (10.0f, true).withExtraKerningFactor (0.22f));
    g.setColour (Theme::accent);
    g.drawText ("CHANGES", header, juce::Justification::centredLeft, true);

    // A null region list is no list: no count and no message, as before any comparison.
    const bool listed = comparison != nullptr && regions != nullptr;
    const int count = listed ? (int) regions->size() : 0;
    g.setColour (Theme::faint);
    g.drawText (listed ? juce::String (count) : juce::String(), header, juce::Justification::centredRight, true);

    if (listed && count == 0)
    {
        g.setFont (Theme::sans (12.5f, false));
        g.setColour (Theme::muted);
        g.drawFittedText (emptyText.isNotEmpty() ? emptyText : juce::String (defaultEmptyText),
                          juce::Rectangle<float> (x + 16.0f, y + 46.0f, atLeastZero (w - 32.0f), atLeastZero (h - 62.0f)).toNearestInt(),
                          juce::Justification::centredTop, 3);
    }
}

void ChangeList::resized()
{
    // The list box starts below the 30 px header, 4 px in from each side and 6 px short of the
    // bottom (36 = 30 + 6).
    listBox.setBounds (4, headerHeight, juce::jmax (0, getWidth() - 8), juce::jmax (0, getHeight() - 36));
}

void ChangeList::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    // B must exist, because the row's sample rate, channel count and layout are read from it; the
    // row bound through getNumRows also covers a null region list.
    if (comparison == nullptr || comparison->b == nullptr || row < 0 || row >= getNumRows())
        return;
    const auto& r = (*regions)[(size_t) row];
    const auto& b = *comparison->b;
    const double rate = b.sampleRate;

    const float W = (float) juce::jmax (0, width - 4);
    const float H = (float) juce::jmax (0, height - 4);
    if (selected)
    {
        g.setColour (Theme::accent.withAlpha (0.1f));
        g.fillRoundedRectangle (2.0f, 2.0f, W, H, 5.0f);
        g.setColour (Theme::accent);
        g.fillRoundedRectangle (2.0f, 2.0f, 2.5f, H, 1.0f);
    }

    // A number column of up to 30 px shows the row counting from 1.
    const float N = juce::jmin (W, 30.0f);
    g.setFont (Theme::mono (11.0f, true));
    g.setColour (selected ? Theme::ink : Theme::faint);
    g.drawText (juce::String (row + 1), juce::Rectangle<float> (2.0f, 2.0f, N, H), juce::Justification::centred, true);

    const float X = N + 2.0f;                                      // left of the text
    const float R = W - N;                                         // width of the text
    // For the 44 px row, height / 2 - 1 gives 21: the upper line fills 2 to 23 and is
    // bottom-aligned, and the lower line begins at 23.
    const float U = juce::jlimit (0.0f, H, (float) (height / 2 - 1));   // height of the upper line

    auto title = kindName (r);
    if (const auto channels = channelSuffix (r, b.audio.getNumChannels(), b.layout); channels.isNotEmpty())
        title << "  " << channels;
    g.setFont (Theme::mono (10.0f, true).withExtraKerningFactor (0.1f));
    g.setColour (kindColour (r));
    g.drawText (title, juce::Rectangle<float> (X, 2.0f, R, U), juce::Justification::bottomLeft, true);

    // The time text starts at most 120 px, or half the width, into the text area, which leaves the
    // title that much room: with width 400, R is 366 and the time spans 152 to 392.
    const float M = juce::jmin (R / 2.0f, 120.0f);
    g.setFont (Theme::mono (10.5f, false));
    g.setColour (Theme::ink.withAlpha (0.85f));
    g.drawText (describe (r, rate, false, originA, originB),
                juce::Rectangle<float> (X + M, 2.0f, atLeastZero (R - M - 6.0f), U), juce::Justification::bottomRight, true);

    g.setFont (Theme::mono (10.0f, false));
    g.setColour (Theme::muted);
    g.drawText (detailLine (r, rate, originA), juce::Rectangle<float> (X, U + 2.0f, atLeastZero (R - 6.0f), H - U),
                juce::Justification::topLeft, true);
}

} // namespace kvr
