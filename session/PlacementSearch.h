#pragma once

// Finding a host block inside one channel of capture B by an exact sample
// search: the block matches at start s when every sample of it is within
// 0.0001 of B's from s on. Two ways to the same answer:
//
//   scanFor         one pass over B that screens every start by the block's
//                   loudest sample alone: about one comparison per sample of
//                   B, for any block.
//   PeakIndex       the places of B's peaks, sorted by value, made once per
//                   channel of B. A block is looked up by one of its own
//                   peaks: only the few places of B that hold that value are
//                   compared with it.
//
// Why the index misses no match. Let j be a place of the block whose
// magnitude is the largest within peakRadius samples on either side, all of
// them inside the block (its loudest sample, unless that lies near an end).
// Wherever the block matches B, at start s, each sample of B there is within
// a tolerance of the block's, so |B[s + j]| falls short of the largest |B|
// within peakRadius of s + j by at most two tolerances. The index holds
// every place of B with that property (peakMargin allows for both
// tolerances and the rounding of the sums), down to a level under which no
// peak a block is looked up by can match. So the places whose value lies
// within a tolerance of the block's at j are the only starts that can
// match, and each is compared sample for sample as the scan compares it:
// the count of matches, and the start of a single one, are the scan's.
//
// A block without such a place (one that only rises or only falls at this
// scale, a rare one in music) is left to the scan.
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

    /** The index of x[0, n); null when stop was raised, when memory ran out,
        or when B has so many peaks (long stretches of one level: a square
        wave, a flat top) that the index would not be small beside B, over
        n / 16 places. Its entries take 12 bytes a place: for music about
        2 % of the channel's own size. */
    static std::shared_ptr<const PeakIndex> build (const float* x, std::int64_t n, const std::atomic<bool>& stop);

    /** The block probe[0, length) in x[0, n), the very channel the index was
        made of: the scan's answer, or nothing when the index cannot give it
        without more than budget places of B to compare (a block shorter
        than a peak's neighbourhood, one without a peak of 0.0005 there, or
        a value shared by more places than budget). Reads only x, probe and
        the index: any thread, and as many at once as like. */
    std::optional<Found> find (const float* x, std::int64_t n, const float* probe, std::int64_t length,
                               std::size_t budget) const;

    /** Places held. */
    std::size_t size() const { return entries.size(); }

    struct Entry
    {
        float value;
        float next;               // the sample after it (0 after B's last)
        std::uint32_t position;   // captures hold at most INT_MAX samples a channel
    };

private:
    std::vector<Entry> entries;   // sorted by value
};

} // namespace kvr::placement
