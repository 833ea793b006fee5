#pragma once

// Finding a host block inside one channel of capture B by an exact sample
// search: the block matches at start s when every sample of it is within
// 0.0001 of B's from s on. Two ways to the same answer:
//
//   scanFor         one pass over B that screens every start by the block's
//                   loudest sample alone: about one comparison per sample of
//                   B, for any block.
//   PeakIndex       the places of B that can stand under a peak of a block,
//                   made once per channel of B and kept as runs sorted by
//                   value, with a map of where they lie. A block is looked up
//                   by one of its own peaks: only the starts that put it on
//                   such a place of the same value, and every other peak of
//                   the block on such a place too, are compared with it.
//
// Why the index misses no match. Call j an anchor of the block when the
// magnitude there is the largest within peakRadius samples on either side,
// all of them inside the block, and at least lookupFloor. Wherever the block
// matches B, at start s, each sample of B there is within a tolerance of the
// block's, so |B[s + j]| falls short of the largest |B| within peakRadius of
// s + j by at most two tolerances, and is at least lookupFloor less one: s + j
// is a held place (peakMargin allows for both tolerances and the rounding of
// the sums; indexFloor for the level), and this holds for every anchor of
// the block at once.
//
// B is indexed stretch by stretch. The held places of a stretch are kept as
// runs, consecutive places whose values share a cell floor(v * 2048); a
// stretch whose places would take more than mostRunsPerStretch runs (long
// stretches of one level, quiet noise) is marked dense instead and counts as
// held whole. B[s + j] lies within a tolerance of the block's value there, so
// its cell is one of the at most two that [value - 2 tolerances, value + 2
// tolerances] touches (a cell is wider than four tolerances): the starts that
// put the lookup's anchor on a run of those cells or in a dense stretch
// include every match. A run of one place also holds the cell of the sample
// after it at a finer grain, and a run whose next cell lies outside the ones
// the block's sample after the anchor, give or take two tolerances, touches
// cannot hold a match either (the cells at either end of the kept range
// stand for everything beyond and never rule a run out). The map of held
// places, a bit for every placesPerBit places that is set when any of them is
// held or lies in a dense stretch, then rules out every start that puts
// another anchor of the block on no held place. What is left is compared
// sample for sample as the scan compares it: the count of matches, and the
// start of a single one, are the scan's.
//
// A block without an anchor (one that only rises or only falls at this
// scale, a rare one in music, or one shorter than a neighbourhood) is left
// to the scan.
//
// Memory. A run is 8 bytes and a stretch of 2^16 places holds at most 2^11
// of them; the map is a bit for every 4 places. Whatever B holds, the index
// keeps at most 9/32 byte per sample of its channel, 9/128 (7 %) of the
// channel's own 4 bytes (music holds about a third of that), plus 4 bytes
// per dense stretch; while it is made, the runs twice over at most.
//
// Both read B through a plain pointer: the caller keeps the capture alive.

#include <atomic>
#include <cstdint>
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

/** The index of the largest magnitude, the first on a tie; NaN never wins. */
std::int64_t loudestIndex (const float* x, std::int64_t n);

/** Where a block matches: count 0, 1, or 2 for "more than once" (a search
    stops at the second); start is the match's when count is 1. */
struct Found
{
    int count = 0;
    std::int64_t start = 0;
};

/** The block probe[0, length) searched for in x[0, n) by a pass over x;
    nothing found when length is below 1 or above n, or when stop is raised
    (it is read every few hundred positions). */
Found scanFor (const float* x, std::int64_t n, const float* probe, std::int64_t length,
               const std::atomic<bool>& stop);

