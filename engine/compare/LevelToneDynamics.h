#pragma once

// How B differs from A-on-B as a whole, read from the first tile pass: the
// overall level, a complex tone gain per band and a dynamics gain per frame
// (a curve of gain against A's level plus a fast local part).

#include <vector>

namespace kvr
{

struct DiffMap;

/** Resets and fills the estimate fields of the map from its tile
    measurements: levelDb, toneRe, toneIm, toneDb, toneValid with toneAmount,
    frameGainDb, curveLevelDb and curveGainDb with dynamicsAmount; clears
    toneApplied and dynamicsApplied. A difference that cannot be measured or is
    too small to matter reads as none (level 0 dB, unity tone gains, an empty
    or flat curve, amounts of 0).

    With the environment variable KVR_DYN_DEBUG set (to anything) the fit's
    outlier cut and the null improvement of each pass are printed on the
    standard output.

    Runs on the calling thread, which on maps of more than a few seconds
    spreads its per-frame and per-band work over up to seven more workers
    (which take its quality-of-service class) and joins them before
    returning; every value is computed as on one thread, so the result does
    not depend on the number of workers.

    Returns false only when memory ran out; the estimate then reads as no
    difference at all. */
bool estimateLevelToneDynamics (DiffMap& map);

/** The dynamics curve (ascending levels with their gains, at least one point)
    read at level x: flat beyond its ends, linear between its points. */
float dynamicsCurveAt (const std::vector<float>& levelDb, const std::vector<float>& gainDb, float x);

} // namespace kvr
