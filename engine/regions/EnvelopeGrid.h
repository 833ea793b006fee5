#pragma once

// How the level difference between B and level-compensated A-on-B drifts,
// band by band: for every tile the median of the masked level difference over
// the surrounding second of matched, clearly audible tiles, and per band the
// usual value of that running median and its robust spread. A slow change in
// some bands (a fader move, an equaliser that comes and goes) leaves its
// band's usual range even where each tile is lost in bounce-to-bounce
// randomness.

#include "engine/compare/DiffMap.h"

#include <cstdint>
#include <vector>

namespace kvr
{

/** Per-tile vectors have frames × bands entries at frame × bands + band. A
    default grid has no tiles. */
struct EnvelopeGrid
{
    int frames = 0;
    int bands = 0;
    std::vector<float> deltaDb;      // running median of B - A (dB) over a second of matched valid tiles; 0 with fewer than 8
    std::vector<uint8_t> valid;      // 1: the tile is audible on its own (above -60 dB, within 20 dB of its masking threshold)
    std::vector<float> bandSpread;   // per band: 1.4826 × MAD of its running medians; 1e9 with fewer than 20
    std::vector<float> bandMedian;   // per band: median of its running medians; 0 with fewer than 20
};

/** The envelopes of one channel of the map, or of the mean over all channels
    for channel -1, with A-on-B's level compensated by comp. Reads nothing but
    its arguments and prints nothing; reentrant.

    A grid of no frames (the default) means the map had none or memory ran
    out. */
EnvelopeGrid computeEnvelope (const DiffMap& map, int channel, const Compensation& comp);

} // namespace kvr
