/*
 * Lookups over an alignment's spans: spanAt binary-searches by B end, so the spans must run in B
 * order; spanForA scans in order and returns the first matched span whose range, shifted by its
 * offset, holds aPos; numEdits counts edits from the seams and the removed parts.
 */
#include "engine/Alignment.h"

#include <algorithm>

namespace kvr
{

const Span* Alignment::spanAt (int64_t bPos) const
{
    const auto it = std::upper_bound (spans.begin(), spans.end(), bPos,
                                      [] (int64_t pos, const Span& s) { return pos < s.bEnd; });
    // A bPos in a gap before the span found, or inside an unmatched span, gives null.
    if (it == spans.end() || bPos < it->bStart || ! it->matched)
        return nullptr;
    return &*it;
}

const Span* Alignment::spanForA (double aPos) const
{
    for (const auto& s : spans)
        if (s.matched && double (s.bStart) + s.offset <= aPos && aPos < double (s.bEnd) + s.offset)
            return &s;
    return nullptr;
}

int Alignment::numEdits() const
{
    int edits = 0;
    if (spans.size() >= 2)
    {
        const Span* previousMatched = spans[0].matched ? &spans[0] : nullptr;
        for (size_t i = 1; i < spans.size(); ++i)
        {
            const auto& s = spans[i];
            if (! s.matched)
            {
                // Unmatched spans at the very start or end are not edits: matched, new, matched
                // counts one.
                if (i + 1 < spans.size())
                    ++edits;
                continue;
            }
            // Half a sample of slack: a seam moved to the best sample may leave
            // neighbours overlapping by a fraction without being a repeat.
            if (previousMatched != nullptr
                && double (previousMatched->bEnd) + previousMatched->offset - 0.5 > double (s.bStart) + s.offset)
                ++edits;
            previousMatched = &s;
        }
    }
    for (const auto& r : removed)
        if (! r.atEdge)
            ++edits;
    return edits;
}

} // namespace kvr
