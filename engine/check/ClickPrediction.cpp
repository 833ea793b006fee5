// Clicks and splice candidates: samples that a short linear predictor cannot
// predict, from the past nor from the future. A click recovers at once; a
// splice goes on differently. Also the pairing that turns close sure clicks
// into the two ends of an edit, and the probe that measures one spot.

#include "engine/check/GlitchStages.h"

#include "engine/check/SampleLevels.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kvr::glitch
{
namespace
{
    using levels::finiteOrZero;

    constexpr int64_t blockSize = 512;
    constexpr int64_t chunkSize = 4194304;   // samples of detection per pass: bounds the working memory
    constexpr int order = 16;
    constexpr int fitLength = 272;           // samples each predictor is fitted on
    constexpr int noiseLength = 256;         // residuals whose median is a block's noise level
    constexpr int residualLength = int (blockSize) + noiseLength;

    // 14 dB is the detection threshold; the cheap test in front of the log is
    // 0.999·10^0.7 rounded to float, a hair below it so that it never rejects
    // what the log test would accept.
    constexpr float scoreGate = 5.0068603f;
    constexpr float scoreThresholdDb = 14.0f;
    // 3·2^-20, about -111 dBFS: a click needs sound on both sides; next to
    // digital silence a step is a cut.
    constexpr float amplitudeFloor = 2.861023e-6f;
    constexpr float jumpFloorDb = -60.0f;

    using Float4 = float __attribute__ ((vector_size (16)));
    using Float8 = float __attribute__ ((vector_size (32)));
    using Double2 = double __attribute__ ((vector_size (16)));
    using Double4 = double __attribute__ ((vector_size (32)));

    inline Float4 load4 (const float* p) noexcept
    {
        Float4 v;
        std::memcpy (&v, p, sizeof v);
        return v;
    }

    inline void store4 (float* p, Float4 v) noexcept { std::memcpy (p, &v, sizeof v); }

    // Prediction of x[0] from the 16 samples before it (step -1) or after it
    // (step +1): sum of coeffs[k-1]·x[step·k] in float, k = 1 to 16 in order.
    template <int step>
    inline float predict (const float* x, const float* coeffs) noexcept
    {
        float acc = 0.0f;
        for (int k = 1; k <= order; ++k)
            acc += coeffs[k - 1] * x[step * k];
        return acc;
    }

    // |x[0] - prediction| as predict forms it; where the float sum passed
    // float's range (samples near its limit) the same in double, the largest
    // float when even the error lies beyond it, so that it stays a level.
    template <int step>
    [[gnu::cold, gnu::noinline]] float wideResidualAt (const float* x, const float* coeffs) noexcept
    {
        double acc = 0.0;
        for (int k = 1; k <= order; ++k)
            acc += double (coeffs[k - 1]) * double (x[step * k]);
        return float (std::min (std::abs (double (*x) - acc), double (std::numeric_limits<float>::max())));
    }

    template <int step>
    float residualAt (const float* x, const float* coeffs) noexcept
    {
        const float error = std::abs (*x - predict<step> (x, coeffs));
        return std::isfinite (error) ? error : wideResidualAt<step> (x, coeffs);
    }

    // The two numerical kernels of the detector, written once over a vector
    // type: the residuals of a predictor and the lag sums of a fit. Each lane
    // performs the same operations in the same order as the scalar form, so
    // every width gives the same results to the bit; the widest the processor
    // offers is chosen once (no fused multiply-add is ever enabled, which would
    // round differently).

    // e[j] = x[j] - prediction, for count samples from x.
    template <typename V, int step>
    [[gnu::always_inline]] inline void residualsWith (const float* x, int count, const float* coeffs, float* e) noexcept
    {
        constexpr int w = int (sizeof (V) / sizeof (float));
        int j = 0;
        for (; j + 2 * w <= count; j += 2 * w)
        {
            V acc0 {}, acc1 {}, a, b;
            for (int k = 1; k <= order; ++k)
            {
                const V c = V {} + coeffs[k - 1];
                std::memcpy (&a, x + j + step * k, sizeof a);
                std::memcpy (&b, x + j + w + step * k, sizeof b);
                acc0 += c * a;
                acc1 += c * b;
            }
            std::memcpy (&a, x + j, sizeof a);
            std::memcpy (&b, x + j + w, sizeof b);
            a -= acc0;
            b -= acc1;
            std::memcpy (e + j, &a, sizeof a);
            std::memcpy (e + j + w, &b, sizeof b);
        }
        for (; j < count; ++j)
            e[j] = x[j] - predict<step> (x + j, coeffs);
    }

    // r[k] += x[i]·x[i - k] for i rising, all lags at once, over the samples
    // stored backwards (see lpc). The accumulators stay in registers.
    template <typename V, int accumulators>
    [[gnu::always_inline]] inline void lagSumsWith (const double* backwards, int n, double* r) noexcept
    {
        constexpr int w = int (sizeof (V) / sizeof (double));
        V acc[accumulators] {};
        for (int i = 0; i < n; ++i)
        {
            const double* run = backwards + (n - 1 - i);
            const double xi = run[0];
            for (int v = 0; v < accumulators; ++v)
            {
                V y;
                std::memcpy (&y, run + w * v, sizeof y);
                acc[v] += xi * y;
            }
        }
        std::memcpy (r, acc, sizeof acc);
    }

    // The detector's order needs 17 lags: 9 pairs or 5 quadruples, which read
    // up to 20 values past each sample.
    constexpr int lagPadding = 20;

    [[gnu::target ("avx2")]] void forwardResidualsWide (const float* x, int n, const float* c, float* e) noexcept
    {
        residualsWith<Float8, -1> (x, n, c, e);
    }

    [[gnu::target ("avx2")]] void backwardResidualsWide (const float* x, int n, const float* c, float* e) noexcept
    {
        residualsWith<Float8, +1> (x, n, c, e);
    }

    [[gnu::target ("avx2")]] void lagSumsWide (const double* backwards, int n, double* r) noexcept
    {
        lagSumsWith<Double4, 5> (backwards, n, r);
    }

    bool wideVectors() noexcept
    {
        static const bool available = __builtin_cpu_supports ("avx2");
        return available;
    }

    template <int step>
    void residuals (const float* x, int count, const float* coeffs, float* e) noexcept
    {
        if (wideVectors())
            (step < 0 ? forwardResidualsWide : backwardResidualsWide) (x, count, coeffs, e);
        else
            residualsWith<Float4, step> (x, count, coeffs, e);
    }

    // The lag sums of the detector's order; false for any other.
    bool detectorLagSums (const double* backwards, int n, int lags, double* r) noexcept
    {
        if (lags != order + 1)
            return false;
        if (wideVectors())
            lagSumsWide (backwards, n, r);
        else
            lagSumsWith<Double2, 9> (backwards, n, r);
        return true;
    }

    // A step between i - 1 and i raises the forward error of i and the
    // backward error of i - 1; the smaller of the two, each against its
    // block's typical level, is what both predictors agree on. The vector
    // form selects lanes as std::max and std::min choose, NaN included.
    inline float scoreOf (float back, float forward, float nb, float nf) noexcept
    {
        return std::min (std::max (1.0e-7f, std::abs (back)) / nb, std::max (1.0e-7f, std::abs (forward)) / nf);
    }

    inline Float4 absOf (Float4 v) noexcept
    {
        using Bits4 = uint32_t __attribute__ ((vector_size (16)));
        Bits4 bits;
        std::memcpy (&bits, &v, sizeof v);
        bits &= 0x7fffffffu;
        std::memcpy (&v, &bits, sizeof v);
        return v;
    }

    inline Float4 scoreOf (Float4 back, Float4 forward, float nb, float nf) noexcept
    {
        const Float4 floor = Float4 {} + 1.0e-7f;
        const Float4 b = absOf (back), f = absOf (forward);
        const Float4 bs = (floor < b ? b : floor) / nb;
        const Float4 fs = (floor < f ? f : floor) / nf;
        return fs < bs ? fs : bs;
    }

    // The upper median (element n/2 in ascending order) of the magnitudes of
    // n values. Selection runs on the magnitudes' bit patterns, which order
    // like the magnitudes themselves and, unlike floats, stay totally ordered
    // should an overflowing prediction ever give NaN.
    float medianMagnitude (const float* values, int n, uint32_t* scratch) noexcept
    {
        for (int i = 0; i < n; ++i)
            scratch[i] = std::bit_cast<uint32_t> (values[i]) & 0x7fffffffu;
        return std::bit_cast<float> (selectRank (scratch, n, n / 2));
    }

    // The median forward error over makeRecord's settling stretch (the 64
    // samples from i + 24) with every error from wideResidualAt, for
    // predictions that passed float's range.
    template <typename Range>
    [[gnu::cold, gnu::noinline]] float wideMedianResidual (const Range& x, int64_t i, const float* coeffs,
                                                           std::array<float, 64>& settle,
                                                           std::array<uint32_t, 64>& scratch) noexcept
    {
        for (int k = 0; k < 64; ++k)
            settle[size_t (k)] = wideResidualAt<-1> (x.at (i + 24 + k), coeffs);
        return medianMagnitude (settle.data(), 64, scratch.data());
    }

    // Any other order, one lag pair at a time.
    void lagSums (const double* backwards, int n, int lags, double* r)
    {
        const int pairs = (lags + 1) / 2;
        std::vector<Double2> acc (size_t (pairs), Double2 {});
        for (int i = 0; i < n; ++i)
        {
            const double* run = backwards + (n - 1 - i);
            const double xi = run[0];
            for (int v = 0; v < pairs; ++v)
            {
                Double2 y;
                std::memcpy (&y, run + 2 * v, sizeof y);
                acc[size_t (v)] += xi * y;
            }
        }
        std::memcpy (r, acc.data(), sizeof (Double2) * size_t (pairs));
    }

    // One channel's samples over a range, non-finite ones replaced by 0, so
    // that no later step needs to care.
    struct CleanRange
    {
        std::vector<float> samples;
        int64_t first = 0;

        void load (const float* x, int64_t from, int64_t to)
        {
            first = from;
            samples.resize (size_t (to - from));
            for (int64_t i = from; i < to; ++i)
                samples[size_t (i - from)] = finiteOrZero (x[i]);
        }

        const float* at (int64_t i) const noexcept { return samples.data() + (i - first); }
    };

    float rmsOf (const CleanRange& x, int64_t a, int64_t b) noexcept
    {
        return b <= a ? -200.0f : levels::rmsDb (x.at (a), 0, b - a);
    }

    // What the detector keeps per chunk: scores per sample, and per block the
    // two predictors and their noise levels.
    struct ChunkState
    {
        std::vector<float> score;
        std::vector<float> forward, backward;    // order coefficients per block
        std::vector<float> forwardNoise, backwardNoise;
        std::vector<float> blockPeak;            // highest score per block

        void reset (int64_t numBlocks)
        {
            blockPeak.assign (size_t (numBlocks), 0.0f);
            score.assign (size_t (numBlocks * blockSize), 0.0f);
            forward.assign (size_t (numBlocks * order), 0.0f);
            backward.assign (size_t (numBlocks * order), 0.0f);
            forwardNoise.assign (size_t (numBlocks), 1.0e-7f);
            backwardNoise.assign (size_t (numBlocks), 1.0e-7f);
        }
    };

    struct Detector
    {
        // the channel
        const float* raw;
        int64_t n;
        int channel, numChannels;
        int64_t numBlocks;            // whole blocks; a last partial one is never analysed
        int64_t halfWidth;            // local-maximum half-width
        int64_t levelWindow;          // levelStepDb windows

        // the run
        Workers& workers;
        int worker;
        const ProgressFn& progress;

        // scratch of the channel, reused from chunk to chunk
        CleanRange x;
        ChunkState state;
        std::array<float, residualLength> ef {}, eb {};
        std::array<float, blockSize> previousBackward {};
        std::array<float, fitLength> reversed {};
        std::array<uint32_t, noiseLength> medianScratch {};

        // Fits and scores block b (relative index rb in the chunk). Returns
        // whether it was analysed; lastBackward carries the backward error of
        // its last sample to the next block.
        bool analyseBlock (int64_t b, int64_t rb, bool previousAnalysed, float& lastBackward)
        {
            const int64_t s = b * blockSize;
            const int64_t e = std::min (s + blockSize, n);
            if (b == 0 || e + fitLength > n)
                return false;

            float* a = state.forward.data() + rb * order;
            float* c = state.backward.data() + rb * order;
            lpc (x.at (s - fitLength), fitLength, order, a);
            const float* after = x.at (e);
            for (int i = 0; i < fitLength; ++i)
                reversed[size_t (i)] = after[fitLength - 1 - i];
            lpc (reversed.data(), fitLength, order, c);

            // ef over [s - 256, e), eb over [s, e + 256).
            residuals<-1> (x.at (s - noiseLength), residualLength, a, ef.data());
            residuals<+1> (x.at (s), residualLength, c, eb.data());

            const float nf = std::max (1.0e-7f, medianMagnitude (ef.data(), noiseLength, medianScratch.data()));
            const float nb = std::max (1.0e-7f, medianMagnitude (eb.data() + blockSize, noiseLength,
                                                                 medianScratch.data()));
            state.forwardNoise[size_t (rb)] = nf;
            state.backwardNoise[size_t (rb)] = nb;

            // The backward error of the sample before each one; before the
            // block's first sample, the previous block's last, when that block
            // was analysed just now.
            std::copy (eb.begin(), eb.begin() + (blockSize - 1), previousBackward.begin() + 1);
            previousBackward[0] = previousAnalysed ? lastBackward : 0.0f;

            float* score = state.score.data() + rb * blockSize;
            const float* forwardError = ef.data() + noiseLength;
            const int64_t from = std::max (s, int64_t (fitLength + 1)) - s;
            const int64_t to = std::min (e, n - (fitLength + 1)) - s;
            Float4 peak {};
            int64_t j = from;
            for (; j + 4 <= to; j += 4)
            {
                const Float4 v = scoreOf (load4 (previousBackward.data() + j), load4 (forwardError + j), nb, nf);
                store4 (score + j, v);
                peak = peak < v ? v : peak;
            }
            float blockPeak = std::max ({ peak[0], peak[1], peak[2], peak[3] });
            for (; j < to; ++j)
            {
                score[j] = scoreOf (previousBackward[size_t (j)], forwardError[j], nb, nf);
                blockPeak = std::max (blockPeak, score[j]);
            }
            state.blockPeak[size_t (rb)] = blockPeak;
            lastBackward = eb[size_t (e - s - 1)];
            return true;
        }

        Click makeRecord (int64_t i, float v, float jumpDb, int64_t b0) const
        {
            const int64_t bi = std::min (i / blockSize, numBlocks - 1) - b0;
            const int64_t bj = std::max (std::min ((i - 1) / blockSize, numBlocks - 1), b0) - b0;
            const float* a = state.forward.data() + bi * order;
            const float* c = state.backward.data() + bj * order;
            const float nf = state.forwardNoise[size_t (bi)];
            const float nb = state.backwardNoise[size_t (bi)];

            Click flag;
            flag.kind = Click::Kind::Click;
            flag.position = i;
            flag.channel = channel;
            flag.channelMask = Click::maskFor (channel);
            flag.jumpDb = jumpDb;

            const int64_t peakFrom = std::max<int64_t> (0, i - 240), peakTo = std::min<int64_t> (i + 240, n);
            flag.levelDb = levels::magnitudeDb (levels::peakOf (x.at (peakFrom), 0, peakTo - peakFrom));
            const float f = residualAt<-1> (x.at (i), a);
            flag.residualDb = levels::magnitudeDb (f);
            const float forwardRel = levels::ratioDb (f, nf);
            const float g = residualAt<+1> (x.at (i - 1), c);
            const float backwardRel = levels::ratioDb (g, nb);
            flag.asymmetryDb = std::abs (forwardRel - backwardRel);
            // The score is the lesser ratio of the two errors to their noise;
            // beyond float's range (an error near its limit over quiet noise)
            // it is read again from the errors.
            flag.scoreDb = std::isfinite (v) ? 20.0f * std::log10 (v) : std::min (backwardRel, forwardRel);

            const float after = rmsOf (x, i, std::min (i + levelWindow, n));
            const float before = rmsOf (x, std::max<int64_t> (0, i - levelWindow), std::min (i, n));
            flag.levelStepDb = after - before;

            // How predictable the signal is again just after the event: a click
            // leaves it as it was, a splice leaves different material.
            std::array<float, 64> settle {};
            std::array<uint32_t, 64> settleScratch {};
            for (int k = 0; k < 64; ++k)
            {
                const float* xk = x.at (i + 24 + k);
                settle[size_t (k)] = *xk - predict<-1> (xk, a);
            }
            float typical = medianMagnitude (settle.data(), 64, settleScratch.data());
            if (! std::isfinite (typical))
                typical = wideMedianResidual (x, i, a, settle, settleScratch);
            flag.afterResidualDb = levels::ratioDb (typical, nf);

            flag.definite = isDefiniteClick (flag.scoreDb, flag.asymmetryDb, flag.levelStepDb, flag.afterResidualDb);
            return flag;
        }

        // Returns false when stopped.
        bool detectChunk (int64_t start, std::vector<Click>& out)
        {
            const int64_t end = std::min (start + chunkSize, n);
            const int64_t b0 = std::max<int64_t> (0, (start - halfWidth - blockSize) / blockSize);
            const int64_t bEnd = std::min (numBlocks, (end + halfWidth + 2 * blockSize - 1) / blockSize);
            if (bEnd <= b0)
                return true;

            // Everything the chunk reads: the fits and noise runs of its blocks
            // and the windows of a record's fields.
            const int64_t margin = std::max<int64_t> (fitLength + order, levelWindow) + order;
            x.load (raw, std::max<int64_t> (0, b0 * blockSize - margin), std::min (n, bEnd * blockSize + margin));
            state.reset (bEnd - b0);

            bool previousAnalysed = false;
            float lastBackward = 0.0f;
            for (int64_t b = b0; b < bEnd; ++b)
            {
                if (workers.stopped())
                    return false;
                previousAnalysed = analyseBlock (b, b - b0, previousAnalysed, lastBackward);
                if (previousAnalysed && worker == 0 && b % 256 == 255)
                {
                    const float fraction = ((float (b) / float (numBlocks) + float (channel)) * 0.9f)
                                               / float (numChannels) + 0.1f;
                    if (! workers.report (progress, fraction))
                        return false;
                }
            }

            const int64_t firstScored = b0 * blockSize, lastScored = bEnd * blockSize - 1;
            const int64_t first = std::max<int64_t> (start, 1);
            const int64_t last = std::min ({ end - 1, n - 2, lastScored });

            // The chunk's first sample is the only multiple of the chunk size
            // the pass can meet.
            if (first <= last && first % chunkSize == 0)
            {
                if (workers.stopped())
                    return false;
                if (worker == 0
                    && ! workers.report (progress, ((float (channel) + 0.75f) * 0.9f) / float (numChannels) + 0.1f))
                    return false;
            }

            const float* score = state.score.data();
            for (int64_t i = first; i <= last; ++i)
            {
                // Most blocks hold no score that reaches the gate.
                const int64_t rb = i / blockSize - b0;
                if (! (state.blockPeak[size_t (rb)] >= scoreGate))
                {
                    i = (rb + b0 + 1) * blockSize - 1;
                    continue;
                }

                const float v = score[i - firstScored];
                if (! (v >= scoreGate) || 20.0f * std::log10 (v) < scoreThresholdDb)
                    continue;

                // Equal scores do not exclude each other: the driver's merge
                // leaves one of a flat top.
                bool isMaximum = true;
                const int64_t from = std::max (i - halfWidth, firstScored), to = std::min (i + halfWidth, lastScored);
                for (int64_t j = from; j <= to && isMaximum; ++j)
                    isMaximum = j == i || ! (score[j - firstScored] > v);
                if (! isMaximum)
                    continue;

                const float here = *x.at (i), before = *x.at (i - 1);
                if (! (std::abs (here) > amplitudeFloor && std::abs (before) > amplitudeFloor))
                    continue;

                const float jumpDb = levels::magnitudeDb (levels::stepOf (here, before));
                if (jumpDb < jumpFloorDb)
                    continue;

                out.push_back (makeRecord (i, v, jumpDb, b0));
            }
            return true;
        }
    };
}

//==============================================================================
uint32_t selectRank (uint32_t* v, int n, int k) noexcept
{
    // Quickselect with a median-of-three pivot and branch-free partitions
    // (the comparisons of residual magnitudes are unpredictable): first what
    // lies below the pivot, then what equals it, so that runs of equal values
    // end the search instead of slowing it.
    int lo = 0, hi = n;
    while (hi - lo > 24)
    {
        const uint32_t a = v[lo], b = v[lo + (hi - lo) / 2], c = v[hi - 1];
        const uint32_t pivot = std::max (std::min (a, b), std::min (std::max (a, b), c));

        int below = lo;
        for (int i = lo; i < hi; ++i)
        {
            const uint32_t t = v[i];
            v[i] = v[below];
            v[below] = t;
            below += int (t < pivot);
        }
        if (k < below)
        {
            hi = below;
            continue;
        }
        int equal = below;
        for (int i = below; i < hi; ++i)
        {
            const uint32_t t = v[i];
            v[i] = v[equal];
            v[equal] = t;
            equal += int (t == pivot);
        }
        if (k < equal)
            return pivot;
        lo = equal;
    }
    std::sort (v + lo, v + hi);
    return v[k];
}

void lpc (const float* x, int n, int orderToFit, float* coeffs)
{
    std::fill (coeffs, coeffs + std::max (0, orderToFit), 0.0f);
    if (n <= 0 || orderToFit <= 0)
        return;

    // All lags at once: r[k] += x[i]·x[i - k] with i rising, so each lag's sum
    // runs in index order. The samples are read backwards from a padded copy
    // so that the lags of one i sit side by side; the zeros of the padding
    // stand for x[i - k] with i < k and add nothing. The detector's fits (272
    // samples, order 16) stay on the stack.
    const int lags = orderToFit + 1;
    const int padding = std::max (lagPadding, lags + 1);
    constexpr int stackSamples = 1024, stackLags = 34;
    const bool small = n <= stackSamples && lags <= stackLags;

    std::array<double, stackSamples + stackLags + 1> backwardsOnStack;
    std::array<double, 3 * (stackLags + 1)> workOnStack;
    std::vector<double> backwardsOnHeap, workOnHeap;
    if (! small)
    {
        backwardsOnHeap.resize (size_t (n + padding));
        workOnHeap.resize (size_t (3 * (padding + 1)));
    }
    double* backwards = small ? backwardsOnStack.data() : backwardsOnHeap.data();
    double* work = small ? workOnStack.data() : workOnHeap.data();
    double* r = work;
    double* a = work + padding;
    double* previous = a + lags;

    for (int i = 0; i < n; ++i)
        backwards[n - 1 - i] = double (x[i]);
    std::fill (backwards + n, backwards + n + padding, 0.0);
    if (! detectorLagSums (backwards, n, lags, r))
        lagSums (backwards, n, lags, r);

    // The tiny lift of the zero lag keeps the recursion stable on material
    // that a 16-pole model fits almost exactly.
    r[0] *= 1.000001;
    if (r[0] <= 1.0e-20)
        return;

    std::fill (a, a + lags, 0.0);
    double error = r[0];
    for (int i = 1; i <= orderToFit; ++i)
    {
        double reflection = r[i];
        for (int j = 1; j < i; ++j)
            reflection -= a[j] * r[i - j];
        const double k = reflection / error;
        std::copy (a, a + i, previous);
        a[i] = k;
        for (int j = 1; j < i; ++j)
            a[j] = previous[j] + (-k) * previous[i - j];
        error = error * ((-k) * k + 1.0);
        if (error <= 1.0e-20)
            break;
    }
    for (int j = 1; j <= orderToFit; ++j)
        coeffs[j - 1] = float (a[j]);
}

void findChannelClicks (const float* x, int64_t length, int channel, int numChannels, double rate, Workers& workers,
                        int worker, const ProgressFn& progress, bool timing, std::vector<Click>& out)
{
    const double started = juce::Time::getMillisecondCounterHiRes();
    const size_t before = out.size();

    Detector d { x, length, channel, numChannels, length / blockSize,
                 std::max<int64_t> (4, levels::roundedSamples (0.001 * rate)),
                 std::max<int64_t> (4, levels::roundedSamples (0.01 * rate)),
                 workers, worker, progress, {}, {} };

    // A stopped channel ends at once and the worker takes no further one:
    // the cancel flag is set (by the refused report, or already).
    for (int64_t start = 0; start < length; start += chunkSize)
        if (! d.detectChunk (start, out))
        {
            workers.cancel();
            break;
        }

    if (timing)
        std::fprintf (stderr, "      findClicks ch %d: %.0f ms, %d found\n", channel,
                      juce::Time::getMillisecondCounterHiRes() - started, int (out.size() - before));
}

bool isDefiniteClick (float scoreDb, float asymmetryDb, float levelStepDb, float afterResidualDb) noexcept
{
    // Strong, seen alike from both sides, no level change across it, and the
    // signal predictable again right after: damage, not an edit.
    return scoreDb >= 30.0f && asymmetryDb <= 6.0f && std::abs (levelStepDb) <= 3.0f && afterResidualDb <= 4.0f;
}

void pairDefinite (std::vector<Click>& flags, double rate)
{
    // Sorted by position, the nearest sure click to any sure click is the one
    // before or after it among the sure clicks alone, so comparing neighbours
    // finds every pair within the window that a walk over all pairs would.
    const int64_t window = levels::truncatedSamples (rate);
    std::vector<size_t> sure;
    for (size_t i = 0; i < flags.size(); ++i)
        if (flags[i].kind == Click::Kind::Click && flags[i].definite)
            sure.push_back (i);

    std::vector<bool> paired (sure.size(), false);
    for (size_t k = 1; k < sure.size(); ++k)
        if (flags[sure[k]].position - flags[sure[k - 1]].position <= window)
            paired[k] = paired[k - 1] = true;

    for (size_t k = 0; k < sure.size(); ++k)
        if (paired[k])
            flags[sure[k]].definite = false;
}

int spliceWorkerCount (const char* threadsVariable, int numChannels)
{
    if (threadsVariable == nullptr)
        return workerCount (numChannels);
    // atoi's reading (a non-number is 0), without its overflow.
    const long wanted = std::strtol (threadsVariable, nullptr, 10);
    return int (std::max<long> (1, std::min<long> (wanted, numChannels)));
}

} // namespace kvr::glitch

