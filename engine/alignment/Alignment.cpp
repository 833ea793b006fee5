#include "engine/alignment/Alignment.h"

#include "engine/alignment/AlignmentPath.h"
#include "engine/alignment/AlignmentRefine.h"
#include "engine/capture/CapturedAudio.h"
#include "engine/toolkit/DiagLog.h"
#include "engine/toolkit/DspUtil.h"
#include "engine/toolkit/Headroom.h"
#include "engine/toolkit/UsableRate.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>

namespace kvr
{

const Span* Alignment::spanAt (int64_t bPos) const
{
    const auto it = std::upper_bound (spans.begin(), spans.end(), bPos,
                                      [] (int64_t pos, const Span& s) { return pos < s.bEnd; });
    if (it == spans.end() || bPos < it->bStart || ! it->matched)
        return nullptr;
    return &*it;
}

const Span* Alignment::spanForA (double aPos) const
{
    for (const auto& s : spans)
        if (s.matched && double (s.bStart) + s.offset <= aPos && aPos < double (s.bEnd) + s.offset)
            return &s;
    return nullptr;
}

int Alignment::numEdits() const
{
    int edits = 0;
    if (spans.size() >= 2)
    {
        const Span* previousMatched = spans[0].matched ? &spans[0] : nullptr;
        for (size_t i = 1; i < spans.size(); ++i)
        {
            const auto& s = spans[i];
            if (! s.matched)
            {
                if (i + 1 < spans.size())
                    ++edits;
                continue;
            }
            // Half a sample of slack: a seam moved to the best sample may leave
            // neighbours overlapping by a fraction without being a repeat.
            if (previousMatched != nullptr
                && double (previousMatched->bEnd) + previousMatched->offset - 0.5 > double (s.bStart) + s.offset)
                ++edits;
            previousMatched = &s;
        }
    }
    for (const auto& r : removed)
        if (! r.atEdge)
            ++edits;
    return edits;
}

//==============================================================================
// The coarse stage: B cut into overlapping blocks of 1.5 s at a reduced rate,
// candidate lags from the whole signals and from blocks nothing explains yet,
// every candidate scored on every block, and a best path over the blocks that
// turns runs of equal choices into spans.
namespace
{
    using refine::FullRate;

    struct Coarse
    {
        int factor = 1;
        std::vector<float> a, b;                    // decimated, pre-emphasised mono
        std::vector<double> cumA, cumB;             // running energy, one element longer
        int subLen = 1;                             // 20 ms at the coarse rate
        std::vector<std::vector<float>> chA, chB;   // per channel, on the per-channel path only
        std::vector<std::vector<double>> chCumA;
    };

    struct BlockGrid
    {
        int blockLen = 0, hop = 0, numBlocks = 0;
        std::vector<double> energy;
        std::vector<bool> quiet;
        std::vector<std::vector<double>> chEnergy;  // per channel of chB, per block
    };

    struct CandidateScores
    {
        int lag = 0;                                // coarse samples: A position = B position + lag
        std::vector<float> score;                   // per block, 0..1
    };

    struct Run
    {
        int cand = 0;                               // candidate index, or the count for new in B
        int first = 0, last = 0;                    // blocks, inclusive
    };

    constexpr int maxCandidates = 24;
    constexpr int maxTriedBlocks = 40;
    constexpr int maxPasses = 10;

    // Logs and asks the callback. The log line comes first, so a run that is
    // stopped still shows where.
    class Reporter
    {
    public:
        explicit Reporter (const ProgressFn& p) : progress (p), start (juce::Time::getMillisecondCounterHiRes()) {}

        bool operator() (double fraction) const
        {
            reached = fraction;
            if (diagLog)
                diagLog ("align " + juce::String (fraction, 2) + " at " + elapsed() + " ms");
            return report (progress, float (fraction));
        }

        /** "align <what> after <last fraction> at <ms> ms", for a run that
            ended in an exception. Memory may be gone: a line that cannot be
            built is not logged. */
        void failed (const char* what) const noexcept
        {
            try
            {
                if (diagLog)
                    diagLog ("align " + juce::String (what) + " after " + juce::String (reached, 2) + " at " + elapsed()
                             + " ms");
            }
            catch (...)
            {
            }
        }

    private:
        juce::String elapsed() const
        {
            return juce::String ((juce::int64) (juce::Time::getMillisecondCounterHiRes() - start));
        }

        const ProgressFn& progress;
        double start;
        mutable double reached = 0.0;
    };

    std::vector<double> runningEnergy (const std::vector<float>& x)
    {
        std::vector<double> cum (x.size() + 1, 0.0);
        for (size_t i = 0; i < x.size(); ++i)
            cum[i + 1] = cum[i] + double (x[i]) * double (x[i]);
        return cum;
    }

    // The average of a capture's channels, each sample times scale (a power
    // of two, so that the average is the plain one scaled exactly), a stretch
    // at a time: every channel added in order and the sum scaled while the
    // stretch is in cache, one pass over the mono signal instead of one per
    // channel and one more for the scale. Returns the average's peak (+Inf
    // when the sum passed float's range).
    float averageChannels (const CapturedAudio& capture, float scale, std::vector<float>& mono)
    {
        const int n = capture.audio.getNumSamples();
        const int numChannels = capture.audio.getNumChannels();
        mono.assign (size_t (n), 0.0f);

        constexpr int stretch = 4096;
        const float share = 1.0f / float (std::max (1, numChannels));
        float peak = 0.0f;
        for (int start = 0; start < n; start += stretch)
        {
            const int end = std::min (n, start + stretch);
            float* m = mono.data();
            for (int c = 0; c < numChannels; ++c)
            {
                const float* x = capture.audio.getReadPointer (c);
                if (scale == 1.0f)
                    for (int i = start; i < end; ++i)
                        m[i] += x[i];
                else
                    for (int i = start; i < end; ++i)
                        m[i] += x[i] * scale;
            }
            if (numChannels > 1)
                for (int i = start; i < end; ++i)
                    m[i] *= share;
            peak = std::max (peak, headroom::peakOf (m + start, end - start));
        }
        return peak;
    }

