#include "session/PlacementSearch.h"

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
    // Places of B whose peaks are found at a time while the index is made.
    constexpr std::int64_t buildChunk = std::int64_t (1) << 16;
    // The index is made from the loudest of each stretch of this many
    // places: a place's neighbourhood always holds the whole stretch it lies
    // in and the two beside it, and reaches into the next two.
    constexpr std::int64_t stretch = radius / 2;
    static_assert (radius == 2 * stretch);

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

    // The place of the probe, with its whole neighbourhood inside it, that is
    // the loudest of its neighbourhood and the loudest of all such; -1 when
    // there is none (the probe only rises or only falls, at this scale).
    std::int64_t innerPeak (const float* probe, std::int64_t length)
    {
        const std::int64_t count = length - neighbourhood + 1;
        std::vector<float> peaks ((size_t) count), scratch;
        windowPeaks (probe, length, 0, count, neighbourhood, peaks.data(), scratch);
        std::int64_t best = -1;
        float loudest = 0.0f;
        for (std::int64_t i = 0; i < count; ++i)
        {
            const float m = magnitude (probe[i + PeakIndex::peakRadius]);
            if (m >= peaks[size_t (i)] && m > loudest)
            {
                loudest = m;
                best = i + PeakIndex::peakRadius;
            }
        }
        return best;
    }
    // Appends to entries every place p of x[from, from + count) that the
    // index holds: |x[p]| at least indexFloor, and within peakMargin of the
    // loudest |x| within peakRadius of p (places outside x[0, n) counting as
    // silence). Most stretches hold no such place, which the loudest of each
    // stretch and of its two neighbours tells at once; only the places of
    // the others are compared with their whole neighbourhood.
    void collectPeaks (const float* x, std::int64_t n, std::int64_t from, std::int64_t count,
                       std::vector<float>& loudest, std::vector<PeakIndex::Entry>& entries)
    {
        const std::int64_t firstStretch = from / stretch - 2, lastStretch = (from + count - 1) / stretch + 2;
        loudest.resize (size_t (lastStretch - firstStretch + 1));
        // As bits, whose integer maxima the compiler makes vector code of (a
        // whole stretch at a time): the bits of a finite magnitude order as
        // its value does.
        const auto bitsOf = [] (float v)
        {
            const auto bits = std::int32_t (std::bit_cast<std::uint32_t> (v) & 0x7fffffffu);
            return bits < 0x7f800000 ? bits : 0;
        };
        for (std::int64_t q = firstStretch; q <= lastStretch; ++q)
        {
            std::int32_t m = 0;
            if (q >= 0 && (q + 1) * stretch <= n)
            {
                const float* y = x + q * stretch;
                for (std::int64_t i = 0; i < stretch; ++i)
                    m = std::max (m, bitsOf (y[i]));
            }
            else
            {
                for (std::int64_t i = std::max<std::int64_t> (q * stretch, 0); i < std::min ((q + 1) * stretch, n); ++i)
                    m = std::max (m, bitsOf (x[i]));
            }
            loudest[size_t (q - firstStretch)] = std::bit_cast<float> (m);
        }
        const auto loudestOf = [&] (std::int64_t q) { return loudest[size_t (q - firstStretch)]; };

        for (std::int64_t c = from / stretch; c <= (from + count - 1) / stretch; ++c)
        {
            const float near = std::max ({ loudestOf (c - 1), loudestOf (c), loudestOf (c + 1) });
            if (loudestOf (c) + peakMargin < near)
                continue;
            const std::int64_t first = std::max (from, c * stretch);
            const std::int64_t last = std::min (from + count, (c + 1) * stretch);
            for (std::int64_t p = first; p < last; ++p)
            {
                const float m = magnitude (x[p]);
                if (m < indexFloor || m + peakMargin < near)
                    continue;
                // The rest of the neighbourhood: the ends of the stretches
                // two before and two after.
                float around = near;
                for (std::int64_t i = std::max<std::int64_t> (p - radius, 0); i < (c - 1) * stretch; ++i)
                    around = std::max (around, magnitude (x[i]));
                for (std::int64_t i = (c + 2) * stretch; i <= std::min (p + radius, n - 1); ++i)
                    around = std::max (around, magnitude (x[i]));
                if (m + peakMargin >= around)
                    entries.push_back ({ x[p], p + 1 < n ? x[p + 1] : 0.0f, std::uint32_t (p) });
            }
        }
    }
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
    // of each stretch first; then the first place in the stretch that was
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

