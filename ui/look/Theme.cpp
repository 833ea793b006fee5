/*
 * Builds the theme's fonts from the platform's default monospaced or sans-serif typeface name at a
 * given height, plain or bold.
 */
#include "ui/look/Theme.h"

namespace Theme
{

juce::Font mono (float size, bool bold)
{
    return juce::Font (juce::Font::getDefaultMonospacedFontName(), size, bold ? juce::Font::bold : juce::Font::plain);
}

juce::Font sans (float size, bool bold)
{
    return juce::Font (juce::Font::getDefaultSansSerifFontName(), size, bold ? juce::Font::bold : juce::Font::plain);
}

} // namespace Theme
