/*
 * Lays out and paints the editor's main view. resized places the children in fixed pixel rows:
 * header, right column of panels, left column of channel strip, overview and map, transport row,
 * capture row and footer. Visibility set elsewhere steers that layout, so code that shows or hides
 * a child calls resized again. paint draws a cached background image plus the header and the
 * capture-button glows, and paintOverChildren draws the drop target on top. setDropHighlight
 * stores the drop slot in dropHighlight, which paintOverChildren reads; -1 draws nothing.
 */
#include "ui/editor/MainView.h"

#include "ui/look/Theme.h"

#include <algorithm>

namespace kvr
{
namespace
{
    // Height of the header band: paint fills and underlines it, and the settings drawer opens just
    // below it.
    constexpr int headerHeight = 44;
    // Side of the square grain tile, which paintBackground repeats over the whole view.
    constexpr int grainSize = 256;
    constexpr juce::int64 grainSeed = 24301;   // 0x5EED

    // The background's grain: white or black specks whose strength follows a
    // seeded random number, the same on every run.
    juce::Image makeGrain()
    {
        // ARGB so that each speck's alpha blends over the gradients underneath when the tile is
        // used as a fill.
        juce::Image image (juce::Image::ARGB, grainSize, grainSize, true);
        juce::Random random (grainSeed);
        juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < grainSize; ++y)
            for (int x = 0; x < grainSize; ++x)
            {
                // Values above 0.5 become white specks and values below become black ones, with
                // alpha growing toward either end: r = 0.9 gives white at 0.048, r = 0.1 gives
                // black at 0.072, and r = 0.5 gives nothing.
                const float r = random.nextFloat();
                pixels.setPixelColour (x, y, r > 0.5f ? juce::Colours::white.withAlpha ((r - 0.5f) * 0.12f)
                                                      : juce::Colours::black.withAlpha ((0.5f - r) * 0.18f));
            }
        return image;
    }

    void drawGlow (juce::Graphics& g, const juce::TextButton& button)
    {
        // Only a shown button carrying the "lit" property that setLit stores glows; the property
        // holds the colour's ARGB as an int.
        if (! button.isVisible() || ! button.getProperties().contains ("lit"))
            return;
        const auto colour = juce::Colour ((juce::uint32) (int) button.getProperties()["lit"]);
        const auto box = button.getBounds();
        juce::DropShadow wide (colour.withAlpha (0.8f), 28, {});
        wide.drawForRectangle (g, box);
        // Drawing the wide soft shadow twice stacks it into a denser halo before the tight
        // 10-pixel one is laid on top.
        wide.drawForRectangle (g, box);
        juce::DropShadow (colour.withAlpha (0.9f), 10, {}).drawForRectangle (g, box);
    }

    // Shared by both drop targets in paintOverChildren: a faint accent fill under a brighter
    // rounded outline.
    void drawDropBox (juce::Graphics& g, juce::Rectangle<float> box)
    {
        g.setColour (Theme::accent.withAlpha (0.12f));
        g.fillRoundedRectangle (box, 7.0f);
        g.setColour (Theme::accentBright);
        g.drawRoundedRectangle (box, 7.0f, 1.5f);
    }
} // namespace

