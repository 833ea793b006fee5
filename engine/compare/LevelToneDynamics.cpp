#include "engine/compare/LevelToneDynamics.h"

#include "engine/compare/DiffMap.h"
#include "engine/toolkit/EnergyDb.h"
#include "engine/toolkit/SlidingMedian.h"
#include "engine/toolkit/UpperMedian.h"
#include "engine/toolkit/Workers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>

namespace kvr
{
namespace
{
    enum TileClass : uint8_t { unused = 0, levelTile = 1, coherentTile = 2 };

    // A band's gain is measured from at least this many coherent tiles.
    constexpr size_t minBandTiles = 20;
    // A frame's gain is the median over at least this many trusted bands.
    constexpr size_t minFrameBands = 6;
    // A 2-dB step of the dynamics curve needs this many fitted frames.
    constexpr size_t minBinFrames = 12;
    // The outlier cut needs this many fitted frames to place its 20th percentile.
    constexpr size_t minCutFrames = 20;
    constexpr int maxPasses = 3;
    // Bands whose band gains are gathered together: their tiles share cache
    // lines, and their value lists stay a few megabytes.
    constexpr int bandGroup = 16;
    // A worker for every so many tiles at most, so that small maps stay on
    // the calling thread; frames go to the workers a block at a time.
    constexpr int64_t tilesPerWorker = 16384;
    constexpr int frameBlock = 256;

    bool debugWanted() { return std::getenv ("KVR_DYN_DEBUG") != nullptr; }

    // What a failed estimate leaves: no difference, without allocating.
    void noEstimate (DiffMap& map) noexcept
    {
        std::fill (map.toneRe.begin(), map.toneRe.end(), 1.0f);
        std::fill (map.toneIm.begin(), map.toneIm.end(), 0.0f);
        std::fill (map.toneDb.begin(), map.toneDb.end(), 0.0f);
        std::fill (map.toneValid.begin(), map.toneValid.end(), uint8_t (0));
        std::fill (map.frameGainDb.begin(), map.frameGainDb.end(), 0.0f);
        map.curveLevelDb.clear();
        map.curveGainDb.clear();
        map.levelDb = 0.0f;
        map.toneAmount = 0.0f;
        map.dynamicsAmount = 0.0f;
        map.toneApplied = false;
        map.dynamicsApplied = false;
    }

    void resetEstimates (DiffMap& map, int numFrames, int numBands)
    {
        map.toneRe.resize (size_t (numBands));
        map.toneIm.resize (size_t (numBands));
        map.toneDb.resize (size_t (numBands));
        map.toneValid.resize (size_t (numBands));
        map.frameGainDb.resize (size_t (numFrames));
        noEstimate (map);
    }

    /** The estimate's working data: channel sums and classes per tile, the
        level gain, and per frame A's level, gains and fit. */
    class Estimate
    {
    public:
        explicit Estimate (DiffMap& m)
            : map (m), F (std::max (0, m.frames)), K (std::max (0, m.bands)), debug (debugWanted()),
              numWorkers (int (std::clamp<int64_t> (int64_t (F) * K / tilesPerWorker, 1, workerCount())))
        {
        }

        void run()
        {
            resetEstimates (map, F, K);
            if (F <= 0)
                return;

            sumChannels();
            {
                std::vector<float> levels;
                classify (levels);
                if (levels.empty())
                    return;

                map.levelDb = upperMedian (levels);
                if (std::abs (map.levelDb) < 0.005f)
                    map.levelDb = 0.0f;
            }
            g = std::pow (10.0f, 0.05f * map.levelDb);

            frameLevels();
            for (int pass = 0; pass < maxPasses; ++pass)
                if (! fitPass())
                    break;

            trustBands();
            toneAmount();
            dynamicsAmount();
        }

    private:
        size_t at (int f, int k) const { return size_t (f) * size_t (K) + size_t (k); }

