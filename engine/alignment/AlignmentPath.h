#pragma once

// The full-rate path of kvr::align: after the coarse stage has cut B into
// spans, each stretch of B is checked in tiles against the lags found for it
// and its neighbours, and goes to the lag that nulls it. Internal to the
// alignment: only Alignment.cpp and the alignment's tests include this header.

#include "engine/alignment/AlignmentRefine.h"

#include <vector>

namespace kvr::refine
{

/** A span of the coarse stage with what travels with it: the gain size that
    models its seams, and the other lags that contended for its run, each
    refined over the span (none for a span that is not matched). */
struct Placed
{
    Span span;
    double gainMag = 1.0;
    std::vector<Refined> rivals;
};

/** The matched spans relabelled tile by tile at the full rate. Each run of
    matched spans (unmatched spans are left as they are and bound the runs) is
    cut into tiles of about 0.4 s, and every tile is tried at its own span's
    lag, at the lags of that span's matched neighbours and at its rivals. A
    tile that some lag nulls (to 20 dB) is explained only by the lags that null
    it about as well as the best one does (within 6 dB, or to 30 dB); a tile
    that none nulls, or that is near silence, is explained by every lag. The
    path over the tiles takes the lags that explain them with the fewest
    changes of lag, and keeps each tile at its own span's lag where that is
    as good: among lags that null a stretch alike (bars that repeat bit for
    bit), B keeps A's order, and a span does not stand over audio that it
    does not null where another lag does. A lag that reads a tile outside A
    does not null it.

    Spans whose tiles all keep their lag come back unchanged; the others are
    rebuilt at tile edges (the seams are placed afterwards), a span at a lag
    that was its own or a neighbour's with that span's values, one at a
    rival's refined again over its new range. The result covers B as spans
    did, in order; rivals are not kept. */
std::vector<Placed> followNulls (const FullRate& full, std::vector<Placed> spans);

/** The alignment with fewer parts of A left uncovered where a matched span's
    audio is also A's at a part that no span covers: bars that repeat bit for
    bit let a bar that moved be read at any of its likes, and where another
    like is then read as removed, the span moves onto that part when it
    nulls there as well as at its own place (each of its tiles of 0.4 s)
    and fewer samples of A are then uncovered. Removed parts are listed
    again. */
void coverRemoved (const FullRate& full, Alignment& alignment);

} // namespace kvr::refine