class PeakIndex
{
public:
    /** Samples on either side of a place of B that it must be the loudest
        of (nearly) to be held: a peak's neighbourhood. */
    static constexpr int peakRadius = 64;
    /** The shortest block the index can look up: one neighbourhood. */
    static constexpr int shortest = 2 * peakRadius + 1;
    /** How far a place of B may fall short of the loudest of its
        neighbourhood and be held: where a block matches, two tolerances (B's
        sample and the loudest one each within a tolerance of the block's);
        the third covers the rounding of the sums that test it. */
    static constexpr float peakMargin = 3.0f * tolerance;
    /** A block is looked up by a peak at least this loud: below the usable
        level, so that a usable block nearly always has one away from its
        ends. */
    static constexpr float lookupFloor = 0.0005f;
    /** The least |B| at which such a peak can match, less room for rounding:
        the places of B below it, noise floors included, are not held. */
    static constexpr float indexFloor = lookupFloor - 2.0f * tolerance;
    /** Places of B indexed together; the unit of a dense stretch. */
    static constexpr std::int64_t stretchLength = std::int64_t (1) << 16;
    /** The most runs a stretch is indexed by; one that needs more is dense. */
    static constexpr std::int64_t mostRunsPerStretch = stretchLength / 32;
    /** A held place of value v lies in the cell floor(v * cellsPerUnit). */
    static constexpr float cellsPerUnit = 2048.0f;

    /** The index of x[0, n), its stretches made by as many threads (the
        calling one among them); null when stop was raised, when memory ran
        out, or for a channel longer than 2^32 - 1 samples (no capture is). */
    static std::shared_ptr<const PeakIndex> build (const float* x, std::int64_t n, const std::atomic<bool>& stop,
                                                   int threads = 1);

    /** The block probe[0, length) in x[0, n), the very channel the index was
        made of: the scan's answer, or nothing when the index cannot give it
        without more than budget runs and places of dense stretches of B to
        compare (a block shorter than a peak's neighbourhood, one without an
        anchor, a value shared by many places, or a B with dense stretches
        larger than budget), or when stop is raised while it compares. Reads
        only x, probe and the index: any thread, and as many at once as
        like. */
    std::optional<Found> find (const float* x, std::int64_t n, const float* probe, std::int64_t length,
                               std::size_t budget, const std::atomic<bool>& stop) const;

    /** Runs held. */
    std::size_t size() const { return runs.size(); }
    /** Places of B the runs hold, dense stretches aside. */
    std::int64_t places() const;
    /** The stretches (place / stretchLength) covered whole, in order. */
    const std::vector<std::uint32_t>& denseStretches() const { return dense; }
    /** Bytes the index holds. */
    std::size_t bytes() const;

    /** The sample after a run of one place is kept as floor(v * nextsPerUnit),
        clamped to a run's 15 bits. */
    static constexpr float nextsPerUnit = 8192.0f;

    /** Consecutive held places of one stretch and one cell (at most 32768).
        A run of one place, as most are in music, also holds the sample after
        it, to about a tolerance, so that a lookup passes over the
        runs whose next sample cannot match without reading B. */
    struct Run
    {
        static constexpr std::uint16_t single = 0x8000;
        static constexpr int nextOffset = 16384;

        std::uint32_t position;   // the first place; captures hold at most INT_MAX samples a channel
        std::uint16_t shape;      // single | (the next cell + nextOffset), or the places after the first
        std::int16_t cell;        // floor(value * cellsPerUnit), clamped to the type's range

        std::int64_t places() const { return (shape & single) != 0 ? 1 : std::int64_t (shape) + 1; }
    };

    /** Places of B a bit of the held map stands for. */
    static constexpr std::int64_t placesPerBit = 4;

private:
    std::vector<Run> runs;               // sorted by cell, then position
    std::vector<std::uint32_t> dense;    // sorted
    std::vector<std::uint64_t> held;     // bit p / placesPerBit: some place of those held, or in a dense stretch

    bool isHeld (std::int64_t p) const
    {
        const auto bit = p / placesPerBit;
        return (held[size_t (bit / 64)] >> (bit % 64) & 1) != 0;
    }

    /** Whether any of the places first..last is marked held. */
    bool anyHeld (std::int64_t first, std::int64_t last) const
    {
        const std::int64_t from = first / placesPerBit, to = last / placesPerBit;
        for (std::int64_t word = from / 64; word <= to / 64; ++word)
        {
            std::uint64_t bits = held[size_t (word)];
            if (word == from / 64)
                bits &= ~std::uint64_t (0) << (from % 64);
            if (word == to / 64)
                bits &= ~std::uint64_t (0) >> (63 - to % 64);
            if (bits != 0)
                return true;
        }
        return false;
    }
};

} // namespace kvr::placement
