#pragma once

// Finding a host block inside one channel of capture B by an exact sample
// search: the block matches at start s when every sample of it is within
// 0.0001 of B's from s on. Two ways to the same answer:
//
//   scanFor         one pass over B that screens every start by the block's
//                   loudest sample alone: about one comparison per sample of
//                   B, for any block.
//   KeyIndex        every step-th place p of B (whose reach lies in B) keyed
//                   by the cells of the samples B[p + spacing * t],
//                   t < keySamples, made once per channel of B. A block is looked up by the keys that its
//                   own samples can stand for: only the starts that put it on
//                   a place of B with such a key are compared with it.
//
// Cells. A value v lies in the cell cellOf (v): fineWidth wide below
// coarseFrom in magnitude, and sixteen to an octave above it, never
// narrower: fine enough that the places of a quiet passage (a held chord, a
// noise floor) still differ in their keys, and in loud ones wide enough that
// few samples lie near an edge. cellOf never decreases as v grows.
//
// Why the index misses no match. Let the block match B at start s, and take
// any window of step consecutive offsets j0 <= j < j0 + step whose samples
// j + spacing * t all lie in the block. Exactly one j of them puts s + j on a
// multiple of step, and that place p = s + j is indexed, as its samples lie
// in B under the block. For each t, B[p + spacing * t] is within a
// tolerance of the block's sample there, so between the two ends of
// [sample - tolerance, sample + tolerance] (widened past the rounding of the
// comparison and of the ends themselves): its cell is one of those the ends
// fall in, as cellOf never decreases. A cell is wider than that interval,
// so there are at most two. Every combination of those cells is looked up,
// for every j of the window: the key of p is among them. A lookup first
// tests each combination's two bits in a filter, which has those of every
// indexed place's key set: a key B holds always passes, so the test drops
// only combinations that no place of B is filed under; most of a block that
// is not in B ends there, in cache, and never reaches the buckets. It takes
// the places of B filed under each remaining combination's bucket, keeps
// those whose signature (the low four bits of the cells of the next
// signatureSamples samples, each of which must be one of its one or two
// cells' too) and whose own key cells are the combination's, and compares
// what is left sample for sample as the scan compares it: the count of
// matches, and the start of a single one, are the scan's. Each start is met
// once: two places filed for different j, or for different combinations,
// give different starts or fail the check of their key.
//
// The window is the middle one of the block, unless one a quarter from
// either end, or at either end, has fewer samples within a tolerance of a
// cell's edge, and so fewer combinations to look up; a window whose key
// samples all lie in one cell (a block's silent or constant lead-in) is
// taken only when every other is too: B's silence or level holds its key at
// each of its places. A place is screened by the block's loudest sample and
// one far from it, as the scan screens a start, before it is compared
// whole. A block shorter than a window and its reach, or one that would
// need more work than its budget, is left to the scan.
//
// Memory. An entry is 8 bytes for every step (32) places of B; the buckets
// are a quarter as many as the entries, 4 bytes each; the filter is a byte a
// place (rounded up to 8). Whatever B holds, the index keeps at most 10/32
// byte per sample of its channel, 10/128 (8 %) of the channel's own 4 bytes.
// While it is made it needs besides the cells of the samples places read,
// two bytes for every spacing-th sample, so that the channel is read once
// (4/128, 3 %): at most 14/128 (11 %) of the channel's bytes at its peak.
// Besides, B's first openingSamples samples in order of value, 6 bytes
// each, and their guide, a float for every fourth: 56.5 KB a channel at most.
//
// Both read B through a plain pointer: the caller keeps the capture alive.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace kvr::placement
{

/** Every sample comparison allows this much (single precision). */
constexpr float tolerance = 0.0001f;
/** A block whose loudest sample is quieter is silence: it cannot be placed. */
constexpr float usable = 0.001f;

/** Every |x[i] - y[i]| <= tolerance for i < n (a NaN never matches). */
bool sameBlock (const float* x, const float* y, std::int64_t n);

/** The largest magnitude, in one pass of the widest vectors there are: 0
    when there is no number. */
float loudestOf (const float* x, std::int64_t n);

/** A block's largest magnitude (0 when there is no number; NaN never
    wins), and where to look for its first place from: as loudestOf, in one
    pass, for a caller that may then want the place. */
struct Peak
{
    float magnitude = 0.0f;
    std::int64_t from = 0;
};
Peak peakOf (const float* x, std::int64_t n);

/** The first place of peak's magnitude, peak being peakOf (x, n); 0 when
    there is no number. */
std::int64_t placeOf (const float* x, std::int64_t n, const Peak& peak);

/** The index of the largest magnitude, the first on a tie; NaN never wins. */
std::int64_t loudestIndex (const float* x, std::int64_t n);

/** Where a block matches: count 0, 1, or 2 for "more than once" (a search
    stops at the second); start is the match's when count is 1. */
struct Found
{
    int count = 0;
    std::int64_t start = 0;
};

/** What a search has read of B, counted by B's view as it hands the samples
    out, apart from the search's own reckoning of its work: what tests and
    benchmarks hold a search's bound to. */
struct Reads
{
    std::size_t places = 0;     // samples read one at a time, each from its own line of B
    std::size_t samples = 0;    // samples read in order a stretch at a time: the starts a scan screens
    std::size_t compared = 0;   // samples of B compared with the block
};

/** How far two blocks agree: whether they are the same within tolerance,
    and the samples read to tell, up to the end of the stretch where they
    first differ. */
struct Compared
{
    bool same;
    std::int64_t read;
};

/** One channel of B as a search reads it: every sample a scan or a lookup
    reads of B comes through here, counted into reads when given. */
class Samples
{
public:
    Samples (const float* x, std::int64_t n, Reads* reads = nullptr) : x (x), n (n), reads (reads) {}

    std::int64_t size() const { return n; }

    /** The sample at i, read alone. */
    float place (std::int64_t i) const
    {
        if (reads != nullptr)
            ++reads->places;
        return x[i];
    }

    /** count samples from `from` on, read in order. */
    const float* span (std::int64_t from, std::int64_t count) const
    {
        if (reads != nullptr)
            reads->samples += std::size_t (count);
        return x + from;
    }

    /** The block of length samples compared with B from s on, counted by
        the samples read. */
    Compared compare (std::int64_t s, const float* block, std::int64_t length) const;

private:
    const float* x;
    std::int64_t n;
    Reads* reads;
};

/** A search's work, counted in samples a scan screens (about 0.17 ns each
    on the machines we measure, in vector code from memory read in order):
    each sample read in order counts one; everything read at random counts
    what waiting on memory for it costs once B and its index outgrow the
    caches, as they do for an hour of 96 kHz (80 to 100 ns a line, and more
    for the first lookup, whose page tables are not cached either). */
namespace workOf
{
    /** A place of B read alone, or a bucket's start. */
    constexpr std::size_t place = 512;
    /** A sample of B compared with the block: a comparison of one start
        after another, each ended by a branch a stride at a time, costs
        several times the screen's vector code a sample (a square's block
        with its last sample moved, which compares tens of samples at most
        starts of B and the whole block at every period, scans at about
        0.6 ns a compared sample). */
    constexpr std::size_t compared = 4;
    /** A key tested in the filter: read a batch at a time, the batch's
        lines fetched together, so that a key waits for a share of one. */
    constexpr std::size_t key = 96;
    /** An entry of a bucket, read in order after its first. */
    constexpr std::size_t entry = 8;

    /** B's reads as a lookup counts them. */
    constexpr std::size_t of (const Reads& reads)
    {
        return reads.samples + reads.compared * compared + reads.places * place;
    }
}

/** A scan's work for a block of length in B of n samples: each start
    screened. */
constexpr std::size_t scanWork (std::int64_t n, std::int64_t length)
{
    return length < 1 || length > n ? 0 : std::size_t (n - length + 1);
}

/** The work a search may do on the host's render thread: well under a
    millisecond on any material, first call included, where a lookup of
    music does a few thousand. Twice this let the first search after the
    caches were swept (a hi-hat stem over an hour at 96 kHz, another take
    of it) take 0.75 to 1.3 ms of the render thread on a busy machine. */
constexpr std::size_t renderWork = std::size_t (1) << 19;

/** The block probe[0, length) searched for in b by a pass over b;
    nothing found when length is below 1 or above b's size, or when stop is
    raised (it is read every few hundred positions). */
Found scanFor (const Samples& b, const float* probe, std::int64_t length, const std::atomic<bool>& stop);

class KeyIndex
{
public:
    /** Places of B indexed: every step-th. */
    static constexpr int step = 32;
    /** Samples between those of a key, so that the key of slow, quiet
        material (a held chord) still holds its shape. */
    static constexpr int spacing = 16;
    /** Samples whose cells make a place's key, and after them the samples
        whose cells' low bits make its signature. */
    static constexpr int keySamples = 12;
    static constexpr int signatureSamples = 8;
    /** The last sample a place's key and signature read, after the place. */
    static constexpr int reach = spacing * (keySamples + signatureSamples - 1);
    /** The shortest block the index can look up: a window and its reach. */
    static constexpr int shortest = step + reach;
    /** Cells below coarseFrom in magnitude are this wide: nearly ten
        tolerances, so that a sample seldom lies near an edge. */
    static constexpr float fineWidth = 1.0f / 1024.0f;
    static constexpr float coarseFrom = 1.0f / 64.0f;

    /** The cell of v; NaN in cell 0 (it matches nothing). */
    static constexpr int cellOf (float v)
    {
        // Above coarseFrom the bits of a magnitude order it as its value
        // does, and their exponent and top four mantissa bits count sixteen
        // cells an octave, the first as wide as a fine one; below it the
        // magnitude, capped at coarseFrom, counts fine cells. Past 32 all is
        // one cell. Written in integers but for one product, with no choice
        // a float comparison makes: the compiler then makes vector code of a
        // loop over samples (a lookup takes the cells of a few hundred),
        // which it does not for float selects, lest they raise a flag.
        static_assert (coarseFrom / 16.0f == fineWidth, "the first coarse cell is a fine one wide");
        constexpr std::int32_t infinite = 0x7f800000, from = std::bit_cast<std::int32_t> (coarseFrom),
                               top = std::bit_cast<std::int32_t> (32.0f);
        const auto least = [] (std::int32_t a, std::int32_t b) { return a < b ? a : b; };
        const auto bits = std::bit_cast<std::int32_t> (v);
        auto magnitude = bits & 0x7fffffff;
        magnitude &= -std::int32_t (magnitude <= infinite);   // a NaN counts as 0
        // Exact: a power of two apart, and at most coarseFrom / fineWidth.
        const int fine = int (std::bit_cast<float> (least (magnitude, from)) * (1.0f / fineWidth));
        const auto above = least (magnitude, top) - from;
        const int cell = fine + ((above & -std::int32_t (above > 0)) >> 19);
        // Below zero (not -0): -1 - cell.
        return cell ^ -std::int32_t (bits < 0 && magnitude != 0);
    }

    /** The index of x[0, n); null when stop was raised, when memory ran out,
        or for a channel longer than 2^32 - 1 samples (no capture is). */
    static std::shared_ptr<const KeyIndex> build (const float* x, std::int64_t n, const std::atomic<bool>& stop);

    /** The block probe[0, length) in b, the very channel the index was
        made of: the scan's answer, or nothing when the block is shorter than
        shortest, when the index cannot give it without more work than
        budget (see workOf), or when stop is raised. Reads only b, probe and
        the index and allocates nothing: any thread, and as many at once as
        like. work, when given, receives the work done, never more than
        budget; what it read of b is part of it, and b counts that itself.
        loudest is loudestIndex (probe, length) where the caller has it
        already, or -1 for find to look for it. */
    std::optional<Found> find (const Samples& b, const float* probe, std::int64_t length, std::size_t budget,
                               const std::atomic<bool>& stop, std::size_t* work = nullptr,
                               std::int64_t loudest = -1) const;

    /** B's first samples, each band of them kept in order of value: a
        block's first starts are screened by a search for its loudest value
        there in place of a pass over them. A block of up to
        openingSamples - firstScan + 1 samples has all its first starts'
        samples in them. */
    static constexpr int openingBand = 1024;
    static constexpr int openingSamples = 8 * openingBand;
    /** A value's place in a band is found from every openingStride-th of
        its samples, then every openingStep-th of the stretch it lies in: a
        cache line each, and a line of the band, where halving the band
        waited on one line after another for seven. */
    static constexpr int openingStride = 64, openingStep = 4;

    /** Marks in starts (bit s % 64 of word s / 64) every start s <= last
        whose sample s + k of B lies within tolerance of value, as a scan
        screens them, with nothing else set. False, having marked nothing,
        where B's sample k + last lies past the opening samples, or where so
        many of them lie within tolerance of value that a pass is as fast. */
    bool screenOpening (float value, std::int64_t k, std::int64_t last, std::uint64_t* starts) const;

    /** Places of B indexed. */
    std::size_t size() const { return entries.size(); }
    /** Bytes the index holds. */
    std::size_t bytes() const;

    struct Entry
    {
        std::uint32_t position;    // a multiple of step; captures hold at most INT_MAX samples a channel
        std::uint32_t signature;   // the low four bits of each signature sample's cell, the first lowest
    };

private:
    std::vector<Entry> entries;             // by bucket, then position
    std::vector<std::uint32_t> buckets;     // bucket k's entries from buckets[k] to buckets[k + 1]
    std::vector<std::uint64_t> filter;      // two bits of every place's key set
    std::vector<float> opening;             // each band's samples in order of value, NaN last
    std::vector<std::uint16_t> openingAt;   // where in B each lies
    // Every openingStride-th sample of each band in its order, then every
    // openingStep-th of each stretch between them, NaN past a band's end.
    std::vector<float> openingStrides, openingSteps;
    int bucketBits = 0;
};

/** The search for one block in one channel of B, as the session makes it:
    B's index (when there is one, and the block is long enough for it)
    looked up in turns with a scan from B's start, whichever answers first.
    After the scan's first firstScan starts, the first lookup may do
    firstLookup work, so that a block the index tells apart at once costs
    its lookup alone; each later one as much more as the scan has done
    since, and the scan goes on between them by twice what the last lookup
    was given. A block costs at most about twice the scan, the scan's own
    early end at a block's second match included, and the head start; one
    the index answers, at most about eight times its lookup. The first
    starts are screened from the index's opening samples where it has them
    (every block of a take not in B is screened there): the same starts,
    compared and counted as the scan's, for a search's cost in place of a
    pass. run() works within a budget, and goes on where it left off when
    run again (on another thread: one at a time). */
class BlockSearch
{
public:
    /** The lookups' share before the scan has gone past its first
        firstScan starts, besides the block's own reading and comparison
        where it lies: a lookup of music, told apart by its keys, takes ten
        to thirty thousand; one of a chorus whose head B holds at thirty
        other places, about ninety thousand. A block the scan finds twice
        within its first firstScan starts, however much it compares there
        (a loop or a square wave shorter than that, a level held
        throughout), is the scan's before any lookup. */
    static constexpr std::size_t headStart = std::size_t (1) << 17;
    static constexpr std::int64_t firstScan = 1024;

    /** The lookups' share besides what the scan has done: the head start,
        and the block read and compared where it lies. */
    static constexpr std::size_t firstLookup (std::int64_t length)
    {
        return headStart + std::size_t (length) * (1 + workOf::compared);
    }

    /** index may be null (the block is scanned for); probe is the block;
        at is loudestIndex (probe) where the caller has it, else negative. */
    BlockSearch (std::shared_ptr<const KeyIndex> index, std::vector<float> probe, std::int64_t at = -1);

    /** The answer, once there is one within budget more work (the scan
        always ends with one); nothing while the budget or stop cuts it
        short. */
    std::optional<Found> run (const Samples& b, std::size_t budget, const std::atomic<bool>& stop);

    /** Takes index up for the lookups from here on (the scan so far counts
        towards their share): an index made while the block was scanned for. */
    void adopt (std::shared_ptr<const KeyIndex> made);

    bool looksUp() const { return index != nullptr; }
    std::size_t spent() const { return scanSpent + lookupSpent; }
    const std::vector<float>& block() const& { return probe; }
    /** The block given back, by a search that is done with it. */
    std::vector<float> block() && { return std::move (probe); }

private:
    bool scanOn (const Samples& b, std::size_t work, std::int64_t last, const std::atomic<bool>& stop);

    std::shared_ptr<const KeyIndex> index;
    std::vector<float> probe;
    std::int64_t loudest = 0, other = 0;   // the samples the scan screens a start by
    std::int64_t next = 0;                  // the first start not yet scanned
    Found scanned;
    std::size_t scanSpent = 0, lookupSpent = 0;
    std::size_t lastGiven = 0;              // the budget the last lookup ran out of
};

} // namespace kvr::placement
