#include "session/PlacementSearch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <utility>

// A loop a lookup runs over a few hundred samples is made for each width of
// vector the processor may have, and the widest it has is chosen as the
// program loads. Kept out of line: inlined into a lookup, the versions made
// its quiet material's lookups twice as slow. Not under the thread
// sanitizer: that choice runs before its runtime is up.
#if defined(__SANITIZE_THREAD__)
#define KVR_WIDEST_VECTORS
#else
#define KVR_WIDEST_VECTORS __attribute__ ((target_clones ("arch=x86-64-v4", "arch=x86-64-v3", "default"), noinline))
#endif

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

    using Entry = KeyIndex::Entry;
    constexpr int step = KeyIndex::step;
    constexpr int spacing = KeyIndex::spacing;
    constexpr int keySamples = KeyIndex::keySamples;
    constexpr int signatureSamples = KeyIndex::signatureSamples;
    constexpr int windowSamples = KeyIndex::shortest;   // a window's offsets and their reach
    static_assert (signatureSamples * 4 == 32, "a signature is a nibble a sample");
    static_assert (KeyIndex::fineWidth > 4.0f * tolerance, "a cell is wider than a match's interval");

    // The cells a sample of B within a tolerance of v can lie in: those of
    // the ends of [v - reach, v + reach], reach a little over a tolerance.
    // B's sample passes |B - v| <= tolerance as floats when it lies within
    // tolerance * (1 + 2^-23) of v; the 1.0001 covers that and the rounding
    // of the sum that makes reach, and the share of |v| the rounding of the
    // ends themselves. The two cells are the same or neighbours: a cell is
    // wider than twice reach below 32, and every value above lies in one.
    struct Cells
    {
        int low, high;
    };

    Cells cellsAround (float v)
    {
        const float reach = tolerance * 1.0001f + std::abs (v) * (1.0f / 1048576.0f);
        return { KeyIndex::cellOf (v - reach), KeyIndex::cellOf (v + reach) };
    }

    // A cell's mark in a key, well mixed so that keys spread evenly over the
    // buckets (the finaliser of MurmurHash3).
    constexpr std::uint64_t mixed (int cell)
    {
        auto h = std::uint64_t (std::uint32_t (cell)) + 0x9e3779b97f4a7c15ull;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ull;
        h ^= h >> 33;
        return h;
    }

    // Every cell there is, from that of -infinity to that of +infinity, has
    // its mark made once: a lookup reads a few hundred. One more past the
    // last lets a lookup read the mark above any cell without a branch.
    constexpr int lastCell = KeyIndex::cellOf (std::numeric_limits<float>::infinity());
    static_assert (KeyIndex::cellOf (-std::numeric_limits<float>::infinity()) == -1 - lastCell);
    constexpr auto marks = []
    {
        std::array<std::uint64_t, 2 * lastCell + 3> made {};
        for (int cell = -1 - lastCell; cell <= lastCell + 1; ++cell)
            made[size_t (cell + 1 + lastCell)] = mixed (cell);
        return made;
    }();

    std::uint64_t markOf (int cell)
    {
        return marks[size_t (cell + 1 + lastCell)];
    }

    // A key is the marks of its cells, each turned by its place in the key,
    // taken together by xor: a lookup moves one of a key's cells to its
    // neighbour with one xor.
    std::uint64_t turned (std::uint64_t mark, int t)
    {
        return std::rotl (mark, 5 * t);
    }

    // The keys and signatures of a run of places, from the cells of the
    // samples they read: every spacing-th sample of B, as step is a multiple
    // of spacing, each one's cell and mark made once for all the places that
    // read it.
    static_assert (step % spacing == 0, "places read the same samples");
    constexpr int samplesPerStep = step / spacing;

    // The cells of the samples places read, kept between the passes of a
    // build so that B is read once: it reads a sample of every cache line of
    // the channel, and a second read would cost the build as much again in
    // waits on memory. Two bytes a sample read, one in spacing.
    using KeptCell = std::int16_t;
    static_assert (KeyIndex::cellOf (std::numeric_limits<float>::infinity())
                       <= std::numeric_limits<KeptCell>::max(),
                   "every cell fits");

    // The key and signature of each place in turn, from the cells of the
    // samples places read. The next place reads the samples of the last but
    // its first samplesPerStep, and as many more: its key is the last one's
    // with those marks taken out and the new ones put in, turned back by
    // the samples it moved (xor and rotations are exact: the key is the one
    // made sample by sample), and its signature the last one's nibbles
    // moved down with the new ones on top.
    class PlaceKeys
    {
    public:
        explicit PlaceKeys (const KeptCell* cells) : cells (cells)
        {
            for (int t = 0; t < keySamples; ++t)
                key ^= turned (markOf (cells[t]), t);
            for (int t = 0; t < signatureSamples; ++t)
                signature |= nibble (keySamples + t) << (4 * t);
        }

        // From place i's to place i + 1's.
        void next()
        {
            auto moved = key;
            for (int u = 0; u < samplesPerStep; ++u)
                moved ^= turned (markOf (cells[u]), u) ^ turned (markOf (cells[keySamples + u]), keySamples + u);
            key = std::rotr (moved, 5 * samplesPerStep);
            signature >>= 4 * samplesPerStep;
            for (int u = 0; u < samplesPerStep; ++u)
                signature |= nibble (keySamples + signatureSamples + u) << (4 * (signatureSamples - samplesPerStep + u));
            cells += samplesPerStep;
        }

        std::uint64_t key = 0;
        std::uint32_t signature = 0;

    private:
        std::uint32_t nibble (int i) const { return std::uint32_t (cells[i]) & 15u; }

        const KeptCell* cells;
    };

    std::uint32_t bucketOf (std::uint64_t key, int bits)
    {
        return bits == 0 ? 0u : std::uint32_t ((key * 0x2545f4914f6cdd1dull) >> (64 - bits));
    }

    // A key's word of the filter and its two bits there: the word from the
    // key's top half, the bits from its low twelve, which the word does not
    // read, so that the two tests of a key are nearly independent. Both bits
    // in one word: a lookup's test is one read.
    struct FilterMark
    {
        std::size_t word;
        std::uint64_t bits;
    };

    FilterMark filterMarkOf (std::uint64_t key, std::size_t words)
    {
        return { std::size_t ((key >> 32) * words >> 32),
                 (std::uint64_t (1) << (key & 63)) | (std::uint64_t (1) << (key >> 6 & 63)) };
    }

    // Bit 4k set where nibble k of v is zero.
    std::uint32_t zeroNibbles (std::uint32_t v)
    {
        v |= v >> 1;
        v |= v >> 2;
        return ~v & 0x11111111u;
    }

    // The first of the entries [at, end) each nibble of whose signature is
    // low's or high's, the end where none is: most of a bucket's entries
    // are not, and are passed over in a loop of their own, with nothing
    // else held in the registers it needs.
    const Entry* fitting (const Entry* at, const Entry* end, std::uint32_t low, std::uint32_t high)
    {
        for (; at != end; ++at)
            if ((zeroNibbles (at->signature ^ low) | zeroNibbles (at->signature ^ high)) == 0x11111111u)
                break;
        return at;
    }

    // The cells of each of count samples from from: the lower of each one's
    // cells, and whether the one above it is its cell too. Kept apart, so
    // that the compiler turns the loop into vector code, as wide as the
    // processor allows: a lookup takes the cells of a few hundred samples.
    KVR_WIDEST_VECTORS
    void readCells (const float* from, int count, int* low, int* both)
    {
        for (int i = 0; i < count; ++i)
        {
            const auto cells = cellsAround (from[i]);
            low[i] = cells.low;
            both[i] = int (cells.high != cells.low);
        }
    }

    // The samples of the block in the window a lookup reads.
    struct Window
    {
        int low[windowSamples];
        int both[windowSamples];

        void read (const float* from, int first, int last)
        {
            readCells (from + first, last - first, low + first, both + first);
        }
    };

    // The window of offsets from j0 on: the cells of the samples its keys
    // read, and how many buckets they call for, every combination of every
    // offset's, counted a key sample at a time over all offsets.
    constexpr int keyWindowSamples = step + spacing * (keySamples - 1);
    // The samples of a place's key, from the place to its last key sample.
    constexpr int keySpan = spacing * (keySamples - 1) + 1;

    std::uint64_t windowAt (const float* probe, std::int64_t j0, Window& window, bool& varied)
    {
        window.read (probe + j0, 0, keyWindowSamples);
        // Whether its samples lie in more than one cell: in music the
        // second sample says so, and only a held level reads them all.
        int same = 1;
        while (same < keyWindowSamples && window.low[same] == window.low[0])
            ++same;
        varied = same < keyWindowSamples;
        int both[step] = {};
        for (int t = 0; t < keySamples; ++t)
            for (int j = 0; j < step; ++j)
                both[j] += window.both[j + spacing * t];
        std::uint64_t combinations = 0;
        for (int j = 0; j < step; ++j)
            combinations += std::uint64_t (1) << both[j];
        return combinations;
    }

    // The cells of the samples after them, which only signatures read.
    void signaturesAt (const float* probe, std::int64_t j0, Window& window)
    {
        window.read (probe + j0, keyWindowSamples, windowSamples);
    }

    // What a lookup needs of each offset j of its window, made for all of
    // them a key sample at a time, in vector code: the key of its key
    // samples' lower cells, which of those samples have two cells (bit t),
    // its signature's lower and upper cells, and for each key sample what
    // moves a key from its lower cell's mark to its upper's.
    KVR_WIDEST_VECTORS
    void readOffsets (const int* lows, const int* boths, std::uint64_t* flip, std::uint64_t* lowKey,
                      std::uint32_t* ambiguous, std::uint32_t* lowSignature, std::uint32_t* highSignature)
    {
        std::uint64_t lowMarks[keyWindowSamples];
        for (int i = 0; i < keyWindowSamples; ++i)
        {
            lowMarks[i] = markOf (lows[i]);
            flip[i] = (lowMarks[i] ^ markOf (lows[i] + 1)) & -std::uint64_t (boths[i]);
        }
        for (int j = 0; j < step; ++j)
        {
            lowKey[j] = 0;
            ambiguous[j] = lowSignature[j] = highSignature[j] = 0;
        }
        for (int t = 0; t < keySamples; ++t)
            for (int j = 0; j < step; ++j)
            {
                lowKey[j] ^= turned (lowMarks[j + spacing * t], t);
                ambiguous[j] |= std::uint32_t (boths[j + spacing * t]) << t;
            }
        for (int t = 0; t < signatureSamples; ++t)
            for (int j = 0; j < step; ++j)
            {
                const int i = j + spacing * (keySamples + t);
                lowSignature[j] |= (std::uint32_t (lows[i]) & 15u) << (4 * t);
                highSignature[j] |= (std::uint32_t (lows[i] + boths[i]) & 15u) << (4 * t);
            }
    }

    struct Offsets
    {
        std::uint64_t flip[keyWindowSamples];
        std::uint64_t lowKey[step];
        std::uint32_t ambiguous[step];
        std::uint32_t lowSignature[step], highSignature[step];

        explicit Offsets (const Window& window)
        {
            readOffsets (window.low, window.both, flip, lowKey, ambiguous, lowSignature, highSignature);
        }
    };

    // The sample a scan screens a start by besides the loudest: half a block
    // away, so that in quiet material (a noise floor, a held chord), where
    // the loudest value turns up in most chunks, the two seldom both match.
    std::int64_t secondScreen (std::int64_t k, std::int64_t length)
    {
        return k < length / 2 ? k + length / 2 : k - length / 2;
    }

    // Starts from `from` up to last (inclusive) of the block in b, screened
    // by its samples k and second against B's there a chunk at a time, in a
    // loop made vector code as wide as the processor allows (every block of
    // a take not in B has its first starts scanned before any lookup); the
    // whole block is compared only where both match. Adds to found, up to
    // its second match, and the work done (a start screened, a sample
    // compared) to spent, going on while it is below limit. Where it got
    // to: the first start not screened.
    struct Stretch
    {
        std::int64_t next;
        bool stopped;
    };

    // A start that passed both screens, compared whole: where the stretch
    // ends, when it ends there (its work spent first, or the block's second
    // match).
    std::optional<Stretch> compareStart (const Samples& b, const float* probe, std::int64_t length, std::int64_t s,
                                         Found& found, std::size_t& spent, std::size_t limit)
    {
        if (spent >= limit)
            return Stretch { s, false };
        const auto compared = b.compare (s, probe, length);
        spent += std::size_t (compared.read) * workOf::compared;
        if (compared.same && ++found.count == 2)
            return Stretch { s + 1, false };
        if (compared.same)
            found.start = s;
        return std::nullopt;
    }

    KVR_WIDEST_VECTORS
    Stretch scanStretch (const Samples& b, const float* probe, std::int64_t length, std::int64_t k,
                         std::int64_t second, std::int64_t from, std::int64_t last, Found& found,
                         std::size_t& spent, std::size_t limit, const std::atomic<bool>& stop)
    {
        const float t = probe[k], u = probe[second];
        for (; from <= last && found.count < 2 && spent < limit; from += screenChunk)
        {
            if (stop.load (std::memory_order_relaxed))
                return { from, true };
            const std::int64_t count = std::min (last + 1, from + screenChunk) - from;
            const float* y = b.span (from + k, count);   // y[i] = B[from + i + k]
            spent += std::size_t (count);
            int hits = 0;
            for (std::int64_t i = 0; i < count; ++i)
                hits += std::abs (y[i] - t) <= tolerance;
            if (hits == 0)
                continue;
            const float* z = b.span (from + second, count);
            spent += std::size_t (count);
            hits = 0;
            for (std::int64_t i = 0; i < count; ++i)
                hits += (std::abs (y[i] - t) <= tolerance) & (std::abs (z[i] - u) <= tolerance);
            if (hits == 0)
                continue;
            for (std::int64_t i = 0; i < count; ++i)
                if ((std::abs (y[i] - t) <= tolerance) && (std::abs (z[i] - u) <= tolerance))
                    if (const auto ended = compareStart (b, probe, length, from + i, found, spent, limit))
                        return *ended;
        }
        return { from, false };
    }

    // A scan's stretch from start 0 to last, its first screen read from
    // marked (bit s for a start whose sample k passes it) instead of B: the
    // same screens, comparisons, work and stopping places as scanStretch's.
    Stretch scanMarked (const Samples& b, const float* probe, std::int64_t length, const std::uint64_t* marked,
                        std::int64_t second, std::int64_t last, Found& found, std::size_t& spent, std::size_t limit,
                        const std::atomic<bool>& stop)
    {
        static_assert (screenChunk % 64 == 0, "a chunk is whole words of marks");
        const float u = probe[second];
        std::int64_t from = 0;
        for (; from <= last && found.count < 2 && spent < limit; from += screenChunk)
        {
            if (stop.load (std::memory_order_relaxed))
                return { from, true };
            const std::int64_t count = std::min (last + 1, from + screenChunk) - from;
            const std::uint64_t* chunk = marked + from / 64;
            const std::int64_t words = (count + 63) / 64;
            spent += std::size_t (count);
            std::uint64_t any = 0;
            for (std::int64_t w = 0; w < words; ++w)
                any |= chunk[w];
            if (any == 0)
                continue;
            const float* z = b.span (from + second, count);
            spent += std::size_t (count);
            // Most words of a quiet block's chunk hold no mark or one: the
            // words are gone through by which hold marks, not one by one,
            // lest the loop's every turn be a branch foreseen wrongly.
            unsigned occupied = 0;
            for (std::int64_t w = 0; w < words; ++w)
                occupied |= unsigned (chunk[w] != 0) << w;
            for (; occupied != 0; occupied &= occupied - 1)
            {
                const int w = std::countr_zero (occupied);
                for (auto bits = chunk[w]; bits != 0; bits &= bits - 1)
                {
                    const std::int64_t i = 64 * w + std::countr_zero (bits);
                    if (std::abs (z[i] - u) <= tolerance)
                        if (const auto ended = compareStart (b, probe, length, from + i, found, spent, limit))
                            return *ended;
                }
            }
        }
        return { from, false };
    }

    // Whether the blocks are the same within tolerance, with the samples it
    // read: up to the end of the stretch where the two first differ. Every
    // block of a render from the capture is compared with B through it, as
    // is every start a scan or a lookup compares, so the inner loop counts
    // the samples that differ without a branch, which the compiler makes
    // vector code of (a flag or'ed in per sample it does not). The first
    // stretch is short, as most starts a scan compares differ within it;
    // once a block has agreed that far the stretches grow, so that a block
    // compared whole is read at the speed of a copy.
    KVR_WIDEST_VECTORS
    Compared compareBlocks (const float* x, const float* y, std::int64_t n)
    {
        constexpr std::int64_t first = 64, later = 512;
        for (std::int64_t from = 0; from < n; from += from == 0 ? first : later)
        {
            const std::int64_t to = std::min (n, from + (from == 0 ? first : later));
            int differs = 0;
            for (std::int64_t i = from; i < to; ++i)
                differs += ! (std::abs (x[i] - y[i]) <= tolerance);
            if (differs != 0)
                return { false, to };
        }
        return { true, n };
    }

    // How many of a cache line's 16 samples lie below value by more than
    // the tolerance: in a line of a band's guide in order of value, those
    // before value's place. Kept out of line: inlined into the screen, its
    // loop is unrolled into sixteen scalar comparisons before it could be
    // made vector code.
    __attribute__ ((noinline)) int belowInLine (const float* line, float value)
    {
        int n = 0;
        for (int i = 0; i < 16; ++i)
            n += line[i] - value < -tolerance;
        return n;
    }

} // namespace