// Each start is first screened by the probe's loudest sample alone, a chunk
// at a time in a loop the compiler vectorises; the whole probe is compared
// only where the loudest sample matches.
Found scanFor (const float* x, std::int64_t n, const float* probe, std::int64_t length, const std::atomic<bool>& stop)
{
    Found found;
    if (length < 1 || length > n)
        return found;
    const std::int64_t k = loudestIndex (probe, length);
    const float t = probe[k];
    const float* y = x + k;   // y[s] = x[s + k]
    const std::int64_t last = n - length;

    for (std::int64_t from = 0; from <= last; from += screenChunk)
    {
        if (stop.load (std::memory_order_relaxed))
            return {};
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
                return found;
            found.start = s;
        }
    }
    return found;
}

std::shared_ptr<const PeakIndex> PeakIndex::build (const float* x, std::int64_t n, const std::atomic<bool>& stop)
{
    if (n < 1 || n > std::int64_t (std::numeric_limits<std::uint32_t>::max()))
        return nullptr;
    try
    {
        auto index = std::make_shared<PeakIndex>();
        auto& entries = index->entries;
        const auto most = size_t (n / 16);
        std::vector<float> loudest;
        for (std::int64_t from = 0; from < n; from += buildChunk)
        {
            if (stop.load (std::memory_order_relaxed))
                return nullptr;
            collectPeaks (x, n, from, std::min (buildChunk, n - from), loudest, entries);
            if (entries.size() > most)
                return nullptr;
        }
        std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) { return a.value < b.value; });
        entries.shrink_to_fit();
        return index;
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

std::optional<Found> PeakIndex::find (const float* x, std::int64_t n, const float* probe, std::int64_t length,
                                      std::size_t budget) const
{
    if (length < shortest)
        return std::nullopt;
    if (length > n)
        return Found {};

    // The loudest sample is the loudest of its neighbourhood: the peak to
    // look up by, unless it lies too near an end of the block.
    std::int64_t j = loudestIndex (probe, length);
    if (j < peakRadius || j >= length - peakRadius || magnitude (probe[j]) == 0.0f)
        j = innerPeak (probe, length);
    if (j < 0 || magnitude (probe[j]) < lookupFloor)
        return std::nullopt;

    // Every place of B whose value can lie within a tolerance of the peak's;
    // the wider bounds keep the rounding of their own sums out of the way.
    // The sample after the peak, which lies in the block, is compared too
    // before B itself is read.
    const float v = probe[j], after = probe[j + 1];
    const auto byValue = [] (const Entry& e, float value) { return e.value < value; };
    const auto lo = std::lower_bound (entries.begin(), entries.end(), v - 2.0f * tolerance, byValue);
    const auto hi = std::upper_bound (lo, entries.end(), v + 2.0f * tolerance,
                                      [] (float value, const Entry& e) { return value < e.value; });
    if (size_t (hi - lo) > budget)
        return std::nullopt;

    Found found;
    for (auto e = lo; e != hi; ++e)
    {
        const std::int64_t s = std::int64_t (e->position) - j;
        if (! (std::abs (e->value - v) <= tolerance) || ! (std::abs (e->next - after) <= tolerance) || s < 0
            || s > n - length || ! sameBlock (x + s, probe, length))
            continue;
        if (++found.count == 2)
            return found;
        found.start = s;
    }
    return found;
}

} // namespace kvr::placement