        /** fn (item) for items 0 to count - 1, each to the worker that asks
            first. Every item writes only its own part of the results, so the
            outcome does not depend on the number of workers. Throws when a
            worker failed (memory ran out), so that the estimate ends empty. */
        void spread (int count, const std::function<void (int item)>& fn) const
        {
            Workers workers (std::min (numWorkers, std::max (1, count)));
            std::atomic<int> given { 0 };
            const bool done = workers.run ([&] (int)
            {
                for (int item = given.fetch_add (1, std::memory_order_relaxed); item < count && ! workers.stopped();
                     item = given.fetch_add (1, std::memory_order_relaxed))
                    fn (item);
            }, Workers::Qos::followCaller);
            if (! done)
                throw std::bad_alloc();
        }

        int numFrameBlocks() const { return (F + frameBlock - 1) / frameBlock; }

        /** fn (block, first, end) for the blocks of frames, spread over the workers. */
        void forFrameBlocks (const std::function<void (int block, int first, int end)>& fn) const
        {
            spread (numFrameBlocks(), [&] (int block)
            {
                fn (block, block * frameBlock, std::min (F, (block + 1) * frameBlock));
            });
        }

        // With one channel the map's own vectors are the sums: no copy of what
        // may be the largest arrays of the comparison.
        void sumChannels()
        {
            const size_t tiles = size_t (F) * size_t (K);
            const size_t stored = tiles > 0 ? std::min ({ map.aPower.size(), map.bPower.size(),
                                                          map.crossRe.size(), map.crossIm.size() }) / tiles
                                            : 0;
            const int numChannels = int (std::min (size_t (std::max (0, map.channels)), stored));
            if (numChannels == 1)
            {
                A = map.aPower.data();
                B = map.bPower.data();
                R = map.crossRe.data();
                I = map.crossIm.data();
                return;
            }

            for (auto* v : { &sumA, &sumB, &sumR, &sumI })
                v->assign (tiles, 0.0f);
            for (int c = 0; c < numChannels; ++c)
                for (size_t i = 0; i < tiles; ++i)
                {
                    const size_t j = size_t (c) * tiles + i;
                    sumA[i] += map.aPower[j];
                    sumB[i] += map.bPower[j];
                    sumR[i] += map.crossRe[j];
                    sumI[i] += map.crossIm[j];
                }
            A = sumA.data();
            B = sumB.data();
            R = sumR.data();
            I = sumI.data();
        }

        // Level tiles lie within 40 dB of their frame's peak (and above
        // -90 dB); those whose cross spectrum holds at least 60 % of the
        // product of the powers are coherent as well.
        void classify (std::vector<float>& levels)
        {
            cls.assign (size_t (F) * size_t (K), unused);
            const int matchedEnd = std::min (F, int (map.frameState.size()));
            // Each block's level differences in frame order, joined in block
            // order: the list a single pass over the frames would make.
            std::vector<std::vector<float>> blockLevels (static_cast<size_t> (numFrameBlocks()));
            forFrameBlocks ([&] (int block, int first, int end)
            {
                auto& out = blockLevels[size_t (block)];
                for (int f = first; f < std::min (end, matchedEnd); ++f)
                {
                    if (map.frameState[size_t (f)] != 1)
                        continue;
                    float peak = 0.0f;
                    for (int k = 0; k < K; ++k)
                        peak = std::max (peak, std::max (A[at (f, k)], B[at (f, k)]));
                    const float p = float (energyDb (double (peak)));
                    if (p < -80.0f)
                        continue;

                    for (int k = 0; k < K; ++k)
                    {
                        const size_t i = at (f, k);
                        if (! (A[i] > 0.0f && B[i] > 0.0f))
                            continue;
                        const float a = float (energyDb (double (A[i])));
                        const float b = float (energyDb (double (B[i])));
                        const float loudest = std::max (a, b);
                        if (loudest < p - 40.0f || loudest < -90.0f)
                            continue;
                        cls[i] = levelTile;
                        out.push_back (b - a);
                        if (R[i] * R[i] + I[i] * I[i] >= A[i] * 0.6f * B[i])
                            cls[i] = coherentTile;
                    }
                }
            });

            size_t total = 0;
            for (const auto& out : blockLevels)
                total += out.size();
            levels.reserve (total);
            for (auto& out : blockLevels)
            {
                levels.insert (levels.end(), out.begin(), out.end());
                out = {};
            }
        }