bool sameBlock (const float* x, const float* y, std::int64_t n)
{
    return compareBlocks (x, y, n).same;
}

Compared Samples::compare (std::int64_t s, const float* block, std::int64_t length) const
{
    const auto compared = compareBlocks (x + s, block, length);
    if (reads != nullptr)
        reads->compared += std::size_t (compared.read);
    return compared;
}

namespace
{
    // Magnitudes compared as the bits of |v|, which order finite ones as
    // their values do, with a NaN below every number: integer maxima, which
    // the compiler turns into vector code as it cannot float ones.
    std::int32_t bitsOf (float v)
    {
        return std::int32_t (std::bit_cast<std::uint32_t> (v) & 0x7fffffffu);
    }

    std::int32_t magnitudeKey (float v)
    {
        const auto bits = bitsOf (v);
        return bits > 0x7f800000 ? std::int32_t (-1) : bits;
    }

    KVR_WIDEST_VECTORS
    std::int32_t loudestKey (const float* x, std::int64_t n)
    {
        std::int32_t loudest = -1;
        for (std::int64_t i = 0; i < n; ++i)
            loudest = std::max (loudest, magnitudeKey (x[i]));
        return loudest;
    }

    // The bits of |v| alone, where a NaN is above every number: a maximum
    // no greater than an infinity's is the loudest magnitude's, found with
    // less work a sample than a NaN below the numbers asks for; a greater
    // one says there is a NaN, and the block is read again for its numbers.
    constexpr std::int32_t noNaN = 0x7f800000;

