#pragma once

// The single-clip check: one capture scanned on its own, without a reference,
// for glitches (cuts to and from silence, clicks, possible splices) and level
// flags (flat tops, samples at or over full scale, true peaks). Every finding is
// one Click record; filterClicks decides which of them the user sees.
//
// Non-finite samples (NaN, ±Inf, possible in float material) are read as
// silence by every scan here: they never reach a median, a prediction or a
// level, and give the same flags as zeros in their place would.

#include "engine/capture/CapturedAudio.h"
#include "engine/toolkit/Workers.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kvr
{

/** One flag of the single-clip check. A field that its kind does not use is 0
    (false). */
struct Click
{
    /** What was found; the FLAGS list shows "CUT TO SILENCE", "CUT FROM
        SILENCE", "CLICK" (definite) or "SPLICE?", "CLIP", "OVER", "TRUE PEAK"
        and "0 dBFS". */
    enum class Kind : uint32_t
    {
        CutToSilence = 0,
        CutFromSilence = 1,
        Click = 2,
        Clip = 3,
        Over = 4,
        TruePeak = 5,
        ZeroDbfs = 6
    };

    Kind kind = Kind::CutToSilence;

    /** Cuts and clicks: the first sample after the step (the step lies between
        position - 1 and position); 0 or the capture's length for a cut at its
        very start or end. Level flags: the first sample of the flagged stretch. */
    int64_t position = 0;

    int32_t channel = 0;          // where it was found (after merging: of the record kept)
    uint32_t channelMask = 0;     // bit c for every channel c < 32 that shows it; see maskFor
    float jumpDb = 0.0f;          // the step at position, dBFS (0 for level flags)
    float levelDb = 0.0f;         // what the FLAGS list shows: dBFS, dBTP for TRUE PEAK
    float scoreDb = 0.0f;         // how far the event stands out, dB (0 for level flags)
    float residualDb = 0.0f;      // clicks: forward prediction error at position, dBFS
    float flatness = 0.0f;        // cuts: spectral flatness 0..1 around position
    bool definite = false;        // clicks: a sure click rather than a splice candidate
    float asymmetryDb = 0.0f;     // clicks: forward against backward prediction error, dB
    float levelStepDb = 0.0f;     // clicks: 10 ms RMS after minus before, dB
    float afterResidualDb = 0.0f; // clicks: typical prediction error just after, dB re the block
    int64_t end = 0;              // level flags: one past the flagged stretch
    int32_t count = 0;            // level flags: samples (or intervals) in the stretch

    /** The mask bit of a channel. A 32-bit mask has no bit for channels 32 and
        above: their flags carry channel alone and a mask without their bit. */
    static constexpr uint32_t maskFor (int channelIndex) noexcept
    {
        return channelIndex >= 0 && channelIndex < 32 ? uint32_t (1) << channelIndex : 0u;
    }
};

/** What the user chose to see. */
struct ClickSettings
{
    float sensitivity = 0.0f;          // splice sensitivity 0..1; 0 shows no splice candidate
    float truePeakCeilingDb = -1.0f;   // TRUE PEAK flags at or below it are hidden
};

/** The two level readings of a capture; -200 each for silence or no channels. */
struct PeakLevels
{
    float peakDb = -200.0f;       // sample peak, dBFS
    float truePeakDb = -200.0f;   // peak of the reconstructed waveform, dBTP; never below peakDb
};

/** What probeClicks measured on one channel. Levels in dB; a measurement that
    cannot be taken there (a block too near either end) is 0. */
struct ClickProbe
{
    int channel = 0;
    int64_t position = -1;        // the sample after the largest step near the asked position; -1: none
    float jumpDb = -140.0f;       // that step, dBFS
    float forwardDb = 0.0f;       // forward prediction error at position re its block's noise level
    float backwardDb = 0.0f;      // backward prediction error at position - 1 re its block's noise level
    float flatness = 0.0f;        // spectral flatness of the 128 samples around position
    float peakDb = -140.0f;       // peak within 5 ms either side, dBFS
    float beforeDb = -200.0f;     // RMS of the 10 ms before
    float afterDb = -200.0f;      // RMS of the 10 ms after
    float sharpestChangeDb = 0.0f; // largest 1 ms level change within ±2 ms
};

/** The glitch scan over all channels: cuts to and from silence, clicks and
    splice candidates, sorted by position (ties by kind, then channel).

    Empty when the capture has no channel, fewer than 4096 samples or no
    positive finite rate, when a progress report is refused (all but the final
    1.0, whose answer is ignored), or when nothing is found. nullopt when
    memory runs out, on the calling thread or on a worker: nothing partial is
    returned, and no empty list stands for a scan that memory cut short.

    KVR_CLICK_THREADS sets the worker count of the click detector (at most the
    channel count, no cap of 8); KVR_PROFILE, read once per process, prints the
    stage timings on standard error. */
std::optional<std::vector<Click>> findClicks (const CapturedAudio& capture, const ProgressFn& progress);

/** The level flags of all channels, sorted by position: CLIP (a flat run of 3
    or more samples at or above 0.9999), 0 dBFS and OVER (single samples above
    1.0001), and TRUE PEAK where the waveform between samples rises above the
    detection level: -3 dBTP, or the ceiling when that is lower, so that a
    ceiling below -3 still sees its peaks (a caller that lowers the ceiling
    below -3 scans again). Flags of one kind within 50 ms merge; level flags
    near a CLIP (and TRUE PEAK near any sample flag) are dropped.

    True peaks are looked for only in the intervals that open at samples 12
    to length - 13 of a channel, where the interpolator has all its taps: a
    loud sample nearer either end, or in a channel of fewer than 25 samples,
    is flagged only as a sample flag (measurePeakLevels still reads it, as the
    sample peak).

    Empty when a progress report is refused or when nothing is found; nullopt
    when memory runs out. */
std::optional<std::vector<Click>> findPeaks (const CapturedAudio& capture, const ProgressFn& progress,
                                             float truePeakCeilingDb = ClickSettings().truePeakCeilingDb);

/** Sample peak and true peak of the capture; -200/-200 for silence, no
    channels, or when memory runs out. */
PeakLevels measurePeakLevels (const CapturedAudio& capture);

/** The flags to show, in the order given: sure clicks, cuts and sample flags
    always; splice candidates from sensitivity 0.25 on, when their jump and
    score reach the sensitivity's limits; TRUE PEAK flags above the ceiling.
    nullopt when memory runs out. */
std::optional<std::vector<Click>> filterClicks (const std::vector<Click>& flags, const ClickSettings& settings);

/** Extends the channelMask of every cut flag to the other channels (below 32)
    that show the same cut at its position; other kinds are left alone. */
void widenChannels (const CapturedAudio& capture, std::vector<Click>& flags);

/** A diagnostic: per channel, the largest step within radius of position and
    what the detectors measure there. Empty for a capture without channels. */
std::vector<ClickProbe> probeClicks (const CapturedAudio& capture, int64_t position, int radius);

} // namespace kvr
