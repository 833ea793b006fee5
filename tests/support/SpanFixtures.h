#pragma once

// Alignments built by hand from a list of spans, for stages that read an
// alignment without needing kvr::align to make it.

#include "engine/alignment/Alignment.h"

#include <cstdint>
#include <vector>

namespace kvr::test
{

/** A matched span, by default at offset 0 with polarity +1 and quality 1. */
Span matchedSpan (int64_t bStart, int64_t bEnd, double offset = 0.0, float gain = 1.0f, float quality = 1.0f);

/** A span new in B. */
Span newSpan (int64_t bStart, int64_t bEnd);

/** An alignment of the given spans (anyMatch set when one is matched). */
Alignment alignmentOf (std::vector<Span> spans);

/** One matched span over the whole of B at offset 0. */
Alignment wholeMatch (int64_t bLength);

} // namespace kvr::test