//==============================================================================
namespace kvr
{

std::vector<ClickProbe> probeClicks (const CapturedAudio& capture, int64_t position, int radius)
{
    std::vector<ClickProbe> probes;
    try
    {
        const int numChannels = capture.audio.getNumChannels();
        const int64_t n = capture.audio.getNumSamples();
        const glitch::CutLengths len (capture.sampleRate);
        const int64_t numBlocks = n / glitch::blockSize;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const float* raw = capture.audio.getReadPointer (ch);
            ClickProbe probe;
            probe.channel = ch;

            float largest = -1.0f;
            for (int64_t p = std::max<int64_t> (1, position - radius); p <= std::min (n - 1, position + radius); ++p)
            {
                const float step = levels::stepOf (levels::finiteOrZero (raw[p]), levels::finiteOrZero (raw[p - 1]));
                if (step > largest)
                {
                    largest = step;
                    probe.position = p;
                }
            }
            if (probe.position < 0)
            {
                probes.push_back (probe);
                continue;
            }

            const int64_t p = probe.position;
            probe.jumpDb = levels::magnitudeDb (largest);
            probe.flatness = glitch::flatnessAt (raw, p, n);
            probe.peakDb = levels::magnitudeDb (levels::peakOf (raw, std::max<int64_t> (0, p - len.w5),
                                                                std::min (n, p + len.w5)));
            probe.beforeDb = levels::rmsDb (raw, std::max<int64_t> (0, p - len.w), p);
            probe.afterDb = levels::rmsDb (raw, p, std::min (n, p + len.w));
            for (int64_t q = p - len.w2; q <= p + len.w2; q += 2)
            {
                const float lb = levels::rmsDb (raw, std::max<int64_t> (0, q - len.w1), std::clamp<int64_t> (q, 0, n));
                const float la = levels::rmsDb (raw, std::clamp<int64_t> (q, 0, n), std::min (q + len.w1, n));
                probe.sharpestChangeDb = std::max (probe.sharpestChangeDb, std::abs (lb - la));
            }

            // The predictors of p's block, fitted as the detector fits them.
            const int64_t b = p / glitch::blockSize;
            const int64_t s = b * glitch::blockSize, e = s + glitch::blockSize;
            if (b >= 1 && b < numBlocks && e + glitch::fitLength <= n)
            {
                glitch::CleanRange x;
                x.load (raw, s - glitch::fitLength, e + glitch::fitLength);
                std::array<float, glitch::order> a {}, c {};
                std::array<float, glitch::fitLength> reversed {};
                glitch::lpc (x.at (s - glitch::fitLength), glitch::fitLength, glitch::order, a.data());
                for (int i = 0; i < glitch::fitLength; ++i)
                    reversed[size_t (i)] = *x.at (e + glitch::fitLength - 1 - i);
                glitch::lpc (reversed.data(), glitch::fitLength, glitch::order, c.data());

                std::array<float, glitch::noiseLength> noise {};
                std::array<uint32_t, glitch::noiseLength> scratch {};
                for (int i = 0; i < glitch::noiseLength; ++i)
                {
                    const float* xi = x.at (s - glitch::noiseLength + i);
                    noise[size_t (i)] = *xi - glitch::predict<-1> (xi, a.data());
                }
                const float nf = std::max (1.0e-7f, glitch::medianMagnitude (noise.data(), glitch::noiseLength,
                                                                             scratch.data()));
                for (int i = 0; i < glitch::noiseLength; ++i)
                {
                    const float* xi = x.at (e + i);
                    noise[size_t (i)] = *xi - glitch::predict<+1> (xi, c.data());
                }
                const float nb = std::max (1.0e-7f, glitch::medianMagnitude (noise.data(), glitch::noiseLength,
                                                                             scratch.data()));
                const float f = std::abs (*x.at (p) - glitch::predict<-1> (x.at (p), a.data()));
                const float g = std::abs (*x.at (p - 1) - glitch::predict<+1> (x.at (p - 1), c.data()));
                probe.forwardDb = 20.0f * std::log10 (std::max (1.0e-7f, f) / nf);
                probe.backwardDb = 20.0f * std::log10 (std::max (1.0e-7f, g) / nb);
            }
            probes.push_back (probe);
        }
    }
    catch (...)
    {
        return {};
    }
    return probes;
}

} // namespace kvr
