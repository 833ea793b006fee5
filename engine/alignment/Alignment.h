#pragma once

// Where each stretch of B lies in A.

#include "engine/toolkit/Workers.h"

#include <cstdint>
#include <vector>

namespace kvr
{

struct CapturedAudio;

/** One stretch of B: found in A at a fractional offset and a polarity, or new in B. */
struct Span
{
    int64_t bStart = 0;     // first sample in B
    int64_t bEnd = 0;       // one past the last sample in B
    bool matched = false;   // false: material new in B
    double offset = 0.0;    // A position = B position + offset; 0 when not matched
    float gain = 1.0f;      // polarity, +1 or -1; 1 when not matched
    float quality = 0.0f;   // 0..1 normalised correlation of its loudest windows; 0 when not matched
};

/** One part of A that B lacks. */
struct Removed
{
    int64_t aStart = 0;
    int64_t aEnd = 0;
    int64_t bPos = 0;       // where in B the part would sit
    bool atEdge = false;    // before the first or after the last matched material of A
};

/** How B's timeline maps onto A's. The spans cover B exactly, in order, none
    empty; removed parts are sorted by bPos. The empty alignment (no spans,
    polarity +1, nothing matched) is what a stopped alignment returns. Never
    changed once built, so any number of threads may read it. */
struct Alignment
{
    std::vector<Span> spans;
    std::vector<Removed> removed;
    int polarity = 1;       // -1 when more matched material is inverted than not
    bool anyMatch = false;

    /** The matched span holding bPos; null inside an unmatched span or outside B. */
    const Span* spanAt (int64_t bPos) const;

    /** The first matched span, in B order, whose A range [bStart + offset,
        bEnd + offset) holds aPos; null when none does. */
    const Span* spanForA (double aPos) const;

    /** Edits shown to the user: unmatched spans inside B (not first, not last),
        matched spans that start in A before the previous matched span ended (a
        repeat or a move back), and removed parts away from the edges. */
    int numEdits() const;
};

/** Aligns B onto A: for every stretch of B, whether and where it lies in A (to a
    fraction of a sample) and with which polarity, and the parts of A that B
    lacks. Works at B's sample rate for both captures. Runs on the calling
    thread; reports progress 0 to 1 and throws nothing.

    Empty results: the empty alignment (no spans) when the progress callback
    asked to stop or when memory ran out (both captures are copied at the full
    rate). Running out of memory, or a callback that throws, is logged through
    kvr::diagLog when it is set: "align out of memory after <fraction> at <ms>
    ms" ("align failed ..." for any other exception), the fraction being the
    last one reported. A or B shorter than 16 samples is no failure: one
    unmatched span over B (none when B is empty), nothing reported. */
Alignment align (const CapturedAudio& a, const CapturedAudio& b, const ProgressFn& progress);

} // namespace kvr