    // One channel decimated and pre-emphasised, its samples times scale.
    std::vector<float> coarseChannel (const CapturedAudio& capture, int c, int factor, float scale)
    {
        const int n = capture.audio.getNumSamples();
        const float* x = capture.audio.getReadPointer (c);
        std::vector<float> y;
        if (scale == 1.0f)
        {
            y = dsputil::decimate (x, n, factor);
        }
        else
        {
            std::vector<float> scaled (x, x + n);
            for (auto& v : scaled)
                v *= scale;
            y = dsputil::decimate (scaled, factor);
        }
        dsputil::preEmphasis (y, 0.9f);
        return y;
    }

    // The full-rate mono signal of a capture (its channels' average) and, on
    // the per-channel path, each channel decimated and pre-emphasised. Reports
    // after each channel onto [p0, p1]; false when asked to stop. peak gets
    // the mono signal's peak (+Inf when the channels' sum overflowed).
    bool makeMono (const CapturedAudio& capture, bool perChannel, int factor, std::vector<float>& mono,
                   std::vector<std::vector<float>>& channels, float& peak, const Reporter& reporter, double p0,
                   double p1)
    {
        const int numChannels = capture.audio.getNumChannels();
        peak = averageChannels (capture, 1.0f, mono);
        for (int c = 0; c < numChannels; ++c)
        {
            if (perChannel)
                channels.push_back (coarseChannel (capture, c, factor, 1.0f));
            if (! reporter (p0 + (c + 1) * (p1 - p0) / numChannels))
                return false;
        }
        return true;
    }

    // A capture's signals brought down by scale (headroom.h): in place where
    // they are finite, made again from the scaled samples where a sum passed
    // float's range.
    void bringDown (const CapturedAudio& capture, float monoPeak, int factor, float scale, std::vector<float>& mono,
                    std::vector<std::vector<float>>& channels)
    {
        if (std::isfinite (monoPeak))
            for (auto& v : mono)
                v *= scale;
        else
            averageChannels (capture, scale, mono);

        for (size_t c = 0; c < channels.size(); ++c)
        {
            auto& y = channels[c];
            if (std::isfinite (headroom::peakOf (y.data(), int64_t (y.size()))))
                for (auto& v : y)
                    v *= scale;
            else
                y = coarseChannel (capture, int (c), factor, scale);
        }
    }

    BlockGrid makeGrid (const Coarse& coarse, double cr)
    {
        BlockGrid g;
        g.blockLen = std::max (16, int (std::lround (1.5 * cr)));
        g.hop = std::max (4, int (std::lround (0.25 * cr)));
        const int nb = int (coarse.b.size());
        if (nb > g.blockLen)
        {
            g.numBlocks = (nb - g.blockLen) / g.hop + 1;
        }
        else
        {
            g.numBlocks = 1;
            g.blockLen = nb < 2 ? 1 : nb;
        }

        auto blockEnergy = [&g] (const std::vector<float>& x, int k)
        {
            const float* p = x.data() + int64_t (k) * g.hop;
            return dsputil::dot (p, p, g.blockLen);
        };

        g.energy.resize (size_t (g.numBlocks));
        double largest = 0.0;
        for (int k = 0; k < g.numBlocks; ++k)
        {
            g.energy[size_t (k)] = blockEnergy (coarse.b, k);
            largest = std::max (largest, g.energy[size_t (k)]);
        }
        g.quiet.resize (size_t (g.numBlocks));
        for (int k = 0; k < g.numBlocks; ++k)
            g.quiet[size_t (k)] = g.energy[size_t (k)] < 1e-5 * largest || g.energy[size_t (k)] < g.blockLen * 1e-12;

        for (const auto& ch : coarse.chB)
        {
            g.chEnergy.emplace_back (size_t (g.numBlocks));
            for (int k = 0; k < g.numBlocks; ++k)
                g.chEnergy.back()[size_t (k)] = blockEnergy (ch, k);
        }
        return g;
    }

    // Normalised correlation of a block (y, energy e) with x at the block's
    // start + lag. The denominator takes the whole block's energy, so a block
    // hanging over A's ends scores less than one inside.
    float blockCorrelation (const std::vector<float>& x, const std::vector<double>& cx, const float* y, double e,
                            int64_t blockStart, int64_t lag, int blockLen)
    {
        const int64_t s = blockStart + lag;
        const int64_t lo = std::max<int64_t> (s, 0);
        const int64_t hi = std::min<int64_t> (s + blockLen, int64_t (x.size()));
        if (e <= 0.0 || hi <= lo || hi - lo < blockLen / 4)
            return 0.0f;
        const double ex = cx[size_t (hi)] - cx[size_t (lo)];
        if (ex <= 1e-20)
            return 0.0f;
        const double sum = dsputil::dot (x.data() + lo, y + (lo - s), int (hi - lo));
        return float (sum / std::sqrt (e * ex));
    }

