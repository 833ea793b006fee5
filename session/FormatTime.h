#pragma once

#include <juce_core/juce_core.h>

namespace kvr
{

/** A time as every view and the editor show it: minutes, ":", then the
    seconds with 1 decimal (3 when precise), with a "0" in front when they have
    a single digit before the point, and "-" in front of a negative time:
    75.26 gives "1:15.3", 5.5 precise gives "0:05.500".

    The time is rounded to the shown precision before it is split into
    minutes and seconds, so 59.96 reads "1:00.0", never "0:60.0". A time that
    is not finite, or too large to count in whole thousandths, reads "-:--.-"
    ("-:--.---" precise). Pure; safe on any thread. */
juce::String formatTime (double seconds, bool precise);

} // namespace kvr