    inline std::int32_t magnitudeBits (const float* x, std::int64_t n)
    {
        std::int32_t loudest = -1;
        for (std::int64_t i = 0; i < n; ++i)
            loudest = std::max (loudest, bitsOf (x[i]));
        return loudest;
    }

    // The stretch of stride samples that first holds the loudest bits, and
    // those bits: one pass, each stretch straight vector code, so that the
    // place is then looked for within one stretch, not from the start. In
    // noise or a chord a louder stretch comes at no foreseeable turn: it is
    // taken up without a branch.
    constexpr std::int64_t stride = 64;

    KVR_WIDEST_VECTORS
    std::int64_t loudestStretch (const float* x, std::int64_t n, std::int32_t& loudest)
    {
        loudest = -1;
        std::int64_t at = 0, from = 0;
        const auto keep = [&] (std::int32_t bits)
        {
            const bool louder = bits > loudest;
            loudest = louder ? bits : loudest;
            at = louder ? from : at;
        };
        for (; from + stride <= n; from += stride)
            keep (magnitudeBits (x + from, stride));
        keep (magnitudeBits (x + from, n - from));
        return at;
    }

    // The first place whose magnitude has the bits loudest, n when there is
    // none: a stretch at a time, each stretch's places marked in two words
    // of 32 bits, which the compiler makes straight vector code of (one word
    // of 64 it does not), then the first mark. The bits of a number's
    // magnitude, which no NaN's equal.
    bool isLoudest (float v, std::int32_t loudest)
    {
        return bitsOf (v) == loudest;
    }