        void frameLevels()
        {
            aLevel.assign (size_t (F), 0.0f);
            gf.assign (size_t (F), 1.0f);
            m.assign (size_t (F), 0.0f);
            fitted.assign (size_t (F), 0);
            nullDb.assign (size_t (F), 0.0f);
            residual.assign (size_t (F), 0.0f);
            enough.assign (size_t (K), 0);
            for (int f = 0; f < F; ++f)
            {
                double sum = 0.0;
                for (int k = 0; k < K; ++k)
                    sum += double (A[at (f, k)]);
                aLevel[size_t (f)] = float (energyDb (double (g) * double (g) * sum));
            }
        }

        /** One pass of the fit; false when the pass loop must stop. */
        bool fitPass()
        {
            if (K > 0)
                bandGains();
            frameGains();
            frameNulls();
            cutOutliers();

            float lo = 0.0f, hi = 0.0f;
            bool any = false;
            for (int f = 0; f < F; ++f)
                if (fitted[size_t (f)])
                {
                    lo = any ? std::min (lo, aLevel[size_t (f)]) : aLevel[size_t (f)];
                    hi = any ? std::max (hi, aLevel[size_t (f)]) : aLevel[size_t (f)];
                    any = true;
                }
            if (! any || hi <= lo)
                return false;

            if (! buildCurve (lo, hi))
                return false;
            normaliseCurve();
            frameGainsFromCurve();
            return improves();
        }

        // Bands are independent of each other: they are taken a group at a
        // time, frame by frame, so that the tiles are read along their rows
        // rather than a cache line per tile down a column. Each band still
        // gathers its values in frame order.
        void bandGains()
        {
            // The magnitude ratio of every coherent tile first, over the
            // workers: its logarithms are most of this step's work.
            ratioDb.resize (size_t (F) * size_t (K));
            forFrameBlocks ([&] (int, int first, int end)
            {
                for (int f = first; f < end; ++f)
                {
                    const float gfa = gf[size_t (f)];
                    for (int k = 0; k < K; ++k)
                    {
                        const size_t i = at (f, k);
                        if (cls[i] == coherentTile)
                            ratioDb[i] = float (energyDb (double (B[i])) - energyDb (double (A[i] * g * g * gfa * gfa)));
                    }
                }
            });

            for (int k0 = 0; k0 < K; k0 += bandGroup)
            {
                const int k1 = std::min (K, k0 + bandGroup);
                for (int k = k0; k < k1; ++k)
                {
                    groupRe[size_t (k - k0)].clear();
                    groupIm[size_t (k - k0)].clear();
                    groupE[size_t (k - k0)].clear();
                }
                for (int f = 0; f < F; ++f)
                {
                    const float gfa = gf[size_t (f)];
                    for (int k = k0; k < k1; ++k)
                    {
                        const size_t i = at (f, k);
                        if (cls[i] != coherentTile)
                            continue;
                        const float d = A[i] * g * gfa;
                        groupRe[size_t (k - k0)].push_back (R[i] / d);
                        groupIm[size_t (k - k0)].push_back (I[i] / d);
                        groupE[size_t (k - k0)].push_back (ratioDb[i]);
                    }
                }

                spread (k1 - k0, [&] (int item)
                {
                    const int k = k0 + item;
                    const size_t kk = size_t (k);
                    auto& re = groupRe[size_t (item)];
                    enough[kk] = re.size() >= minBandTiles;
                    map.toneValid[kk] = enough[kk];
                    map.toneRe[kk] = 1.0f;
                    map.toneIm[kk] = 0.0f;
                    if (! enough[kk])
                        return;

                    const float gainRe = upperMedian (re);
                    const float gainIm = upperMedian (groupIm[size_t (item)]);

                    // The complex gain must agree with the ratio of the powers
                    // within 3 dB, or the band is too incoherent to trust.
                    const float magnitudeDb = 10.0f * std::log10 (std::max (gainRe * gainRe + gainIm * gainIm, 1e-12f));
                    if (std::abs (magnitudeDb - upperMedian (groupE[size_t (item)])) > 3.0f)
                    {
                        map.toneValid[kk] = 0;
                        return;
                    }
                    map.toneRe[kk] = gainRe;
                    map.toneIm[kk] = gainIm;
                });
            }
        }

