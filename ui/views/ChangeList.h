#pragma once

// The CHANGES list, and the names by which the whole interface speaks of a
// change region.
//
// The list: one row of 44 px per region of the current comparison, with its
// number, title (kind and channels), time range and a line of detail, under a
// "CHANGES" header with the row count. Message thread only. The editor owns
// it, installs onSelect, hands over the comparison and its regions with
// setData (the list keeps the shared pointers to const and never changes
// them), chooses rows with setSelected and sets emptyText and the origins
// directly, repainting when it changes them. Painting reads only those
// members: it never locks and never calls the session.
//
// The statics below are the one place that names a region: the list draws
// them, the change map colours its marks with kindColour, and the editor's
// status line writes describe with detail. They are pure functions of their
// arguments: no state, no lock, safe on any thread.
//
// Kinds: a region whose kind holds a value outside Level to Edited is named,
// coloured and described as a Level region, so that a value the engine may
// add later reads as a level change rather than as nonsense; its row's detail
// line is that of a removal (the seconds of A and where they lay in A).

#include "engine/compare/Comparison.h"
#include "engine/regions/ChangeRegion.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kvr
{

class ChangeList : public juce::Component,
                   public juce::ListBoxModel
{
public:
    ChangeList();
    ~ChangeList() override;

    /** Called with the row the user chose, by a click (a click that changes
        the selection may report the same row twice) or by the keys that move
        the selection; -1 when the selection was cleared. Never called by
        setData or setSelected. Unset: nothing is reported. */
    std::function<void (int row)> onSelect;

    /** The rows, 44 px high; transparent, without outline (paint draws the
        frame). Public for the editor's keys and for tests. */
    juce::ListBox listBox;

    /** Null before the first comparison: no count, no message, no rows. */
    std::shared_ptr<const Comparison> comparison;

    /** The rows in order; null means no list (shown like no comparison). */
    std::shared_ptr<const std::vector<ChangeRegion>> regions;

    /** Shown when a comparison lists nothing; empty means the default
        "No differences above the sensitivity.\nThe two clips null." */
    juce::String emptyText;

    /** Where captures A and B begin on the host's timeline, in samples; 0
        without an origin. Added to A and B positions in every time shown. */
    int64_t originA = 0;
    int64_t originB = 0;

    /** True while the list changes its own content or selection: the list
        box's notifications meanwhile do not reach onSelect. */
    bool updating = false;

    /** Takes both pointers, clears the selection and repaints; onSelect is
        not called. */
    void setData (std::shared_ptr<const Comparison> newComparison,
                  std::shared_ptr<const std::vector<ChangeRegion>> newRegions);

    /** Selects the row and scrolls it into view, or clears the selection for
        a negative row or one past the end; onSelect is not called. */
    void setSelected (int row);

    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool selected) override;
    void selectedRowsChanged (int lastRowSelected) override;
    void listBoxItemClicked (int row, const juce::MouseEvent&) override;

    void paint (juce::Graphics&) override;
    void resized() override;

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

    /** The channels a row's title names after its kind, for a capture B of
        the given channel count and layout: nothing for fewer than two
        channels; the region's own channel when it has one; else, for up to 31
        channels, the names of the channels in channelBits (up to four, else
        their count + " ch"), nothing when those are all channels or none. */
    static juce::String channelSuffix (const ChangeRegion& region, int channels, const ChannelLayout& layout);

    /** A row's second line: the band and level of a level change (and its
        change of content), seconds not in A, seconds of A missing and where,
        cents against A (with the peak when it differs by 3 cents or more, and
        the timing shift when there is one), the timing shift, or the edit's
        change and length. Kinds past Edited take the removal's line. */
    static juce::String detailLine (const ChangeRegion& region, double sampleRate, int64_t originA);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChangeList)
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