    KVR_WIDEST_VECTORS
    std::int64_t firstOf (const float* x, std::int64_t n, std::int32_t loudest)
    {
        static_assert (stride == 64, "a stretch is two words");
        std::int64_t from = 0;
        for (; from + stride <= n; from += stride)
        {
            std::uint32_t low = 0, high = 0;
            for (int i = 0; i < 32; ++i)
                low |= std::uint32_t (isLoudest (x[from + i], loudest)) << i;
            for (int i = 0; i < 32; ++i)
                high |= std::uint32_t (isLoudest (x[from + 32 + i], loudest)) << i;
            if ((low | high) != 0)
                return from + std::countr_zero (std::uint64_t (high) << 32 | low);
        }
        for (; from < n; ++from)
            if (isLoudest (x[from], loudest))
                return from;
        return n;
    }
}

float loudestOf (const float* x, std::int64_t n)
{
    return peakOf (x, n).magnitude;
}

Peak peakOf (const float* x, std::int64_t n)
{
    std::int32_t loudest = -1;
    std::int64_t from = loudestStretch (x, n, loudest);
    if (loudest > noNaN)
    {
        loudest = loudestKey (x, n);
        from = 0;
    }
    return { loudest < 0 ? 0.0f : std::bit_cast<float> (loudest), from };
}

