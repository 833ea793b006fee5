#pragma once

// What `kvr-host compare` prints: both clips with their peaks and flags, the
// comparison's global readings as numbers, the change regions for the chosen
// sensitivity and mode, and the render when there was one; as text for a
// reader, or as one JSON object (the README lists its fields).

#include "engine/check/ClickDetect.h"
#include "engine/compare/Comparison.h"
#include "engine/regions/ChangeRegion.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace kvr::host
{

/** One compared clip as the session holds it. */
struct ReportedClip
{
    juce::String name;       // the clip's name ("mix.wav", "demo A")
    juce::String origin;     // the file's full path; empty for the demo
    std::shared_ptr<const CapturedAudio> capture;
    std::optional<PeakLevels> peaks;
    std::vector<Click> flags;   // as the plug-in lists them
};

struct ReportedRender
{
    juce::String path;
    juce::String monitor;   // "a", "b" or "diff"
    bool preview = false;
    std::int64_t start = 0, samples = 0;   // on B's timeline
    float peakDb = -200.0f;                 // of everything written
};

struct CompareReport
{
    ReportedClip a, b;
    std::shared_ptr<const Comparison> comparison;
    std::vector<ChangeRegion> regions;
    DiffSettings settings;
    juce::String modeChoice;   // "auto", "overall" or "detail"
    std::optional<ReportedRender> render;
};

/** The GLOBAL readings of a comparison as numbers: those of a comparison
    whose alignment matched something and that has its measurement map. */
struct Readings
{
    double offsetSamples = 0.0;    // A position = B position + offset (the dominant matched stretch's)
    double offsetSeconds = 0.0;
    bool polarityInverted = false;
    float levelDb = 0.0f;          // B against A
    float toneDb = 0.0f;           // the band standing furthest from the tonal median; 0 when none stands out
    float toneHz = 0.0f;           // its centre; 0 when none
    float dynamicsDb = 0.0f;       // the dynamics curve's end minus its start: below 0, B more compressed
    float nullDb = 0.0f;           // median null depth, level-matched as the settings say
    int nullPercent = 0;           // how much of A cancels B: 100 only at -90 dB or deeper

    /** None without a comparison, a map, an alignment or a match. */
    static std::optional<Readings> of (const Comparison* comparison, const DiffSettings& settings);
};

void writeText (std::ostream& out, const CompareReport& report);
void writeJson (std::ostream& out, const CompareReport& report);

} // namespace kvr::host
