#pragma once

// The one place where the user interface's colours and fonts are defined.
// Every view and the editor paint with these names; no view repeats a value.
//
// Each colour is a namespace-scope const, so every source file that includes
// this header holds its own copy, initialised before that file's own statics
// run (JUCE 7's juce::Colour has no constexpr constructor; one shared object
// would leave the order of initialisation across files unspecified).

#include <juce_graphics/juce_graphics.h>

/** The user-interface colours (backgrounds, text, accent) and the two fonts. */
namespace Theme
{
const juce::Colour paper        { 0xFF241F38 };  // window background
const juce::Colour paperBright  { 0xFF2D2745 };  // top of the editor's background gradient
const juce::Colour panel        { 0xFF201B32 };  // panels and popup menus
const juce::Colour well         { 0xFF13101F };  // sunken fields; dark text on filled buttons
const juce::Colour overlay      { 0xFF08060E };  // overlays (the settings drawer's dimming)
const juce::Colour ink          { 0xFFEBE8F5 };  // main text
const juce::Colour muted        { 0xFFB0AACB };  // secondary text
const juce::Colour faint        { 0xFF625A88 };  // tertiary and disabled text, scroll-bar thumbs
const juce::Colour accent       { 0xFFE9C8D8 };  // outlines, titles, selection
const juce::Colour accentBright { 0xFFF7E2EC };  // hover, progress, marks
const juce::Colour accentDeep   { 0xFFC4A2B3 };  // lower end of the title's accent gradient
const juce::Colour line         { 0x29E9C8D8 };  // accent at alpha 0.16: hairlines and outlines

/** The platform's default monospaced typeface (DejaVu Sans Mono here) at the
    given height; almost every text of the views. */
juce::Font mono (float size, bool bold);

/** The default sans-serif typeface (DejaVu Sans here) at the given height: the
    editor's title and longer prose. */
juce::Font sans (float size, bool bold);
} // namespace Theme

/** The data colours: kinds of change, groups of flags, the lanes of A and B. */
namespace Palette
{
const juce::Colour louder       { 0xFFFF4FD8 };  // B louder than A; NEW IN B
const juce::Colour quieter      { 0xFF5CFF5C };  // B quieter than A; REMOVED
const juce::Colour changed      { 0xFFF2F0FF };  // no level direction; neutral end of the blends
const juce::Colour pitch        { 0xFF72D9B0 };  // PITCH
const juce::Colour timing       { 0xFFF08BB8 };  // TIMING
const juce::Colour flagGlitch   { 0xFFFFB057 };  // GLITCH flags, the "FLAGS" title, strong end of the edit blend
const juce::Colour flagClip     { 0xFFFF6B6B };  // CLIP, OVER, 0 dBFS
const juce::Colour flagTruePeak { 0xFFF0DC5A };  // TRUE PEAK
const juce::Colour laneA        { 0xFF9FB7D6 };  // everything of capture A
const juce::Colour laneB        { 0xFFE6DCCB };  // everything of capture B
} // namespace Palette
