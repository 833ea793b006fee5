#pragma once

// How a button looks, decided apart from drawing it.
//
// A button's look comes from named properties in its property set, which its
// owner sets when it builds the button (the JUCE colour ids are not used):
//
//   "primary"  bool    main action: stronger fill, 2-px accent outline, larger bold font
//   "lit"      colour  (int ARGB; only its presence is tested) a gradient of that
//                      colour replaces the background, the text turns dark
//   "lamp"     bool    nothing when off, a soft glow when on
//   "dim"      bool    a lamp's weaker glow, accentBright text instead of white
//   "word"     bool    text-only tab, an accentBright underline when on
//   "segment"  bool    segmented toggle, filled in its "tint" when on
//   "tint"     colour  (int ARGB) a segment's fill, or a plain toggle's fill and text when on
//   "hint"     bool    a 4-px accentBright dot top right (word and segment styles)
//   "large"    bool    larger font
//   "icon"     string  a glyph instead of the text: "stop" a square, anything else a triangle
//
// buttonLayers and buttonInk turn those properties and the button's state into
// what KvrLookAndFeel draws, so the choice can be tested without pixels.

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace kvr
{

/** What a button draws in place of its text. */
enum class ButtonGlyph
{
    text,       // no "icon": the button's text
    stop,       // "icon" = "stop": a 9 x 9 square, corner 1.5
    triangle    // any other "icon": a play triangle, corners rounded by 1.5
};

/** The look properties of one button, read once from its property set. A
    missing property counts as false; "tint" reads as colour 0 when absent. */
struct ButtonTraits
{
    bool primary = false;
    bool lamp = false;
    bool dim = false;
    bool word = false;
    bool segment = false;
    bool hint = false;
    bool large = false;
    bool lit = false;
    juce::Colour litColour;
    bool tinted = false;
    juce::Colour tint;
    ButtonGlyph icon = ButtonGlyph::text;

    static ButtonTraits of (const juce::Button& button);
};

/** How the button is drawn this time: toggled on, highlighted (mouse over),
    down (pressed), enabled. */
struct ButtonState
{
    bool on = false;
    bool highlighted = false;
    bool down = false;
    bool enabled = true;
};

/** One step of a button's background, in drawing order. */
struct ButtonLayer
{
    enum class Kind
    {
        fillBox,       // fill the box r (inset by `inset`), corner 5, in colour
        strokeBox,     // outline the box r (inset by `inset`), corner 5, `thickness` px, in colour
        litGradient,   // fill r with a vertical gradient colour -> colour2 at `opacity`, corner 5
        glow,          // a lamp's radial glow over the whole button, at strength `opacity`
        underline,     // the word style's underline (6, h - 3, w - 12, 2.5), corner 1.25, in colour
        hintDot        // the ellipse (w - 7, 3, 4, 4) in colour
    };

    Kind kind = Kind::fillBox;
    juce::Colour colour;
    juce::Colour colour2;
    float thickness = 0.0f;
    float inset = 0.0f;
    float opacity = 1.0f;

    bool operator== (const ButtonLayer&) const = default;
};

/** The background of a button, bottom layer first. The box r is
    (0.5, 0.5, max(0, w - 1), max(0, h - 1)). */
std::vector<ButtonLayer> buttonLayers (const ButtonTraits&, const ButtonState&);

/** What the text layer draws: its colour, and the glyph that replaces the text. */
struct ButtonInk
{
    juce::Colour colour;
    ButtonGlyph glyph = ButtonGlyph::text;

    bool operator== (const ButtonInk&) const = default;
};

ButtonInk buttonInk (const ButtonTraits&, const ButtonState&);

} // namespace kvr
