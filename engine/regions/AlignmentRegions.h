#pragma once

// The regions that come straight from the alignment rather than from the
// measurements: material new in B, parts of A that B lacks, and stretches of
// B that sit earlier or later against A than the material around them. Both
// modes of the region finder append them after their own regions, in this
// order, and sort afterwards.

#include "engine/regions/ChangeRegion.h"

#include <vector>

namespace kvr
{

struct Alignment;
struct Comparison;

/** A NewInB region for every unmatched span of at least 50 ms (0.05 × rate
    samples, truncated), in span order. Appends nothing without a positive
    rate. */
void appendNewInB (const Alignment& alignment, double sampleRate, std::vector<ChangeRegion>& regions);

/** A Removed region for every removed part of A that is not at an edge, in the
    alignment's order: bStart = bEnd = where the part would sit in B, with the
    part's A range. Parts missing before the first or after the last matched
    material are not listed. */
void appendRemoved (const Alignment& alignment, std::vector<ChangeRegion>& regions);

/** A Timing region, in span order, for every matched span of at least 50 ms
    that sits earlier or later against A than the material around it:
    - shifted: its matched neighbours agree with each other on their offset
      within half a millisecond while it sits at least that far from them
      (never the first or last matched span); timingMs against the one before;
    - out of order: it is not part of the longest stretch of B (by length,
      the shifted spans left out) whose matched spans each start and end in A
      at least 50 ms later than the one before: a moved stretch, or a repeat of
      material heard elsewhere; timingMs against the in-order neighbour (before
      or after) whose offset is nearest its own.
    timingMs is positive when B plays the stretch later than that neighbour
    implies. Two matched stretches that only overlap in A, each reaching past
    the other, are in order: that is how the alignment leaves an insert too
    short to name, shared out between its neighbours. Reads B's rate and the alignment's spans; appends nothing when
    either is missing or the rate is not positive. */
void appendMoved (const Comparison& comparison, std::vector<ChangeRegion>& regions);

} // namespace kvr
