#include "session/FormatTime.h"

#include <cmath>
#include <cstdio>

namespace kvr
{

juce::String formatTime (double seconds, bool precise)
{
    const int decimals = precise ? 3 : 1;
    const double magnitude = std::abs (seconds);
    // Beyond 1e15 s the whole seconds no longer fit the digits a double keeps.
    if (! std::isfinite (seconds) || magnitude >= 1.0e15)
        return precise ? "-:--.---" : "-:--.-";

    // Round first, the way fixed-point formatting rounds, then split the
    // rounded text: splitting first would let 59.96 s read 0:60.0.
    char rounded[40] = {};
    std::snprintf (rounded, sizeof rounded, "%.*f", decimals, magnitude);
    const juce::String text (rounded);
    const int point = text.indexOfChar ('.');
    const auto wholeSeconds = text.substring (0, point).getLargeIntValue();
    const auto fraction = text.substring (point);   // ".3" or ".500"

    const auto minutes = wholeSeconds / 60;
    const auto rest = wholeSeconds % 60;
    return juce::String (seconds < 0.0 ? "-" : "") + juce::String (minutes) + ":" + (rest < 10 ? "0" : "")
           + juce::String (rest) + fraction;
}

} // namespace kvr
