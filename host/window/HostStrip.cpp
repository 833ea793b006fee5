/*
 * Draws the timeline as one lane per track with its clip, and turns presses into timeline changes.
 * refresh copies the lanes and the selection out of the timeline and sets extent, the length that
 * xOf and positionAt map onto a lane's width. mouseDown records the lane and position pressed, and
 * mouseDrag or mouseUp then writes a track and a selection to the timeline and calls onChange.
 * What is drawn changes only on the next refresh.
 */
#include "host/window/HostStrip.h"

namespace kvr::host
{
namespace
{
    constexpr int headerHeight = 30;
    constexpr int laneHeight = 32;
    constexpr int laneGap = 4;
    constexpr int nameWidth = 120;
    constexpr int margin = 10;
    constexpr int dragThreshold = 3;

    const juce::Colour background { 0xff1d2024 };
    const juce::Colour laneColour { 0xff262a30 };
    const juce::Colour clipColour { 0xff4a6a8a };
    const juce::Colour clipSelected { 0xff6a9aca };
    const juce::Colour selectionColour { 0x55ffffff };
    const juce::Colour textColour { 0xffd8dde3 };

    juce::String samplesText (std::int64_t n)
    {
        return juce::String (n);
    }
} // namespace

HostStrip::HostStrip (HostTimeline& t, juce::String name) : timeline (t), sessionName (std::move (name))
{
    refresh();
}

int HostStrip::heightFor (int tracks)
{
    // Three tracks give 30 + 3 × (32 + 4) + 10 = 148 pixels.
    return headerHeight + tracks * (laneHeight + laneGap) + margin;
}

void HostStrip::refresh()
{
    lanes = timeline.lanes();
    selection = timeline.state().selection;
    // end starts at 1 so extent is never zero, because xOf and positionAt divide by it.
    std::int64_t end = 1;
    for (const auto& lane : lanes)
        end = std::max (end, lane.start + lane.clip->length());
    // A little room after the last clip, to select past it.
    extent = end + end / 20;
    repaint();
}

juce::Rectangle<int> HostStrip::laneArea (int track) const
{
    // Lanes start after the name column at x 130 and stand 36 pixels apart from y 30; the width
    // never falls below 1.
    return { margin + nameWidth, headerHeight + track * (laneHeight + laneGap),
             std::max (1, getWidth() - 2 * margin - nameWidth), laneHeight };
}

float HostStrip::xOf (std::int64_t position) const
{
    const auto area = laneArea (0);
    // With a lane at x 130 that is 510 wide and an extent of 105000, position 52500 lands at x
    // 385.
    return float (area.getX()) + float (area.getWidth()) * float (double (position) / double (extent));
}

std::int64_t HostStrip::positionAt (float x) const
{
    const auto area = laneArea (0);
    const double share = double (x - float (area.getX())) / double (area.getWidth());
    // Rounded, and clamped so that a press left of the lanes gives 0 and one right of them gives
    // extent.
    return std::clamp<std::int64_t> (std::int64_t (std::llround (share * double (extent))), 0, extent);
}

int HostStrip::trackAt (float y) const
{
    for (int i = 0; i < int (lanes.size()); ++i)
    {
        const auto area = laneArea (i);
        // The header and the gaps between lanes give -1, which the mouse handlers ignore.
        if (y >= float (area.getY()) && y < float (area.getBottom()))
            return i;
    }
    return -1;
}

void HostStrip::paint (juce::Graphics& g)
{
    g.fillAll (background);
    g.setColour (textColour);
    g.setFont (juce::Font (14.0f, juce::Font::bold));
    g.drawText ("Session: " + sessionName, margin, 0, 300, headerHeight, juce::Justification::centredLeft, true);

    juce::StringArray selected;
    for (const auto& lane : lanes)
        if (lane.selected)
            selected.add (lane.name);
    g.setFont (juce::Font (13.0f));
    g.drawText ("Selection " + samplesText (selection.in) + ".." + samplesText (selection.out) + " ("
                    + samplesText (selection.out - selection.in) + " samples) on "
                    + (selected.isEmpty() ? juce::String ("no track") : selected.joinIntoString (", ")),
                margin + 300, 0, getWidth() - 2 * margin - 300, headerHeight, juce::Justification::centredRight, true);

    for (int i = 0; i < int (lanes.size()); ++i)
    {
        const auto& lane = lanes[size_t (i)];
        const auto area = laneArea (i);
        g.setColour (textColour);
        g.drawText (lane.name, margin, area.getY(), nameWidth - 8, area.getHeight(), juce::Justification::centredLeft,
                    true);
        g.setColour (laneColour);
        g.fillRect (area);

        const float x0 = xOf (lane.start), x1 = xOf (lane.start + lane.clip->length());
        // A clip is drawn at least one pixel wide, so a very short one stays visible.
        const juce::Rectangle<float> clip (x0, float (area.getY()) + 2.0f, std::max (1.0f, x1 - x0),
                                           float (area.getHeight()) - 4.0f);
        g.setColour (lane.selected ? clipSelected : clipColour);
        g.fillRoundedRectangle (clip, 3.0f);
        g.setColour (textColour);
        g.setFont (juce::Font (12.0f));
        g.drawText (lane.clip->name(), clip.reduced (6.0f, 0.0f), juce::Justification::centredLeft, true);

        if (lane.selected)
        {
            const float s0 = xOf (selection.in), s1 = xOf (selection.out);
            g.setColour (selectionColour);
            g.fillRect (juce::Rectangle<float> (s0, float (area.getY()), std::max (1.0f, s1 - s0),
                                                float (area.getHeight())));
        }
    }
}

void HostStrip::mouseDown (const juce::MouseEvent& e)
{
    pressedTrack = trackAt (e.position.y);
    pressedAt = positionAt (e.position.x);
    dragging = false;
}

void HostStrip::mouseDrag (const juce::MouseEvent& e)
{
    if (pressedTrack < 0)
        return;
    // A drag counts only once it has moved dragThreshold (3) pixels from the press; smaller moves
    // are left to mouseUp as a click.
    if (! dragging && e.getDistanceFromDragStart() < dragThreshold)
        return;
    dragging = true;
    const auto here = positionAt (e.position.x);
    scripting::Selection range = selection;
    // in and out are ordered whichever way the drag goes, pre- and post-roll are set to them, and
    // the roll switches are kept from the last refreshed selection.
    range.in = range.preRollStart = std::min (pressedAt, here);
    range.out = range.postRollStop = std::max (pressedAt, here);
    // The pressed lane's track alone becomes selected, and onChange runs on every move past the
    // threshold.
    timeline.selectOnly ({ lanes[size_t (pressedTrack)].name });
    timeline.setSelection (range);
    if (onChange)
        onChange();
}

void HostStrip::mouseUp (const juce::MouseEvent&)
{
    // A drag has already written its selection, and a press outside any lane does nothing.
    if (pressedTrack < 0 || dragging)
    {
        pressedTrack = -1;
        return;
    }
    const auto& lane = lanes[size_t (pressedTrack)];
    // The clip covers [start, start + length): a click on its last sample counts, and one on the
    // sample after it does not.
    if (pressedAt >= lane.start && pressedAt < lane.start + lane.clip->length())
    {
        timeline.selectClip (pressedTrack);
    }
    else
    {
        // Beside the clip: an insertion point on that track.
        scripting::Selection point = selection;
        // All four positions at pressedAt make an empty selection, an insertion point on that
        // track.
        point.in = point.out = point.preRollStart = point.postRollStop = pressedAt;
        timeline.selectOnly ({ lane.name });
        timeline.setSelection (point);
    }
    pressedTrack = -1;
    if (onChange)
        onChange();
}

} // namespace kvr::host
