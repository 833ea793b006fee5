#pragma once

// The fine stage of kvr::align, on the full-rate mono signals: each matched
// span's offset to a fraction of a sample, its polarity and match quality; the
// seams between spans moved to the best sample; equal neighbours merged; the
// overall polarity; the parts of A that B lacks. Internal to the alignment: only
// Alignment.cpp and the alignment's tests include this header.

#include "engine/alignment/Alignment.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kvr::refine
{

/** The full-rate mono signals: each capture's channels averaged (zeros for a
    capture without channels). Positions of a outside [0, a.size()) read as 0. */
struct FullRate
{
    std::vector<float> a, b;
    double rate = 48000.0;      // B's sample rate, used for both
};

/** What refineSpan found for one matched span. */
struct Refined
{
    double offset = 0.0;        // A position = B position + offset
    float sign = 1.0f;          // +1, or -1 when B is A inverted
    float quality = 0.0f;       // normalised correlation at the whole-sample offset, 0..1
    double gainMag = 1.0;       // size of the gain of A onto B; models the seams only
};

/** One side of a seam. */
struct SideModel
{
    bool matched = false;
    int64_t shift = 0;          // the side's offset rounded to a whole sample
    float gain = 1.0f;          // signed: sign × gainMag
};

/** The A range of one matched span. */
struct Cover
{
    double aStart = 0.0, aEnd = 0.0;
    int64_t bStart = 0, bEnd = 0;
};

/** Offset, polarity, quality and gain size of the span [bStart, bEnd) near
    coarseOffset (full-rate samples), measured on those of its loudest 0.4 s
    windows that agree on the lag: audio of the span that A does not explain
    there (a short insert) is left out, and quality is that of the windows
    kept. The lag may lie up to 25 ms from coarseOffset when a full-rate look
    explains the windows clearly better there (periodic material, whose
    coarse correlation has an extremum of the other sign half a period from
    the true peak). A span without a usable window keeps the coarse offset,
    sign +1, quality 0. */
Refined refineSpan (const FullRate& full, int64_t bStart, int64_t bEnd, double coarseOffset, int factor);

/** Starts, ascending, of at most count of the loudest windows of win samples
    that tile [bStart, bEnd) and read A at least 26 samples inside its ends at
    coarseOffset. */
std::vector<int64_t> loudWindows (const FullRate& full, int64_t bStart, int64_t bEnd, double coarseOffset,
                                  int win, int count);

/** Energy of B minus the best-fitting gain times A read at lag + frac, over
    len samples from each start; the fitted gain goes to gain when not null. */
double residualAt (const FullRate& full, const std::vector<int64_t>& starts, int len, int64_t lag, double frac,
                   double* gain);

/** The position in [lo, hi) (clipped to B) where the left side's model stops
    and the right side's starts with the least residual energy; lo when the
    window holds fewer than 2 samples. */
int64_t refineBoundary (const FullRate& full, int64_t lo, int64_t hi, const SideModel& left, const SideModel& right);

/** Root mean square of x over [from, to) clipped to x; 0 when that is empty. */
double rms (const std::vector<float>& x, int64_t from, int64_t to);

/** Moves every seam between neighbouring spans to its best sample within
    margin of where the coarse stage put it. gainMags holds refineSpan's gain
    size per span (1 for unmatched ones). */
void placeSeams (const FullRate& full, std::vector<Span>& spans, const std::vector<double>& gainMags,
                 int64_t margin);

/** Drops empty spans and joins neighbours that agree (both unmatched, or both
    matched with offsets within 0.01 sample and equal gains); the result covers
    [0, bLength) exactly. */
std::vector<Span> mergeSpans (const std::vector<Span>& spans, int64_t bLength);

/** Sets anyMatch and polarity from the lengths of upright and inverted matched spans. */
void setPolarity (Alignment& alignment);

/** The parts of A no matched span covers that are at least 0.05 s long and not
    near silence, sorted by bPos. */
std::vector<Removed> findRemoved (const FullRate& full, const std::vector<Span>& spans);

/** Seams, merging, polarity and removed parts: the alignment made of the
    refined spans. */
Alignment finishAlignment (const FullRate& full, std::vector<Span> spans, const std::vector<double>& gainMags,
                           int64_t margin);

/** B's energy over [from, to), a range inside B, and what A at lag, scaled
    by its best gain, leaves of it: all of it when the range reads A beyond
    its ends. */
std::pair<double, double> tileFit (const FullRate& full, int64_t from, int64_t to, int64_t lag);

/** The share (0 to 1) of B's energy over [bStart, bEnd) that A at a whole
    lag within reach of centre, scaled by its best gain, leaves unexplained,
    at the lag that leaves the least; the range is measured in tiles of tile
    samples, each with a gain of its own (a level that changes along the
    range is not a worse fit), and a tile that reads A beyond its ends counts
    as unexplained. 1 when B has no energy there. This is the fit that
    compares lags: at the full rate no decimation phase favours one. */
double unexplainedShare (const FullRate& full, int64_t bStart, int64_t bEnd, int64_t centre, int64_t reach,
                         int64_t tile);

/** The tiles of tile samples over [bStart, bEnd) that A at lag explains to
    within maxShare of their energy (each with its own gain), as flags in
    order; a last, shorter tile is measured too. */
std::vector<bool> nulledTiles (const FullRate& full, int64_t bStart, int64_t bEnd, int64_t lag, int64_t tile,
                               double maxShare);

/** A stretch at the start of the first matched span (after any digital
    silence) that the span's lag does not null but an earlier place in A
    does: audio of B before a cut near A's start, too short for the coarse
    stage to give it a run of its own. The stretch is the span's tiles of
    0.2 s up to the first one its lag nulls, at most 2.5 s; it is looked for
    in the 30 s of A before where the span's lag reads it, and is returned,
    refined, when that place nulls at least two of its tiles (to a tenth of
    their energy). gainMag gets its gain size. */
std::optional<Span> leadingStretch (const FullRate& full, const Span& first, double& gainMag);

/** The lags, best first, at which A over [aFrom, aTo) (clipped to A) explains
    B over [from, to) at the full rate, scaled by its best gain, within a share
    within (0 to 1) of the best place's: at most count of them, each at least
    apart samples from the others. Places where A holds only the FFT's
    rounding are not among them. */
std::vector<int64_t> placesAlike (const FullRate& full, int64_t from, int64_t to, int64_t aFrom, int64_t aTo,
                                  int count, double within, int64_t apart);

/** A stretch of an unmatched span, at its start after the matched neighbour
    or at its end before it, that A holds within 30 s of where the neighbour
    leaves off: unchanged audio between a cut and an insert, too short for the
    coarse stage to give it a run of its own, whose lag no candidate holds.
    The span's 3 s next to the neighbour are looked for at the full rate, and
    the longest run of their tiles of 0.2 s that the place found nulls (to a
    tenth of their energy) is returned, refined, when it holds at least two;
    it reaches to the neighbour when its run starts there. gainMag gets its
    gain size. */
std::optional<Span> stretchBeside (const FullRate& full, const Span& unmatched, const Span& neighbour,
                                   double& gainMag);

} // namespace kvr::refine