    // The loudness contours of block k and of A at the lag, in 20 ms steps: a
    // weak but sure sign of a match where the waveforms differ (another mix).
    // Maps a log-energy correlation r of 0.95 to 1 onto 0.45 to 0.70; 0 below.
    float envelopeScore (const Coarse& coarse, const BlockGrid& g, int k, int lag, std::vector<double>& eA,
                         std::vector<double>& eB)
    {
        const int sub = coarse.subLen;
        const int nSub = g.blockLen / sub;
        const int64_t bStart = int64_t (k) * g.hop;
        const int64_t s = bStart + lag;
        if (nSub < 8 || s < 0 || s + int64_t (nSub) * sub > int64_t (coarse.a.size())
            || bStart + int64_t (nSub) * sub > int64_t (coarse.b.size()))
            return 0.0f;

        eA.resize (size_t (nSub));
        eB.resize (size_t (nSub));
        double largest = 0.0;
        for (int j = 0; j < nSub; ++j)
        {
            const auto i = size_t (j) * size_t (sub);
            eB[size_t (j)] = coarse.cumB[size_t (bStart) + i + size_t (sub)] - coarse.cumB[size_t (bStart) + i];
            eA[size_t (j)] = coarse.cumA[size_t (s) + i + size_t (sub)] - coarse.cumA[size_t (s) + i];
            largest = std::max ({ largest, eA[size_t (j)], eB[size_t (j)] });
        }

        float r = 0.0f;
        if (largest > 1e-20)
        {
            const double floor = 1e-6 * largest;
            double meanA = 0.0, meanB = 0.0;
            for (int j = 0; j < nSub; ++j)
            {
                eA[size_t (j)] = std::log10 (std::max (eA[size_t (j)], floor));
                eB[size_t (j)] = std::log10 (std::max (eB[size_t (j)], floor));
                meanA += eA[size_t (j)];
                meanB += eB[size_t (j)];
            }
            meanA /= nSub;
            meanB /= nSub;
            double saa = 0.0, sbb = 0.0, sab = 0.0;
            for (int j = 0; j < nSub; ++j)
            {
                const double da = eA[size_t (j)] - meanA, db = eB[size_t (j)] - meanB;
                saa += da * da;
                sbb += db * db;
                sab += da * db;
            }
            if (saa > 1e-12 && sbb > 1e-12)
                r = float (sab / std::sqrt (saa * sbb));
        }
        if (r > 0.95f)
            return (r - 0.95f) * 0.25f / (1.0f - 0.95f) + 0.45f;
        return 0.0f;
    }

    CandidateScores scoreCandidate (const Coarse& coarse, const BlockGrid& g, int lag)
    {
        CandidateScores c;
        c.lag = lag;
        c.score.assign (size_t (g.numBlocks), 0.0f);
        std::vector<double> eA, eB;
        for (int k = 0; k < g.numBlocks; ++k)
        {
            if (g.quiet[size_t (k)])
                continue;
            const int64_t start = int64_t (k) * g.hop;
            float best = 0.0f;
            for (int64_t l = lag - 1; l <= lag + 1; ++l)
                best = std::max (best, std::abs (blockCorrelation (coarse.a, coarse.cumA, coarse.b.data() + start,
                                                                   g.energy[size_t (k)], start, l, g.blockLen)));

            // Channels that differ in the mix may still match one by one.
            if (best < 0.7f)
            {
                const size_t channels = std::min (coarse.chA.size(), coarse.chB.size());
                for (size_t ch = 0; ch < channels; ++ch)
                {
                    const double e = g.chEnergy[ch][size_t (k)];
                    if (e < 1e-4 * g.energy[size_t (k)] || e <= 0.0)
                        continue;
                    for (int64_t l = lag - 1; l <= lag + 1; ++l)
                        best = std::max (best, std::abs (blockCorrelation (coarse.chA[ch], coarse.chCumA[ch],
                                                                           coarse.chB[ch].data() + start, e, start,
                                                                           l, g.blockLen)));
                }
            }

            if (best < 0.7f)
                best = std::max (best, envelopeScore (coarse, g, k, lag, eA, eB));
            c.score[size_t (k)] = best;
        }
        return c;
    }

    // Lags of the largest |xc| values, largest first, each at least spacing + 1
    // from the others, down to ratio times the first.
    std::vector<int> topPeaks (const std::vector<float>& xc, int zero, int count, int spacing, float ratio)
    {
        std::vector<float> m (xc.size());
        std::transform (xc.begin(), xc.end(), m.begin(), [] (float v) { return std::abs (v); });
        std::vector<int> lags;
        float top = 0.0f;
        for (int n = 0; n < count && ! m.empty(); ++n)
        {
            const auto it = std::max_element (m.begin(), m.end());
            const float value = *it;
            if (! (value > 0.0f))
                break;
            if (n == 0)
                top = value;
            if (ratio * top > value)
                break;
            const int index = int (it - m.begin());
            lags.push_back (index - zero);
            const int from = std::max (0, index - spacing);
            const int to = std::min (int (m.size()) - 1, index + spacing);
            std::fill (m.begin() + from, m.begin() + to + 1, 0.0f);
        }
        return lags;
    }

    bool known (const std::vector<CandidateScores>& candidates, int lag)
    {
        return std::any_of (candidates.begin(), candidates.end(),
                            [lag] (const CandidateScores& c) { return std::abs (c.lag - lag) <= 1; });
    }

