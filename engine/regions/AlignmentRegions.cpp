#include "engine/regions/AlignmentRegions.h"

#include "engine/alignment/Alignment.h"
#include "engine/compare/Comparison.h"
#include "engine/toolkit/UsableRate.h"

#include <cmath>

namespace kvr
{
namespace
{
    // Stretches shorter than 50 ms are seams and crossfades, not material.
    int64_t shortestStretch (double sampleRate) { return int64_t (0.05 * sampleRate); }

}

void appendNewInB (const Alignment& alignment, double sampleRate, std::vector<ChangeRegion>& regions)
{
    if (! usableRate (sampleRate))
        return;
    const int64_t shortest = shortestStretch (sampleRate);
    for (const auto& span : alignment.spans)
    {
        if (span.matched || span.bEnd - span.bStart < shortest)
            continue;
        ChangeRegion r;
        r.kind = ChangeRegion::Kind::NewInB;
        r.bStart = span.bStart;
        r.bEnd = span.bEnd;
        regions.push_back (r);
    }
}

void appendRemoved (const Alignment& alignment, std::vector<ChangeRegion>& regions)
{
    for (const auto& part : alignment.removed)
    {
        if (part.atEdge)
            continue;
        ChangeRegion r;
        r.kind = ChangeRegion::Kind::Removed;
        r.bStart = part.bPos;
        r.bEnd = part.bPos;
        r.aStart = part.aStart;
        r.aEnd = part.aEnd;
        regions.push_back (r);
    }
}

void appendMoved (const Comparison& comparison, std::vector<ChangeRegion>& regions)
{
    if (comparison.b == nullptr || comparison.alignment == nullptr)
        return;
    const double rate = comparison.b->sampleRate;
    if (! usableRate (rate))
        return;

    std::vector<const Span*> matched;
    for (const auto& span : comparison.alignment->spans)
        if (span.matched)
            matched.push_back (&span);
    if (matched.size() < 3)
        return;

    // Offsets within half a millisecond of each other count as one place.
    const double tolerance = 0.5 * rate / 1000.0;
    const int64_t shortest = shortestStretch (rate);
    for (size_t i = 1; i + 1 < matched.size(); ++i)
    {
        const Span& p = *matched[i - 1];
        const Span& c = *matched[i];
        const Span& q = *matched[i + 1];
        if (c.bEnd - c.bStart < shortest)
            continue;
        if (std::abs (p.offset - q.offset) >= tolerance)
            continue;   // the neighbours disagree: no reference to move against
        if (std::abs (c.offset - p.offset) < tolerance)
            continue;   // it sits where its neighbours sit

        ChangeRegion r;
        r.kind = ChangeRegion::Kind::Timing;
        r.bStart = c.bStart;
        r.bEnd = c.bEnd;
        r.aStart = std::llround (double (c.bStart) + c.offset);
        r.aEnd = std::llround (double (c.bEnd) + c.offset);
        r.lowHz = 80.0f;
        r.highHz = 12000.0f;
        r.timingMs = float ((p.offset - c.offset) / rate * 1000.0);
        regions.push_back (r);
    }
}

} // namespace kvr
