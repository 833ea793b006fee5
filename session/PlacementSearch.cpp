#include "session/PlacementSearch.h"

#include "engine/toolkit/Workers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

namespace kvr::placement
{
namespace
{
    // Starts screened for the probe's loudest value at a time. Small enough
    // that a chunk with a chance match is rare even in noise, where the
    // loudest value turns up about every 5000 samples: the second look at a
    // chunk then costs next to nothing, and the scan runs at the speed of a
    // plain pass over B.
    constexpr std::int64_t screenChunk = 256;

    constexpr float peakMargin = PeakIndex::peakMargin;
    constexpr float lookupFloor = PeakIndex::lookupFloor;
    constexpr float indexFloor = PeakIndex::indexFloor;
    constexpr std::int64_t radius = PeakIndex::peakRadius;
    // The index is made from the loudest of each segment of this many
    // places: a place's neighbourhood always holds the whole segment it lies
    // in and the two beside it, and reaches into the next two.
    constexpr std::int64_t segment = radius / 2;
    static_assert (radius == 2 * segment);

    // A sample that is not finite matches nothing: for the peak tests it
    // counts as silence.
    float magnitude (float v)
    {
        const float m = std::abs (v);
        return m <= std::numeric_limits<float>::max() ? m : 0.0f;
    }

    // For each start first + i, i < count: the largest magnitude of x over
    // width samples from it on, places outside x[0, n) counting as silence.
    // The windows are cut into segments of their own width, whose running
    // maxima from either end give each window's in two reads (van Herk and
    // Gil-Werman): a fixed cost a sample, whatever the width.
    void windowPeaks (const float* x, std::int64_t n, std::int64_t first, std::int64_t count, std::int64_t width,
                      float* out, std::vector<float>& scratch)
    {
        const std::int64_t span = count + width - 1;
        const std::int64_t padded = (span + width - 1) / width * width;
        scratch.resize (size_t (3 * padded));
        float* m = scratch.data();
        float* fromStart = m + padded;
        float* fromEnd = fromStart + padded;

        const std::int64_t inFrom = std::clamp<std::int64_t> (-first, 0, padded);
        const std::int64_t inTo = std::clamp<std::int64_t> (n - first, inFrom, padded);
        std::fill (m, m + inFrom, 0.0f);
        for (std::int64_t i = inFrom; i < inTo; ++i)
            m[i] = magnitude (x[first + i]);
        std::fill (m + inTo, m + padded, 0.0f);

        for (std::int64_t s = 0; s < padded; s += width)
        {
            fromStart[s] = m[s];
            for (std::int64_t i = s + 1; i < s + width; ++i)
                fromStart[i] = std::max (fromStart[i - 1], m[i]);
            fromEnd[s + width - 1] = m[s + width - 1];
            for (std::int64_t i = s + width - 2; i >= s; --i)
                fromEnd[i] = std::max (fromEnd[i + 1], m[i]);
        }
        for (std::int64_t i = 0; i < count; ++i)
            out[i] = std::max (fromEnd[i], fromStart[i + width - 1]);
    }

    constexpr std::int64_t neighbourhood = 2 * std::int64_t (PeakIndex::peakRadius) + 1;

    // The anchors of the probe: each place, with its whole neighbourhood
    // inside the probe, that is the loudest of its neighbourhood and at
    // least lookupFloor, in order.
    std::vector<std::int64_t> anchorsOf (const float* probe, std::int64_t length)
    {
        const std::int64_t count = length - neighbourhood + 1;
        std::vector<float> peaks ((size_t) count), scratch;
        windowPeaks (probe, length, 0, count, neighbourhood, peaks.data(), scratch);
        std::vector<std::int64_t> anchors;
        for (std::int64_t i = 0; i < count; ++i)
        {
            const float m = magnitude (probe[i + PeakIndex::peakRadius]);
            if (m >= peaks[size_t (i)] && m >= lookupFloor)
                anchors.push_back (i + PeakIndex::peakRadius);
        }
        return anchors;
    }