        void frameGains()
        {
            forFrameBlocks ([&] (int, int first, int end)
            {
                std::vector<float> values;
                for (int f = first; f < end; ++f)
                {
                    fitted[size_t (f)] = 0;
                    values.clear();
                    for (int k = 0; k < K; ++k)
                    {
                        const size_t i = at (f, k);
                        const size_t kk = size_t (k);
                        if (cls[i] != coherentTile || ! map.toneValid[kk])
                            continue;
                        const float re = map.toneRe[kk], im = map.toneIm[kk];
                        const float h = re * re + im * im;
                        if (h < 1e-8f)
                            continue;
                        values.push_back ((re * R[i] + im * I[i]) / (h * A[i] * g));
                    }
                    if (values.size() < minFrameBands)
                        continue;
                    const float median = upperMedian (values);
                    if (median > 0.0001f)
                    {
                        m[size_t (f)] = 20.0f * std::log10 (median);
                        fitted[size_t (f)] = 1;
                    }
                }
            });
        }

        void frameNulls()
        {
            const double g2 = double (g) * double (g);
            for (int f = 0; f < F; ++f)
            {
                if (! fitted[size_t (f)])
                    continue;
                double res = 0.0, ref = 0.0;
                for (int k = 0; k < K; ++k)
                {
                    const size_t i = at (f, k);
                    if (cls[i] == unused)
                        continue;
                    const double a = double (A[i]) * g2, b = B[i];
                    res += std::max (a + b - 2.0 * double (g) * double (R[i]), 0.0);
                    ref += std::max (b, a);
                }
                nullDb[size_t (f)] = ref > 1e-12 ? float (10.0 * std::log10 (res / ref + 1e-12)) : 0.0f;
            }
        }

        // Frames that null more than 10 dB worse than the best fifth are
        // something else than dynamics (an edit, a new part) and leave the fit.
        void cutOutliers()
        {
            std::vector<float> sorted;
            for (int f = 0; f < F; ++f)
                if (fitted[size_t (f)])
                    sorted.push_back (nullDb[size_t (f)]);
            const size_t n = sorted.size();
            if (n < minCutFrames)
                return;
            std::sort (sorted.begin(), sorted.end());
            const float p20 = sorted[size_t (float (n - 1) * 0.2f)];
            const float cut = p20 + 10.0f;
            int kept = 0;
            for (int f = 0; f < F; ++f)
            {
                if (! fitted[size_t (f)])
                    continue;
                if (nullDb[size_t (f)] > cut)
                    fitted[size_t (f)] = 0;
                else
                    ++kept;
            }
            if (debug)
            {
                std::printf ("dyn fit: p20 %.1f cut %.1f median %.1f kept %d of %zu\n",
                             double (p20), double (cut), double (sorted[n / 2]), kept, n);
                std::fflush (stdout);
            }
        }

        // The frames' gains in 2-dB steps of A's level; the median of each step
        // with enough frames becomes a point, lightly smoothed.
        bool buildCurve (float lo, float hi)
        {
            const int nb = int (std::floor ((hi - lo) * 0.5f));
            std::vector<std::vector<float>> bins (size_t (nb) + 1);
            for (int f = 0; f < F; ++f)
                if (fitted[size_t (f)])
                    bins[size_t (std::min (int ((aLevel[size_t (f)] - lo) * 0.5f), nb))].push_back (m[size_t (f)]);

            auto& level = map.curveLevelDb;
            auto& gain = map.curveGainDb;
            level.clear();
            gain.clear();
            for (int i = 0; i <= nb; ++i)
            {
                auto& bin = bins[size_t (i)];
                if (bin.size() < minBinFrames)
                    continue;
                level.push_back (lo + 2.0f * (float (i) + 0.5f));
                gain.push_back (upperMedian (bin));
            }
            if (level.size() < 2)
            {
                level.clear();
                gain.clear();
                return false;
            }
            if (gain.size() >= 3)
            {
                const auto raw = gain;
                for (size_t i = 1; i + 1 < raw.size(); ++i)
                    gain[i] = 0.25f * raw[i - 1] + 0.5f * raw[i] + 0.25f * raw[i + 1];
            }
            return true;
        }

