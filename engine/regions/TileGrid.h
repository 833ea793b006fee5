#pragma once

// Which tiles of the difference map stand out of bounce-to-bounce randomness.
// For every tile of one channel, or of all channels together: the level of the
// signals, what is left when level-compensated A is subtracted from B, how far
// that residual stands above a masking threshold, and B's level against A's
// once both sit on a floor just under that threshold. Per band, how well it
// usually nulls and how much its level difference usually wanders; per frame,
// the overall null, the broadband level change and the mid-band null against
// its surroundings. score () weighs all of these into one margin per tile.

#include "engine/compare/DiffMap.h"

#include <cstdint>
#include <vector>

namespace kvr
{

/** The tile scores of one channel or of all channels. Per-tile vectors have
    frames × bands entries at frame × bands + band. A default grid has no
    tiles and levelFloor -200. Made by computeGrid, then only read: score,
    levelScore and levelScoreOf may run at once on one grid. */
struct TileGrid
{
    int frames = 0;
    int bands = 0;
    std::vector<float> audibleDb;        // residual above the masking threshold, at most 6; smoothed in time where bandFloor > -60
    std::vector<float> diffDb;           // B against A, both on a floor 25 dB under the masking threshold; smoothed likewise
    std::vector<float> refDb;            // the louder of A and B
    std::vector<float> residualDb;       // B minus level-compensated A
    std::vector<float> frameNullDb;      // per frame: residual against reference over all bands, -120 to 6
    std::vector<float> bandFloor;        // per band: median audibleDb over matched loud tiles; -120 without statistics
    std::vector<float> bandSigma;        // per band: median absolute deviation of diffDb there (unscaled); 0 without statistics
    float levelFloor = -200.0f;          // median loudest refDb of the matched frames, minus 20
    std::vector<float> frameDelta;       // per frame: median diffDb of the bands within 25 dB of the loudest
    float frameDeltaSigma = 0.0f;        // median absolute deviation of frameDelta over the matched loud frames
    std::vector<float> midContrast;      // per frame: mid-band null of the half second around against its context
    std::vector<uint8_t> midBand;        // per band: 1 when it reaches above 200 Hz and starts below 5 kHz

    /** The margin in dB by which a tile stands out at a sensitivity (the
        user's, -50 to -10 dB); 0 or more counts as changed. -100 when the
        tile's residual is below -96 dB: nothing to measure. Indices are not
        checked. */
    float score (int frame, int band, float sensitivityDb) const;

    /** The level part of score alone: the tile's level difference against the
        larger of the band's wander and the change a difference at the
        sensitivity could make. -100 when the residual is below -96 dB. */
    float levelScore (int frame, int band, float sensitivityDb) const;

    /** The same level part for a level difference the caller supplies, with
        no residual test. */
    float levelScoreOf (int band, float diffDb, float sensitivityDb) const;
};

/** TileGrid::score at one sensitivity, for loops over many tiles: the level
    change a difference at the sensitivity can make is worked out once, and a
    frame's broadband term once per frame by scoreFrame. The values are
    score's, bit for bit (score itself is made by one). Holds the grid by
    reference; its calls may run at once. Indices are not checked. */
class TileScorer
{
public:
    TileScorer (const TileGrid& grid, float sensitivityDb);

    /** score (frame, band, sensitivity). */
    float operator() (int frame, int band) const;

    /** score of every band of one frame, into out (grid.bands values). */
    void scoreFrame (int frame, float* out) const;

private:
    template <typename BroadbandOfFrame>
    float tile (int frame, int band, const BroadbandOfFrame& broadband) const;
    float broadbandOf (int frame) const;

    const TileGrid& grid;
    const float sensitivityDb;
    const float levelChange;   // the largest level change a difference at the sensitivity can make
};

/** Frame counts and time steps of the grid at a rate and hop; each count is at
    least 1. */
struct GridSpans
{
    float hopMs = 0.0f;           // hop / rate × 1000, single precision
    float forwardFallDb = 0.0f;   // masking fall per frame forward in time, 0.35 dB per ms
    float backwardFallDb = 0.0f;  // masking fall per frame backward in time, 0.8 dB per ms
    int smoothReach = 1;          // frames either side of the time smoothing, 0.2 s
    int midNullReach = 1;         // frames either side of the mid-band null, 0.25 s
    int contrastBlock = 1;        // frames per block of midContrast, 0.125 s
    int contrastGap = 1;          // context frames closer than this (0.75 s) are left out
    int contrastReach = 1;        // context reaches this far either side, 3 s
    int coherenceBlock = 1;       // frames per entry of the coherence dump, 1 s
};

GridSpans gridSpansFor (double sampleRate, int hop);

/** The grid of one channel of the map, or of the mean over all channels for
    channel -1, with A-on-B's level compensated by comp. Reads only the map and
    comp (and the environment, on every call): with KVR_COH_DEBUG set the
    coherence per second of the first channel, with KVR_GRID_DEBUG the grid's
    statistics (and, with KVR_GRID_AT set to a time in seconds, six seconds of
    midContrast from there) are printed on the standard output. Reentrant.

    The work is spread over workerCount() workers; the grid is the same,
    value for value, whatever their number.

    A grid of no frames (the default) means the map had none or memory ran
    out (on any of the workers); it must not be scored. */
TileGrid computeGrid (const DiffMap& map, int channel, const Compensation& comp);

/** computeGrid spread over the given number of workers (taken into 1 to 8),
    for callers that share the workers out among several jobs. */
TileGrid computeGrid (const DiffMap& map, int channel, const Compensation& comp, int workers);

} // namespace kvr
