#include "engine/regions/AlignmentRegions.h"

#include "engine/alignment/Alignment.h"
#include "engine/compare/Comparison.h"
#include "engine/toolkit/UsableRate.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kvr
{
namespace
{
    // Stretches shorter than 50 ms are seams and crossfades, not material.
    int64_t shortestStretch (double sampleRate) { return int64_t (0.05 * sampleRate); }

    double aStartOf (const Span& s) { return double (s.bStart) + s.offset; }
    double aEndOf (const Span& s) { return double (s.bEnd) + s.offset; }

    /** Per matched span (of at least 50 ms, not the first or last): whether
        its neighbours agree on their offset within half a millisecond while it
        sits at least that far from them. */
    std::vector<char> shiftedAgainstNeighbours (const std::vector<const Span*>& matched, double rate)
    {
        std::vector<char> shifted (matched.size(), 0);
        const double tolerance = 0.5 * rate / 1000.0;
        const int64_t shortest = shortestStretch (rate);
        for (size_t i = 1; i + 1 < matched.size(); ++i)
        {
            const Span& p = *matched[i - 1];
            const Span& c = *matched[i];
            const Span& q = *matched[i + 1];
            shifted[i] = c.bEnd - c.bStart >= shortest && std::abs (p.offset - q.offset) < tolerance
                         && std::abs (c.offset - p.offset) >= tolerance;
        }
        return shifted;
    }

    /** A chain's total B length and the index of its last span; the longer
        chain is the better one, and of two as long the one ending earlier in
        B, so that the choice never depends on the order of the search. */
    struct Chain
    {
        int64_t length = 0;
        int last = -1;

        bool betterThan (const Chain& other) const
        {
            return length != other.length ? length > other.length : (other.last < 0 || (last >= 0 && last < other.last));
        }
    };

    /** The A range and B length of one span that may keep its order. */
    struct Place
    {
        double start = 0.0, end = 0.0;
        int64_t length = 0;
    };

    /** The longest chain (by B length) of places, in B order, each starting and
        ending in A at least slack later than the one before it. A chain ending
        at a place takes the best chain among the earlier places on both sides
        of it in A: a three-sided search, split on B order (divide and
        conquer) and swept over the starts with a prefix-maximum tree over the
        ends, so n places cost n log² n however the alignment is cut up. */
    class ChainSearch
    {
    public:
        ChainSearch (std::vector<Place> placesInBOrder, double slack)
            : places (std::move (placesInBOrder)), slack (slack), before (places.size()), at (places.size())
        {
            for (const auto& p : places)
                ends.push_back (p.end);
            std::sort (ends.begin(), ends.end());
            ends.erase (std::unique (ends.begin(), ends.end()), ends.end());
            tree.resize (ends.size() + 1);
            if (! places.empty())
                solve (0, places.size());
        }

        /** Whether each place belongs to the longest chain. */
        std::vector<char> members() const
        {
            Chain best;
            for (const auto& chain : at)
                if (chain.betterThan (best))
                    best = chain;
            std::vector<char> member (places.size(), 0);
            for (int i = best.last; i >= 0; i = before[size_t (i)].last)
                member[size_t (i)] = 1;
            return member;
        }

    private:
        std::vector<Place> places;
        double slack;
        std::vector<double> ends;       // sorted, unique: the tree's ranks
        std::vector<Chain> tree;        // 1-based prefix maxima over the ends
        std::vector<Chain> before;      // the best chain a place can follow
        std::vector<Chain> at;          // the best chain ending at a place

        void solve (size_t lo, size_t hi)
        {
            if (hi - lo == 1)
            {
                at[lo] = { before[lo].length + places[lo].length, int (lo) };
                return;
            }
            const size_t mid = lo + (hi - lo) / 2;
            solve (lo, mid);
            carry (lo, mid, hi);
            solve (mid, hi);
        }

        // The chains ending in [lo, mid) offered to the places of [mid, hi).
        void carry (size_t lo, size_t mid, size_t hi)
        {
            auto byStart = [this] (size_t x, size_t y) { return places[x].start < places[y].start; };
            std::vector<size_t> left (mid - lo), right (hi - mid);
            std::iota (left.begin(), left.end(), lo);
            std::iota (right.begin(), right.end(), mid);
            std::sort (left.begin(), left.end(), byStart);
            std::sort (right.begin(), right.end(), byStart);

            size_t next = 0;
            for (size_t r : right)
            {
                for (; next < left.size() && places[left[next]].start <= places[r].start - slack; ++next)
                    for (size_t k = rankOf (places[left[next]].end); k < tree.size(); k += k & (~k + 1))
                        if (at[left[next]].betterThan (tree[k]))
                            tree[k] = at[left[next]];
                const auto below = std::upper_bound (ends.begin(), ends.end(), places[r].end - slack) - ends.begin();
                for (size_t k = size_t (below); k > 0; k &= k - 1)
                    if (tree[k].betterThan (before[r]))
                        before[r] = tree[k];
            }
            for (size_t i = 0; i < next; ++i)
                for (size_t k = rankOf (places[left[i]].end); k < tree.size(); k += k & (~k + 1))
                    tree[k] = {};
        }

        size_t rankOf (double end) const
        {
            return size_t (std::lower_bound (ends.begin(), ends.end(), end) - ends.begin()) + 1;
        }
    };

    /** Per matched span: whether it belongs to the material that kept its
        order: the longest chain of the spans not shifted against their
        neighbours in which each starts and ends in A at least slack later than
        the one before it. A stretch that starts no later is a move back or a
        copy put before its place; one that ends no later lies inside what was
        heard already, a repeat. Two that only overlap, each reaching past the
        other, stay in order: an insert shorter than the alignment can name is
        shared out between the material either side of it, whose A ranges then
        overlap by the insert's length, and from the spans alone such an
        overlap cannot be told from a repeat. */
    std::vector<char> keptInOrder (const std::vector<const Span*>& matched, const std::vector<char>& shifted,
                                   double slack)
    {
        std::vector<Place> places;
        std::vector<size_t> spanOf;
        for (size_t i = 0; i < matched.size(); ++i)
            if (! shifted[i])
            {
                places.push_back ({ aStartOf (*matched[i]), aEndOf (*matched[i]), matched[i]->bEnd - matched[i]->bStart });
                spanOf.push_back (i);
            }
        const auto members = ChainSearch (std::move (places), slack).members();
        std::vector<char> kept (matched.size(), 0);
        for (size_t j = 0; j < members.size(); ++j)
            kept[spanOf[j]] = members[j];
        return kept;
    }

    /** The offset of the kept span before or after span i (in B order) that is
        nearest its own: the shorter way the stretch travelled. The one before
        when both are as near. */
    double nearestInOrderOffset (const std::vector<const Span*>& matched, const std::vector<char>& kept, size_t i)
    {
        const double offset = matched[i]->offset;
        const Span* previous = nullptr;
        for (size_t j = i; j-- > 0;)
            if (kept[j])
            {
                previous = matched[j];
                break;
            }
        const Span* next = nullptr;
        for (size_t j = i + 1; j < matched.size(); ++j)
            if (kept[j])
            {
                next = matched[j];
                break;
            }
        if (previous == nullptr)
            return next->offset;
        if (next == nullptr || std::abs (previous->offset - offset) <= std::abs (next->offset - offset))
            return previous->offset;
        return next->offset;
    }

    ChangeRegion timingRegion (const Span& c, double referenceOffset, double rate)
    {
        ChangeRegion r;
        r.kind = ChangeRegion::Kind::Timing;
        r.bStart = c.bStart;
        r.bEnd = c.bEnd;
        r.aStart = std::llround (aStartOf (c));
        r.aEnd = std::llround (aEndOf (c));
        r.lowHz = 80.0f;
        r.highHz = 12000.0f;
        r.timingMs = float ((referenceOffset - c.offset) / rate * 1000.0);
        return r;
    }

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
    if (matched.empty())
        return;

    const int64_t shortest = shortestStretch (rate);
    const auto shifted = shiftedAgainstNeighbours (matched, rate);
    const auto kept = keptInOrder (matched, shifted, double (shortest));
    for (size_t i = 0; i < matched.size(); ++i)
    {
        const Span& c = *matched[i];
        if (c.bEnd - c.bStart < shortest)
            continue;
        if (shifted[i])
            regions.push_back (timingRegion (c, matched[i - 1]->offset, rate));
        else if (! kept[i])
            regions.push_back (timingRegion (c, nearestInOrderOffset (matched, kept, i), rate));
    }
}

} // namespace kvr
