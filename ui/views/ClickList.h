#pragma once

// The FLAGS list, and the names by which the whole interface speaks of a flag
// of the single-clip scan.
//
// The list: one row of 30 px per flag of capture A, then of capture B, with
// the capture's letter, the time, the kind, the channels and the value, under
// a "FLAGS" header (with SCANNING and stepping dots while a scan runs) and a
// row of three group toggles: GLITCH, CLIP and TP (true peak). Message thread
// only. The editor owns it, installs onSelect, onGroupToggle and the
// sensitivity slider's callback, hands over the filtered flags with setData
// (the list copies them into rows, so it never depends on the vectors it was
// given), pushes the group counts with setGroups, chooses rows with
// setSelected, sets the layouts and origins directly and drives the dots
// through scanning, scanTicks and dots, repainting when it changes them.
// Painting reads only the members: it never locks and never calls the
// session.
//
// The statics below are the one place that names a flag: the list draws them
// and the editor's status line writes them. They are pure functions of their
// arguments: no state, no lock, safe on any thread.

#include "engine/capture/ChannelLayout.h"
#include "engine/check/ClickDetect.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kvr
{

class ClickList : public juce::Component,
                  public juce::ListBoxModel
{
public:
    ClickList();
    ~ClickList() override;

    /** One row: the capture (0 = A, 1 = B) and a copy of its flag. */
    struct Row
    {
        int slot = 0;
        Click click;
    };

    /** Called with the row the user chose, by a click (a click that changes
        the selection may report the same row twice) or by the keys that move
        the selection; -1 when the selection was cleared. Never called by
        setData or setSelected. Unset: nothing is reported. */
    std::function<void (int row)> onSelect;

    /** The splice sensitivity, 0 to 1 in steps of 0.01, 0 at first: a hidden
        child that carries the control's tooltip; the editor installs its
        onValueChange. */
    juce::Slider glitchSensitivity;

    /** The group toggles, by group index: 0 GLITCH (kinds cut to silence, cut
        from silence, click), 1 CLIP (clip, over, 0 dBFS), 2 TRUE PEAK. Each
        starts on, flips on a click and then calls onGroupToggle. */
    std::array<juce::TextButton, 3> groupToggles;

    /** Called with a group's index and its toggle's new state after a click on
        the toggle. Unset: the toggle still flips, nothing is reported. */
    std::function<void (int group, bool shown)> onGroupToggle;

    /** The channel layouts of captures A and B; channels are shown for a
        capture whose layout has two names or more. */
    ChannelLayout layoutA;
    ChannelLayout layoutB;

    /** Where captures A and B begin on the host's timeline, in samples; 0
        without an origin. Added to the flag's position in the time shown. */
    int64_t originA = 0;
    int64_t originB = 0;

    /** The rows, 30 px high; transparent, without outline (paint draws the
        frame). Public for the editor's keys and for tests. */
    juce::ListBox listBox;

    /** The list's rows in order: A's flags, then B's. The editor reads them
        to find the flag of a row. */
    std::vector<Row> rows;

    /** The sample rate of each capture's positions, by slot (0 = A, 1 = B);
        48000 until the first setData. */
    std::array<double, 2> sampleRate { 48000.0, 48000.0 };

    /** A captured slot's flags are still being scanned: the header shows
        SCANNING and the empty-list message is never shown. */
    bool scanning = false;

    /** Capture A's flag list was present at the last setData: an empty list
        then reads "Nothing flagged in the groups shown.". B's list alone
        never brings the message. */
    bool hasFlagsA = false;

    /** The editor's tick counter and the number of dots (0 to 3) after
        SCANNING. */
    int scanTicks = 0;
    int dots = 0;

    /** True while the list changes its own content or selection: the list
        box's notifications meanwhile do not reach onSelect. */
    bool updating = false;

    /** Rebuilds rows from A's flags then B's (a null list gives no rows),
        keeps each capture's rate (positions of A are timed at A's rate, of B
        at B's), scanning and whether A's list was present, clears the
        selection and repaints; onSelect is not called. */
    void setData (std::shared_ptr<const std::vector<Click>> flagsA, std::shared_ptr<const std::vector<Click>> flagsB,
                  double sampleRateA, double sampleRateB, bool scanning);

    /** The toggles read "GLITCH", "CLIP" and "TP", two blanks and the group's
        count; each is on when its bit (0, 1, 2) of shown is set. No callback
        is called and the rows stay as they are. */
    void setGroups (const std::array<int, 3>& counts, int shown);

    /** Selects the row and scrolls it into view, or clears the selection for
        a negative row or one past the end; onSelect is not called. */
    void setSelected (int row);

    /** The time of a row: its position moved by its capture's origin, at its
        capture's rate, with three decimals ("180:00.000"). */
    juce::String timeText (const Row& row) const;

    /** The channel text of a row with room px for it: channelNames, or the
        number of its channels + " ch" when the names are wider than room. */
    static juce::String channelText (const Click& flag, const ChannelLayout& layout, float room);

    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool selected) override;
    void selectedRowsChanged (int lastRowSelected) override;
    void listBoxItemClicked (int row, const juce::MouseEvent&) override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** "CUT TO SILENCE", "CUT FROM SILENCE", "CLICK" (definite) or "SPLICE?",
        "CLIP", "OVER", "TRUE PEAK", "0 dBFS"; empty for a kind the list does
        not know. */
    static juce::String kindName (const Click& flag);

    /** The colour of the flag kind's group, wherever a flag is drawn: CLIP's
        for CLIP, OVER and 0 dBFS, TRUE PEAK's for true peaks, GLITCH's for
        cuts, clicks, splices and unknown kinds. */
    static juce::Colour groupColour (Click::Kind kind);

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

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ClickList)
};

} // namespace kvr