    // The lags at which block k of b correlates best with a, normalised by
    // the energies of the block and of a under it: a plain correlation
    // peaks where a is loud, and misses the block's own place in a quieter
    // passage. Lags that overlap a by less than a quarter block, or where a is
    // so quiet against its whole that the correlation's rounding outweighs
    // it, are left out.
    std::vector<int> blockPeaks (const Coarse& coarse, const BlockGrid& g, const dsputil::Correlator& withA, int k,
                                 int spacing)
    {
        const int64_t start = int64_t (k) * g.hop;
        const double e = g.energy[size_t (k)];
        auto xc = withA.correlate (coarse.b.data() + start);
        const int64_t na = int64_t (coarse.a.size());
        const double floorA = 1e-9 * coarse.cumA.back();
        const int zero = g.blockLen - 1;
        for (size_t i = 0; i < xc.size(); ++i)
        {
            const int64_t s = int64_t (i) - zero;   // the block's start in a
            const int64_t lo = std::max<int64_t> (s, 0), hi = std::min<int64_t> (s + g.blockLen, na);
            const double ex = hi > lo ? coarse.cumA[size_t (hi)] - coarse.cumA[size_t (lo)] : 0.0;
            xc[i] = hi - lo < g.blockLen / 4 || ex <= 1e-20 || ex < floorA || e <= 0.0
                        ? 0.0f
                        : float (double (xc[i]) / std::sqrt (e * ex));
        }
        auto peaks = topPeaks (xc, zero, 2, spacing, 0.5f);
        for (auto& p : peaks)
            p -= int (start);
        return peaks;
    }

    // A stretch of blocks for the second search: unexplained (no candidate
    // reaches 0.6), or explained only weakly, by a lag that may be a repeat of
    // other material (a bar of a loop) rather than the stretch's own place.
    struct Stretch
    {
        int first = 0, last = 0;
        bool weak = false;
    };

    // Unexplained gaps, and weakly explained runs whose shortfall would pay
    // for a switch of the path (2.5): a better lag there could change the
    // answer; a few blocks at an edit's edge could not. A run over every block
    // of B needs no switch, so any shortfall counts there (an excerpt of A
    // that a chance match explains weakly).
    std::vector<Stretch> searchStretches (const BlockGrid& g, const std::vector<CandidateScores>& candidates)
    {
        constexpr float explained = 0.6f, weakBelow = 0.97f, switchCost = 2.5f;
        std::vector<Stretch> stretches;
        int weakFirst = -1;
        float shortfall = 0.0f;
        auto closeWeak = [&] (int last)
        {
            const bool wholeOfB = weakFirst == 0 && last == g.numBlocks - 1;
            if (weakFirst >= 0 && (shortfall >= switchCost || wholeOfB))
                stretches.push_back ({ weakFirst, last, true });
            weakFirst = -1;
            shortfall = 0.0f;
        };
        for (int k = 0; k < g.numBlocks; ++k)
        {
            float best = 0.0f;
            for (const auto& c : candidates)
                best = std::max (best, c.score[size_t (k)]);
            const bool quiet = g.quiet[size_t (k)];
            const bool unexplained = ! quiet && best < explained;
            const bool weak = ! quiet && ! unexplained && best < weakBelow;
            if (! weak)
                closeWeak (k - 1);
            if (unexplained)
            {
                if (! stretches.empty() && ! stretches.back().weak && stretches.back().last == k - 1)
                    stretches.back().last = k;
                else
                    stretches.push_back ({ k, k, false });
            }
            else if (weak)
            {
                if (weakFirst < 0)
                    weakFirst = k;
                shortfall += 1.0f - best;
            }
        }
        closeWeak (g.numBlocks - 1);
        // Unexplained gaps first: audio of B that nothing explains matters
        // more than audio that something explains less well.
        std::stable_partition (stretches.begin(), stretches.end(), [] (const Stretch& s) { return ! s.weak; });
        return stretches;
    }

    // The block of a stretch to correlate next: the loudest not yet done
    // that overlaps neither end block of the stretch (those may straddle the
    // change that ends it, and match neither side well), else the loudest not
    // done; -1 when every block is done.
    int nextBlock (const BlockGrid& g, const Stretch& s, const std::vector<bool>& done)
    {
        const int reach = std::max (1, (g.blockLen + g.hop - 1) / g.hop);
        int inside = -1, any = -1;
        for (int j = s.first; j <= s.last; ++j)
        {
            if (done[size_t (j)])
                continue;
            if (any < 0 || g.energy[size_t (j)] > g.energy[size_t (any)])
                any = j;
            if (j - reach >= s.first && j + reach <= s.last
                && (inside < 0 || g.energy[size_t (j)] > g.energy[size_t (inside)]))
                inside = j;
        }
        return inside >= 0 ? inside : any;
    }

    // The share of block k's energy that A at coarse lag leaves unexplained
    // at the full rate, at the best whole lag that the coarse one may stand
    // for (the coarse score takes the best of three coarse lags).
    double blockFit (const FullRate& full, const BlockGrid& g, int k, int lag, int factor)
    {
        const int64_t from = int64_t (k) * g.hop * factor;
        const int64_t to = from + int64_t (g.blockLen) * factor;
        return refine::unexplainedShare (full, from, to, int64_t (lag) * factor, factor + factor / 2 + 1, to - from);
    }

