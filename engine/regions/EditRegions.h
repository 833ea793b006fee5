#pragma once

// DETAIL mode, for one voice or instrument where every touched spot matters:
// one Edited region per run of frames the edit track marks, then the material
// new in B, the removed parts of A and the moved stretches. When A and B
// differ in tone or dynamics, frames marked only for timing, level or stretch
// evidence are tested again on the signals first: where A-on-B and B are
// coherent and line up within half a millisecond the mark was the correction's
// doing, not an edit, and it goes.

#include "engine/regions/ChangeRegion.h"

#include <vector>

namespace kvr
{

struct Comparison;

/** The DETAIL regions of a comparison sorted by bStart (equal starts keep
    Edited, NewInB, Removed, Timing order). Short Edited regions that merely
    echo an edge of a Timing region are left out. The edit track's marks are
    those that hold under matchLevel (EditTrack::marks): with Match Level on, a
    pair that differs only by a whole-clip gain has no Edited region. Without
    an edit track, or with empty marks, only the regions of the alignment are
    listed. Reads B (rate, length and samples), A-on-B, the alignment, the
    difference map and the edit track; of the settings only Match Level.

    With KVR_REGION_DEBUG set (to anything) one line per Edited region, and
    with KVR_EDIT_AT set to a time in seconds lines about the re-tested frames
    near it, are printed on the standard output; both are read on every call.

    The re-test spreads its frames over up to 8 workers, each thread keeping
    one 4096-point FFT and its buffers, made on the thread's first re-test and
    freed when the thread ends; the regions and the lines printed are the same
    whatever the number of workers. Throws
    std::bad_alloc when memory runs out; findRegions turns that into its empty
    result. The comparison must hold B and the alignment. */
std::vector<ChangeRegion> findEditRegions (const Comparison& comparison, bool matchLevel);

} // namespace kvr
