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

    using Run = PeakIndex::Run;

    int cellOf (float v)
    {
        const float c = std::floor (v * PeakIndex::cellsPerUnit);
        return int (std::clamp (c, -32768.0f, 32767.0f));
    }

    constexpr int lowestNext = -Run::nextOffset, highestNext = Run::nextOffset - 1;

    int nextCellOf (float v)
    {
        const float c = std::floor (v * PeakIndex::nextsPerUnit);
        return int (std::clamp (c, float (lowestNext), float (highestNext)));
    }

    // The cells a sample of B within a tolerance of v can lie in.
    struct Cells
    {
        int low, high;

        static Cells around (float v, int (*of) (float))
        {
            return { of (v - 2.0f * tolerance), of (v + 2.0f * tolerance) };
        }
    };

    // Whether a run can hold a start at which the sample after the anchor
    // matches: a run of several places always can.
    bool nextCanMatch (const Run& run, const Cells& next)
    {
        if ((run.shape & Run::single) == 0)
            return true;
        const int cell = int (run.shape & ~Run::single) - Run::nextOffset;
        return (cell >= next.low && cell <= next.high) || cell == lowestNext || cell == highestNext;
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
                // The rest of the neighbourhood: the ends of the segments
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
                    && std::int64_t (runs.back().position) + runs.back().places() == p && runs.back().places() < 32768)
                {
                    auto& run = runs.back();
                    run.shape = (run.shape & Run::single) != 0 ? std::uint16_t (1) : std::uint16_t (run.shape + 1);
                }
                else
                {
                    const int next = nextCellOf (p + 1 < n ? x[p + 1] : 0.0f);
                    const auto shape = std::uint16_t (Run::single | (next + Run::nextOffset));
                    runs.push_back ({ std::uint32_t (p), shape, cell });
                }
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
        auto index = std::make_shared<PeakIndex>();
        auto& held = index->held;
        held.assign (size_t ((n + placesPerBit * 64 - 1) / (placesPerBit * 64)), 0);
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
                // A stretch's bits fill whole words: no worker writes another's.
                const auto mark = [&held] (std::int64_t first, std::int64_t last)
                {
                    for (std::int64_t bit = first / placesPerBit; bit <= last / placesPerBit; ++bit)
                        held[size_t (bit / 64)] |= std::uint64_t (1) << (bit % 64);
                };
                if (std::int64_t (found.size()) > mostRunsPerStretch)
                {
                    isDense[size_t (k)] = 1;
                    mark (from, std::min (from + stretchLength, n) - 1);
                }
                else
                {
                    pieces[size_t (k)].assign (found.begin(), found.end());
                    for (const auto& run : found)
                        mark (run.position, std::int64_t (run.position) + run.places() - 1);
                }
            });
        });
        if (! whole || stop.load())
            return nullptr;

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
        total += run.places();
    return total;
}

std::size_t PeakIndex::bytes() const
{
    return sizeof (PeakIndex) + runs.capacity() * sizeof (Run) + dense.capacity() * sizeof (std::uint32_t)
           + held.capacity() * sizeof (std::uint64_t);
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
        const auto [low, high] = Cells::around (probe[j], cellOf);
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
    // are compared at once when no more than a few can hold it (cheaper than
    // finding the block's other anchors). Otherwise, the anchor with the
    // fewest runs to look at, the others screening its starts.
    constexpr size_t fewRuns = 8, fewForTheLoudest = 16;
    const std::int64_t loudest = loudestIndex (probe, length);
    const bool inner = loudest >= peakRadius && loudest < length - peakRadius
                       && magnitude (probe[loudest]) >= lookupFloor;
    Lookup best = inner ? lookUp (loudest) : Lookup {};
    std::vector<Lookup> others;
    const auto passing = [&] (const Lookup& l)
    {
        const auto nextCells = Cells::around (probe[l.anchor + 1], nextCellOf);
        size_t count = 0;
        for (int c = 0; c < 2; ++c)
            for (auto r = l.from[c]; r != l.to[c]; ++r)
                count += nextCanMatch (*r, nextCells);
        return count;
    };
    if (! inner || best.count > 16 * fewForTheLoudest || passing (best) > fewForTheLoudest)
    {
        const auto anchors = anchorsOf (probe, length);
        if (anchors.empty())
            return std::nullopt;
        for (const auto j : anchors)
            others.push_back (j == best.anchor && inner ? best : lookUp (j));
        std::sort (others.begin(), others.end(), [] (const Lookup& x, const Lookup& y) { return x.count < y.count; });
        best = others.front();
        others.erase (others.begin());
    }
    // Many runs to compare: each start of theirs is first screened by the
    // held places of the block's other anchors (the most selective first).
    const bool screen = ! others.empty() && best.count > fewRuns;
    const auto denseCount = std::int64_t (dense.size()) * stretchLength;
    if (best.count + size_t (denseCount) > budget)
        return std::nullopt;

    const std::int64_t lastStart = n - length;

    // Each candidate start is screened by the anchor's sample before the
    // whole block is compared; a long stretch of them (a dense stretch) as
    // the scan screens.
    const std::int64_t a1 = best.anchor;
    const float v1 = probe[a1];
    Found found;
    int checked = 0;
    const auto compare = [&] (const Starts& starts)
    {
        if (starts.last - starts.first >= screenChunk)
            return matchesIn (x, probe, length, a1, starts.first, starts.last, found, stop);
        if ((++checked & 1023) == 0 && stop.load (std::memory_order_relaxed))
            return false;
        // A whole run at a time first: most are left with no start at all.
        if (screen)
            for (const auto& other : others)
                if (! anyHeld (starts.first + other.anchor, starts.last + other.anchor))
                    return true;
        for (std::int64_t s = starts.first; s <= starts.last; ++s)
        {
            bool possible = true;
            if (screen)
                for (size_t k = 0; k < others.size() && possible; ++k)
                    possible = isHeld (s + others[k].anchor);
            if (! possible || ! (std::abs (x[s + a1] - v1) <= tolerance) || ! sameBlock (x + s, probe, length))
                continue;
            if (++found.count == 2)
                return true;
            found.start = s;
        }
        return true;
    };

    // The starts that put the anchor on a run of its cells (whose next
    // sample can match) or in a dense stretch; in any order, as the count
    // and a single start do not depend on it.
    const auto nextCells = Cells::around (probe[a1 + 1], nextCellOf);
    const auto tryPlaces = [&] (std::int64_t first, std::int64_t last)
    {
        const Starts starts { std::max<std::int64_t> (first - a1, 0), std::min (last - a1, lastStart) };
        return starts.first > starts.last || compare (starts);
    };
    for (int c = 0; c < 2; ++c)
        for (auto run = best.from[c]; run != best.to[c] && found.count < 2; ++run)
            if (nextCanMatch (*run, nextCells)
                && ! tryPlaces (run->position, std::int64_t (run->position) + run->places() - 1))
                return std::nullopt;
    for (size_t d = 0; d < dense.size() && found.count < 2; ++d)
        if (! tryPlaces (std::int64_t (dense[d]) * stretchLength,
                         std::min ((std::int64_t (dense[d]) + 1) * stretchLength, n) - 1))
            return std::nullopt;
    return found;
}

} // namespace kvr::placement
