/*
 * Tests the app's look and feel: its colour scheme and per-component colour IDs, the fonts it
 * hands to combo boxes and labels, and what its drawing overrides put on screen. Colour and font
 * checks read from a `kvr::KvrLookAndFeel` or from `vt::look()` directly. Drawing checks call a
 * single draw routine into an offscreen image with `vt::draw`, then probe pixels or ink extents.
 * Colours are compared after blending over the background they are drawn on.
 */
#include "tests/views/support/ViewTesting.h"

#include <gtest/gtest.h>

namespace
{
namespace vt = kvr::viewtest;
using Scheme = juce::LookAndFeel_V4::ColourScheme;

TEST (LookAndFeel, LineIsTheAccentAtAlpha016)
{
    EXPECT_EQ (Theme::line.getARGB(), Theme::accent.withAlpha (0.16f).getARGB());
    // Pins the packed value as well, so a shift in the accent cannot slip by just because the line
    // changes with it.
    EXPECT_EQ (Theme::line.getARGB(), 0x29E9C8D8u);
}

TEST (LookAndFeel, ColourSchemeAndColourIds)
{
    kvr::KvrLookAndFeel look;
    // Each scheme slot maps to one theme colour; highlighted fill is the accent at 0.28 alpha.
    const std::pair<Scheme::UIColour, juce::Colour> scheme[] = {
        { Scheme::windowBackground, Theme::paper },
        { Scheme::widgetBackground, Theme::well },
        { Scheme::menuBackground, Theme::panel },
        { Scheme::outline, Theme::line },
        { Scheme::defaultText, Theme::ink },
        { Scheme::defaultFill, Theme::accent },
        { Scheme::highlightedText, Theme::ink },
        { Scheme::highlightedFill, Theme::accent.withAlpha (0.28f) },
        { Scheme::menuText, Theme::ink },
    };
    for (const auto& [which, colour] : scheme)
        EXPECT_EQ (look.getCurrentColourScheme().getUIColour (which), colour) << (int) which;

    // Slider text boxes are given transparent outlines and backgrounds so only their text shows.
    const auto none = juce::Colours::transparentBlack;
    const std::tuple<const char*, int, juce::Colour> ids[] = {
        { "slider text", juce::Slider::textBoxTextColourId, Theme::ink },
        { "slider text outline", juce::Slider::textBoxOutlineColourId, none },
        { "slider text background", juce::Slider::textBoxBackgroundColourId, none },
        { "label text", juce::Label::textColourId, Theme::muted },
        { "combo background", juce::ComboBox::backgroundColourId, Theme::well },
        { "combo outline", juce::ComboBox::outlineColourId, Theme::line },
        { "combo text", juce::ComboBox::textColourId, Theme::ink },
        { "combo arrow", juce::ComboBox::arrowColourId, Theme::muted },
        { "menu background", juce::PopupMenu::backgroundColourId, Theme::panel },
        { "menu text", juce::PopupMenu::textColourId, Theme::ink },
        { "menu highlight", juce::PopupMenu::highlightedBackgroundColourId, Theme::accent.withAlpha (0.25f) },
        { "menu highlighted text", juce::PopupMenu::highlightedTextColourId, Theme::ink },
        { "list background", juce::ListBox::backgroundColourId, Theme::well },
        { "list outline", juce::ListBox::outlineColourId, Theme::line },
        { "toggle text", juce::ToggleButton::textColourId, Theme::ink },
        { "toggle tick", juce::ToggleButton::tickColourId, Theme::accent },
        { "toggle tick disabled", juce::ToggleButton::tickDisabledColourId, Theme::faint },
        { "editor background", juce::TextEditor::backgroundColourId, Theme::well },
        { "editor text", juce::TextEditor::textColourId, Theme::ink },
        { "editor outline", juce::TextEditor::outlineColourId, Theme::line },
        { "editor focused outline", juce::TextEditor::focusedOutlineColourId, Theme::accent.withAlpha (0.5f) },
        { "editor highlight", juce::TextEditor::highlightColourId, Theme::accent.withAlpha (0.3f) },
        { "caret", juce::CaretComponent::caretColourId, Theme::accent },
        { "scroll-bar thumb", juce::ScrollBar::thumbColourId, Theme::faint },
        // Left to LookAndFeel_V4, from the scheme.
        { "window background", juce::ResizableWindow::backgroundColourId, Theme::paper },
    };
    // Each ID is looked up through the look and feel itself, so these colours are what components
    // get by default.
    for (const auto& [what, id, colour] : ids)
        EXPECT_EQ (look.findColour (id), colour) << what;
}

TEST (LookAndFeel, FontsOfControls)
{
    juce::ComboBox box;
    // The combo font is 12 px, not bold, in the monospace face named below.
    const auto comboFont = vt::look().getComboBoxFont (box);
    EXPECT_FLOAT_EQ (comboFont.getHeight(), 12.0f);
    EXPECT_FALSE (comboFont.isBold());
    EXPECT_EQ (comboFont.getTypefacePtr()->getName(), "DejaVu Sans Mono");

    juce::Label label ({}, "x");
    // The label asks for a bold 15 px sans; the look keeps the height but returns the non-bold
    // monospace face.
    label.setFont (Theme::sans (15.0f, true));
    const auto labelFont = vt::look().getLabelFont (label);
    EXPECT_FLOAT_EQ (labelFont.getHeight(), 15.0f);
    EXPECT_FALSE (labelFont.isBold());
    EXPECT_EQ (labelFont.getTypefacePtr()->getName(), "DejaVu Sans Mono");
}

// The slider drawn straight by the look and feel at a position the slider
// itself would not hand over: the bar clamps, the thumb stays where it is told.
TEST (LookAndFeel, LinearSliderBarClampsAndThumbFollowsThePosition)
{
    struct SliderCase
    {
        const char* what;
        juce::Slider::SliderStyle style;
        juce::Rectangle<int> area;   // x, y, width, height
        float position;
        bool enabled;
        juce::Point<float> barProbe;
        bool barFilled;
        juce::Point<float> thumb;
    };
    // In the horizontal cases the bar spans x 20 to 120 and fills from the left. A position of 10
    // leaves the probe at 60 unfilled, and 150 fills up to the probe at 110. In the vertical cases
    // the bar spans y 20 to 120 and fills from the bottom. A position of 10 fills the whole bar,
    // and 90 leaves the probe at 60 unfilled. The thumb is always drawn at the given position,
    // even outside the area.
    const SliderCase cases[] = {
        { "horizontal, position left of x: empty bar", juce::Slider::LinearHorizontal, { 20, 0, 100, 20 }, 10.0f, true, { 60.0f, 10.0f }, false, { 10.0f, 10.0f } },
        { "horizontal, mid-way", juce::Slider::LinearHorizontal, { 20, 0, 100, 20 }, 80.0f, true, { 50.0f, 10.0f }, true, { 80.0f, 10.0f } },
        { "horizontal, past the end: full bar", juce::Slider::LinearHorizontal, { 20, 0, 100, 20 }, 150.0f, true, { 110.0f, 10.0f }, true, { 150.0f, 10.0f } },
        { "vertical, position above y: full bar", juce::Slider::LinearVertical, { 0, 20, 20, 100 }, 10.0f, true, { 10.0f, 30.0f }, true, { 10.0f, 10.0f } },
        { "vertical, mid-way", juce::Slider::LinearVertical, { 0, 20, 20, 100 }, 90.0f, true, { 10.0f, 60.0f }, false, { 10.0f, 90.0f } },
        { "disabled", juce::Slider::LinearHorizontal, { 20, 0, 100, 20 }, 80.0f, false, { 50.0f, 10.0f }, true, { 80.0f, 10.0f } },
    };
    for (const auto& c : cases)
    {
        juce::Slider slider (c.style, juce::Slider::NoTextBox);
        slider.setEnabled (c.enabled);
        const auto shot = vt::draw (160, 140, [&] (juce::Graphics& g) {
            // The two zero arguments are the minimum and maximum slider positions, which these
            // checks do not use.
            vt::look().drawLinearSlider (g, c.area.getX(), c.area.getY(), c.area.getWidth(), c.area.getHeight(),
                                         c.position, 0.0f, 0.0f, c.style, slider);
        }, 2);
        const auto fill = c.enabled ? Theme::accent : Theme::faint;
        // The bar is drawn over paper as a well track with the fill on top; an unfilled probe sees
        // the well twice.
        EXPECT_TRUE (vt::pixelIs (shot, c.barProbe.x, c.barProbe.y,
                                  vt::blend (Theme::paper, { Theme::well, c.barFilled ? fill : Theme::well }), 2))
            << c.what;
        // The thumb's centre is ink when enabled and faint when disabled, matching the bar fill.
        EXPECT_TRUE (vt::pixelIs (shot, c.thumb.x, c.thumb.y, c.enabled ? Theme::ink : Theme::faint)) << c.what;
        // The thumb's well ring, 6.5 px from its centre.
        EXPECT_TRUE (vt::pixelIs (shot, c.thumb.x, c.thumb.y - 6.75f, Theme::well)) << c.what;
    }
}

TEST (LookAndFeel, ComboBoxPopupMenuAndResizer)
{
    juce::ComboBox box;
    const auto combo = vt::draw (120, 24, [&] (juce::Graphics& g) {
        vt::look().drawComboBox (g, 120, 24, false, 0, 0, 0, 0, box);
    }, 2);
    // The combo's interior is well, and its 1 px outline shows on the left edge between y 10 and
    // 14.
    EXPECT_TRUE (vt::pixelIs (combo, 40.0f, 12.0f, Theme::well));
    EXPECT_TRUE (vt::inkReaches (combo, { 0.0f, 10.0f, 1.0f, 4.0f }, vt::blend (Theme::paper, { Theme::line }), 2));
    // The chevron sits 14 px from the right edge, centred vertically, about 9.6 px wide.
    const auto chevron = vt::inkBounds (combo, { 90.0f, 2.0f, 30.0f, 20.0f }, 60);
    EXPECT_NEAR (chevron.getCentreX(), 106.0f, 1.0f);
    EXPECT_NEAR (chevron.getCentreY(), 12.0f, 1.0f);
    EXPECT_NEAR (chevron.getWidth(), 9.6f, 1.5f);

    const auto menu = vt::draw (100, 60, [] (juce::Graphics& g) { vt::look().drawPopupMenuBackground (g, 100, 60); });
    EXPECT_TRUE (vt::pixelIs (menu, 50.0f, 30.0f, Theme::panel));
    // The menu background has a line-coloured border, probed on its left and bottom edges.
    EXPECT_TRUE (vt::pixelIs (menu, 0.0f, 30.0f, vt::blend (Theme::panel, { Theme::line }), 2));
    EXPECT_TRUE (vt::pixelIs (menu, 50.0f, 59.0f, vt::blend (Theme::panel, { Theme::line }), 2));

    // Not hovered, hovered and dragging all draw the resizer in the same place.
    for (const auto& [over, dragging] : { std::pair { false, false }, std::pair { true, false }, std::pair { false, true } })
    {
        const auto corner = vt::draw (40, 40, [=] (juce::Graphics& g) {
            vt::look().drawCornerResizer (g, 40, 40, over, dragging);
        }, 2);
        // The grip stays in the bottom-right 14 px, since 40 - 14 = 26, yet spans more than 10 px.
        const auto ink = vt::inkBounds (corner, { 0.0f, 0.0f, 40.0f, 40.0f }, 4);
        EXPECT_GE (ink.getX(), 26.0f);
        EXPECT_GE (ink.getY(), 26.0f);
        EXPECT_GT (ink.getWidth(), 10.0f);
    }
}

TEST (LookAndFeel, ZeroSizedControlsDrawNothing)
{
    juce::Slider slider;
    juce::ComboBox box;
    const auto shot = vt::draw (40, 40, [&] (juce::Graphics& g) {
        vt::look().drawLinearSlider (g, 20, 20, 0, 0, 20.0f, 0.0f, 0.0f, juce::Slider::LinearHorizontal, slider);
        vt::look().drawLinearSlider (g, 20, 20, 0, 0, 20.0f, 0.0f, 0.0f, juce::Slider::LinearVertical, slider);
        vt::look().drawComboBox (g, 0, 0, false, 0, 0, 0, 0, box);
    });
    // A threshold of 0 counts any changed pixel, so a zero-sized slider or combo box must leave
    // the image untouched.
    EXPECT_EQ (vt::inkCount (shot, { 0.0f, 0.0f, 40.0f, 40.0f }, 0), 0);
}

TEST (LookAndFeel, SliderTextBox)
{
    for (const auto style : { juce::Slider::LinearHorizontal, juce::Slider::LinearVertical })
    {
        juce::Slider slider (style, juce::Slider::TextBoxBelow);
        juce::Label* text = nullptr;
        // The slider's text box is found as its `juce::Label` child.
        for (auto* child : slider.getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                text = label;
        ASSERT_NE (text, nullptr);
        // A vertical slider centres its text, and a horizontal one keeps it right-aligned against
        // the bar.
        EXPECT_EQ (text->getJustificationType(), style == juce::Slider::LinearVertical
                                                     ? juce::Justification (juce::Justification::centred)
                                                     : juce::Justification (juce::Justification::centredRight));
        EXPECT_EQ (text->findColour (juce::Label::textColourId), Theme::ink);
        EXPECT_EQ (text->findColour (juce::Label::backgroundColourId), juce::Colours::transparentBlack);
        EXPECT_EQ (text->findColour (juce::Label::outlineColourId), juce::Colours::transparentBlack);
        // The label itself is transparent, but the editor it opens for typing has a well
        // background.
        EXPECT_EQ (text->findColour (juce::TextEditor::backgroundColourId), Theme::well);
    }
}

TEST (LookAndFeel, Snapshots)
{
    juce::Component panel;
    panel.setBounds (0, 0, 260, 120);
    // The -30 value falls inside the range, so the right text box shows it between x 150 and 190.
    juce::Slider horizontal (juce::Slider::LinearHorizontal, juce::Slider::TextBoxRight);
    horizontal.setRange (-50.0, -10.0, 1.0);
    horizontal.setValue (-30.0, juce::dontSendNotification);
    horizontal.setBounds (10, 10, 180, 24);
    juce::Slider vertical (juce::Slider::LinearVertical, juce::Slider::NoTextBox);
    vertical.setValue (0.7, juce::dontSendNotification);
    vertical.setBounds (220, 10, 24, 100);
    juce::ComboBox combo;
    combo.addItem ("NORMAL", 1);
    combo.setSelectedId (1, juce::dontSendNotification);
    combo.setBounds (10, 50, 140, 24);
    juce::Slider disabled (juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    disabled.setValue (0.3, juce::dontSendNotification);
    disabled.setEnabled (false);
    disabled.setBounds (10, 86, 180, 20);
    for (auto* c : std::initializer_list<juce::Component*> { &horizontal, &vertical, &combo, &disabled })
        panel.addAndMakeVisible (c);

    const auto shot = vt::render (panel, 2);
    // Ink in the right 40 px of the horizontal slider shows its value box is drawn.
    EXPECT_GT (vt::inkCount (shot, { 150.0f, 10.0f, 40.0f, 24.0f }), 0) << "the value box writes -30";
    vt::writeSnapshot (shot, "controls", "sliders-combo");

    const auto menu = vt::draw (120, 60, [] (juce::Graphics& g) {
        vt::look().drawPopupMenuBackground (g, 120, 60);
        // Draws the hovered resizer in the menu's corner so both appear in one snapshot.
        vt::look().drawCornerResizer (g, 120, 60, true, false);
    }, 2);
    vt::writeSnapshot (menu, "controls", "menu-resizer");
}
} // namespace
