#pragma once

// The FLAGS list, and the names by which the whole interface speaks of a flag
// of the single-clip scan.
//
// The statics below are the one place that names a flag: the list draws them
// and the editor's status line writes them. They are pure functions of their
// arguments: no state, no lock, safe on any thread.

#include "engine/capture/ChannelLayout.h"
#include "engine/check/ClickDetect.h"

#include <juce_graphics/juce_graphics.h>

namespace kvr
{

class ClickList
{
public:
    /** "CUT TO SILENCE", "CUT FROM SILENCE", "CLICK" (definite) or "SPLICE?",
        "CLIP", "OVER", "TRUE PEAK", "0 dBFS"; empty for a kind the list does
        not know. */
    static juce::String kindName (const Click& flag);

    /** The flag's value. Cuts, clicks and unknown kinds: the level rounded to
        an integer (ties to even), " dBFS". CLIP: its sample count, " smp",
        after the signed level and two blanks when it lies above 0.05 dBFS
        ("+0.3 dBFS  12 smp"). OVER and TRUE PEAK: the signed level, " dBFS" or
        " dBTP". 0 dBFS: the sample count, " smp". A signed level has "+" above
        0.005, "−" (U+2212) below -0.005 and no sign between, then one decimal:
        0.004 dBTP reads "0.0 dBTP". */
    static juce::String valueText (const Click& flag);

    /** The channels the flag is on, named by the layout and joined by one
        blank ("L Rs"); "ALL" when the layout has 2 to 31 channels and the flag
        is on every one. The channels are the mask's bits, or the flag's own
        channel when the mask is 0; a bit past the layout's names is named
        "ch" + its one-based number, and a channel that has no mask bit (32
        and up) is named by itself. */
    static juce::String channelNames (const Click& flag, const ChannelLayout& layout);
};

} // namespace kvr