//==============================================================================
void MainView::resized()
{
    // Positions below are absolute pixels; the right column and the right end of the rows hang off
    // W, and the lower rows off H.
    const int W = getWidth(), H = getHeight();

    // Header.
    settingsButton.setBounds (W - 36, 10, 24, 24);
    // Title buttons are laid from the right edge leftwards, 86 pixels apart, leaving right at the
    // left edge of the last one; the summary label stops 12 pixels short of that.
    int right = W - 48;
    for (auto& button : titleButtons)
    {
        right -= 86;
        button->setBounds (right, 12, 80, 20);
    }
    modeTitle.setBounds (296, 8, 96, 28);
    modeCaption.setBounds (414, 12, 44, 20);
    autoButton.setBounds (458, 2, 78, 40);
    overallButton.setBounds (548, 8, 100, 28);
    detailButton.setBounds (660, 8, 86, 28);
    // With the mode buttons hidden, the gauge moves left into the space they used.
    const int gaugeX = autoButton.isVisible() ? 764 : 392;
    busyGauge.setBounds (gaugeX, 8, 100, 28);
    // The summary takes what is left between the gauge and the title buttons, clamped to zero on a
    // narrow window.
    summaryLabel.setBounds (gaugeX + 112, 12, std::max (0, right - gaugeX - 124), 20);

    // Right column.
    const int columnX = W - 316;
    // Bottom edge of the global panel: 56 + 178.
    constexpr int panelBottom = 234;
    globalPanel.setBounds (columnX, 56, 300, 178);
    if (checkMode)
    {
        changeList.setVisible (false);
        // In check mode the flag list takes the column alone and ends at H - 116, the same bottom
        // as the map.
        clickList.setBounds (columnX, panelBottom + 10, 300, H - panelBottom - 126);
    }
    else
    {
        changeList.setVisible (true);
        const int room = H - panelBottom;
        // The flag list gets about two fifths of the room beyond the fixed gaps, never less than
        // 150. For H = 800: room = 566, flags = max (150, 860 / 5) = 172, changes = 566 - 136 -
        // 172 = 258, so both lists end at H - 116.
        const int flagsHeight = std::max (150, (2 * room - 272) / 5);
        changeList.setBounds (columnX, panelBottom + 10, 300, room - 136 - flagsHeight);
        clickList.setBounds (columnX, changeList.getBottom() + 10, 300, flagsHeight);
    }

    // Left column.
    int overviewTop = 56;
    // syncChannel sets the strip's visibility and calls resized when it flips; the overview moves
    // down 30 pixels to make room.
    if (channelStrip.isVisible())
    {
        channelStrip.setBounds (16, 56, W - 344, 24);
        overviewTop = 86;
    }
    overview.setBounds (16, overviewTop, W - 344, 106);
    const int mapTop = overview.getBottom() + 8;
    // The map runs from just under the overview to H - 116, leaving the transport and capture rows
    // below it.
    map.setBounds (16, mapTop, W - 344, H - 116 - mapTop);

    // Transport row.
    const int transportY = H - 104;
    monitorCaption.setBounds (16, transportY, 64, 26);
    monitorA.setBounds (80, transportY, 42, 26);
    monitorB.setBounds (124, transportY, 42, 26);
    monitorDiff.setBounds (168, transportY, 56, 26);
    playButton.setBounds (234, transportY, 40, 26);
    loopButton.setBounds (280, transportY, 54, 26);
    volumeCaption.setBounds (344, transportY, 30, 26);
    volume.setBounds (374, transportY, 110, 26);
    sensitivityCaption.setBounds (W - 312, transportY, 86, 26);
    coarseButton.setBounds (W - 218, transportY, 66, 26);
    normalButton.setBounds (W - 150, transportY, 66, 26);
    fineButton.setBounds (W - 82, transportY, 66, 26);
    // The time label keeps 8 pixels clear of the sensitivity caption and shrinks toward zero when
    // the window is narrow.
    int timeWidth = 190;
    const int timeLimit = sensitivityCaption.getX() - 8;
    if (492 + timeWidth > timeLimit)
        timeWidth = std::max (0, timeLimit - 492);
    timeLabel.setBounds (492, transportY, timeWidth, 26);

    // Capture row.
    const int rowY = H - 66;
    clearAll.setBounds (W - 108, rowY, 92, 26);
    const int clearX = clearAll.getX();
    // Splits the capture row into an A half and a B half, never narrower than 300. For W = 1200:
    // clearX = 1092 and half = 534, so B's button starts at 550.
    const int half = std::max (300, (clearX - 24) / 2);

    // The capture buttons are 32 high and start 3 pixels above the row, which centres them on the
    // 26-pixel controls.
    captureA.setBounds (16, H - 69, 124, 32);
    forgetA.setBounds (146, rowY, 26, 26);
    // Hidden buttons give up their space: without FORGET, RESTORE starts at 150, and without
    // RESTORE the lane text starts where RESTORE would have.
    const int restoreAX = forgetA.isVisible() ? 178 : 150;
    restoreA.setBounds (restoreAX, rowY, 150, 26);
    const int laneAX = restoreA.isVisible() ? restoreAX + 156 : restoreAX;
    // A's lane text ends 8 pixels past half, just short of B's button at half + 16.
    laneInfoA.setBounds (laneAX, rowY, std::max (0, half + 8 - laneAX), 26);

    captureB.setBounds (half + 16, H - 69, 124, 32);
    forgetB.setBounds (half + 146, rowY, 26, 26);
    const int restoreBX = forgetB.isVisible() ? half + 178 : half + 150;
    restoreB.setBounds (restoreBX, rowY, 150, 26);
    const int laneBX = restoreB.isVisible() ? restoreBX + 156 : restoreBX;
    // B's lane text ends 16 pixels before CLEAR ALL, or at half + 8 when the row leaves no room
    // past half.
    const int laneBRight = half + 8 + std::max (0, clearX - half - 24);
    laneInfoB.setBounds (laneBX, rowY, std::max (0, laneBRight - laneBX), 26);

    // Footer.
    makerLabel.setBounds (16, H - 22, 120, 18);
    versionLabel.setBounds (W - 216, H - 22, 200, 18);
    // The status line fills the gap between the maker label and the version label.
    statusLabel.setBounds (140, H - 22, versionLabel.getX() - 152, 18);

    // Last steps.
    if (settingsDrawer != nullptr)
        settingsDrawer->setBounds (0, headerHeight, W, std::max (0, H - headerHeight));
    resizer.setBounds (W - 16, H - 16, 16, 16);
    // Only a size at or above the minimum is stored, so a window squeezed below it is not reopened
    // that small.
    if (W >= minWidth && H >= minHeight)
        prefs.setUiSize (W, H);
    // Called on every pass, whether or not the size was stored.
    if (onSizeChange)
        onSizeChange (W, H);
}

