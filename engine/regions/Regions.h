#pragma once

// The list of change regions the user works through, for one comparison and
// the current settings: stretches of B that differ from A in level or
// material, material new in B, parts of A that B lacks, stretches that moved
// in time and, in DETAIL mode, every touched spot of one voice or instrument.
// OVERALL mode (versions of a mix) lists only differences that stand out of
// bounce-to-bounce randomness at the chosen sensitivity; DETAIL mode follows
// the edit track and ignores the sensitivity.

#include "engine/regions/ChangeRegion.h"

#include <vector>

namespace kvr
{

struct Comparison;
struct DiffSettings;
struct FlaggedFrames;

/** The regions of the comparison at the settings' sensitivityDb, matchLevel
    and detail, sorted by bStart ascending; regions that start together keep
    the order they were made in (Level or Edited, then NewInB, Removed,
    Timing). Never a Pitch region. Reads the comparison and the settings only
    and keeps nothing, so the same inputs always give the same list; calls on
    different threads may overlap. OVERALL spreads the per-channel grids and
    envelopes over up to 8 workers.

    Diagnostics: the log hook, when set, gets the OVERALL stage lines
    ("regions: grid at N ms", "... envelopes ...", "... frames ..."); with
    KVR_REGION_DEBUG set one line per candidate or Edited region, and with
    KVR_EDIT_AT set (DETAIL) lines about the re-tested frames near that time,
    go to the standard output. The variables are read on every call.

    Empty when nothing stands out, and also when the comparison lacks its
    difference map, its alignment or B, or when memory ran out. */
std::vector<ChangeRegion> findRegions (const Comparison& comparison, const DiffSettings& settings);

/** The OVERALL list made from frames that flagFrames built for the
    comparison's difference map at sensitivityDb (or that flagFramesOf flagged
    again at it): the Level regions of the flagged runs, then the regions of
    the alignment, sorted and merged as findRegions lists them. The comparison
    must hold its difference map, its alignment and B. Throws std::bad_alloc
    when memory runs out. */
std::vector<ChangeRegion> overallRegions (const Comparison& comparison, const FlaggedFrames& frames,
                                          float sensitivityDb);

} // namespace kvr
