/*
 * Places A on B's timeline and sizes the shown timeline. mainSpanOffset picks the offset that
 * covers the most of B, displayAnchor lets a fixed anchor override it, and timelineExtent widens
 * B's range so that A, placed at that anchor, fits inside.
 */
#include "ui/views/Timeline.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvr
{

double mainSpanOffset (const Comparison* comparison)
{
    if (comparison == nullptr || comparison->b == nullptr || comparison->alignment == nullptr)
        return 0.0;

    // Half a millisecond: the offsets of one take's stretches wander by less
    // than that, an edit moves material by more.
    const double tolerance = 0.0005 * comparison->b->sampleRate;

    // offset stays that of the span that opened the group; each later span is compared with it,
    // never with a running mean, so a group cannot creep across many small steps.
    struct Group
    {
        double offset;
        int64_t total;
    };
    std::vector<Group> groups;
    for (const auto& span : comparison->alignment->spans)
    {
        if (! span.matched)
            continue;
        const int64_t length = span.bEnd - span.bStart;
        const auto home = std::find_if (groups.begin(), groups.end(), [&] (const Group& g)
                                        { return std::abs (g.offset - span.offset) < tolerance; });
        if (home != groups.end())
            home->total += length;
        else
            groups.push_back ({ span.offset, length });
    }

    const Group* best = nullptr;
    for (const auto& g : groups)
        if (best == nullptr || g.total > best->total)
            best = &g;
    return best != nullptr ? best->offset : 0.0;
}

double displayAnchor (const Comparison* comparison, std::optional<int64_t> fixed)
{
    if (fixed.has_value())
        return double (*fixed);
    if (comparison != nullptr && comparison->alignment != nullptr && comparison->alignment->anyMatch)
        return mainSpanOffset (comparison);
    return 0.0;
}

TimeRange timelineExtent (const Comparison* comparison, int64_t length, std::optional<int64_t> fixed)
{
    const int64_t t = std::max<int64_t> (1, length);
    const bool placed = fixed.has_value()
                        || (comparison != nullptr && comparison->alignment != nullptr
                            && comparison->alignment->anyMatch);
    if (comparison == nullptr || comparison->a == nullptr || ! placed)
        return { 0, t };

    const double anchor = displayAnchor (comparison, fixed);
    const auto lengthA = double (comparison->a->audio.getNumSamples());
    // With anchor 1000, A of 48000 samples and B of 44100: start = min (0, -1000) = -1000 and end
    // = max (44100, 47000) = 47000, so the range begins before B's first sample where A starts
    // earlier.
    return { std::min<int64_t> (0, std::llround (-anchor)), std::max<int64_t> (t, std::llround (lengthA - anchor)) };
}

} // namespace kvr