//==============================================================================
// Steps 1 to 3 of painting: the gradients and the grain.
void MainView::paintBackground (juce::Graphics& g)
{
    // Works in logical coordinates; paint runs it on an offscreen image under a scaling transform,
    // so the fills cover the whole image.
    const auto bounds = getLocalBounds();
    const float W = (float) getWidth(), H = (float) getHeight();

    // A vertical paper gradient first, then a faint radial accent glow centred above the top edge
    // that fades out by 60% of the height.
    g.setGradientFill (juce::ColourGradient (Theme::paperBright, 0.0f, 0.0f, Theme::paper, 0.0f, H, false));
    g.fillRect (bounds);
    g.setGradientFill (juce::ColourGradient (Theme::accent.withAlpha (0.06f), W / 2, -40.0f,
                                             Theme::accent.withAlpha (0.0f), W / 2, 0.6f * H, true));
    g.fillRect (bounds);

    // The tile is built on first use and then kept; the fixed seed makes it the same each time.
    if (grain.isNull())
        grain = makeGrain();
    g.setTiledImageFill (grain, 0, 0, 1.0f);
    g.fillRect (bounds);
}

//==============================================================================
void MainView::paint (juce::Graphics& g)
{
    const float W = (float) getWidth();
    // At the display's own pixel scale, so the grain stays one pixel fine.
    const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    // Physical size of the view, at least 1 so that a zero-size view still gets a valid image.
    const int pixelsWide = std::max (1, juce::roundToInt ((float) getWidth() * scale));
    const int pixelsHigh = std::max (1, juce::roundToInt ((float) getHeight() * scale));
    // Rebuilt only when the physical size changes, which covers a resize and a change of display
    // scale; otherwise the cached image is drawn as it is.
    if (background.getWidth() != pixelsWide || background.getHeight() != pixelsHigh)
    {
        // RGB without alpha, since the opaque base gradient covers every pixel.
        background = juce::Image (juce::Image::RGB, pixelsWide, pixelsHigh, false);
        juce::Graphics offscreen (background);
        // Maps logical coordinates onto the image's pixels, guarding both divisions against a zero
        // width or height.
        offscreen.addTransform (juce::AffineTransform::scale ((float) pixelsWide / (float) std::max (1, getWidth()),
                                                              (float) pixelsHigh / (float) std::max (1, getHeight())));
        paintBackground (offscreen);
    }
    g.drawImage (background, getLocalBounds().toFloat());

    // The glows are painted before the children, so each capture button covers its own centre and
    // only the halo around it shows.
    drawGlow (g, captureA);
    drawGlow (g, captureB);

    g.setColour (Theme::panel);
    g.fillRect (0, 0, getWidth(), headerHeight);
    g.setColour (Theme::line);
    g.drawHorizontalLine (headerHeight, 0.0f, W);

    // The rounded well behind the mode controls and the divider to its left appear only while the
    // mode buttons are visible.
    if (autoButton.isVisible())
    {
        g.setColour (Theme::well.withAlpha (0.7f));
        g.fillRoundedRectangle (406.0f, 6.0f, 346.0f, 32.0f, 5.0f);
        g.setColour (Theme::line);
        g.drawVerticalLine (402, 12.0f, 32.0f);
    }

    // Vertical ink for the title: bright at the top, the plain accent at 52% of the header and
    // deep at its bottom.
    juce::ColourGradient titleInk (Theme::accentBright, 0.0f, 0.0f, Theme::accentDeep, 0.0f, (float) headerHeight,
                                   false);
    titleInk.addColour (0.52, Theme::accent);
    g.setGradientFill (titleInk);
    g.setFont (Theme::sans (17.0f, true).withExtraKerningFactor (0.16f));
    g.drawText ("KELVARO", juce::Rectangle<int> (20, 0, 200, headerHeight), juce::Justification::centredLeft, false);

    g.setColour (Theme::line);
    // Divider above the footer row, 26 pixels from the bottom.
    g.drawHorizontalLine (getHeight() - 26, 16.0f, W - 16.0f);
}

