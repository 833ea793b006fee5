#pragma once

// The CHANGES list, and the names by which the whole interface speaks of a
// change region.
//
// The statics below are the one place that names a region: the list draws
// them, the change map colours its marks with kindColour, and the editor's
// status line writes describe with detail. They are pure functions of their
// arguments: no state, no lock, safe on any thread.
//
// Kinds: a region whose kind holds a value outside Level to Edited is named,
// coloured and described as a Level region everywhere, so that a value the
// engine may add later reads as a level change rather than as nonsense.

#include "engine/regions/ChangeRegion.h"

#include <juce_graphics/juce_graphics.h>

#include <cstdint>

namespace kvr
{

class ChangeList
{
public:
    /** The row title: "LOUDER", "QUIETER" or "CHANGED" (level change beyond
        +0.5 dB, below -0.5 dB, or between), "PART ADDED / UP" or
        "PART GONE / DOWN" for a level change confined to part of the
        material (by the sign of its level, 0 dB counting as up), "NEW IN B",
        "REMOVED", "PITCH ↑" or "PITCH ↓" (by the sign of pitchCents),
        "TIMING LATE" or "TIMING EARLY" (by the sign of timingMs), "EDITED". */
    static juce::String kindName (const ChangeRegion& region);

    /** The colour of the kind: NEW IN B louder, REMOVED quieter, PITCH pitch,
        TIMING timing; EDITED from changed towards flagGlitch as the edit's
        change grows from 1 to 7; a level change from changed towards louder
        (B louder) or quieter (B quieter), full at +-3 dB. */
    static juce::Colour kindColour (const ChangeRegion& region);

    /** Where the region lies, as host-timeline times: "at <B start>" for
        REMOVED, "<B start> – <B end>" for the others, times with three
        decimals at the given rate (B's), each position moved by its capture's
        origin (0 for none). With detail, the amount follows after two blanks:
        seconds of A missing and where they were in A, seconds not in A,
        cents and peak cents (and the timing shift when there is one), the
        timing shift, the edit's change, or the band and the level. A rate of
        0 or less gives unreadable times ("-:--.---"), never a crash. */
    static juce::String describe (const ChangeRegion& region, double sampleRate, bool withDetail,
                                  int64_t originA, int64_t originB);
};

/** A pitch amount: the cents rounded to the nearest integer (ties to even),
    signed by the rounded value with "+" or "−" (U+2212), then " cent":
    12.4 gives "+12 cent", -0.4 gives "+0 cent", -0.6 "−1 cent". */
juce::String centsText (float cents);

/** A timing shift: below 10 ms with one decimal, from there in JUCE's general
    format (up to six significant digits, no trailing zeros), and in whole
    milliseconds from the point where that format would turn scientific (a
    million, after its rounding); the number keeps its own ASCII sign, then
    " ms late" (0 and up) or " ms early": 9.96 gives "10.0 ms late", 12.5
    "12.5 ms late", -3.5 "-3.5 ms early", 1234567 "1234567 ms late". */
juce::String shiftText (float ms);

} // namespace kvr