    int cellOf (float v)
    {
        const float c = std::floor (v * PeakIndex::cellsPerUnit);
        return int (std::clamp (c, -32768.0f, 32767.0f));
    }

    // Appends to runs every place p of x[from, from + count) that the index
    // holds, consecutive places of one cell as one run: |x[p]| at least
    // indexFloor, and within peakMargin of the loudest |x| within peakRadius
    // of p (places outside x[0, n) counting as silence). Most stretches hold
    // no such place, which the loudest of each segment and of its two
    // neighbours tells at once; only the places of the others are compared
    // with their whole neighbourhood.
    void collectRuns (const float* x, std::int64_t n, std::int64_t from, std::int64_t count,
                      std::vector<float>& loudest, std::vector<PeakIndex::Run>& runs)
    {
        const std::int64_t firstSegment = from / segment - 2, lastSegment = (from + count - 1) / segment + 2;
        loudest.resize (size_t (lastSegment - firstSegment + 1));
        // As bits, whose integer maxima the compiler makes vector code of (a
        // whole segment at a time): the bits of a finite magnitude order as
        // its value does.
        const auto bitsOf = [] (float v)
        {
            const auto bits = std::int32_t (std::bit_cast<std::uint32_t> (v) & 0x7fffffffu);
            return bits < 0x7f800000 ? bits : 0;
        };
        for (std::int64_t q = firstSegment; q <= lastSegment; ++q)
        {
            std::int32_t m = 0;
            if (q >= 0 && (q + 1) * segment <= n)
            {
                const float* y = x + q * segment;
                for (std::int64_t i = 0; i < segment; ++i)
                    m = std::max (m, bitsOf (y[i]));
            }
            else
            {
                for (std::int64_t i = std::max<std::int64_t> (q * segment, 0); i < std::min ((q + 1) * segment, n); ++i)
                    m = std::max (m, bitsOf (x[i]));
            }
            loudest[size_t (q - firstSegment)] = std::bit_cast<float> (m);
        }
        const auto loudestOf = [&] (std::int64_t q) { return loudest[size_t (q - firstSegment)]; };

        for (std::int64_t c = from / segment; c <= (from + count - 1) / segment; ++c)
        {
            const float near = std::max ({ loudestOf (c - 1), loudestOf (c), loudestOf (c + 1) });
            if (loudestOf (c) + peakMargin < near)
                continue;
            const std::int64_t first = std::max (from, c * segment);
            const std::int64_t last = std::min (from + count, (c + 1) * segment);
            for (std::int64_t p = first; p < last; ++p)
            {
                const float m = magnitude (x[p]);
                if (m < indexFloor || m + peakMargin < near)
                    continue;
                // The rest of the neighbourhood: the ends of the stretches
                // two before and two after.
                float around = near;
                for (std::int64_t i = std::max<std::int64_t> (p - radius, 0); i < (c - 1) * segment; ++i)
                    around = std::max (around, magnitude (x[i]));
                for (std::int64_t i = (c + 2) * segment; i <= std::min (p + radius, n - 1); ++i)
                    around = std::max (around, magnitude (x[i]));
                if (m + peakMargin < around)
                    continue;
                const auto cell = std::int16_t (cellOf (x[p]));
                if (! runs.empty() && runs.back().cell == cell && runs.back().position >= from
                    && std::int64_t (runs.back().position) + runs.back().extent + 1 == p)
                    ++runs.back().extent;
                else
                    runs.push_back ({ std::uint32_t (p), 0, cell });
            }
        }
    }

    // Starts first..last (inclusive) of the block in x, screened by its
    // sample k against x[s + k] a chunk at a time in a loop the compiler
    // vectorises; the whole block is compared only where that sample
    // matches. Adds to found, up to its second match; false when stop was
    // raised.
    bool matchesIn (const float* x, const float* probe, std::int64_t length, std::int64_t k, std::int64_t first,
                    std::int64_t last, Found& found, const std::atomic<bool>& stop)
    {
        const float t = probe[k];
        const float* y = x + k;   // y[s] = x[s + k]
        for (std::int64_t from = first; from <= last; from += screenChunk)
        {
            if (stop.load (std::memory_order_relaxed))
                return false;
            const std::int64_t to = std::min (last + 1, from + screenChunk);
            int hits = 0;
            for (std::int64_t s = from; s < to; ++s)
                hits += std::abs (y[s] - t) <= tolerance;
            if (hits == 0)
                continue;
            for (std::int64_t s = from; s < to; ++s)
            {
                if (! (std::abs (y[s] - t) <= tolerance) || ! sameBlock (x + s, probe, length))
                    continue;
                if (++found.count == 2)
                    return true;
                found.start = s;
            }
        }
        return true;
    }