std::int64_t placeOf (const float* x, std::int64_t n, const Peak& peak)
{
    // A search begins with this on the render thread for every block of a
    // take that is not B: from the stretch its channel's pass found, it
    // reads a few dozen samples where from the start it read hundreds.
    const auto from = std::clamp<std::int64_t> (peak.from, 0, n);
    const auto at = from + firstOf (x + from, n - from, std::bit_cast<std::int32_t> (peak.magnitude));
    return at < n ? at : 0;
}

std::int64_t loudestIndex (const float* x, std::int64_t n)
{
    return placeOf (x, n, peakOf (x, n));
}

Found scanFor (const Samples& b, const float* probe, std::int64_t length, const std::atomic<bool>& stop)
{
    Found found;
    const std::int64_t n = b.size();
    if (length < 1 || length > n)
        return found;
    const auto k = loudestIndex (probe, length);
    std::size_t spent = 0;
    if (scanStretch (b, probe, length, k, secondScreen (k, length), 0, n - length, found, spent, SIZE_MAX, stop).stopped)
        return {};
    return found;
}

// The cells of the samples read first, then the places counted into their
// buckets, then filed, in order: each bucket's entries by position, and the
// index at its final size throughout.
std::shared_ptr<const KeyIndex> KeyIndex::build (const float* x, std::int64_t n, const std::atomic<bool>& stop)
{
    if (n < 1 || n > std::int64_t (std::numeric_limits<std::uint32_t>::max()))
        return nullptr;
    try
    {
        auto index = std::make_shared<KeyIndex>();
        const std::int64_t places = n > reach ? (n - reach + step - 1) / step : 0;
        int bits = 0;
        while ((std::int64_t (2) << bits) <= places / 4)
            ++bits;
        index->bucketBits = bits;
        auto& buckets = index->buckets;
        buckets.assign ((size_t (1) << bits) + 1, 0);
        // Eight bits a place: a key B does not hold passes about one test in
        // twenty.
        auto& filter = index->filter;
        filter.assign (size_t ((places + 7) / 8), 0);
        // The cells of every sample a place reads, B read once: null when
        // stop was raised.
        std::vector<KeptCell> cells (size_t (places > 0 ? (places - 1) * samplesPerStep + keySamples + signatureSamples : 0));
        constexpr std::int64_t run = 4096;   // places between looks at stop
        constexpr std::int64_t cellRun = run * samplesPerStep;
        for (std::int64_t from = 0; from < std::int64_t (cells.size()); from += cellRun)
        {
            if (stop.load (std::memory_order_relaxed))
                return nullptr;
            const auto to = std::min (std::int64_t (cells.size()), from + cellRun);
            for (std::int64_t i = from; i < to; ++i)
                cells[size_t (i)] = KeptCell (cellOf (x[i * spacing]));
        }
        // A pass over the places a run at a time: false when stop was raised.
        const auto pass = [&] (auto&& file)
        {
            if (places == 0)
                return true;
            PlaceKeys keys (cells.data());
            for (std::int64_t first = 0; first < places; first += run)
            {
                if (stop.load (std::memory_order_relaxed))
                    return false;
                const auto last = std::min (places, first + run);
                for (std::int64_t i = first; i < last; ++i)
                {
                    file (i * step, keys.key, keys.signature);
                    if (i + 1 < places)
                        keys.next();
                }
            }
            return true;
        };

        if (! pass (
                [&] (std::int64_t, std::uint64_t key, std::uint32_t)
                {
                    ++buckets[bucketOf (key, bits)];
                    const auto mark = filterMarkOf (key, filter.size());
                    filter[mark.word] |= mark.bits;
                }))
            return nullptr;
        std::uint32_t first = 0;
        for (auto& start : buckets)
            start = std::exchange (first, first + start);

        auto& entries = index->entries;
        entries.resize (size_t (places));
        if (! pass ([&] (std::int64_t p, std::uint64_t key, std::uint32_t signature)
                    { entries[buckets[bucketOf (key, bits)]++] = { std::uint32_t (p), signature }; }))
            return nullptr;
        // Each start now holds the next bucket's.
        std::copy_backward (buckets.begin(), buckets.end() - 1, buckets.end());
        buckets.front() = 0;

        // B's opening samples, each band in order of value with a NaN last,
        // for the screen of a block's first starts.
        static_assert (openingSamples <= std::numeric_limits<std::uint16_t>::max() + 1, "a place fits");
        const auto opened = size_t (std::min<std::int64_t> (n, openingSamples));
        index->opening.resize (opened);
        index->openingAt.resize (opened);
        for (size_t band = 0; band < opened; band += openingBand)
        {
            const auto at = index->openingAt.begin() + std::ptrdiff_t (band);
            const auto end = index->openingAt.begin() + std::ptrdiff_t (std::min (opened, band + openingBand));
            std::iota (at, end, std::uint16_t (band));
            std::sort (at, end,
                       [x] (std::uint16_t p, std::uint16_t q)
                       { return std::isnan (x[q]) ? ! std::isnan (x[p]) : x[p] < x[q]; });
            std::transform (at, end, index->opening.begin() + std::ptrdiff_t (band),
                            [x] (std::uint16_t p) { return x[p]; });
        }
        constexpr int strides = openingBand / openingStride, steps = openingStride / openingStep;
        static_assert (strides * sizeof (float) == 64 && steps * sizeof (float) == 64, "a cache line each");
        const size_t bands = (opened + openingBand - 1) / openingBand;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        index->openingStrides.assign (bands * strides, nan);
        index->openingSteps.assign (bands * strides * steps, nan);
        for (size_t s = 0; s < opened; s += openingStep)
        {
            const size_t band = s / openingBand, stretch = s % openingBand / openingStride;
            if (s % openingStride == 0)
                index->openingStrides[band * strides + stretch] = index->opening[s];
            index->openingSteps[(band * strides + stretch) * steps + s % openingStride / openingStep]
                = index->opening[s];
        }
        return index;
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

std::size_t KeyIndex::bytes() const
{
    return sizeof (KeyIndex) + entries.capacity() * sizeof (Entry) + buckets.capacity() * sizeof (std::uint32_t)
           + filter.capacity() * sizeof (std::uint64_t) + opening.capacity() * sizeof (float)
           + openingAt.capacity() * sizeof (std::uint16_t)
           + (openingStrides.capacity() + openingSteps.capacity()) * sizeof (float);
}

bool KeyIndex::screenOpening (float value, std::int64_t k, std::int64_t last, std::uint64_t* starts) const
{
    if (k < 0 || last < 0 || k + last >= std::int64_t (opening.size()))
        return false;
    // fl(v - value) never falls as v rises, so the samples that pass,
    // |fl(v - value)| <= tolerance, are a run of each band in order of
    // value, found from its first; a NaN, last, passes neither end's test.
    // Past crowded of them, marking them costs what the screen of the
    // starts in vector code costs (a held chord's loudest value, say).
    // Every block of a take not in B comes here, and where it is quiet
    // many of B's opening samples lie near its loudest: the search and the
    // marks are chosen without a branch, as which way one goes cannot be
    // foreseen, and a branch foreseen wrongly costs more than the rest.
    constexpr std::int64_t crowded = 64;
    struct Run
    {
        std::int64_t from, to;
    };
    Run runs[openingSamples / openingBand];
    int bands = 0;
    std::int64_t within = 0;
    const float* const x = opening.data();
    const auto below = [value] (float v) { return v - value < -tolerance; };
    constexpr int strides = openingBand / openingStride, steps = openingStride / openingStep;
    for (std::int64_t band = k / openingBand * openingBand; band <= k + last; band += openingBand)
    {
        const auto end = std::min (std::int64_t (opening.size()), band + openingBand);
        // The first sample not below: past the strides below, the steps
        // below in the stretch before, and the samples below in the step
        // before (those below come first, so their count is the place).
        const auto stretches = belowInLine (&openingStrides[size_t (band / openingBand * strides)], value);
        const auto stretch = stretches - (stretches > 0);
        const auto stepsBelow = belowInLine (&openingSteps[size_t ((band / openingBand * strides + stretch) * steps)], value);
        const std::int64_t step = band + stretch * openingStride + (stepsBelow - (stepsBelow > 0)) * openingStep;
        std::int64_t from = step;
        for (std::int64_t t = step; t < step + openingStep; ++t)
            from += (t < end) & below (x[std::min (t, end - 1)]);
        auto to = from;
        for (; to < end && x[to] - value <= tolerance; ++to)
            if (++within > crowded)
                return false;
        runs[bands++] = { from, to };
    }
    std::fill (starts, starts + (last + 64) / 64, std::uint64_t (0));
    for (int r = 0; r < bands; ++r)
        for (auto e = runs[r].from; e < runs[r].to; ++e)
        {
            // A start outside [0, last] sets no bit, in word 0.
            const auto s = std::uint64_t (openingAt[size_t (e)]) - std::uint64_t (k);
            const auto inside = -std::uint64_t (s <= std::uint64_t (last));
            starts[(s / 64) & inside] |= (std::uint64_t (1) << (s % 64)) & inside;
        }
    return true;
}

std::optional<Found> KeyIndex::find (const Samples& b, const float* probe, std::int64_t length, std::size_t budget,
                                     const std::atomic<bool>& stop, std::size_t* work, std::int64_t loudest) const
{
    const std::int64_t n = b.size();
    std::size_t spent = 0;
    struct Tell
    {
        std::size_t& spent;
        std::size_t* work;
        ~Tell()
        {
            if (work != nullptr)
                *work = spent;
        }
    } tell { spent, work };

    if (length < shortest)
        return std::nullopt;
    if (length > n || entries.empty())
        return Found {};

    // Before any place: the block's loudest sample, read whole, and a
    // window with its signatures.
    if (std::size_t (length) + windowSamples > budget)
        return std::nullopt;
    spent = std::size_t (length) + windowSamples;

    // The window: in the middle of the block when few of its samples lie
    // near a cell's edge (as in loud material), else the best of a few
    // spread over the block, a window that tells the block's places apart
    // before one whose key samples all share a cell. The block's ends are
    // read only where no window inside it is of use (sound after a lead-in
    // of silence, dither or a floor, or before a tail): in quiet noise or a
    // quiet chord, where every window has a few combinations an offset,
    // they would add reading two windows to every lookup.
    const std::int64_t lastWindow = length - shortest;
    Window window, trial;
    std::int64_t j0 = lastWindow / 2;
    bool varied = false;
    std::uint64_t combinations = windowAt (probe, j0, window, varied);
    constexpr std::uint64_t few = 4 * step, ofUse = 64 * step;
    for (const std::int64_t from : { lastWindow / 4, lastWindow * 3 / 4, std::int64_t (0), lastWindow })
    {
        if (varied && (combinations <= few || (from == 0 && combinations <= ofUse)))
            break;
        if (from == j0 || keyWindowSamples > budget - spent)
            continue;
        bool trialVaried = false;
        const auto c = windowAt (probe, from, trial, trialVaried);
        spent += keyWindowSamples;
        if (trialVaried > varied || (trialVaried == varied && c < combinations))
        {
            combinations = c;
            j0 = from;
            window = trial;
            varied = trialVaried;
        }
    }
    // Every combination's key is tested; the places found are screened as
    // the scan screens its starts.
    const std::int64_t k = loudest >= 0 ? loudest : loudestIndex (probe, length);
    const std::int64_t second = secondScreen (k, length);
    const float atLoudest = probe[k], other = probe[second];
    if (combinations > (budget - spent) / workOf::key)
        return std::nullopt;
    spent += std::size_t (combinations) * workOf::key;
    signaturesAt (probe, j0, window);
    const Offsets offsets (window);

    const std::int64_t lastStart = n - length;
    Found found;

    // The keys are gathered a batch at a time, their words of the filter
    // read ahead before any is tested, and then the buckets of those that
    // pass: a lookup's cost is a few waits on memory, not one for each key.
    struct Probe
    {
        std::uint64_t key;      // once tested, its bucket
        std::uint16_t j;
        std::uint16_t chosen;   // bit k: the k-th ambiguous sample of the key in its upper cell
    };
    constexpr int batch = 512;
    Probe probes[batch];
    int gathered = 0;

    const auto cellIn = [&window] (int j, int t, std::uint32_t chosen)
    {
        // The k-th ambiguous sample takes bit k of chosen.
        int k = 0;
        for (int u = 0; u < t; ++u)
            k += window.both[j + spacing * u];
        const int i = j + spacing * t;
        return window.low[i] + int (window.both[i] != 0 && (chosen >> k & 1) != 0);
    };
    // Looks at the places filed under each gathered bucket; false when the
    // lookup is over (a second match, the budget spent, or stop).
    bool over = false;
    const auto settle = [&]
    {
        int kept = 0;
        for (int i = 0; i < gathered; ++i)
        {
            const auto mark = filterMarkOf (probes[i].key, filter.size());
            if ((filter[mark.word] & mark.bits) != mark.bits)
                continue;
            probes[kept] = probes[i];
            probes[kept++].key = bucketOf (probes[i].key, bucketBits);
        }
        gathered = kept;
        for (int i = 0; i < gathered; ++i)
            __builtin_prefetch (&buckets[probes[i].key]);
        for (int i = 0; i < gathered; ++i)
            __builtin_prefetch (&entries[std::min<std::size_t> (buckets[probes[i].key], entries.size() - 1)]);
        for (int i = 0; i < gathered && ! over; ++i)
        {
            const auto& probeOf = probes[i];
            const auto from = buckets[probeOf.key], to = buckets[probeOf.key + 1];
            const std::size_t cost = workOf::place + std::size_t (to - from) * workOf::entry;
            if (cost > budget - spent || stop.load (std::memory_order_relaxed))
                return false;
            spent += cost;
            if (from == to)
                continue;
            const int j = probeOf.j;
            const auto lowSignature = offsets.lowSignature[j], highSignature = offsets.highSignature[j];
            const std::int64_t offset = j0 + j;
            const Entry* const end = entries.data() + to;
            for (auto at = fitting (entries.data() + from, end, lowSignature, highSignature); at != end;
                 at = fitting (at + 1, end, lowSignature, highSignature))
            {
                const std::int64_t p = at->position, s = p - offset;
                if (s < 0 || s > lastStart)
                    continue;
                // Screened as a scan screens a start, then compared: a place
                // that is not the block's mostly differs there or in its
                // first few samples, where the check of its key reads a
                // dozen lines of B spread over the window.
                if (2 * workOf::place > budget - spent)
                    return false;
                spent += 2 * workOf::place;
                if (! (std::abs (b.place (s + k) - atLoudest) <= tolerance)
                    || ! (std::abs (b.place (s + second) - other) <= tolerance))
                    continue;
                if (std::size_t (length) * workOf::compared + keySpan > budget - spent)
                    return false;
                const auto compared = b.compare (s, probe, length);
                spent += std::size_t (compared.read) * workOf::compared;
                if (! compared.same)
                    continue;
                // Filed under this combination's cells, not merely its
                // bucket: a place is met under one combination alone.
                const float* keyed = b.span (p, keySpan);
                spent += keySpan;
                bool filed = true;
                for (int t = 0; t < keySamples && filed; ++t)
                    filed = cellOf (keyed[spacing * t]) == cellIn (j, t, probeOf.chosen);
                if (! filed)
                    continue;
                if (++found.count == 2)
                {
                    over = true;
                    break;
                }
                found.start = s;
            }
        }
        gathered = 0;
        return true;
    };

    for (int j = 0; j < step; ++j)
    {
        // The key of every sample's lower cell, and what moves each
        // ambiguous one to its upper cell.
        std::uint64_t key = offsets.lowKey[j];
        std::uint64_t flips[keySamples];
        int ambiguous = 0;
        for (auto samples = offsets.ambiguous[j]; samples != 0; samples &= samples - 1)
        {
            const int t = std::countr_zero (samples);
            flips[ambiguous++] = turned (offsets.flip[j + spacing * t], t);
        }
        // Every combination, in Gray code order: one cell moves at a time.
        std::uint32_t chosen = 0;
        for (std::uint32_t c = 0; c < (std::uint32_t (1) << ambiguous); ++c)
        {
            if (c != 0)
            {
                const int moved = std::countr_zero (c);
                chosen ^= std::uint32_t (1) << moved;
                key ^= flips[moved];
            }
            __builtin_prefetch (&filter[filterMarkOf (key, filter.size()).word]);
            probes[gathered++] = { key, std::uint16_t (j), std::uint16_t (chosen) };
            if (gathered == batch)
            {
                if (! settle())
                    return std::nullopt;
                if (over)
                    return found;
            }
        }
    }
    if (! settle())
        return std::nullopt;
    return found;
}

BlockSearch::BlockSearch (std::shared_ptr<const KeyIndex> made, std::vector<float> block, std::int64_t at)
    : probe (std::move (block))
{
    const auto length = std::int64_t (probe.size());
    loudest = at >= 0 && at < length ? at : loudestIndex (probe.data(), length);
    other = secondScreen (loudest, length);
    adopt (std::move (made));
}

void BlockSearch::adopt (std::shared_ptr<const KeyIndex> made)
{
    // A block too short for a window and its reach is the scan's alone.
    if (std::int64_t (probe.size()) >= KeyIndex::shortest)
        index = std::move (made);
}

bool BlockSearch::scanOn (const Samples& b, std::size_t work, std::int64_t last, const std::atomic<bool>& stop)
{
    const auto length = std::int64_t (probe.size());
    std::size_t done = 0;
    last = std::min (last, b.size() - length);
    // A block's first starts, from B's opening samples in order of value
    // where they have them: every block of a take not in B is screened there.
    std::uint64_t marked[firstScan / 64];
    const auto reached = next == 0 && last < firstScan && index != nullptr
                                 && index->screenOpening (probe[size_t (loudest)], loudest, last, marked)
                             ? scanMarked (b, probe.data(), length, marked, other, last, scanned, done, work, stop)
                             : scanStretch (b, probe.data(), length, loudest, other, next, last, scanned, done, work, stop);
    next = reached.next;
    scanSpent += done;
    return ! reached.stopped;
}

std::optional<Found> BlockSearch::run (const Samples& b, std::size_t budget, const std::atomic<bool>& stop)
{
    const auto length = std::int64_t (probe.size());
    if (length < 1 || length > b.size())
        return Found {};
    const std::size_t began = spent();
    const auto left = [&] { return budget - std::min (budget, spent() - began); };
    const auto scanEnded = [&] { return scanned.count == 2 || next > b.size() - length; };
    // A stretch of the scan may go past its work by the rest of a chunk's
    // screen and one comparison: it is given that much less than is left.
    const std::size_t over = 2 * std::size_t (screenChunk) + std::size_t (length) * workOf::compared;
    const auto scanWithin = [&] (std::size_t work, std::int64_t last)
    { return left() > over && scanOn (b, std::min (left() - over, work), last, stop); };

    // The first starts, however much they compare.
    if (next == 0 && ! scanEnded() && ! scanWithin (SIZE_MAX, firstScan - 1))
        return std::nullopt;
    while (! scanEnded())
    {
        if (stop.load (std::memory_order_relaxed) || left() == 0)
            return std::nullopt;
        // The lookup's turn: what the scan has done, and the head start. A
        // budget no larger than the last one runs out as it did.
        if (index != nullptr)
        {
            const std::size_t allowed = scanSpent + headStart + firstLookup (length);
            const std::size_t share = allowed - std::min (lookupSpent, allowed);
            const std::size_t given = std::min (share, left());
            if (given > lastGiven)
            {
                std::size_t work = 0;
                const auto found = index->find (b, probe.data(), length, given, stop, &work, loudest);
                lookupSpent += work;
                if (found)
                    return found;
                if (given == share)
                    lastGiven = given;
            }
        }
        // The scan's turn: twice as far as the lookup was given, so that
        // the next one is given twice as much.
        if (! scanWithin (std::max<std::size_t> (2 * lastGiven, firstScan), INT64_MAX))
            return std::nullopt;
    }
    return scanned;
}

} // namespace kvr::placement
