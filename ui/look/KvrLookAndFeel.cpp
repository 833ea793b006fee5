/*
 * Draws the editor's controls in Theme colours. The constructor maps JUCE's colour scheme and a
 * table of colour ids onto Theme. Each button paint reads ButtonTraits from the button's
 * properties and passes them, with the current state, to buttonLayers for the background and
 * buttonInk for the text; each layer is drawn in order on a shared rounded box. Combo boxes, popup
 * menus, linear sliders, their text boxes and the corner resizer are drawn directly.
 */
#include "ui/look/KvrLookAndFeel.h"

#include "ui/look/ButtonLook.h"
#include "ui/look/Theme.h"

namespace kvr
{
namespace
{
    // Shared by every box-shaped layer and the combo box, so their corners round alike.
    constexpr float boxCorner = 5.0f;

    // The box every filled or outlined button style works on.
    juce::Rectangle<float> boxOf (float w, float h)
    {
        // The half-pixel offset puts a 1-px stroke on whole pixels; for w = 100, h = 30 the box is
        // (0.5, 0.5, 99, 29), and sizes under 1 px clamp to zero.
        return { 0.5f, 0.5f, juce::jmax (0.0f, w - 1.0f), juce::jmax (0.0f, h - 1.0f) };
    }

    void drawGlow (juce::Graphics& g, const ButtonLayer& layer, float w, float h)
    {
        const float d = layer.opacity;
        const float cx = w * 0.5f;
        const float cy = h * 0.5f;
        const auto c = layer.colour;
        // Centred on the button, ending at (2, cy): radius w/2 - 2, then squeezed
        // vertically into an ellipse shaped like the button.
        juce::ColourGradient gradient (c.withAlpha (0.55f * d), cx, cy, c.withAlpha (0.0f), 2.0f, cy, true);
        // Alpha falls 0.55, 0.28, 0.07, 0 from centre to edge, each but the last scaled by the
        // layer's strength.
        gradient.addColour (0.35, c.withAlpha (0.28f * d));
        gradient.addColour (0.7, c.withAlpha (0.07f * d));
        juce::FillType glow (gradient);
        // Scaling y by h / w about the centre turns the circle of radius w/2 - 2 into an ellipse;
        // for 100 x 30 the radii are 48 and 14.4.
        glow.transform = juce::AffineTransform::scale (1.0f, h / w, cx, cy);
        g.setFillType (glow);
        g.fillRect (juce::Rectangle<float> (0.0f, 0.0f, w, h));
    }

    void drawLayer (juce::Graphics& g, const ButtonLayer& layer, float w, float h)
    {
        // Restores the graphics state after each layer, so the lit gradient's opacity or the
        // glow's fill type does not carry into later layers or the text.
        const juce::Graphics::ScopedSaveState keep (g);
        // The inset box is computed for every kind, but only the box kinds use it; the primary
        // outline's 0.5 inset keeps its 2-px stroke inside the box.
        const auto box = boxOf (w, h).reduced (layer.inset);
        switch (layer.kind)
        {
            case ButtonLayer::Kind::fillBox:
                g.setColour (layer.colour);
                g.fillRoundedRectangle (box, boxCorner);
                break;
            case ButtonLayer::Kind::strokeBox:
                g.setColour (layer.colour);
                g.drawRoundedRectangle (box, boxCorner, layer.thickness);
                break;
            case ButtonLayer::Kind::litGradient:
                // The gradient spans the inset box from top to bottom, not the whole button.
                g.setGradientFill (juce::ColourGradient::vertical (layer.colour, box.getY(), layer.colour2, box.getBottom()));
                g.setOpacity (layer.opacity);
                g.fillRoundedRectangle (box, boxCorner);
                break;
            case ButtonLayer::Kind::glow:
                drawGlow (g, layer, w, h);
                break;
            case ButtonLayer::Kind::underline:
                g.setColour (layer.colour);
                // For a 100 x 30 button the underline is (6, 27, 88, 2.5); below 12 px wide it has
                // zero width.
                g.fillRoundedRectangle (6.0f, h - 3.0f, juce::jmax (0.0f, w - 12.0f), 2.5f, 1.25f);
                break;
            case ButtonLayer::Kind::hintDot:
                g.setColour (layer.colour);
                // For w = 100 the dot covers x from 93 to 97.
                g.fillEllipse (w - 7.0f, 3.0f, 4.0f, 4.0f);
                break;
        }
    }