    // Starts first..last (inclusive).
    struct Starts
    {
        std::int64_t first, last;
    };

    // The starts of a block that put its anchor on a held place of the
    // index: on a run of one of (at most) two cells, each cell's runs sorted
    // by position, or anywhere in a dense stretch; handed out in order.
    class StartsOf
    {
    public:
        using Run = PeakIndex::Run;
        using Runs = std::vector<Run>::const_iterator;

        StartsOf (Runs from0, Runs to0, Runs from1, Runs to1, const std::vector<std::uint32_t>& dense,
                  std::int64_t anchor, std::int64_t n, std::int64_t lastStart)
            : run { from0, from1 }, end { to0, to1 }, dense (dense), anchor (anchor), n (n), lastStart (lastStart)
        {
        }

        // The next starts; false when there are none left.
        bool next (Starts& starts)
        {
            for (;;)
            {
                const std::int64_t p0 = run[0] != end[0] ? std::int64_t (run[0]->position) : INT64_MAX;
                const std::int64_t p1 = run[1] != end[1] ? std::int64_t (run[1]->position) : INT64_MAX;
                const std::int64_t pd = d < dense.size() ? std::int64_t (dense[d]) * PeakIndex::stretchLength
                                                         : INT64_MAX;
                std::int64_t first = 0, last = 0;
                if (pd < p0 && pd < p1)
                {
                    first = pd;
                    last = std::min (pd + PeakIndex::stretchLength, n) - 1;
                    ++d;
                }
                else if (p0 == INT64_MAX && p1 == INT64_MAX)
                {
                    return false;
                }
                else
                {
                    const int k = p0 < p1 ? 0 : 1;
                    first = k == 0 ? p0 : p1;
                    last = first + run[k]->extent;
                    ++run[k];
                }
                starts = { std::max<std::int64_t> (first - anchor, 0), std::min (last - anchor, lastStart) };
                if (starts.first <= starts.last)
                    return true;
            }
        }

