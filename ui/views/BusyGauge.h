#pragma once

// Shows that background work runs: SCANNING or ANALYSING with dots that step
// every twelfth call, above a thin bar that sweeps while a capture's flags are
// scanned or fills with the comparison's progress. Hidden when nothing runs.
//
// Message thread only. The editor's 30 Hz timer calls set on every tick with
// copies of the session's flags and progress; the gauge never reads the
// session itself.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace kvr
{

class BusyGauge : public juce::Component
{
public:
    enum State : int
    {
        Idle = 0,
        Scanning = 1,
        Analysing = 2
    };

    BusyGauge();
    ~BusyGauge() override;

    /** One tick of the editor's timer. Idle hides the gauge at once, without a
        repaint. Otherwise the gauge is shown; Scanning moves the sweep by 1/45
        of a turn and repaints; Analysing stores and draws a progress that moved
        by 0.005 or more, and otherwise repaints only when the dots advanced or
        the state changed. Every non-idle call ticks the dots. The counters run
        on across states and are never reset. */
    void set (State newState, float newProgress);

    /** Read by the owner and the tests; written only by set. */
    State state = Idle;
    float progress = 0.0f;   // the last Analysing progress drawn
    float phase = 0.0f;      // the sweep, 0 to below 1
    int64_t ticks = 0;       // non-idle calls since construction (64-bit: 30 Hz outlasts an int)
    int dots = 0;            // 0 to 3

    /** The label drawn above the bar: "ANALYSING" or "SCANNING", then the dots
        padded with blanks to three characters. */
    juce::String label() const;

    void paint (juce::Graphics&) override;

private:
    /** Counts a tick; true when the dots advanced. */
    bool tickDots();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BusyGauge)
};

} // namespace kvr