        float curve (float x) const { return dynamicsCurveAt (map.curveLevelDb, map.curveGainDb, x); }

        void normaliseCurve()
        {
            std::vector<float> readings;
            for (int f = 0; f < F; ++f)
                if (fitted[size_t (f)])
                    readings.push_back (curve (aLevel[size_t (f)]));
            const float centre = upperMedian (readings);
            for (auto& v : map.curveGainDb)
                v -= centre;
        }

        // Each frame follows the curve; a fitted frame also keeps its fast
        // deviation from the median residual of the half second around it.
        void frameGainsFromCurve()
        {
            std::vector<int> fittedFrames;
            // A sorted window sliding along the fitted frames gives the value
            // a fresh selection would pick as long as all residuals are
            // ordered and no zero has two signs: no NaN and no -0.
            bool slide = true;
            for (int f = 0; f < F; ++f)
                if (fitted[size_t (f)])
                {
                    const float r = m[size_t (f)] - curve (aLevel[size_t (f)]);
                    residual[size_t (f)] = r;
                    fittedFrames.push_back (f);
                    slide = slide && ! std::isnan (r) && ! (r == 0.0f && std::signbit (r));
                }

            long w = map.hop > 0 ? std::lround (0.5 * map.sampleRate / map.hop) : 0;
            if (w < 2)
                w = 1;

            SlidingMedian window;
            size_t entering = 0, leaving = 0;
            std::vector<float> around;
            for (int f = 0; f < F; ++f)
            {
                float local = 0.0f;
                if (fitted[size_t (f)])
                {
                    const long first = std::max<long> (0, f - w), last = std::min<long> (F - 1, f + w);
                    if (slide)
                    {
                        for (; entering < fittedFrames.size() && fittedFrames[entering] <= last; ++entering)
                            window.add (residual[size_t (fittedFrames[entering])]);
                        for (; fittedFrames[leaving] < first; ++leaving)
                            window.remove (residual[size_t (fittedFrames[leaving])]);
                        local = residual[size_t (f)] - window.median();
                    }
                    else
                    {
                        const auto from = std::lower_bound (fittedFrames.begin(), fittedFrames.end(), first);
                        const auto to = std::upper_bound (fittedFrames.begin(), fittedFrames.end(), last);
                        around.clear();
                        for (auto it = from; it != to; ++it)
                            around.push_back (residual[size_t (*it)]);
                        local = residual[size_t (f)] - upperMedian (around);
                    }
                }
                map.frameGainDb[size_t (f)] = curve (aLevel[size_t (f)]) + local;
                gf[size_t (f)] = std::pow (10.0f, 0.05f * map.frameGainDb[size_t (f)]);
            }
        }

        // Whether the frame gains deepen the null of the fitted frames by at
        // least 0.1 dB; when they do not, the dynamics estimate is dropped.
        bool improves()
        {
            const double g1 = g, g2 = double (g) * double (g);
            double withGain = 0.0, without = 0.0;
            for (int f = 0; f < F; ++f)
            {
                if (! fitted[size_t (f)])
                    continue;
                const double gfa = gf[size_t (f)];
                for (int k = 0; k < K; ++k)
                {
                    const size_t i = at (f, k);
                    if (cls[i] == unused)
                        continue;
                    const double a = A[i], b = B[i], r = R[i];
                    withGain += std::max (a * g2 * gfa * gfa + b - 2.0 * g1 * gfa * r, 0.0);
                    without += std::max (a * g2 + b - 2.0 * g1 * r, 0.0);
                }
            }
            const double improvement = withGain > 0.0 && without > 0.0 ? 10.0 * std::log10 (without / withGain) : 0.0;
            if (debug)
            {
                std::printf ("dyn curve: null improves by %.2f dB\n", improvement);
                std::fflush (stdout);
            }
            if (improvement >= 0.1)
                return true;

            map.curveLevelDb.clear();
            map.curveGainDb.clear();
            std::fill (map.frameGainDb.begin(), map.frameGainDb.end(), 0.0f);
            std::fill (gf.begin(), gf.end(), 1.0f);
            map.dynamicsAmount = 0.0f;
            return false;
        }

