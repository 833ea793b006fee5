#pragma once

// Where A is drawn on B's timeline, and how far the shown timeline reaches.
//
// Every view, the player and the editor exchange sample positions on B's
// timeline: position 0 is B's first sample. The alignment states, for each
// matched stretch of B, an offset with A position = B position + offset. For
// display one such offset is chosen as the anchor, and A's sample q is drawn
// at B position q - anchor.
//
// Pure functions of their arguments: they read the comparison and its
// alignment (immutable once published), hold nothing, never lock and never
// throw, so any thread may call them.

#include "engine/compare/Comparison.h"

#include <cstdint>
#include <optional>

namespace kvr
{

/** A stretch of B's timeline in samples, end excluded. Wherever its length is
    used it is length () = max (1, end - start), so an empty or inverted range
    counts as one sample. */
struct TimeRange
{
    int64_t start = 0;
    int64_t end = 0;

    int64_t length() const { return end > start ? end - start : 1; }

    bool operator== (const TimeRange&) const = default;
};

/** The offset of the comparison's dominant matched stretch. Matched spans
    whose offsets lie less than half a millisecond of B's rate apart (from the
    offset of the span that opened the group) form one group; the group with
    the most samples of B wins, the earlier one on equal totals. 0 when the
    pointer, its B or its alignment is null, or nothing matched. */
double mainSpanOffset (const Comparison* comparison);

/** The anchor that places A for everything that does not follow the view:
    fixed when given (the editor's offset from the host's timeline origins);
    else mainSpanOffset when the alignment matched something; else 0. */
double displayAnchor (const Comparison* comparison, std::optional<int64_t> fixed);

/** The range of B's timeline that B (length samples, at least 1) and A placed
    by displayAnchor cover together: {0, max (1, length)} without a comparison,
    without its A, or with neither a fixed anchor nor a matched alignment;
    else {min (0, round (-anchor)), max (max (1, length), round (A's length -
    anchor))}. */
TimeRange timelineExtent (const Comparison* comparison, int64_t length, std::optional<int64_t> fixed);

} // namespace kvr
