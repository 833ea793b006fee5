/*
 * Builds spans and alignments by hand. Matched spans carry offset, gain and quality, while new
 * spans keep Span's defaults.
 */
#include "tests/support/SpanFixtures.h"

#include <algorithm>

namespace kvr::test
{

Span matchedSpan (int64_t bStart, int64_t bEnd, double offset, float gain, float quality)
{
    Span s;
    s.bStart = bStart;
    s.bEnd = bEnd;
    s.matched = true;
    s.offset = offset;
    s.gain = gain;
    s.quality = quality;
    return s;
}

Span newSpan (int64_t bStart, int64_t bEnd)
{
    Span s;
    s.bStart = bStart;
    s.bEnd = bEnd;
    return s;
}

Alignment alignmentOf (std::vector<Span> spans)
{
    Alignment a;
    a.spans = std::move (spans);
    // anyMatch is false for an empty list, or for a list holding only new spans.
    a.anyMatch = std::any_of (a.spans.begin(), a.spans.end(), [] (const Span& s) { return s.matched; });
    return a;
}

Alignment wholeMatch (int64_t bLength)
{
    return alignmentOf ({ matchedSpan (0, bLength) });
}

} // namespace kvr::test