    // Stretches that no candidate explains, or explains only weakly, get
    // correlations of their own against the whole of A, from blocks spread
    // over the stretch: this finds material that moved, whose lag the
    // whole-signal correlation drowned (or spent its peaks on repeats). False
    // when asked to stop.
    bool searchUnexplained (const Coarse& coarse, const FullRate& full, const BlockGrid& g, int spacing,
                            std::vector<CandidateScores>& candidates, std::optional<dsputil::Correlator>& withA,
                            const Reporter& reporter)
    {
        std::vector<bool> done (size_t (g.numBlocks), false);
        const int half = std::max (1, g.blockLen / g.hop / 2);
        int tried = 0;
        for (int pass = 0;; ++pass)
        {
            if (int (candidates.size()) >= maxCandidates)
                return true;

            const auto stretches = searchStretches (g, candidates);
            if (stretches.empty() || tried >= maxTriedBlocks)
                return true;

            bool added = false, triedAny = false;
            for (const auto& stretch : stretches)
            {
                if (int (candidates.size()) >= maxCandidates || tried >= maxTriedBlocks)
                    break;
                const int k = nextBlock (g, stretch, done);
                if (k < 0)
                    continue;
                // Blocks overlapping this one by more than half hold mostly
                // the same audio: the next try goes further along.
                for (int j = std::max (0, k - half); j <= std::min (g.numBlocks - 1, k + half); ++j)
                    done[size_t (j)] = true;

                const int64_t start = int64_t (k) * g.hop;
                const float* block = coarse.b.data() + start;
                if (! withA)
                    withA.emplace (coarse.a.data(), int (coarse.a.size()), g.blockLen);
                const auto peaks = blockPeaks (coarse, g, *withA, k, spacing);
                // A weak stretch whose own best lag is already a candidate has
                // no better one to find; a new lag there must beat the one
                // that explains the block now, at the coarse rate or else at
                // the full rate.
                const bool nothingBetter = peaks.empty() || known (candidates, peaks.front());
                auto bestAt = [&] (float& score)
                {
                    int index = -1;
                    score = 0.0f;
                    for (size_t c = 0; c < candidates.size(); ++c)
                        if (candidates[c].score[size_t (k)] > score)
                        {
                            score = candidates[c].score[size_t (k)];
                            index = int (c);
                        }
                    return index;
                };
                float current = 0.0f;
                const int currentCand = stretch.weak ? bestAt (current) : -1;
                std::optional<double> reference;
                for (const int lag : peaks)
                {
                    // The list stays capped even when a block's second peak
                    // would come after the cap was reached by its first.
                    if (int (candidates.size()) >= maxCandidates)
                        break;
                    if (known (candidates, lag))
                        continue;
                    const float score = std::abs (blockCorrelation (coarse.a, coarse.cumA, block, g.energy[size_t (k)],
                                                                    start, lag, g.blockLen));
                    if (score < 0.6f)
                        continue;
                    if (currentCand >= 0 && score < current)
                    {
                        // As good a fit as the block's best candidate at the
                        // full rate (to 2 % of its energy), or better.
                        if (! reference)
                        {
                            float unused = 0.0f;
                            const int ref = bestAt (unused);
                            if (ref < 0)
                                continue;
                            reference = blockFit (full, g, k, candidates[size_t (ref)].lag, coarse.factor);
                        }
                        if (blockFit (full, g, k, lag, coarse.factor) > *reference + 0.02)
                            continue;
                    }
                    candidates.push_back (scoreCandidate (coarse, g, lag));
                    added = true;
                }
                if (stretch.weak && nothingBetter)
                    for (int j = stretch.first; j <= stretch.last; ++j)
                        done[size_t (j)] = true;
                ++tried;
                triedAny = true;
            }

            if (added && ! reporter (0.25 + 0.25 * (pass + 1) / maxPasses))
                return false;
            if (! triedAny || pass == maxPasses - 1 || tried >= maxTriedBlocks)
                return true;
        }
    }

    // Best path over the blocks: C candidates and the new-in-B state, a cost
    // of 1 - score per block (0.55 for new material, 0 for quiet blocks) and
    // 2.5 for every switch, so a switch needs some seconds of evidence.
    std::vector<Run> assignBlocks (const BlockGrid& g, const std::vector<CandidateScores>& candidates)
    {
        const int numCands = int (candidates.size());
        const int numStates = numCands + 1;
        const int numBlocks = g.numBlocks;

        std::vector<int> state (size_t (numBlocks), 0);
        const bool allQuiet = std::all_of (g.quiet.begin(), g.quiet.end(), [] (bool q) { return q; });
        if (! allQuiet)
        {
            auto local = [&] (int k, int s)
            {
                if (g.quiet[size_t (k)])
                    return 0.0f;
                return s == numCands ? 0.55f : 1.0f - candidates[size_t (s)].score[size_t (k)];
            };

            std::vector<float> cost (static_cast<size_t> (numStates)), next (static_cast<size_t> (numStates));
            std::vector<int> cameFrom (size_t (numBlocks) * size_t (numStates), 0);
            for (int s = 0; s < numStates; ++s)
                cost[size_t (s)] = local (0, s);
            for (int k = 1; k < numBlocks; ++k)
            {
                const int m = int (std::min_element (cost.begin(), cost.end()) - cost.begin());
                const float switched = cost[size_t (m)] + 2.5f;
                int* from = cameFrom.data() + size_t (k) * size_t (numStates);
                for (int s = 0; s < numStates; ++s)
                {
                    if (cost[size_t (s)] <= switched)
                    {
                        next[size_t (s)] = cost[size_t (s)] + local (k, s);
                        from[s] = s;
                    }
                    else
                    {
                        next[size_t (s)] = switched + local (k, s);
                        from[s] = m;
                    }
                }
                std::swap (cost, next);
            }
            int s = int (std::min_element (cost.begin(), cost.end()) - cost.begin());
            for (int k = numBlocks - 1; k >= 0; --k)
            {
                state[size_t (k)] = s;
                s = cameFrom[size_t (k) * size_t (numStates) + size_t (s)];
            }
        }

        std::vector<Run> runs;
        for (int k = 0; k < numBlocks; ++k)
        {
            if (! runs.empty() && runs.back().cand == state[size_t (k)])
                runs.back().last = k;
            else
                runs.push_back ({ state[size_t (k)], k, k });
        }
        return runs;
    }

