#pragma once

// The simple auditory model behind the tile grid and the difference
// envelopes: a tile's level spreads to the bands above it at 10 dB per Bark
// and to the bands below it at 27 dB per Bark, so a band close to a much
// louder neighbour hides under that neighbour's skirt.

#include <vector>

namespace kvr
{

struct DiffMap;

/** Critical-band rate of a frequency in Bark (Zwicker's approximation),
    in single precision. */
float barkOf (float hz);

/** How far a level falls from one band to its neighbour: up[k] from band
    k - 1 up to band k, down[k] from band k + 1 down to band k, measured
    between the bands' geometric centres. up[0] and down[K - 1] stay 0 and
    are never read. Empty for maps of fewer than two bands. */
struct BandSpreading
{
    std::vector<float> up;
    std::vector<float> down;
};

BandSpreading bandSpreadingOf (const DiffMap& map);

/** Raises the K levels of one frame (dB) to the skirts of their louder
    neighbours: first upwards through the bands, then downwards, each step
    from the value just raised, so a loud band's skirt keeps falling band by
    band. Does nothing for fewer than two bands. */
void spreadAcrossBands (float* levels, const BandSpreading& spreading);

} // namespace kvr
