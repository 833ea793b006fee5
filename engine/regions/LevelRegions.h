#pragma once

// The second half of OVERALL mode: each run of flagged frames becomes a Level
// region with its time and band range, level, evidence and channels, or is
// dropped when its evidence is too weak for its length and surroundings. Once
// the list is sorted, neighbouring Level regions of the same direction and
// band range merge, and every Level region gets the mean edit-track change
// over the stretch it covers.

#include "engine/regions/ChangeRegion.h"
#include "engine/regions/FlaggedFrames.h"

#include <vector>

namespace kvr
{

struct Comparison;
struct EditTrack;

/** Appends a Level region for every run of flagged frames that is at least
    0.06 s long and not dropped, in run order. Reads the comparison's
    difference map, B's length, the alignment (for the A range) and the frames
    built by flagFrames for that map at sensitivityDb. With the environment
    variable KVR_REGION_DEBUG set (to anything; read on every call) one line per
    candidate, kept or dropped, is printed on the standard output. */
void appendLevelRegions (const Comparison& comparison, const FlaggedFrames& frames, float sensitivityDb,
                         std::vector<ChangeRegion>& regions);

/** The list, sorted by bStart, with every Level region merged into the Level
    region just before it in the result when both change level the same way,
    their band ranges lie within a factor 1.5 of each other and the gap between
    them is under half a second (a second and a half when both are at least 3
    s long). The rest keeps its order. */
std::vector<ChangeRegion> mergeLevelRegions (const std::vector<ChangeRegion>& sorted, double sampleRate);

/** Sets the change of every Level region to the mean of the edit track's
    per-frame change over the frames it covers. Nothing without a track or
    with an empty one. */
void setLevelChanges (const EditTrack* edit, std::vector<ChangeRegion>& regions);

} // namespace kvr
