/*
 * Tests the button look's style table and its drawing. styleCases pairs button properties and a
 * ButtonState with the exact layers and ink expected from buttonLayers and buttonInk. buttonFor
 * builds a juce::TextButton carrying those properties and its toggle and enabled state, and
 * ButtonTraits::of reads them back. The same table drives pixel probes of real drawing through
 * vt::look(), with layerColourAt and glowAt recomputing each expected colour from a layer's own
 * fields. Further tests cover centring, glyph size, fonts per style, blank output at zero size,
 * and one snapshot row per style.
 */
#include "tests/views/support/ViewTesting.h"
#include "ui/look/ButtonLook.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace
{
namespace vt = kvr::viewtest;
using kvr::ButtonGlyph;
using kvr::ButtonInk;
using kvr::ButtonLayer;
using LayerKind = ButtonLayer::Kind;

// Tints outside the theme, so a green or amber in the result can only come from a property.
const juce::Colour green { 0xFF5CFF5C };
const juce::Colour amber { 0xFFFFB057 };

using Properties = std::vector<std::pair<const char*, juce::var>>;

// These helpers fill ButtonLayer's fields in order: kind, colour, colour2, thickness, inset and
// opacity. Only litGradient sets colour2.
ButtonLayer fill (juce::Colour c, float inset = 0.0f) { return { LayerKind::fillBox, c, {}, 0.0f, inset, 1.0f }; }
ButtonLayer stroke (juce::Colour c, float px, float inset = 0.0f) { return { LayerKind::strokeBox, c, {}, px, inset, 1.0f }; }
// Every boxed style starts with a black shade whose alpha follows the interaction: 0.20 at rest or
// disabled, 0.26 highlighted, 0.34 pressed.
ButtonLayer shade (float alpha) { return fill (juce::Colours::black.withAlpha (alpha)); }
ButtonLayer underline() { return { LayerKind::underline, Theme::accentBright, {}, 0.0f, 0.0f, 1.0f }; }
ButtonLayer hintDot() { return { LayerKind::hintDot, Theme::accentBright, {}, 0.0f, 0.0f, 1.0f }; }
ButtonLayer glow (float strength) { return { LayerKind::glow, Theme::accentBright, {}, 0.0f, 0.0f, strength }; }
// A vertical gradient from the colour brightened by 0.35 to the same colour darkened by 0.05, at
// the given opacity.
ButtonLayer litFill (juce::Colour c, float opacity) { return { LayerKind::litGradient, c.brighter (0.35f), c.darker (0.05f), 0.0f, 0.0f, opacity }; }

struct StyleCase
{
    const char* what;
    Properties properties;
    kvr::ButtonState state;   // on, highlighted, down, enabled
    std::vector<ButtonLayer> layers;
    ButtonInk ink;
};

// offD is pressed with the pointer elsewhere; offHD is pressed while over the button.
constexpr kvr::ButtonState off { false, false, false, true };
constexpr kvr::ButtonState offH { false, true, false, true };
constexpr kvr::ButtonState offD { false, false, true, true };
constexpr kvr::ButtonState offHD { false, true, true, true };
constexpr kvr::ButtonState on { true, false, false, true };
constexpr kvr::ButtonState onH { true, true, false, true };
constexpr kvr::ButtonState offDisabled { false, false, false, false };
constexpr kvr::ButtonState onDisabled { true, false, false, false };

// Ink for a text button; icon cases build their ink with a glyph instead.
ButtonInk text (juce::Colour c) { return { c, ButtonGlyph::text }; }

// Style x off/on x highlighted x down x disabled, with the look's edge cases.
const std::vector<StyleCase>& styleCases()
{
    // Rows are grouped by style. The tint is stored as int and once as int64, and both must read
    // as the same colour. lit overrides primary. lamp with word takes the lamp's layers and the
    // word's text colour. A segment without a tint fills black, a primary segment stacks the
    // accent fill under its tint, and any icon other than stop draws the triangle.
    static const std::vector<StyleCase> cases {
        { "plain off", {}, off, { shade (0.20f), stroke (Theme::accent.withAlpha (0.24f), 1.0f) }, text (Theme::ink.withAlpha (0.78f)) },
        { "plain highlighted", {}, offH, { shade (0.26f), stroke (Theme::accent.withAlpha (0.42f), 1.0f) }, text (Theme::ink) },
        { "plain down, not over", {}, offD, { shade (0.34f), stroke (Theme::accent.withAlpha (0.42f), 1.0f) }, text (Theme::ink.withAlpha (0.78f)) },
        { "plain disabled", {}, offDisabled, { shade (0.20f), stroke (Theme::accent.withAlpha (0.24f), 1.0f) }, text (Theme::faint) },
        { "plain toggle on without tint looks off but for its text", {}, on, { shade (0.20f), stroke (Theme::accent.withAlpha (0.24f), 1.0f) }, text (Theme::accent) },
        { "plain toggle on without tint, highlighted", {}, onH, { shade (0.26f), stroke (Theme::accent.withAlpha (0.42f), 1.0f) }, text (Theme::accentBright) },
        { "tinted toggle off", { { "tint", (int) green.getARGB() } }, off, { shade (0.20f), stroke (Theme::accent.withAlpha (0.24f), 1.0f) }, text (Theme::ink.withAlpha (0.78f)) },
        { "tinted toggle on", { { "tint", (int) green.getARGB() } }, on, { shade (0.20f), fill (green.withAlpha (0.14f)), stroke (green.withAlpha (0.8f), 1.2f) }, text (green) },
        { "tinted toggle on, highlighted", { { "tint", (juce::int64) green.getARGB() } }, onH, { shade (0.26f), fill (green.withAlpha (0.14f)), stroke (green.withAlpha (0.8f), 1.2f) }, text (green.brighter (0.25f)) },
        { "tinted toggle on, disabled", { { "tint", (int) green.getARGB() } }, onDisabled, { shade (0.20f), fill (green.withAlpha (0.14f)), stroke (green.withAlpha (0.8f), 1.2f) }, text (Theme::faint) },

        { "primary", { { "primary", true } }, off, { shade (0.20f), fill (Theme::accent.withAlpha (0.12f)), stroke (Theme::accent.withAlpha (0.85f), 2.0f, 0.5f) }, text (Theme::accentBright) },
        { "primary highlighted", { { "primary", true } }, offH, { shade (0.26f), fill (Theme::accent.withAlpha (0.18f)), stroke (Theme::accent, 2.0f, 0.5f) }, text (Theme::accentBright) },
        { "primary down", { { "primary", true } }, offHD, { shade (0.34f), fill (Theme::accent.withAlpha (0.22f)), stroke (Theme::accent, 2.0f, 0.5f) }, text (Theme::accentBright) },
        { "primary disabled", { { "primary", true } }, offDisabled, { shade (0.20f), fill (Theme::accent.withAlpha (0.12f)), stroke (Theme::accent.withAlpha (0.85f), 2.0f, 0.5f) }, text (Theme::faint) },

        { "lit wins over primary", { { "primary", true }, { "lit", (int) Palette::laneA.getARGB() } }, off, { litFill (Palette::laneA, 1.0f), stroke (Palette::laneA.brighter (0.6f), 2.0f) }, text (Theme::well) },
        { "lit pressed", { { "lit", (int) Palette::laneB.getARGB() } }, offHD, { litFill (Palette::laneB, 0.8f), stroke (Palette::laneB.brighter (0.9f), 2.0f) }, text (Theme::well) },
        { "lit with a tint, on: the tint's text", { { "lit", (int) Palette::laneB.getARGB() }, { "tint", (int) amber.getARGB() } }, on, { litFill (Palette::laneB, 1.0f), stroke (Palette::laneB.brighter (0.6f), 2.0f) }, text (amber) },

        { "lamp off draws nothing", { { "lamp", true } }, off, {}, text (Theme::faint) },
        { "lamp off highlighted", { { "lamp", true } }, offH, {}, text (Theme::muted) },
        { "lamp on", { { "lamp", true } }, on, { glow (1.0f) }, text (juce::Colours::white) },
        { "lamp on, dim", { { "lamp", true }, { "dim", true } }, onH, { glow (0.35f) }, text (Theme::accentBright) },
        { "lamp and word: lamp's background, word's text", { { "lamp", true }, { "word", true } }, on, { glow (1.0f) }, text (Theme::accentBright) },

        { "word off", { { "word", true } }, off, {}, text (Theme::faint) },
        { "word off highlighted", { { "word", true } }, offH, {}, text (Theme::muted) },
        { "word on", { { "word", true } }, on, { underline() }, text (Theme::accentBright) },
        { "word on with a hint", { { "word", true }, { "hint", true } }, on, { underline(), hintDot() }, text (Theme::accentBright) },
        { "word with an icon still writes its text", { { "word", true }, { "icon", "stop" } }, off, {}, text (Theme::faint) },

        { "segment off", { { "segment", true } }, off, { shade (0.20f), fill (Theme::ink.withAlpha (0.04f)), stroke (Theme::ink.withAlpha (0.14f), 1.0f) }, text (Theme::muted.withAlpha (0.7f)) },
        { "segment off highlighted with a hint", { { "segment", true }, { "hint", true } }, offH, { shade (0.26f), fill (Theme::ink.withAlpha (0.10f)), stroke (Theme::ink.withAlpha (0.14f), 1.0f), hintDot() }, text (Theme::ink.withAlpha (0.8f)) },
        { "segment on in its tint", { { "segment", true }, { "tint", (int) green.getARGB() } }, on, { shade (0.20f), fill (green.withAlpha (0.92f)) }, text (Theme::well) },
        { "segment on highlighted", { { "segment", true }, { "tint", (int) green.getARGB() } }, onH, { shade (0.26f), fill (green) }, text (Theme::well) },
        { "segment without tint fills black", { { "segment", true } }, on, { shade (0.20f), fill (juce::Colours::black.withAlpha (0.92f)) }, text (Theme::well) },
        { "segment disabled", { { "segment", true }, { "tint", (int) green.getARGB() } }, onDisabled, { shade (0.20f), fill (green.withAlpha (0.92f)) }, text (Theme::faint) },
        { "primary segment", { { "segment", true }, { "primary", true }, { "tint", (int) amber.getARGB() } }, on, { shade (0.20f), fill (Theme::accent.withAlpha (0.12f)), fill (amber.withAlpha (0.92f)) }, text (Theme::well) },

        { "icon stop", { { "icon", "stop" } }, off, { shade (0.20f), stroke (Theme::accent.withAlpha (0.24f), 1.0f) }, { Theme::ink.withAlpha (0.78f), ButtonGlyph::stop } },
        { "icon play on a segment", { { "segment", true }, { "icon", "play" } }, on, { shade (0.20f), fill (juce::Colours::black.withAlpha (0.92f)) }, { Theme::well, ButtonGlyph::triangle } },
        { "any other icon draws the triangle", { { "icon", "pause" } }, offH, { shade (0.26f), stroke (Theme::accent.withAlpha (0.42f), 1.0f) }, { Theme::ink, ButtonGlyph::triangle } },
    };
    return cases;
}

// Defaults give an 80 × 24 button, the size the drawing probes assume.
std::unique_ptr<juce::TextButton> buttonFor (const StyleCase& c, const juce::String& text, int w = 80, int h = 24)
{
    auto button = std::make_unique<juce::TextButton> (text);
    button->setBounds (0, 0, w, h);
    // Each property is set under its name in the button's property set, where ButtonTraits::of
    // reads it.
    for (const auto& [name, value] : c.properties)
        button->getProperties().set (name, value);
    // Toggle and enabled come from the case. Highlighted and down are passed to the drawing calls
    // instead.
    button->setToggleState (c.state.on, juce::dontSendNotification);
    button->setEnabled (c.state.enabled);
    return button;
}

// Turns the layers into one comparable string, each field in turn with colours as ARGB text, so a
// failure message shows which field differs.
juce::String describe (const std::vector<ButtonLayer>& layers)
{
    juce::StringArray parts;
    for (const auto& l : layers)
        parts.add (juce::String ((int) l.kind) + " " + l.colour.toDisplayString (true) + " " + l.colour2.toDisplayString (true)
                   + " " + juce::String (l.thickness) + " " + juce::String (l.inset) + " " + juce::String (l.opacity));
    return parts.joinIntoString (" | ");
}

TEST (ButtonStyle, LayersAndInkFollowTheProperties)
{
    for (const auto& c : styleCases())
    {
        const auto button = buttonFor (c, "HI");
        const auto traits = kvr::ButtonTraits::of (*button);
        // The strings are compared whole, so the order of the layers is part of the expectation.
        EXPECT_EQ (describe (kvr::buttonLayers (traits, c.state)), describe (c.layers)) << c.what;
        const auto ink = kvr::buttonInk (traits, c.state);
        EXPECT_EQ (ink.colour.toDisplayString (true), c.ink.colour.toDisplayString (true)) << c.what;
        EXPECT_EQ ((int) ink.glyph, (int) c.ink.glyph) << c.what;
    }
}

// The colour a layer leaves at a probe point, where the layer covers it fully.
juce::Colour layerColourAt (const ButtonLayer& layer, float y, float h)
{
    // A flat layer leaves its own colour wherever it covers a point; only litGradient depends on
    // the position.
    if (layer.kind != LayerKind::litGradient)
        return layer.colour;
    // The gradient runs between pixel centres 0.5 and h - 0.5, so y maps to (y - 0.5)/(h - 1). At
    // y = 12.25 with h = 24 that is 11.75/23 ≈ 0.511.
    const auto gradient = juce::ColourGradient::vertical (layer.colour, 0.5f, layer.colour2, h - 0.5f);
    return gradient.getColourAtPosition ((y - 0.5f) / (h - 1.0f)).withMultipliedAlpha (layer.opacity);
}

// The lamp's glow at a point, by the gradient's own definition: centred on the
// button, radius w/2 - 2, squeezed vertically by h/w, with its stops.
juce::Colour glowAt (const ButtonLayer& layer, juce::Point<float> at, float w, float h)
{
    const float d = layer.opacity;
    // Radial stops scaled by the strength d: alpha 0.55·d at the centre, 0.28·d at 0.35, 0.07·d at
    // 0.7, and clear at 1. Running from (0,0) to (1,0) makes a position equal to distance over
    // radius.
    juce::ColourGradient glow (layer.colour.withAlpha (0.55f * d), 0.0f, 0.0f, layer.colour.withAlpha (0.0f), 1.0f, 0.0f, true);
    glow.addColour (0.35, layer.colour.withAlpha (0.28f * d));
    glow.addColour (0.7, layer.colour.withAlpha (0.07f * d));
    const float dx = at.x - w * 0.5f;
    // dy is stretched by w/h to undo the vertical squeeze. With w = 80 and h = 24 the radius is
    // 38, so (20.25, 12.25) gives dx = -19.75, dy ≈ 0.83 and a proportion of about 0.52.
    const float dy = (at.y - h * 0.5f) * w / h;
    const float proportion = std::hypot (dx, dy) / (w * 0.5f - 2.0f);
    // Points beyond the radius are held at the last stop. The glow is expected straight over
    // paper, with no box layer under it.
    return Theme::paper.overlaidWith (glow.getColourAtPosition (juce::jmin (1.0, (double) proportion)));
}

// Drawing follows the table: the box fills at the left of the button (away
// from the outline and the text), the underline, the hint dot, the glow's
// centre, the glyph's centre, and the text's ink.
TEST (ButtonStyle, DrawingFollowsTheTable)
{
    constexpr float w = 80.0f;
    constexpr float h = 24.0f;
    for (const auto& c : styleCases())
    {
        // The case's state is passed straight to drawButtonBackground and drawButtonText, so the
        // real mouse plays no part.
        const auto shotWith = [&] (const juce::String& text) {
            const auto button = buttonFor (c, text);
            return vt::draw ((int) w, (int) h, [&] (juce::Graphics& g) {
                vt::look().drawButtonBackground (g, *button, {}, c.state.highlighted, c.state.down);
                vt::look().drawButtonText (g, *button, c.state.highlighted, c.state.down);
            }, 2);
        };
        // Glyph cases get empty text, so only the glyph puts ink in the middle.
        const auto shot = shotWith (c.ink.glyph == ButtonGlyph::text ? "HI" : "");

        // The box: every fill, probed at the left, away from outline and text.
        auto boxColour = Theme::paper;
        // boxLayers counts the layers composed into boxColour. Each probe built on that colour
        // passes the count on, plus one for a layer drawn over the box.
        int boxLayers = 0;
        for (const auto& layer : c.layers)
            if (layer.kind == LayerKind::fillBox || layer.kind == LayerKind::litGradient)
            {
                // Fills are composed over paper in table order, as the look stacks them.
                boxColour = boxColour.overlaidWith (layerColourAt (layer, 12.25f, h));
                ++boxLayers;
            }
        EXPECT_TRUE (vt::pixelIs (shot, 4.25f, 12.25f, boxColour, boxLayers)) << c.what;
        if (c.layers.empty())
        {
            // Only lamp and word styles at rest have no layers, so the left 20 px must stay blank.
            EXPECT_EQ (vt::inkCount (shot, { 0.0f, 0.0f, 20.0f, h }), 0) << c.what << ": no background at all";
        }

        for (const auto& layer : c.layers)
        {
            // Underline and hint dot are expected as their own colour straight over the box
            // colour.
            const auto over = boxColour.overlaidWith (layer.colour);
            if (layer.kind == LayerKind::underline)
            {
                // The underline is probed at the bottom centre of the 80 × 24 button.
                EXPECT_TRUE (vt::pixelIs (shot, 40.0f, 22.0f, over, boxLayers + 1)) << c.what;
            }
            else if (layer.kind == LayerKind::hintDot)
            {
                // The hint dot is probed near the top-right corner.
                EXPECT_TRUE (vt::pixelIs (shot, 75.0f, 5.0f, over, boxLayers + 1)) << c.what;
            }
            else if (layer.kind == LayerKind::glow)   // without a text over it
            {
                const auto glowShot = shotWith ("");
                // These points lie about 0.01, 0.52 and 0.64 of the radius from the centre, so
                // both inner stops come into play.
                for (const auto& at : { juce::Point { 39.75f, 11.75f }, juce::Point { 20.25f, 12.25f }, juce::Point { 40.25f, 19.25f } })
                    EXPECT_TRUE (vt::pixelIs (glowShot, at.x, at.y, glowAt (layer, at, w, h), 2)) << c.what;
            }
        }

        // Text or glyph ink is expected over the box colour.
        const auto inked = boxColour.overlaidWith (c.ink.colour);
        if (c.ink.glyph == ButtonGlyph::text)
        {
            // Text is tested by inkReaches over the central 20 × 16 region rather than at one
            // pixel, since the letter shapes decide which pixels carry ink.
            EXPECT_TRUE (vt::inkReaches (shot, { 30.0f, 4.0f, 20.0f, 16.0f }, inked, boxLayers + 1)) << c.what;
        }
        else
        {
            // Glyphs are centred, so the pixel at the button's centre must carry the ink.
            EXPECT_TRUE (vt::pixelIs (shot, 40.25f, 12.25f, inked, boxLayers + 1)) << c.what;
        }
    }
}

TEST (ButtonStyle, TextIsCentredAndGlyphsKeepTheirSize)
{
    // Layers and ink are left empty here: only the properties and state feed buttonFor.
    const StyleCase plain { "plain", {}, off, {}, {} };
    const auto button = buttonFor (plain, "CAPTURE A", 120, 30);
    const auto shot = vt::render (*button, 2);
    // The search area keeps 6 px from the sides and 4 px from the top and bottom, clear of the
    // outline.
    const auto ink = vt::inkBounds (shot, { 6.0f, 4.0f, 108.0f, 22.0f });
    ASSERT_FALSE (ink.isEmpty());
    // The text's ink is centred on the 120 × 30 button within 1.5 px across and 2 px down.
    EXPECT_NEAR (ink.getCentreX(), 60.0f, 1.5f);
    EXPECT_NEAR (ink.getCentreY(), 15.0f, 2.0f);

    const StyleCase stop { "stop", { { "icon", "stop" } }, off, {}, {} };
    const auto stopButton = buttonFor (stop, "", 40, 30);
    const auto square = vt::inkBounds (vt::render (*stopButton, 2), { 6.0f, 4.0f, 28.0f, 22.0f });
    // The stop square is about 9 × 9 px and centred on the 40 × 30 button within half a pixel.
    EXPECT_NEAR (square.getWidth(), 9.0f, 1.0f);
    EXPECT_NEAR (square.getHeight(), 9.0f, 1.0f);
    EXPECT_NEAR (square.getCentreX(), 20.0f, 0.5f);
    EXPECT_NEAR (square.getCentreY(), 15.0f, 0.5f);
}

TEST (ButtonStyle, FontsByStyle)
{
    struct FontCase
    {
        Properties properties;
        float height;
        float kerning;
    };
    // Primary with large takes 12, between the plain 10.5 and the large 14; large also widens
    // kerning from 0.08 to 0.1.
    const FontCase cases[] = {
        { {}, 10.5f, 0.08f },
        { { { "large", true } }, 14.0f, 0.1f },
        { { { "primary", true }, { "large", true } }, 12.0f, 0.1f },
    };
    for (const auto& c : cases)
    {
        juce::TextButton button;
        for (const auto& [name, value] : c.properties)
            button.getProperties().set (name, value);
        // The expected heights do not depend on the 99 passed as the button's height; only the
        // style decides.
        const auto font = vt::look().getTextButtonFont (button, 99);
        EXPECT_FLOAT_EQ (font.getHeight(), c.height);
        EXPECT_FLOAT_EQ (font.getExtraKerningFactor(), c.kerning);
        EXPECT_TRUE (font.isBold());
        // Every style uses a bold face of the default monospaced font.
        EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
    }
}

TEST (ButtonStyle, ZeroSizedButtonDrawsNothing)
{
    for (const auto& c : styleCases())
    {
        // At 0 × 0 every style must leave the 20 × 20 canvas without ink, background and text
        // alike.
        const auto button = buttonFor (c, "HI", 0, 0);
        const auto shot = vt::draw (20, 20, [&] (juce::Graphics& g) {
            vt::look().drawButtonBackground (g, *button, {}, c.state.highlighted, c.state.down);
            vt::look().drawButtonText (g, *button, c.state.highlighted, c.state.down);
        });
        EXPECT_EQ (vt::inkCount (shot, { 0.0f, 0.0f, 20.0f, 20.0f }, 0), 0) << c.what;
    }
}

// One snapshot per style: off, highlighted, pressed, on, on highlighted,
// disabled, left to right.
TEST (ButtonStyle, Snapshots)
{
    struct Style
    {
        const char* name;
        Properties properties;
        const char* text;
    };
    const Style styles[] = {
        { "plain", {}, "EXPORT" },
        { "tint", { { "tint", (int) green.getARGB() } }, "QUIETER" },
        { "primary", { { "primary", true } }, "CAPTURE A" },
        { "lit", { { "primary", true }, { "lit", (int) Palette::laneA.getARGB() } }, "CAPTURE A" },
        { "lamp", { { "lamp", true } }, "AUTO" },
        { "lamp-dim", { { "lamp", true }, { "dim", true } }, "AUTO" },
        { "word", { { "word", true } }, "OVERALL" },
        { "word-hint", { { "word", true }, { "hint", true } }, "DETAIL" },
        { "segment", { { "segment", true }, { "tint", (int) Palette::flagGlitch.getARGB() } }, "FINE" },
        { "segment-untinted", { { "segment", true } }, "LOOP" },
        { "segment-hint", { { "segment", true }, { "hint", true }, { "tint", (int) green.getARGB() } }, "NORMAL" },
        { "large", { { "large", true } }, "B" },
        { "icon-play", { { "segment", true }, { "icon", "play" }, { "tint", (int) Theme::accent.getARGB() } }, "" },
        { "icon-stop", { { "segment", true }, { "icon", "stop" }, { "tint", (int) Theme::accent.getARGB() } }, "" },
    };
    // Each case state sets toggle and enabled through buttonFor. Its paired juce::Button state
    // supplies over and down, because the row is rendered as real components.
    const std::pair<kvr::ButtonState, juce::Button::ButtonState> states[] = {
        { off, juce::Button::buttonNormal }, { offH, juce::Button::buttonOver }, { offHD, juce::Button::buttonDown },
        { on, juce::Button::buttonNormal },  { onH, juce::Button::buttonOver },  { offDisabled, juce::Button::buttonNormal },
    };

    constexpr int w = 96;
    constexpr int h = 26;
    constexpr int gap = 8;
    for (const auto& style : styles)
    {
        juce::Component row;
        // Room for six 96 px buttons with 8 px gaps between and around them: 8 + 6 × 104 = 632 px
        // wide, 26 + 16 = 42 px tall.
        row.setBounds (0, 0, gap + (int) std::size (states) * (w + gap), h + 2 * gap);
        std::vector<std::unique_ptr<juce::TextButton>> buttons;
        for (const auto& [state, buttonState] : states)
        {
            const StyleCase c { style.name, style.properties, state, {}, {} };
            auto button = buttonFor (c, style.text, w, h);
            // Buttons go left to right in table order, placed by how many have been made so far.
            button->setTopLeftPosition (gap + (int) buttons.size() * (w + gap), gap);
            row.addAndMakeVisible (*button);
            button->setState (buttonState);   // after showing it: showing resets the state to the real mouse's
            // The row only holds its buttons as children, so this vector keeps them alive through
            // the render.
            buttons.push_back (std::move (button));
        }
        const auto shot = vt::render (row, 2);
        // Some ink shows the row was drawn before its snapshot is written.
        EXPECT_GT (vt::inkCount (shot, row.getLocalBounds().toFloat()), 0) << style.name;
        vt::writeSnapshot (shot, "button", style.name);
    }
}
} // namespace
