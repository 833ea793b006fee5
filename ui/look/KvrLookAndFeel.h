#pragma once

// The editor's look and feel: JUCE's colour scheme and colour ids taken from
// Theme, and the product's own buttons, linear sliders, combo boxes, popup
// menus and corner resizer. The editor owns one, sets it on itself so every
// child inherits it, and clears it before it is destroyed. It holds no state
// beyond the colour table its constructor fills; message thread only, like
// every look and feel.
//
// A button's look comes from its property set (see ui/look/ButtonLook.h); the
// colour JUCE passes to drawButtonBackground is ignored. Zero-sized controls
// draw nothing.

#include <juce_gui_basics/juce_gui_basics.h>

namespace kvr
{

class KvrLookAndFeel : public juce::LookAndFeel_V4
{
public:
    KvrLookAndFeel();
    ~KvrLookAndFeel() override;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool highlighted, bool down) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    void drawComboBox (juce::Graphics&, int width, int height, bool buttonDown, int buttonX, int buttonY,
                       int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    juce::Font getLabelFont (juce::Label&) override;
    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                           float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                           juce::Slider&) override;
    juce::Label* createSliderTextBox (juce::Slider&) override;
    void drawCornerResizer (juce::Graphics&, int w, int h, bool mouseOver, bool mouseDragging) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvrLookAndFeel)
};

} // namespace kvr