    void drawGlyph (juce::Graphics& g, ButtonGlyph glyph, float cx, float cy)
    {
        if (glyph == ButtonGlyph::stop)
        {
            g.fillRoundedRectangle (cx - 4.5f, cy - 4.5f, 9.0f, 9.0f, 1.5f);
            return;
        }
        juce::Path triangle;
        // The flat side sits 4.05 px left of centre and the tip 5.4 px right, so the triangle
        // spans 9.45 x 9.9 px; it fills in the colour drawButtonText set.
        triangle.addTriangle (cx - 4.05f, cy - 4.95f, cx - 4.05f, cy + 4.95f, cx + 5.4f, cy);
        g.fillPath (triangle.createPathWithRoundedCorners (1.5f));
    }
} // namespace

KvrLookAndFeel::KvrLookAndFeel()
{
    // setColourScheme rebuilds the colour ids from the scheme, so the explicit ids below must be
    // set after it or they would be overwritten.
    setColourScheme ({ Theme::paper,                    // windowBackground
                       Theme::well,                     // widgetBackground
                       Theme::panel,                    // menuBackground
                       Theme::line,                     // outline
                       Theme::ink,                      // defaultText
                       Theme::accent,                   // defaultFill
                       Theme::ink,                      // highlightedText
                       Theme::accent.withAlpha (0.28f), // highlightedFill
                       Theme::ink });                   // menuText

    const juce::Colour none = juce::Colours::transparentBlack;
    const std::pair<int, juce::Colour> ids[] = {
        { juce::Slider::textBoxTextColourId, Theme::ink },
        { juce::Slider::textBoxOutlineColourId, none },
        { juce::Slider::textBoxBackgroundColourId, none },
        { juce::Label::textColourId, Theme::muted },
        { juce::ComboBox::backgroundColourId, Theme::well },
        { juce::ComboBox::outlineColourId, Theme::line },
        { juce::ComboBox::textColourId, Theme::ink },
        { juce::ComboBox::arrowColourId, Theme::muted },
        { juce::PopupMenu::backgroundColourId, Theme::panel },
        { juce::PopupMenu::textColourId, Theme::ink },
        { juce::PopupMenu::highlightedBackgroundColourId, Theme::accent.withAlpha (0.25f) },
        { juce::PopupMenu::highlightedTextColourId, Theme::ink },
        { juce::ListBox::backgroundColourId, Theme::well },
        { juce::ListBox::outlineColourId, Theme::line },
        { juce::ToggleButton::textColourId, Theme::ink },
        { juce::ToggleButton::tickColourId, Theme::accent },
        { juce::ToggleButton::tickDisabledColourId, Theme::faint },
        { juce::TextEditor::backgroundColourId, Theme::well },
        { juce::TextEditor::textColourId, Theme::ink },
        { juce::TextEditor::outlineColourId, Theme::line },
        { juce::TextEditor::focusedOutlineColourId, Theme::accent.withAlpha (0.5f) },
        { juce::TextEditor::highlightColourId, Theme::accent.withAlpha (0.3f) },
        { juce::CaretComponent::caretColourId, Theme::accent },
        { juce::ScrollBar::thumbColourId, Theme::faint },
    };
    for (const auto& [id, colour] : ids)
        setColour (id, colour);
}

KvrLookAndFeel::~KvrLookAndFeel() = default;

void KvrLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                           bool highlighted, bool down)
{
    const auto w = (float) button.getWidth();
    const auto h = (float) button.getHeight();
    if (w <= 0.0f || h <= 0.0f)
        return;

    // Traits are read from the property set on every paint, so a changed property shows at the
    // next repaint; the colour JUCE passes in is ignored.
    const ButtonState state { button.getToggleState(), highlighted, down, button.isEnabled() };
    for (const auto& layer : buttonLayers (ButtonTraits::of (button), state))
        drawLayer (g, layer, w, h);
}

juce::Font KvrLookAndFeel::getTextButtonFont (juce::TextButton& button, int)
{
    const auto traits = ButtonTraits::of (button);
    // Primary is checked before large, so a button with both gets 12 px, not 14.
    if (traits.primary)
        return Theme::mono (12.0f, true).withExtraKerningFactor (0.1f);
    if (traits.large)
        return Theme::mono (14.0f, true).withExtraKerningFactor (0.1f);
    return Theme::mono (10.5f, true).withExtraKerningFactor (0.08f);
}

void KvrLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down)
{
    if (button.getWidth() <= 0 || button.getHeight() <= 0)
        return;

    const ButtonState state { button.getToggleState(), highlighted, down, button.isEnabled() };
    const auto ink = buttonInk (ButtonTraits::of (button), state);
    g.setColour (ink.colour);

    // A glyph replaces the text entirely and is centred on the button in the ink colour set above.
    if (ink.glyph != ButtonGlyph::text)
    {
        const auto centre = button.getLocalBounds().toFloat().getCentre();
        drawGlyph (g, ink.glyph, centre.x, centre.y);
        return;
    }

    g.setFont (getTextButtonFont (button, button.getHeight()));
    // Centred over the full bounds with ellipses off, so a text that is too wide is not shortened.
    g.drawText (button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, false);
}

void KvrLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.fillAll (Theme::panel);
    g.setColour (Theme::line);
    g.drawRect (0, 0, width, height, 1);
}

void KvrLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                   juce::ComboBox& box)
{
    if (width <= 0 || height <= 0)
        return;

    const auto w = (float) width;
    const auto h = (float) height;
    const auto r = boxOf (w, h);
    g.setColour (Theme::well);
    g.fillRoundedRectangle (r, boxCorner);
    // hasKeyboardFocus (true) also counts focus held by a child component, so the accent outline
    // shows then too.
    g.setColour (box.hasKeyboardFocus (true) ? Theme::accent.withAlpha (0.4f) : Theme::line);
    g.drawRoundedRectangle (r, boxCorner, 1.0f);

    juce::Path chevron;
    // The chevron sits 10 to 18 px from the right edge, centred vertically; for 120 x 24 its
    // points are (102, 10), (106, 14), (110, 10). The button area JUCE passes is ignored.
    chevron.startNewSubPath (w - 18.0f, h * 0.5f - 2.0f);
    chevron.lineTo (w - 14.0f, h * 0.5f + 2.0f);
    chevron.lineTo (w - 10.0f, h * 0.5f - 2.0f);
    g.setColour (Theme::muted);
    g.strokePath (chevron, juce::PathStrokeType (1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font KvrLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return Theme::mono (12.0f, false);
}

juce::Font KvrLookAndFeel::getLabelFont (juce::Label& label)
{
    // Keeps the height the label was given and swaps only the typeface, always plain.
    return Theme::mono (label.getFont().getHeight(), false);
}

void KvrLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                       float, float, juce::Slider::SliderStyle style, juce::Slider& slider)
{
    if (width <= 0 || height <= 0)
        return;

    const bool enabled = slider.isEnabled();
    const auto fill = ! enabled ? Theme::faint : slider.isMouseOverOrDragging() ? Theme::accentBright : Theme::accent;
    // Only LinearVertical counts as vertical; every other style draws the horizontal track.
    const bool vertical = style == juce::Slider::LinearVertical;

    const auto fx = (float) x;
    const auto fy = (float) y;
    const auto fw = (float) width;
    const auto fh = (float) height;

    const auto track = vertical ? juce::Rectangle<float> (fx + fw * 0.5f - 2.0f, fy, 4.0f, fh)
                                : juce::Rectangle<float> (fx, fy + fh * 0.5f - 2.0f, fw, 4.0f);
    g.setColour (Theme::well);
    g.fillRoundedRectangle (track, 2.0f);
    g.setColour (Theme::line);
    g.drawRoundedRectangle (track, 2.0f, 1.0f);

    juce::Rectangle<float> value;
    if (vertical)
    {
        // The fill runs from the clamped position down to the bottom; with y = 0, height 100 and
        // sliderPos 30 it is 70 px tall.
        const float top = juce::jlimit (fy, fy + fh, sliderPos);
        value = { track.getX(), top, 4.0f, fy + fh - top };
    }
    else
    {
        // The fill runs from the left edge to the clamped position; x = 10, width 200 and
        // sliderPos 250 clamp to 210, a 200-px fill.
        const float right = juce::jlimit (fx, fx + fw, sliderPos);
        value = { fx, track.getY(), right - fx, 4.0f };
    }
    g.setColour (fill);
    g.fillRoundedRectangle (value, 2.0f);

    const auto thumb = vertical ? juce::Point<float> (fx + fw * 0.5f, sliderPos)
                                : juce::Point<float> (sliderPos, fy + fh * 0.5f);
    g.setColour (Theme::well);
    // A 14-px disc in the well colour under the 12-px dot leaves a 1-px dark ring around the
    // thumb.
    g.fillEllipse (juce::Rectangle<float> (14.0f, 14.0f).withCentre (thumb));
    g.setColour (enabled ? Theme::ink : Theme::faint);
    g.fillEllipse (juce::Rectangle<float> (12.0f, 12.0f).withCentre (thumb));
}

juce::Label* KvrLookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    // The base class builds the label; only its justification and colours change here.
    auto* label = LookAndFeel_V4::createSliderTextBox (slider);
    label->setJustificationType (slider.getSliderStyle() == juce::Slider::LinearVertical
                                     ? juce::Justification::centred
                                     : juce::Justification::centredRight);
    label->setColour (juce::Label::textColourId, Theme::ink);
    label->setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    label->setColour (juce::Label::outlineColourId, juce::Colours::transparentBlack);
    label->setColour (juce::TextEditor::backgroundColourId, Theme::well);
    return label;
}

void KvrLookAndFeel::drawCornerResizer (juce::Graphics& g, int w, int h, bool mouseOver, bool mouseDragging)
{
    const auto fw = (float) w;
    const auto fh = (float) h;
    // Brightness rises with interaction: 0.45 idle, 0.75 hovered, 0.95 dragging.
    g.setColour (Theme::faint.withAlpha (mouseDragging ? 0.95f : mouseOver ? 0.75f : 0.45f));
    for (const float k : { 5.0f, 9.0f, 13.0f })
        g.drawLine (fw - k, fh - 1.0f, fw - 1.0f, fh - k, 1.0f);
}

} // namespace kvr