void MainView::paintOverChildren (juce::Graphics& g)
{
    // -1 means no drop is pending; 0 targets A and any other value targets B.
    if (dropHighlight < 0)
        return;
    const auto strip = overview.getBounds().toFloat();
    const float k = strip.getHeight() / 2;
    const bool forA = dropHighlight == 0;
    // A's lane is the overview's top half and B's the bottom half, the same split slotForDrop
    // uses.
    const juce::Rectangle<float> lane (strip.getX(), forA ? strip.getY() : strip.getBottom() - k,
                                       strip.getWidth(), k);

    const auto button = (forA ? captureA : captureB).getBounds();
    const auto label = (forA ? laneInfoA : laneInfoB).getBounds();
    // Targets the capture button and its lane text together; empty button bounds fall back to the
    // label's, and an empty label is left out of the union.
    auto area = button;
    if (button.isEmpty())
        area = label;
    else if (! label.isEmpty())
        area = button.getUnion (label);

    // Inset 2 pixels inside the lane, clamped so that a tiny overview gives an empty box rather
    // than a negative one.
    drawDropBox (g, juce::Rectangle<float> (lane.getX() + 2, lane.getY() + 2, std::max (0.0f, lane.getWidth() - 4),
                                            std::max (0.0f, lane.getHeight() - 4)));
    drawDropBox (g, area.toFloat().expanded (4.0f));

    g.setColour (Theme::accentBright);
    g.setFont (Theme::mono (11.0f, true).withExtraKerningFactor (0.1f));
    // Right-aligned in the lane, 12 pixels in from each side of the strip.
    g.drawText (forA ? "DROP AS A" : "DROP AS B",
                juce::Rectangle<float> (strip.getX() + 12, lane.getY(), std::max (0.0f, strip.getWidth() - 24), k),
                juce::Justification::centredRight, true);
}

Slot MainView::slotForDrop (juce::Point<int> p) const
{
    // Inside the overview the half that was hit decides: above the midline is A.
    const auto strip = overview.getBounds();
    if (strip.contains (p))
        return p.y < strip.getY() + strip.getHeight() / 2 ? A : B;
    // Within 8 pixels above or below the capture buttons, the side of B's button decides, with 4
    // pixels of slack to its left.
    if (p.y >= captureA.getY() - 8 && p.y <= captureA.getBottom() + 8)
        return p.x >= captureB.getX() - 4 ? B : A;
    // Anywhere else a drop fills A while A is empty, and B once A is shown.
    return shownA != nullptr ? B : A;
}

void MainView::setDropHighlight (int slot)
{
    // Repaints only when the target changes, so repeated calls with the same slot cost nothing.
    if (slot == dropHighlight)
        return;
    dropHighlight = slot;
    repaint();
}

} // namespace kvr