    // The mean score of candidate c over the blocks of a run that are not quiet.
    double meanScore (const BlockGrid& g, const CandidateScores& c, const Run& run)
    {
        double sum = 0.0;
        int n = 0;
        for (int k = run.first; k <= run.last; ++k)
            if (! g.quiet[size_t (k)])
            {
                sum += c.score[size_t (k)];
                ++n;
            }
        return n > 0 ? sum / n : 0.0;
    }

    // The lag a matched run takes, refined. Coarse scores are biased by the
    // decimation phase (an excerpt off the grid scores less at its own lag
    // than a chance likeness does at another), and a repeat of a bar scores
    // as well as the bar itself: among the chosen candidate and those whose
    // scores over the run come near its own, the one whose full-rate fit
    // leaves the least of B's energy over the whole run unexplained wins,
    // when it leaves clearly less (1 dB) than the chosen one. Only where
    // lags contend is more than one refined; the others go with the span,
    // for the full-rate path to weigh tile by tile.
    struct RunLag
    {
        refine::Refined chosen;
        std::vector<refine::Refined> rivals;    // the others tried, at whole lags of their own
    };

    RunLag runLag (const FullRate& full, const BlockGrid& g, const std::vector<CandidateScores>& candidates,
                   const Run& run, int64_t bStart, int64_t bEnd, int factor)
    {
        auto refineAt = [&] (int lag) { return refine::refineSpan (full, bStart, bEnd, double (lag) * factor, factor); };
        RunLag result;
        auto& best = result.chosen;
        best = refineAt (candidates[size_t (run.cand)].lag);
        const double own = meanScore (g, candidates[size_t (run.cand)], run);
        std::vector<int> rivals;
        for (int c = 0; c < int (candidates.size()); ++c)
            if (c != run.cand && meanScore (g, candidates[size_t (c)], run) >= std::max (0.5, own - 0.3))
                rivals.push_back (candidates[size_t (c)].lag);
        if (rivals.empty())
            return result;

        const auto tile = int64_t (0.4 * full.rate);
        auto fit = [&] (const refine::Refined& r)
        { return refine::unexplainedShare (full, bStart, bEnd, std::llround (r.offset), 0, tile); };
        double bestFit = fit (best);
        for (const int lag : rivals)
        {
            auto refined = refineAt (lag);
            if (std::llround (refined.offset) == std::llround (best.offset))
                continue;
            const double f = fit (refined);
            if (f < 0.794 * bestFit)
            {
                std::swap (best, refined);
                bestFit = f;
            }
            if (std::none_of (result.rivals.begin(), result.rivals.end(), [&] (const refine::Refined& r)
                              { return std::llround (r.offset) == std::llround (refined.offset); }))
                result.rivals.push_back (refined);
        }
        return result;
    }

    // A stretch of a run read as new that a candidate's lag nulls at the full
    // rate over at least two tiles of 0.4 s running (to within a tenth of
    // their energy): unchanged audio between edits too short for the path to
    // pay two switches for (a short stretch between a cut and an insert).
    // Only candidates that explain some block of the run are tried, at the
    // lag refined on those blocks; the longest such stretch wins.
    struct NulledStretch
    {
        Span span;
        double gainMag = 1.0;
    };

    std::optional<NulledStretch> nulledStretch (const FullRate& full, const BlockGrid& g,
                                                const std::vector<CandidateScores>& candidates, const Run& run,
                                                int64_t bStart, int64_t bEnd, int factor)
    {
        const auto tile = int64_t (0.4 * full.rate);
        std::optional<NulledStretch> best;
        int64_t bestLength = 0;
        for (const auto& c : candidates)
        {
            int first = -1, last = -1;
            for (int k = run.first; k <= run.last; ++k)
                if (! g.quiet[size_t (k)] && c.score[size_t (k)] >= 0.6f)
                {
                    first = first < 0 ? k : first;
                    last = k;
                }
            if (first < 0)
                continue;
            const int64_t from = std::max (bStart, int64_t (first) * g.hop * factor);
            const int64_t to = std::min (bEnd, (int64_t (last) * g.hop + g.blockLen) * factor);
            if (to <= from)
                continue;
            const auto refined = refine::refineSpan (full, from, to, double (c.lag) * factor, factor);
            // The blocks it explains are where the stretch may lie.
            const auto nulled = refine::nulledTiles (full, from, to, std::llround (refined.offset), tile, 0.1);
            for (size_t t = 0; t < nulled.size();)
            {
                size_t e = t;
                while (e < nulled.size() && nulled[e])
                    ++e;
                const int64_t s0 = from + int64_t (t) * tile, s1 = std::min (to, from + int64_t (e) * tile);
                if (e - t >= 2 && s1 - s0 > bestLength)
                {
                    bestLength = s1 - s0;
                    const auto r = refine::refineSpan (full, s0, s1, std::round (refined.offset), factor);
                    best.emplace();
                    best->span.bStart = s0;
                    best->span.bEnd = s1;
                    best->span.matched = true;
                    best->span.offset = r.offset;
                    best->span.gain = r.sign;
                    best->span.quality = r.quality;
                    best->gainMag = r.gainMag;
                }
                t = e + 1;
            }
        }
        return best;
    }

