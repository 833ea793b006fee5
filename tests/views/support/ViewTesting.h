#pragma once

// How the views are tested: headless, by pixels and by synthetic mouse events.
//
// The binary (kvr_view_tests) runs without a display: its main unsets DISPLAY,
// holds one juce::ScopedJuceInitialiser_GUI for the whole process and makes
// one kvr::KvrLookAndFeel the default look and feel, so every component paints
// as it would inside the editor. Components are never put on the desktop;
// rendering uses JUCE's software renderer into a juce::Image.
//
// Typical test:
//
//     kvr::BusyGauge gauge;
//     gauge.setBounds (0, 0, 120, 24);
//     gauge.set (kvr::BusyGauge::Analysing, 0.5f);
//     const auto shot = viewtest::render (gauge, 2);                   // scale 2
//     EXPECT_TRUE (viewtest::pixelIs (shot, 30, 18.5f,                 // component coordinates
//                                     viewtest::blend (Theme::paper, { Theme::accentBright })));
//     EXPECT_GT (viewtest::inkCount (shot, { 0, 0, 120, 17 }), 0);      // the label drew something
//     viewtest::writeSnapshot (shot, "gauge", "analysing");            // build/view-snapshots/gauge-analysing.png
//
// Rules that keep these tests honest:
// - Read pixels where the view places something, away from antialiased edges
//   (half a pixel inside is not enough at scale 1: stay a pixel or more away).
// - Expected colours are built as JUCE blends them: the background, then each
//   layer by juce::Colour::overlaidWith (blend below). JUCE's 8-bit blending
//   differs from the exact value by up to 2 per channel for every layer, so
//   pixelIs allows 2 per channel and layer.
// - Texts are tested as strings (the component's own data) and by ink inside
//   their box (inkCount, inkBounds), never glyph by glyph.
// - Every state worth looking at is written with writeSnapshot; open the PNGs.
//
// Mouse: the helpers call the component's own handlers with juce::MouseEvents
// from the main mouse source, as JUCE's dispatch would, without a peer. Button
// presses carry the left button unless the given modifiers hold another. A
// juce::Button clicks on mouseDown then mouseUp (its state goes down, then the
// click fires), so click () works on buttons too. For a list box, clickRow
// sends the events to the row component under the row's centre
// (getComponentAt), so JUCE's own selection path runs.

#include "ui/look/KvrLookAndFeel.h"
#include "ui/look/Theme.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>

namespace kvr::viewtest
{

/** The process's look and feel, the default of every component in the tests. */
kvr::KvrLookAndFeel& look();

/** A component or a drawing rendered into an image, with the scale it was drawn
    at. Points are given in the component's own coordinates. */
struct Render
{
    juce::Image image;
    int scale = 1;
    juce::Colour background;

    /** The pixel that holds the component point (x, y); transparent black
        outside the image. */
    juce::Colour at (float x, float y) const;
};

/** Paints the component and its visible children, as the screen would, over a
    filled background, at scale 1 or 2 (the size is the component's own times
    the scale). Hidden components paint too: visibility is the test's to check. */
Render render (juce::Component& component, int scale = 1, juce::Colour background = Theme::paper);

/** Runs a painter (a look-and-feel call, say) on a width x height canvas over a
    filled background, at scale 1 or 2. */
Render draw (int width, int height, const std::function<void (juce::Graphics&)>& painter, int scale = 1,
             juce::Colour background = Theme::paper);

/** The colour of layers drawn over a background, in order, as JUCE blends
    them: blend (Theme::paper, { Theme::ink.withAlpha (0.1f), Theme::accent }). */
juce::Colour blend (juce::Colour background, std::initializer_list<juce::Colour> layers);

/** Every channel (alpha too) within 2 x layers of the expected colour. */
::testing::AssertionResult near (juce::Colour actual, juce::Colour expected, int layers = 1);

/** The render's pixel at the component point (x, y) is near the expected
    colour; the message names the point and both colours. */
::testing::AssertionResult pixelIs (const Render& render, float x, float y, juce::Colour expected, int layers = 1);

/** The number of pixels in box (component coordinates) that differ from the
    render's background by more than threshold in some channel. */
int inkCount (const Render& render, juce::Rectangle<float> box, int threshold = 24);

/** The smallest rectangle (component coordinates) that holds every such pixel
    in box; empty when there is none. */
juce::Rectangle<float> inkBounds (const Render& render, juce::Rectangle<float> box, int threshold = 24);

/** Some pixel in box (component coordinates) is near the expected colour: a
    text or a thin mark reaches full coverage somewhere (render at scale 2 for
    stems thinner than two pixels). The message gives the nearest pixel. */
::testing::AssertionResult inkReaches (const Render& render, juce::Rectangle<float> box, juce::Colour expected,
                                       int layers = 1);

/** Writes the render as <build folder>/view-snapshots/<view>-<state>.png and
    returns the file; a failure to write fails the test. */
juce::File writeSnapshot (const Render& render, const juce::String& view, const juce::String& state);

/** Counts the repaints a component asks for: attach with countRepaints, which
    hands the counter to the component (it owns and deletes it). JUCE drops a
    hidden component's repaints before they reach the counter, as it drops
    them from the screen. */
struct RepaintCounter : juce::CachedComponentImage
{
    explicit RepaintCounter (juce::Component& owner);

    int repaints = 0;

    void paint (juce::Graphics&) override;
    bool invalidateAll() override;
    bool invalidate (const juce::Rectangle<int>&) override;
    void releaseResources() override;

private:
    juce::Component& owner;
};

RepaintCounter& countRepaints (juce::Component& component);

/** One synthetic event for the component at position (component coordinates),
    with the mouse-down position (default: position), modifiers, click count
    and whether the mouse was dragged since the press. */
juce::MouseEvent mouseEvent (juce::Component& component, juce::Point<float> position,
                             juce::ModifierKeys mods = {}, int clicks = 1,
                             std::optional<juce::Point<float>> downAt = {}, bool dragged = false);

/** mouseDown then mouseUp at one point; with clicks of 2 or more, mouseDoubleClick
    follows, as JUCE sends it. */
void click (juce::Component& component, juce::Point<float> position, juce::ModifierKeys mods = {},
            int clicks = 1);

/** mouseDown at from, mouseDrag at each of steps points evenly up to to, mouseUp at to. */
void drag (juce::Component& component, juce::Point<float> from, juce::Point<float> to,
           juce::ModifierKeys mods = {}, int steps = 4);

/** mouseMove at a point, no button held. */
void move (juce::Component& component, juce::Point<float> position, juce::ModifierKeys mods = {});

/** mouseWheelMove at a point with the given wheel details. */
void wheel (juce::Component& component, juce::Point<float> position, float deltaX, float deltaY,
            juce::ModifierKeys mods = {}, bool reversed = false, bool smooth = false);

/** Clicks a list box row: scrolls it on screen, finds the component under the
    centre of its row (getComponentAt: the row, or the model's own component
    in it) and clicks it there. The list must be visible, as JUCE finds no
    component in a hidden one. Returns that component; null (and a failed
    test) when the row is out of range or no component is there. */
juce::Component* clickRow (juce::ListBox& list, int row, juce::ModifierKeys mods = {}, int clicks = 1);

} // namespace kvr::viewtest
