#pragma once

// The time-frequency measurements of A rendered on B's timeline (A-on-B)
// against B: for every channel, frame and sixth-octave band the band powers of
// both signals and their cross spectrum, from which the later stages derive
// nulls, level differences and coherence. The map also carries the frame and
// band layout, where the alignment matched, and the level, tone and dynamics
// estimates (LevelToneDynamics.h).

#include "engine/toolkit/Workers.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

namespace kvr
{

struct Alignment;

/** The level gain applied to A-on-B whenever tiles are read: A's energies are
    multiplied by levelGain², the cross term by levelGain. */
struct Compensation
{
    float levelGain = 1.0f;
};

/** a: level-compensated A-on-B energy; b: B energy; residual: energy of B
    minus level-compensated A-on-B, never below 0. */
struct TileEnergy
{
    float a = 0.0f;
    float b = 0.0f;
    float residual = 0.0f;
};

/** One tile in dB: nullDb is the residual against the louder signal (at most
    6); diffDb is B against A, each lifted by 1e-14 so that silence never reads
    minus infinity; refDb and residualDb read -300 for silence. */
struct TileReading
{
    float nullDb = 0.0f;
    float diffDb = 0.0f;
    float refDb = 0.0f;
    float residualDb = 0.0f;
};

/** The measurements of one comparison. Filled by measureTiles (once after
    rendering A-on-B, again after a tone or dynamics correction) and by the
    estimates; read only once the comparison is published.

    Tile index of channel c, frame f, band k in aPower, bPower, crossRe and
    crossIm: ((c·frames) + f)·bands + k. Frame f belongs to B position hop·f,
    the centre of its analysis window. All four tile values carry one scale so
    that a unit sine centred on a bin whose neighbours lie in the same band
    reads a band power of 1 (0 dB), the signals taken times signalScale. */
struct DiffMap
{
    double sampleRate = 0.0;             // B's rate
    int hop = 512;                       // frame step in samples of B
    int window = 4096;                   // analysis length N, a power of two
    int frames = 0;                      // F
    int bands = 0;                       // K
    int channels = 0;                    // measured channels C
    float signalScale = 1.0f;            // both signals are measured times this power of two: 1, or for
                                         // a peak beyond headroom::ceiling its headroom::scaleFor
    std::vector<float> bandLowHz;        // K: first bin of the band · rate / N
    std::vector<float> bandHighHz;       // K: the bin just above the band · rate / N
    std::vector<float> aPower;           // C·F·K: band power of A-on-B
    std::vector<float> bPower;           // C·F·K: band power of B
    std::vector<float> crossRe;          // C·F·K: sum over the band of Re(B·conj(A))
    std::vector<float> crossIm;          // C·F·K: sum over the band of Im(B·conj(A))
    std::vector<uint8_t> frameState;     // F: 0 unmatched, 1 matched, 2 matched near an inner span edge

    float levelDb = 0.0f;                // level of B against A-on-B
    std::vector<float> toneRe;           // K: complex tone gain per band, 1 = none
    std::vector<float> toneIm;           // K: 0 = none
    std::vector<float> toneDb;           // K: tone difference per band in dB
    std::vector<uint8_t> toneValid;      // K: the band's tone gain is trusted
    std::vector<float> frameGainDb;      // F: dynamics gain of A-on-B, 0 = none
    bool toneApplied = false;            // A-on-B's tone was corrected
    bool dynamicsApplied = false;        // A-on-B's dynamics were corrected
    std::vector<float> curveLevelDb;     // dynamics curve: A level of each point, ascending
    std::vector<float> curveGainDb;      // dynamics curve: gain of A at that level
    float toneAmount = 0.0f;             // spread of the tone difference in dB; 0 = nothing to correct
    float dynamicsAmount = 0.0f;         // spread of the dynamics curve in dB; 0 = nothing to correct

    /** Energies of one tile with A-on-B's level compensated; channel -1 gives
        the mean over the channels. Indices are not checked. */
    TileEnergy tile (int channel, int frame, int band, const Compensation& comp) const;
};

/** The one rule every reader builds its compensation by: the overall level
    difference when levels are matched (0 when it stands for no reading, at
    -100 dB or below), else unity. */
Compensation compensationFor (const DiffMap& map, bool matchLevel);

TileReading readTile (const DiffMap& map, int channel, int frame, int band, const Compensation& comp);

/** The typical null depth of the comparison: the median over the matched
    frames (those away from span edges) of the frame's residual against its
    reference, frames below -70 dB left out. -120 when no frame is left, and
    never below -120. */
float medianNullDb (const DiffMap& map, const Compensation& comp);

/** The frame and band layout for B of numSamples at sampleRate, measured
    over the given number of channels; no bands unless the rate is positive.
    Every band holds bins of the window (1 to N/2), so below about 50 Hz,
    where 25 Hz lies past the last bin, there are no bands either. */
struct TilePlan
{
    int window = 0;                      // N: the largest power of two up to 1.5 × 85 ms, at least 256
    int hop = 0;                         // N / 8, doubled while the frames would exceed the limit
    int frames = 0;
    int channels = 0;                    // at least 1
    std::vector<int> bandLowBin;         // band k holds bins [bandLowBin[k], bandHighBin[k])
    std::vector<int> bandHighBin;
    std::vector<float> bandLowHz;
    std::vector<float> bandHighHz;
};

/** channels is what the map asks for, bChannels what B has: the plan measures
    min of the two, at least 1. */
TilePlan planTiles (double sampleRate, int64_t numSamples, int channels, int bChannels);

/** Fills the measurement part of the map (window, hop, frames, bands,
    channels, band edges, the four tile vectors and the frame states) from B's
    samples and A-on-B (B's channel count by B's length), reading the map's
    sampleRate, channels and signalScale. When channels equals B's channel
    count every channel is measured on its own; otherwise both signals are
    measured as the mean of B's channels. The estimate fields are left as they
    are.

    Spreads the frames over up to 8 workers; progress receives the fraction of
    frames done. Returns false when the callback asked to stop, when memory ran
    out or when the map has no sample rate; the map is then partly filled and
    must not be read. */
bool measureTiles (DiffMap& map, const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB,
                   const Alignment& alignment, const ProgressFn& progress);

} // namespace kvr