    private:
        Runs run[2], end[2];
        const std::vector<std::uint32_t>& dense;
        size_t d = 0;
        const std::int64_t anchor, n, lastStart;
    };
} // namespace

// Both loops run a few dozen samples at a time without a branch, which the
// compiler turns into vector code: every block of a render goes through them.
bool sameBlock (const float* x, const float* y, std::int64_t n)
{
    constexpr std::int64_t stride = 64;
    for (std::int64_t from = 0; from < n; from += stride)
    {
        const std::int64_t to = std::min (n, from + stride);
        bool differs = false;
        for (std::int64_t i = from; i < to; ++i)
            differs |= ! (std::abs (x[i] - y[i]) <= tolerance);
        if (differs)
            return false;
    }
    return true;
}

std::int64_t loudestIndex (const float* x, std::int64_t n)
{
    // Compared as the bits of |x|, which order finite magnitudes as their
    // values do, with a NaN below every number: integer maxima, which the
    // compiler turns into vector code as it cannot float ones. The loudest
    // of each segment first; then the first place in the segment that was
    // the first to hold the loudest of all.
    const auto key = [] (float v)
    {
        const auto bits = std::int32_t (std::bit_cast<std::uint32_t> (v) & 0x7fffffffu);
        return bits > 0x7f800000 ? std::int32_t (-1) : bits;
    };
    constexpr std::int64_t stride = 64;
    std::int32_t loudest = -1;
    std::int64_t where = 0;
    for (std::int64_t from = 0; from < n; from += stride)
    {
        const std::int64_t to = std::min (n, from + stride);
        std::int32_t most = -1;
        for (std::int64_t i = from; i < to; ++i)
            most = std::max (most, key (x[i]));
        if (most > loudest)
        {
            loudest = most;
            where = from;
        }
    }
    for (std::int64_t i = where; i < n; ++i)
        if (key (x[i]) == loudest)
            return i;
    return 0;
}

Found scanFor (const float* x, std::int64_t n, const float* probe, std::int64_t length, const std::atomic<bool>& stop)
{
    Found found;
    if (length < 1 || length > n)
        return found;
    if (! matchesIn (x, probe, length, loudestIndex (probe, length), 0, n - length, found, stop))
        return {};
    return found;
}

// Stretch by stretch, the stretches dealt to the workers, each one's runs
// kept apart until all are known, so that the one sorted vector is made at
// its final size.
std::shared_ptr<const PeakIndex> PeakIndex::build (const float* x, std::int64_t n, const std::atomic<bool>& stop,
                                                   int threads)
{
    if (n < 1 || n > std::int64_t (std::numeric_limits<std::uint32_t>::max()))
        return nullptr;
    try
    {
        const std::int64_t stretches = (n + stretchLength - 1) / stretchLength;
        std::vector<std::vector<Run>> pieces ((size_t) stretches);
        std::vector<char> isDense ((size_t) stretches, 0);
        Workers workers (std::max (threads, 1));
        const bool whole = workers.run ([&] (int worker)
        {
            std::vector<Run> found;
            std::vector<float> loudest;
            workers.deal (worker, stretches, [&] (std::int64_t k)
            {
                if (stop.load (std::memory_order_relaxed))
                {
                    workers.cancel();
                    return;
                }
                const std::int64_t from = k * stretchLength;
                found.clear();
                collectRuns (x, n, from, std::min (stretchLength, n - from), loudest, found);
                if (std::int64_t (found.size()) > mostRunsPerStretch)
                    isDense[size_t (k)] = 1;
                else
                    pieces[size_t (k)].assign (found.begin(), found.end());
            });
        });
        if (! whole || stop.load())
            return nullptr;

        auto index = std::make_shared<PeakIndex>();
        size_t total = 0;
        for (std::int64_t k = 0; k < stretches; ++k)
        {
            total += pieces[size_t (k)].size();
            if (isDense[size_t (k)] != 0)
                index->dense.push_back (std::uint32_t (k));
        }
        auto& runs = index->runs;
        runs.reserve (total);
        for (auto& piece : pieces)
        {
            runs.insert (runs.end(), piece.begin(), piece.end());
            std::vector<Run>().swap (piece);
        }
        std::sort (runs.begin(), runs.end(), [] (const Run& a, const Run& b)
                   { return a.cell != b.cell ? a.cell < b.cell : a.position < b.position; });
        index->dense.shrink_to_fit();
        return index;
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

std::int64_t PeakIndex::places() const
{
    std::int64_t total = 0;
    for (const auto& run : runs)
        total += std::int64_t (run.extent) + 1;
    return total;
}

std::size_t PeakIndex::bytes() const
{
    return sizeof (PeakIndex) + runs.capacity() * sizeof (Run) + dense.capacity() * sizeof (std::uint32_t);
}

std::optional<Found> PeakIndex::find (const float* x, std::int64_t n, const float* probe, std::int64_t length,
                                      std::size_t budget, const std::atomic<bool>& stop) const
{
    if (length < shortest)
        return std::nullopt;
    if (length > n)
        return Found {};
    // The runs of the cells an anchor's value can lie in: the value's own
    // and, within two tolerances of a border, its neighbour.
    struct Lookup
    {
        std::int64_t anchor;
        std::vector<Run>::const_iterator from[2], to[2];
        size_t count = 0;
    };
    const auto lookUp = [this, probe] (std::int64_t j)
    {
        Lookup l { j, {}, {}, 0 };
        const float v = probe[j];
        const int low = cellOf (v - 2.0f * tolerance), high = cellOf (v + 2.0f * tolerance);
        for (int c = 0; c < 2; ++c)
        {
            const int cell = c == 0 ? low : high;
            if (c == 1 && high == low)
            {
                l.from[1] = l.to[1] = runs.end();
                continue;
            }
            l.from[c] = std::lower_bound (runs.begin(), runs.end(), cell,
                                          [] (const Run& r, int value) { return r.cell < value; });
            l.to[c] = std::upper_bound (l.from[c], runs.end(), cell,
                                        [] (int value, const Run& r) { return value < r.cell; });
            l.count += size_t (l.to[c] - l.from[c]);
        }
        return l;
    };

    // The loudest sample, when its whole neighbourhood lies in the block, is
    // an anchor, and in loud music one that few places of B share: its runs
    // are compared at once when there are no more than a few dozen (cheaper
    // than finding the block's other anchors). Otherwise, the two anchors
    // with the fewest runs to look at.
    constexpr size_t fewRuns = 8, fewForTheLoudest = 48;
    const std::int64_t loudest = loudestIndex (probe, length);
    const bool inner = loudest >= peakRadius && loudest < length - peakRadius
                       && magnitude (probe[loudest]) >= lookupFloor;
    Lookup best = inner ? lookUp (loudest) : Lookup {}, next {};
    bool two = false;
    if (! inner || best.count > fewForTheLoudest)
    {
        const auto anchors = anchorsOf (probe, length);
        if (anchors.empty())
            return std::nullopt;
        if (! inner)
            best = lookUp (anchors[0]);
        for (size_t i = inner ? 0 : 1; i < anchors.size(); ++i)
        {
            if (anchors[i] == best.anchor)
                continue;
            auto l = lookUp (anchors[i]);
            if (l.count < best.count)
            {
                next = std::move (best);
                best = std::move (l);
                two = true;
            }
            else if (! two || l.count < next.count)
            {
                next = std::move (l);
                two = true;
            }
        }
    }
    // A few runs are compared at once; past that, a second anchor first
    // leaves only the starts that put both on a held place.
    const bool intersect = two && best.count > fewRuns;
    const auto denseCount = std::int64_t (dense.size()) * stretchLength;
    if (best.count + (intersect ? next.count : 0) + size_t (denseCount) > budget)
        return std::nullopt;

    const std::int64_t lastStart = n - length;
    const auto startsOf = [&] (const Lookup& l)
    { return StartsOf (l.from[0], l.to[0], l.from[1], l.to[1], dense, l.anchor, n, lastStart); };

    // Each candidate start is screened by the anchors' samples before the
    // whole block is compared; a long stretch of them (a dense stretch) as
    // the scan screens.
    const std::int64_t a1 = best.anchor, a2 = intersect ? next.anchor : best.anchor;
    const float v1 = probe[a1], v2 = probe[a2];
    Found found;
    int checked = 0;
    const auto compare = [&] (const Starts& starts)
    {
        if (starts.last - starts.first >= screenChunk)
            return matchesIn (x, probe, length, a1, starts.first, starts.last, found, stop);
        if ((++checked & 1023) == 0 && stop.load (std::memory_order_relaxed))
            return false;
        for (std::int64_t s = starts.first; s <= starts.last; ++s)
        {
            if (! (std::abs (x[s + a1] - v1) <= tolerance) || ! (std::abs (x[s + a2] - v2) <= tolerance)
                || ! sameBlock (x + s, probe, length))
                continue;
            if (++found.count == 2)
                return true;
            found.start = s;
        }
        return true;
    };

    auto first = startsOf (best);
    Starts one {}, other {};
    if (! intersect)
    {
        while (found.count < 2 && first.next (one))
            if (! compare (one))
                return std::nullopt;
        return found;
    }
    auto second = startsOf (next);
    bool more = first.next (one) && second.next (other);
    while (more && found.count < 2)
    {
        const Starts both { std::max (one.first, other.first), std::min (one.last, other.last) };
        if (both.first <= both.last && ! compare (both))
            return std::nullopt;
        more = one.last < other.last ? first.next (one) : second.next (other);
    }
    return found;
}

} // namespace kvr::placement