        // When fewer than half of the bands with enough tiles agree with their
        // power ratios, the tone estimate as a whole is not trusted.
        void trustBands()
        {
            int measured = 0, trusted = 0;
            for (int k = 0; k < K; ++k)
            {
                measured += enough.empty() ? 0 : enough[size_t (k)];
                trusted += map.toneValid[size_t (k)] ? 1 : 0;
            }
            if (2 * trusted >= measured)
                return;
            std::fill (map.toneRe.begin(), map.toneRe.end(), 1.0f);
            std::fill (map.toneIm.begin(), map.toneIm.end(), 0.0f);
            std::fill (map.toneValid.begin(), map.toneValid.end(), uint8_t (0));
        }

        void toneAmount()
        {
            float smallest = 1e9f, largest = -1e9f, phase = 0.0f;
            for (int k = 0; k < K; ++k)
            {
                const size_t kk = size_t (k);
                const float re = map.toneRe[kk], im = map.toneIm[kk];
                map.toneDb[kk] = 10.0f * std::log10 (std::max (re * re + im * im, 1e-12f));
                if (! map.toneValid[kk])
                    continue;
                smallest = std::min (smallest, map.toneDb[kk]);
                largest = std::max (largest, map.toneDb[kk]);
                phase = std::max (phase, std::abs (std::atan2 (im, re)));
            }
            map.toneAmount = smallest < largest ? largest - smallest : 0.0f;
            if (map.toneAmount < 0.05f && phase < 0.005f)
            {
                std::fill (map.toneRe.begin(), map.toneRe.end(), 1.0f);
                std::fill (map.toneIm.begin(), map.toneIm.end(), 0.0f);
                std::fill (map.toneDb.begin(), map.toneDb.end(), 0.0f);
                map.toneAmount = 0.0f;
            }
        }

        void dynamicsAmount()
        {
            const auto& gain = map.curveGainDb;
            if (! gain.empty())
                map.dynamicsAmount = *std::max_element (gain.begin(), gain.end())
                                   - *std::min_element (gain.begin(), gain.end());
            if (map.dynamicsAmount < 0.05f)
            {
                std::fill (map.frameGainDb.begin(), map.frameGainDb.end(), 0.0f);
                std::fill (map.curveGainDb.begin(), map.curveGainDb.end(), 0.0f);
                map.dynamicsAmount = 0.0f;
            }
        }

        DiffMap& map;
        const int F, K;
        const bool debug;
        const int numWorkers;
        float g = 1.0f;
        std::vector<float> sumA, sumB, sumR, sumI;
        const float* A = nullptr;   // channel sums per tile: A-on-B's and B's powers, cross spectrum
        const float* B = nullptr;
        const float* R = nullptr;
        const float* I = nullptr;
        std::vector<uint8_t> cls;
        std::vector<float> ratioDb;   // per coherent tile: B's level over level-matched A's, this pass
        std::vector<std::vector<float>> groupRe { bandGroup }, groupIm { bandGroup }, groupE { bandGroup };
        std::vector<float> aLevel, gf, m, nullDb, residual;
        std::vector<uint8_t> fitted, enough;
    };
}

bool estimateLevelToneDynamics (DiffMap& map)
{
    try
    {
        Estimate (map).run();
        return true;
    }
    catch (...)
    {
        noEstimate (map);
        return false;
    }
}

//==============================================================================
float dynamicsCurveAt (const std::vector<float>& levelDb, const std::vector<float>& gainDb, float x)
{
    if (x <= levelDb.front())
        return gainDb.front();
    if (x >= levelDb.back())
        return gainDb.back();
    const size_t i = size_t (std::upper_bound (levelDb.begin(), levelDb.end(), x) - levelDb.begin());
    const float t = (x - levelDb[i - 1]) / (levelDb[i] - levelDb[i - 1]);
    return gainDb[i - 1] + (gainDb[i] - gainDb[i - 1]) * t;
}

} // namespace kvr