    // Unmatched spans with a stretch beside a matched neighbour that A holds
    // near where the neighbour leaves off: that stretch matched, the rest of
    // the span still new.
    std::vector<refine::Placed> matchBesideNew (const FullRate& full, std::vector<refine::Placed> placed)
    {
        std::vector<refine::Placed> out;
        for (size_t i = 0; i < placed.size(); ++i)
        {
            if (placed[i].span.matched)
            {
                out.push_back (std::move (placed[i]));
                continue;
            }
            // The span split around a stretch found in it.
            std::vector<refine::Placed> pieces { placed[i] };
            auto splitAround = [&pieces] (size_t k, const Span& found, double gainMag)
            {
                const refine::Placed whole = pieces[k];
                refine::Placed before = whole, after = whole;
                before.span.bEnd = found.bStart;
                after.span.bStart = found.bEnd;
                pieces.erase (pieces.begin() + ptrdiff_t (k));
                std::vector<refine::Placed> parts;
                for (const auto& p : { before, refine::Placed { found, gainMag, {} }, after })
                    if (p.span.bEnd > p.span.bStart)
                        parts.push_back (p);
                pieces.insert (pieces.begin() + ptrdiff_t (k), parts.begin(), parts.end());
            };
            double gainMag = 1.0;
            if (i > 0 && placed[i - 1].span.matched)
                if (const auto found = refine::stretchBeside (full, pieces.front().span, placed[i - 1].span, gainMag))
                    splitAround (0, *found, gainMag);
            if (i + 1 < placed.size() && placed[i + 1].span.matched && ! pieces.back().span.matched)
                if (const auto found = refine::stretchBeside (full, pieces.back().span, placed[i + 1].span, gainMag))
                    splitAround (pieces.size() - 1, *found, gainMag);
            for (auto& p : pieces)
                out.push_back (std::move (p));
        }
        return out;
    }

    Alignment unmatchedOver (int64_t bLength)
    {
        Alignment alignment;
        if (bLength > 0)
        {
            Span s;
            s.bEnd = bLength;
            alignment.spans.push_back (s);
        }
        return alignment;
    }

