#pragma once

// The editor's box of whole-selection readings. Comparing, it shows how far B
// sits from A (OFFSET), how much louder or quieter it is (LEVEL), the largest
// tonal and dynamic differences (TONE, DYNAMICS) and how deeply the two cancel
// (NULL), with MATCH toggles on the LEVEL, TONE and DYNAMICS rows. With a
// single capture it shows that capture's sample and true peak instead.
//
// Message thread only. The editor owns the panel, installs onMatchToggle,
// calls setData on every session update and writes peakLevels and
// originOffset itself; the panel only reports the toggles, the editor applies
// them. The comparison is immutable shared data; paint never locks and never
// scans the difference map: the null depth is taken once per comparison and
// level compensation.

#include "engine/check/ClickDetect.h"
#include "engine/compare/Comparison.h"
#include "engine/compare/DiffMap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace kvr
{

class GlobalPanel : public juce::Component
{
public:
    /** The rows with a MATCH toggle, in the order of the settings' matchLevel,
        matchTone and matchDynamics. */
    enum Row : int
    {
        Level = 0,
        Tone = 1,
        Dynamics = 2
    };

    GlobalPanel();
    ~GlobalPanel() override;

    /** A MATCH toggle was clicked; on is its new state. Unset: only the text changes. */
    std::function<void (Row row, bool on)> onMatchToggle;

    /** The toggles of the LEVEL, TONE and DYNAMICS rows, indexed by Row;
        "MATCHED" while on, "MATCH" while off; shown only with a comparison. */
    std::array<juce::TextButton, 3> matchButtons;

    std::shared_ptr<const Comparison> comparison;   // written by setData
    DiffSettings settings;                          // the match flags shown; written by setData
    bool analysing = false;                         // the session's comparison runs; written by setData
    std::optional<PeakLevels> peakLevels;           // the lone capture's peaks; written by the editor
    std::optional<int64_t> originOffset;            // B's host-timeline start minus A's; written by the editor

    /** Stores the three, lays out, sets the toggles to the match flags without
        notification, refreshes their texts and repaints. Takes the null depth
        of a new comparison or level compensation. */
    void setData (std::shared_ptr<const Comparison> newComparison, const DiffSettings& newSettings,
                  bool isAnalysing);

    /** Each toggle reads "MATCHED" while on and "MATCH" while off. */
    void syncMatchText();

    /** The TONE text: the band that deviates most from the median tone
        difference, as "+1.5 dB at 2.5 kHz"; "same" without a spread, without
        valid bands or below 0.1 dB. */
    static juce::String toneSummary (const DiffMap& map);

    /** The DYNAMICS text: the change of the dynamics curve from its first to
        its last point, as "1.2 dB more compressed" (or "less"); "same" without a
        spread, with fewer than two points or below 0.1 dB. */
    static juce::String dynamicsSummary (const DiffMap& map);

    /** mainSpanOffset of a comparison whose alignment matched something;
        empty otherwise. */
    static std::optional<double> mainOffset (const Comparison& comparison);

    /** Whether an offset (samples, A position - B position) is worth a
        caution: with the host-timeline origin difference, when it differs from
        that by 0.005 samples or more; without one, when it is shorter than two
        seconds at the rate. */
    static bool offsetIsShift (double offset, std::optional<int64_t> origin, double sampleRate);

    /** One row as paint draws it. */
    struct Line
    {
        juce::String label;
        juce::String value;
        bool highlighted = false;
        juce::Colour valueColour;
    };

    /** Everything paint writes: the header's status ("COMPARING", "B AGAINST A"
        or empty), whether the panel compares (a comparison with a difference
        map of a positive rate and an alignment that matched something), and
        the five rows OFFSET, LEVEL (or PEAK), TONE, DYNAMICS and NULL. */
    struct Shown
    {
        juce::String status;
        bool compare = false;
        std::array<Line, 5> lines;
    };

    Shown shown() const;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void takeNull();

    // The null depth and what it was taken for.
    std::shared_ptr<const Comparison> nullComparison;
    float nullGain = 1.0f;
    float nullDb = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GlobalPanel)
};

} // namespace kvr
