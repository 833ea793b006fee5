#pragma once

// The stages of the glitch scan, shared between its source files and open to
// the tests: the cut search and its pairing steps, the linear-prediction click
// detector and its pairing step, and the driver's merge. findClicks
// (ClickDetect.h) is the entry point that runs them in order.

#include "engine/check/ClickDetect.h"

#include <cstdint>
#include <vector>

namespace kvr::glitch
{

/** Window lengths of the cut search, in samples, from the rate. */
struct CutLengths
{
    explicit CutLengths (double rate);

    int64_t w;    // 10 ms: level windows either side of a cut, partner search window
    int64_t w5;   // 5 ms: peak and edge windows
    int64_t w2;   // 2 ms: half-range of the position refinement
    int64_t w1;   // 1 ms, at least 8: windows of the refinement
    int64_t q;    // w / 4: coarse step of the partner search
    int64_t wp;   // 1 ms, at least 4: windows of the partner search's fine step
};

/** Spectral flatness (0..1) of the 128 samples centred on centre, bins 2 to 64
    of a Hann-windowed transform; 0 when they do not lie inside the channel. */
float flatnessAt (const float* x, int64_t centre, int64_t length);

/** The "cuts" stage: the cut search of every channel on workers. Appends the
    channels' flags to out in channel order and returns true, or appends
    nothing and returns false when stopped or out of memory. */
bool findCuts (const CapturedAudio& capture, std::vector<Click>& out, const ProgressFn& progress);

/** The opening rule on the position-sorted merged list: a CutFromSilence after
    position 0 stays only when a CutToSilence lies less than 2 s before it.
    Reports 0.98 before every 256th record; false when a report is refused. */
bool applyOpeningRule (std::vector<Click>& flags, double rate, const ProgressFn& progress);

/** The partner search: for every cut to silence inside the capture without a
    flagged return within 2 s, a CutFromSilence where the level first comes
    back, appended to partners. Reports 0.99 before every 16th cut; false when a
    report is refused. */
bool findPartners (const CapturedAudio& capture, const std::vector<Click>& flags,
                   std::vector<Click>& partners, const ProgressFn& progress);

/** Prediction coefficients a_1..a_order fitted to x[0..n-1] (autocorrelation
    and Levinson-Durbin in double); all zero for silent input. */
void lpc (const float* x, int n, int order, float* coeffs);

/** The k-th smallest (from 0) of the n values, which it reorders. */
uint32_t selectRank (uint32_t* values, int n, int k) noexcept;

/** The click detector of one channel, run by worker `worker` of the "splices"
    stage. Appends the channel's flags in rising position; returns at once, with
    the cancel flag set, when stopped. Prints the channel's timing line when
    timing is on. */
void findChannelClicks (const float* x, int64_t length, int channel, int numChannels, double rate,
                        Workers& workers, int worker, const ProgressFn& progress, bool timing,
                        std::vector<Click>& out);

/** Whether measured click fields make a sure click rather than a splice
    candidate. */
bool isDefiniteClick (float scoreDb, float asymmetryDb, float levelStepDb, float afterResidualDb) noexcept;

/** Two sure clicks within one second are the two ends of an edit: both become
    splice candidates. flags is sorted by position. */
void pairDefinite (std::vector<Click>& flags, double rate);

/** Worker count of the "splices" stage: from the value of KVR_CLICK_THREADS
    when given (null when unset), else the hardware count. */
int spliceWorkerCount (const char* threadsVariable, int numChannels);

/** Sorts the candidates by kind and position and merges those of one kind
    closer than 20 ms (clicks) or 5 ms (cuts) to the record kept, which moves to
    the one with the largest jump; the result is sorted by position. */
std::vector<Click> mergeCandidates (std::vector<Click> candidates, double rate);

/** Orders flags by position, then kind, then channel: the deterministic order
    of every list the scan returns. */
bool byPosition (const Click& a, const Click& b) noexcept;

/** Kind, then position, then channel: keys beyond the ones that matter make
    every order deterministic, so a result does not depend on how channels
    were dealt to workers. */
bool byKindThenPosition (const Click& a, const Click& b) noexcept;

} // namespace kvr::glitch