    Alignment alignCaptures (const CapturedAudio& captureA, const CapturedAudio& captureB, const Reporter& reporter)
    {
        const Alignment stopped;

        const int64_t aLength = captureA.audio.getNumSamples();
        const int64_t bLength = captureB.audio.getNumSamples();
        const double rate = captureB.sampleRate;
        // A capture without a usable rate has no time scale to search on.
        if (aLength < 16 || bLength < 16 || ! usableRate (rate))
            return unmatchedOver (bLength);

        // About 4,000,000 coarse samples for the pair, within 1 to 6 kHz.
        const double duration = std::max (1.0, double (aLength + bLength) / rate);
        const double target = std::clamp (4.0e6 / duration, 1000.0, 6000.0);
        Coarse coarse;
        coarse.factor = std::max (1, int (std::lround (rate / target)));
        const int factor = coarse.factor;
        const double cr = rate / factor;

        const int numChannels = captureA.audio.getNumChannels();
        const bool perChannel = numChannels >= 2 && captureB.audio.getNumChannels() == numChannels;

        FullRate full;
        full.rate = rate;
        float peakA = 0.0f, peakB = 0.0f;
        if (! makeMono (captureA, perChannel, factor, full.a, coarse.chA, peakA, reporter, 0.0, 0.03))
            return stopped;
        if (! makeMono (captureB, perChannel, factor, full.b, coarse.chB, peakB, reporter, 0.03, 0.06))
            return stopped;

        // Both captures at one scale, so that the seams' gains of A onto B
        // hold; only a peak beyond the ceiling moves it. A mono sum that
        // overflowed bounds nothing: its channels' peak does.
        float peak = std::max (peakA, peakB);
        if (! std::isfinite (peak))
            peak = std::max (headroom::peakOf (captureA.audio), headroom::peakOf (captureB.audio));
        if (const float scale = headroom::scaleFor (peak); scale != 1.0f)
        {
            bringDown (captureA, peakA, factor, scale, full.a, coarse.chA);
            bringDown (captureB, peakB, factor, scale, full.b, coarse.chB);
        }

        coarse.a = dsputil::decimate (full.a, factor);
        if (! reporter (0.07))
            return stopped;
        coarse.b = dsputil::decimate (full.b, factor);
        if (! reporter (0.08))
            return stopped;
        dsputil::preEmphasis (coarse.a, 0.9f);
        dsputil::preEmphasis (coarse.b, 0.9f);

        coarse.cumA = runningEnergy (coarse.a);
        coarse.cumB = runningEnergy (coarse.b);
        for (const auto& ch : coarse.chA)
            coarse.chCumA.push_back (runningEnergy (ch));
        if (! reporter (0.1))
            return stopped;
        coarse.subLen = std::max (1, int (std::lround (0.02 * cr)));
        if (! reporter (0.1))
            return stopped;

        const BlockGrid grid = makeGrid (coarse, cr);
        const int na = int (coarse.a.size()), nb = int (coarse.b.size());

        // Candidates from the whole signals; the whitening lets every shared
        // stretch show as a peak of its own, not only the loudest.
        std::vector<CandidateScores> candidates;
        const int spacing = std::max (2, int (0.05 * cr));
        {
            const auto xc = dsputil::crossCorrelate (coarse.a.data(), na, coarse.b.data(), nb, 0.8f);
            reporter (0.15);
            for (const int lag : topPeaks (xc, nb - 1, 8, spacing, 0.15f))
                if (! known (candidates, lag))
                    candidates.push_back (scoreCandidate (coarse, grid, lag));
        }
        if (! reporter (0.25))
            return stopped;

        // A's spectrum is made once, at the first block correlated.
        std::optional<dsputil::Correlator> withA;
        if (! searchUnexplained (coarse, full, grid, spacing, candidates, withA, reporter) || ! reporter (0.5))
            return stopped;

        const auto runs = assignBlocks (grid, candidates);
        if (! reporter (0.6))
            return stopped;

        const int numCands = int (candidates.size());
        const int numRuns = int (runs.size());
        std::vector<refine::Placed> placed;
        for (int i = 0; i < numRuns; ++i)
        {
            const Run& run = runs[size_t (i)];
            // Seams halfway between the centres of the last block of one run
            // and the first block of the next.
            refine::Placed p;
            Span& span = p.span;
            span.bStart = i == 0 ? 0
                                 : std::llround (((run.first - 0.5) * grid.hop + grid.blockLen * 0.5) * factor);
            span.bEnd = i == numRuns - 1 ? bLength
                                         : std::llround (((run.last + 0.5) * grid.hop + grid.blockLen * 0.5) * factor);
            if (run.cand < numCands)
            {
                auto lag = runLag (full, grid, candidates, run, span.bStart, span.bEnd, factor);
                span.matched = true;
                span.offset = lag.chosen.offset;
                span.gain = lag.chosen.sign;
                span.quality = lag.chosen.quality;
                p.gainMag = lag.chosen.gainMag;
                p.rivals = std::move (lag.rivals);
            }
            else if (const auto found = nulledStretch (full, grid, candidates, run, span.bStart, span.bEnd, factor))
            {
                // Unchanged audio the path read as new: the stretch is
                // matched, what lies either side of it stays new.
                refine::Placed before = p, after = p;
                before.span.bEnd = found->span.bStart;
                after.span.bStart = found->span.bEnd;
                for (const auto& s : { before, refine::Placed { found->span, found->gainMag, {} }, after })
                    if (s.span.bEnd > s.span.bStart)
                        placed.push_back (s);
                if (! reporter (0.6 + 0.3 * (i + 1) / numRuns))
                    return stopped;
                continue;
            }
            placed.push_back (std::move (p));
            if (! reporter (0.6 + 0.3 * (i + 1) / numRuns))
                return stopped;
        }

        // Stretches read as new that A holds beside their matched
        // neighbours; then each run of matched spans is checked tile by tile
        // at the full rate, so that no span stands over audio that another
        // lag nulls and, where bars alike null at several lags, B keeps A's
        // order.
        placed = matchBesideNew (full, std::move (placed));
        placed = refine::followNulls (full, std::move (placed));

        std::vector<Span> spans;
        std::vector<double> gainMags;
        for (const auto& p : placed)
        {
            spans.push_back (p.span);
            gainMags.push_back (p.gainMag);
        }

        // Audio before a cut near A's start that the first matched span took
        // in: a span of its own, the seam between them placed below.
        for (size_t i = 0; i < spans.size(); ++i)
            if (spans[i].matched)
            {
                double gainMag = 1.0;
                if (const auto lead = refine::leadingStretch (full, spans[i], gainMag))
                {
                    spans[i].bStart = lead->bEnd;
                    spans.insert (spans.begin() + ptrdiff_t (i), *lead);
                    gainMags.insert (gainMags.begin() + ptrdiff_t (i), gainMag);
                }
                break;
            }

        // A seam moves at most half a block and a hop, the coarse stage's
        // uncertainty about where a run starts.
        const int64_t margin = (int64_t (grid.blockLen / 2) + grid.hop) * factor;
        auto alignment = refine::finishAlignment (full, std::move (spans), gainMags, margin);
        // A span that A also holds, as well, at a part of A no span covers
        // moves there: one edit fewer.
        refine::coverRemoved (full, alignment);
        reporter (1.0);
        return alignment;
    }
}

Alignment align (const CapturedAudio& a, const CapturedAudio& b, const ProgressFn& progress)
{
    // Both captures are copied at the full rate and may be hours long: when
    // memory runs out (or a callback throws) the answer is the empty alignment,
    // never an exception on the caller's worker thread. The log says which,
    // since the empty alignment otherwise reads as nothing in common.
    const Reporter reporter (progress);
    try
    {
        return alignCaptures (a, b, reporter);
    }
    catch (const std::bad_alloc&)
    {
        reporter.failed ("out of memory");
    }
    catch (const std::length_error&)
    {
        // A container too large to size: the memory is not there either.
        reporter.failed ("out of memory");
    }
    catch (...)
    {
        reporter.failed ("failed");
    }
    return {};
}

} // namespace kvr
