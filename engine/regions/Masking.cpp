/*
 * Maps frequency to Bark and spreads each frame's band levels onto neighbouring bands.
 * bandSpreadingOf derives per-band slopes from a DiffMap's band edges, and spreadAcrossBands
 * applies them in place to one frame. The levels array must hold as many bands as the map the
 * spreading came from.
 */
#include "engine/regions/Masking.h"

#include "engine/compare/DiffMap.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    constexpr float upwardDbPerBark = 10.0f;
    constexpr float downwardDbPerBark = 27.0f;
}

float barkOf (float hz)
{
    const float x = hz / 7500.0f;
    return 13.0f * std::atan (0.00076f * hz) + 3.5f * std::atan (x * x);
}

BandSpreading bandSpreadingOf (const DiffMap& map)
{
    BandSpreading s;
    const int k = map.bands;
    if (k < 2)
        return s;

    s.up.assign (size_t (k), 0.0f);
    s.down.assign (size_t (k), 0.0f);
    // The band centre is the geometric mean of its edges, e.g. 100 and 400 Hz give 200 Hz.
    float below = barkOf (std::sqrt (map.bandLowHz[0] * map.bandHighHz[0]));
    for (int i = 1; i < k; ++i)
    {
        const float here = barkOf (std::sqrt (map.bandLowHz[size_t (i)] * map.bandHighHz[size_t (i)]));
        const float d = here - below;
        // The slope for a step equals the rate times its Bark distance.
        s.up[size_t (i)] = upwardDbPerBark * d;
        s.down[size_t (i - 1)] = downwardDbPerBark * d;
        below = here;
    }
    return s;
}

void spreadAcrossBands (float* levels, const BandSpreading& spreading)
{
    const int k = int (spreading.up.size());
    if (k < 2)
        return;
    for (int i = 1; i < k; ++i)
        levels[i] = std::max (levels[i - 1] - spreading.up[size_t (i)], levels[i]);
    for (int i = k - 2; i >= 0; --i)
        levels[i] = std::max (levels[i + 1] - spreading.down[size_t (i)], levels[i]);
}

} // namespace kvr
