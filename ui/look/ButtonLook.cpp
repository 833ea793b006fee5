/*
 * Turns a button's property set and its current state into an ordered list of background layers
 * and a text colour with glyph, without drawing anything. ButtonTraits::of reads the properties
 * once per call. buttonLayers picks one style in the fixed order lamp, word, lit, box. buttonInk
 * uses its own precedence and greys the colour for disabled buttons only on the paths that reach
 * its final check.
 */
#include "ui/look/ButtonLook.h"

#include "ui/look/Theme.h"

namespace kvr
{
namespace
{
    // An ARGB value stored as int or int64 (values from 0x80000000 up do not fit an int).
    juce::Colour colourOf (const juce::var& value)
    {
        // Going through int64 keeps values stored as int64 intact, and an int such as -1
        // sign-extends and truncates to 0xFFFFFFFF.
        return juce::Colour ((juce::uint32) (juce::int64) value);
    }

    ButtonLayer fill (juce::Colour colour, float inset = 0.0f)
    {
        return { ButtonLayer::Kind::fillBox, colour, {}, 0.0f, inset, 1.0f };
    }

    ButtonLayer stroke (juce::Colour colour, float thickness, float inset = 0.0f)
    {
        return { ButtonLayer::Kind::strokeBox, colour, {}, thickness, inset, 1.0f };
    }

    ButtonLayer hintDot()
    {
        return { ButtonLayer::Kind::hintDot, Theme::accentBright, {}, 0.0f, 0.0f, 1.0f };
    }

    std::vector<ButtonLayer> lampLayers (const ButtonTraits& t, const ButtonState& s)
    {
        if (! s.on)
            return {};
        // A dim lamp glows at strength 0.35, which drawGlow multiplies into its alpha stops, so
        // the centre's 0.55 becomes about 0.19.
        const float strength = t.dim ? 0.35f : 1.0f;
        return { { ButtonLayer::Kind::glow, Theme::accentBright, {}, 0.0f, 0.0f, strength } };
    }

    std::vector<ButtonLayer> wordLayers (const ButtonTraits& t, const ButtonState& s)
    {
        std::vector<ButtonLayer> layers;
        if (s.on)
            layers.push_back ({ ButtonLayer::Kind::underline, Theme::accentBright, {}, 0.0f, 0.0f, 1.0f });
        if (t.hint)
            layers.push_back (hintDot());
        return layers;
    }

    std::vector<ButtonLayer> litLayers (const ButtonTraits& t, const ButtonState& s)
    {
        const auto c = t.litColour;
        // Pressing drops the gradient's opacity to 0.8; hovering brightens the 2-px outline from
        // brighter (0.6) to brighter (0.9).
        return { { ButtonLayer::Kind::litGradient, c.brighter (0.35f), c.darker (0.05f), 0.0f, 0.0f, s.down ? 0.8f : 1.0f },
                 stroke (c.brighter (s.highlighted ? 0.9f : 0.6f), 2.0f) };
    }

    std::vector<ButtonLayer> boxLayers (const ButtonTraits& t, const ButtonState& s)
    {
        const bool h = s.highlighted;
        const bool d = s.down;
        std::vector<ButtonLayer> layers;
        // Down outranks highlighted, so a pressed, hovered button gets alpha 0.34.
        layers.push_back (fill (juce::Colours::black.withAlpha (d ? 0.34f : h ? 0.26f : 0.20f)));
        if (t.primary)
            layers.push_back (fill (Theme::accent.withAlpha (d ? 0.22f : h ? 0.18f : 0.12f)));

        // A segment returns inside this block, so it never gets the accent or tint outline below,
        // though a primary segment keeps the accent fill added above.
        if (t.segment)
        {
            if (s.on)
            {
                layers.push_back (fill (t.tint.withAlpha (h ? 1.0f : 0.92f)));
            }
            else
            {
                layers.push_back (fill (Theme::ink.withAlpha (h ? 0.10f : 0.04f)));
                layers.push_back (stroke (Theme::ink.withAlpha (0.14f), 1.0f));
            }
            if (t.hint)
                layers.push_back (hintDot());
            return layers;
        }

        // A toggled tinted button swaps the accent outline for a faint tint fill and a 1.2-px tint
        // outline.
        if (s.on && t.tinted)
        {
            layers.push_back (fill (t.tint.withAlpha (0.14f)));
            layers.push_back (stroke (t.tint.withAlpha (0.8f), 1.2f));
            return layers;
        }

        if (t.primary)
            layers.push_back (stroke (Theme::accent.withAlpha (h || d ? 1.0f : 0.85f), 2.0f, 0.5f));
        else
            layers.push_back (stroke (Theme::accent.withAlpha (h || d ? 0.42f : 0.24f), 1.0f));
        return layers;
    }
} // namespace

ButtonTraits ButtonTraits::of (const juce::Button& button)
{
    const auto& props = button.getProperties();
    const auto flag = [&props] (const char* name) { return (bool) props.getWithDefault (name, false); };

    ButtonTraits t;
    t.primary = flag ("primary");
    t.lamp = flag ("lamp");
    t.dim = flag ("dim");
    t.word = flag ("word");
    t.segment = flag ("segment");
    t.hint = flag ("hint");
    t.large = flag ("large");
    // Only presence matters: a "lit" value of 0 still selects the lit style.
    t.lit = props.contains ("lit");
    if (t.lit)
        t.litColour = colourOf (props["lit"]);
    t.tinted = props.contains ("tint");
    t.tint = t.tinted ? colourOf (props["tint"]) : juce::Colour();
    if (props.contains ("icon"))
        t.icon = props["icon"].toString() == "stop" ? ButtonGlyph::stop : ButtonGlyph::triangle;
    return t;
}

std::vector<ButtonLayer> buttonLayers (const ButtonTraits& t, const ButtonState& s)
{
    // The first match wins, so a button flagged both lamp and lit draws only as a lamp.
    if (t.lamp)
        return lampLayers (t, s);
    if (t.word)
        return wordLayers (t, s);
    if (t.lit)
        return litLayers (t, s);
    return boxLayers (t, s);
}

ButtonInk buttonInk (const ButtonTraits& t, const ButtonState& s)
{
    const bool h = s.highlighted;

    // Primary or toggled buttons use accent colours, accentBright when primary or hovered; the
    // rest use ink, at 0.78 alpha unless hovered.
    auto base = t.primary || s.on ? (t.primary || h ? Theme::accentBright : Theme::accent)
                                  : (h ? Theme::ink : Theme::ink.withAlpha (0.78f));
    if (t.lit)
        base = Theme::well;

    // Word and lamp return before the enabled check, so they keep their colours when disabled.
    if (t.word)
        return { s.on ? Theme::accentBright : h ? Theme::muted : Theme::faint, ButtonGlyph::text };

    if (t.lamp)
    {
        const auto on = t.dim ? Theme::accentBright : juce::Colours::white;
        return { s.on ? on : h ? Theme::muted : Theme::faint, ButtonGlyph::text };
    }

    juce::Colour colour;
    if (t.segment)
        colour = s.on ? Theme::well : h ? Theme::ink.withAlpha (0.8f) : Theme::muted.withAlpha (0.7f);
    else if (s.on && t.tinted)
        colour = h ? t.tint.brighter (0.25f) : t.tint;
    else
        colour = base;

    if (! s.enabled)
        colour = Theme::faint;
    return { colour, t.icon };
}

} // namespace kvr
