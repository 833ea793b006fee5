// The view test support itself: what every view test relies on.

#include "tests/views/support/ViewTesting.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
namespace vt = kvr::viewtest;

// A 40-row list model that records the last-row argument of every selection change and the row
// last double-clicked, -1 until one is.
struct Rows : juce::ListBoxModel
{
    int getNumRows() override { return 40; }
    void paintListBoxItem (int, juce::Graphics&, int, int, bool) override {}
    void selectedRowsChanged (int last) override { changes.push_back (last); }
    void listBoxItemDoubleClicked (int row, const juce::MouseEvent&) override { doubleClicked = row; }

    std::vector<int> changes;
    int doubleClicked = -1;
};

TEST (ViewTesting, ListRowClicksRunJuceSelection)
{
    Rows rows;
    juce::ListBox list ("rows", &rows);
    list.setRowHeight (20);
    // With rows 20 high, the 100-pixel-high list shows five rows, so row 30 starts off-screen.
    list.setBounds (0, 0, 200, 100);
    list.setMultipleSelectionEnabled (true);
    list.setVisible (true);

    ASSERT_NE (vt::clickRow (list, 2), nullptr);
    EXPECT_EQ (list.getSelectedRow(), 2);
    ASSERT_NE (vt::clickRow (list, 30), nullptr) << "a row below the view is scrolled to first";
    EXPECT_EQ (list.getSelectedRow(), 30);
    // Shift from row 30 to row 32 selects rows 30, 31 and 32.
    vt::clickRow (list, 32, juce::ModifierKeys::shiftModifier);
    EXPECT_EQ (list.getNumSelectedRows(), 3) << "shift extends the selection as JUCE does";
    // Two clicks on row 5 go down, up, then double-click; the click also moves the selection to 5.
    vt::clickRow (list, 5, {}, 2);
    EXPECT_EQ (rows.doubleClicked, 5);
    EXPECT_EQ (rows.changes.back(), 5);
}

// Logs each mouse callback as a line of text, so one string comparison checks position, modifiers,
// click count and drag state together.
struct Recorder : juce::Component
{
    void mouseDown (const juce::MouseEvent& e) override { log.add ("down " + e.position.toString() + (e.mods.isLeftButtonDown() ? " left" : "")); }
    void mouseDrag (const juce::MouseEvent& e) override { log.add ("drag " + e.position.toString() + " from " + e.getMouseDownPosition().toString() + (e.mouseWasDraggedSinceMouseDown() ? " dragged" : "")); }
    void mouseUp (const juce::MouseEvent& e) override { log.add ("up " + e.position.toString()); }
    void mouseDoubleClick (const juce::MouseEvent& e) override { log.add ("double " + juce::String (e.getNumberOfClicks())); }
    void mouseMove (const juce::MouseEvent& e) override { log.add ("move " + e.position.toString() + (e.mods.isAnyMouseButtonDown() ? " held" : "")); }
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& w) override
    {
        log.add ("wheel " + e.position.toString() + " " + juce::String (w.deltaX) + " " + juce::String (w.deltaY)
                 + (w.isReversed ? " reversed" : "") + (e.mods.isCommandDown() ? " command" : ""));
    }

    juce::StringArray log;
};

TEST (ViewTesting, SyntheticMouseEventsCarryTheirDetails)
{
    Recorder r;
    r.setBounds (0, 0, 100, 100);
    // Expected log: click adds the left button to empty modifiers, so the down reads left, and two
    // clicks add the double-click; a two-step drag from x 10 to 30 passes 20 then 30, each with
    // its down position; move drops the held button, so no held appears.
    vt::click (r, { 10.0f, 20.0f }, {}, 2);
    vt::drag (r, { 10.0f, 10.0f }, { 30.0f, 10.0f }, {}, 2);
    vt::move (r, { 5.0f, 5.0f }, juce::ModifierKeys::leftButtonModifier);
    vt::wheel (r, { 1.0f, 2.0f }, 0.0f, -0.25f, juce::ModifierKeys::commandModifier, true);
    EXPECT_EQ (r.log.joinIntoString ("; "),
               "down 10, 20 left; up 10, 20; double 2; "
               "down 10, 10 left; drag 20, 10 from 10, 10 dragged; drag 30, 10 from 10, 10 dragged; up 30, 10; "
               "move 5, 5; wheel 1, 2 0 -0.25 reversed command");
}

TEST (ViewTesting, ButtonsClickThroughTheirOwnMouseHandlers)
{
    juce::TextButton button ("GO");
    button.setBounds (0, 0, 60, 20);
    button.setVisible (true);
    int clicks = 0;
    button.onClick = [&clicks] { ++clicks; };
    // The click goes straight to the button's mouseDown and mouseUp, which fire onClick once.
    vt::click (button, { 30.0f, 10.0f });
    EXPECT_EQ (clicks, 1);
}

TEST (ViewTesting, RendersAtScaleAndCountsRepaints)
{
    juce::Label label ({}, "x");
    label.setBounds (0, 0, 30, 10);
    label.setColour (juce::Label::backgroundColourId, Theme::accent);
    // At scale 2 the 30 by 10 label renders to a 60 by 20 image; point (29.5, 9.5) reads pixel
    // (59, 19), the last one, which must be the label's background.
    const auto twice = vt::render (label, 2, Theme::well);
    EXPECT_EQ (twice.image.getWidth(), 60);
    EXPECT_EQ (twice.image.getHeight(), 20);
    EXPECT_TRUE (vt::pixelIs (twice, 29.5f, 9.5f, Theme::accent));
    // The channel gaps here are 2, 3 and 4: one layer allows 2, two layers allow 4.
    EXPECT_TRUE (vt::near (juce::Colour (0xFF0A0A0A), juce::Colour (0xFF0C0C0C)));
    EXPECT_FALSE (vt::near (juce::Colour (0xFF0A0A0A), juce::Colour (0xFF0D0D0D)));
    EXPECT_TRUE (vt::near (juce::Colour (0xFF0A0A0A), juce::Colour (0xFF0E0E0E), 2));

    // Counting starts when the counter is installed, so the count after setVisible is the
    // baseline.
    auto& counter = vt::countRepaints (label);
    label.setVisible (true);
    const int shown = counter.repaints;
    label.repaint();
    EXPECT_EQ (counter.repaints, shown + 1);
    label.setVisible (false);
    label.repaint();
    EXPECT_EQ (counter.repaints, shown + 1) << "a hidden component's repaints are dropped";
}
} // namespace
