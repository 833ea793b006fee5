#include "engine/regions/TileGrid.h"

#include "engine/toolkit/EnergyDb.h"
#include "engine/regions/Masking.h"
#include "engine/toolkit/SlidingMedian.h"
#include "engine/toolkit/UpperMedian.h"
#include "engine/toolkit/Workers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

namespace kvr
{
namespace
{
    // About the noise floor of 16-bit audio: a residual below it leaves
    // nothing to measure, whatever the tile's threshold says.
    constexpr float nothingToMeasureDb = -96.0f;
    constexpr float noScore = -100.0f;
    // Tiles at or above this level count as loud for the statistics.
    constexpr float loudDb = -70.0f;
    // A band's floor and wander are trusted from this many matched loud tiles,
    // the frame deltas' wander from this many matched loud frames.
    constexpr size_t minStatistics = 20;
    // The floor under both levels of diffDb, below the masking threshold: a
    // change that stays under it cannot be heard, so it cannot count either.
    constexpr float diffFloorBelowMaskDb = 25.0f;
    // Bands this close to a frame's loudest carry its broadband level change.
    constexpr float frameDeltaRangeDb = 25.0f;
    // A frame delta is the median of more than this many such bands.
    constexpr size_t minFrameDeltaBands = 5;
    constexpr size_t minContext = 8;
    // Frames go to the workers in blocks of this many: enough per block that
    // two workers seldom write the same cache line, enough blocks that eight
    // workers share out a minute of audio evenly.
    constexpr int frameBlock = 256;
    // A worker for every this many tiles at most: a small grid is made on
    // the calling thread rather than wait for threads to start.
    constexpr int64_t tilesPerWorker = 8192;

    // Median absolute deviation, unscaled. v is not empty; it is reordered
    // and overwritten.
    float medianAbsoluteDeviation (std::vector<float>& v)
    {
        const float m = upperMedian (v);
        for (auto& x : v)
            x = std::abs (x - m);
        return upperMedian (v);
    }

    // The largest level change a difference s dB below the signal can make.
    float levelChangeAt (float sensitivityDb)
    {
        return 20.0f * std::log10 (std::pow (10.0f, sensitivityDb * 0.05f) + 1.0f);
    }

    // levelChange: levelChangeAt (the sensitivity), which depends on nothing
    // else; a pow and a log10 that a loop over tiles works out once.
    float levelTerm (float diffDb, float sigma, float levelChange)
    {
        return 20.0f * std::log10 (std::max (std::abs (diffDb), 1e-6f) / std::max (10.0f * sigma, levelChange));
    }

    // Frame counts from seconds: at least 1, and nothing absurd from a rate
    // or hop without a meaning.
    int atLeastOne (double x)
    {
        if (! (x >= 1.0))
            return 1;
        return int (std::lround (std::min (x, 1.0e9)));
    }

    [[gnu::format (printf, 2, 3)]] void append (std::string& out, const char* format, ...)
    {
        char line[256];
        va_list args;
        va_start (args, format);
        const int n = std::vsnprintf (line, sizeof (line), format, args);
        va_end (args);
        if (n > 0)
            out.append (line, size_t (std::min (n, int (sizeof (line)) - 1)));
    }

    /** Builds one grid; every step reads what the ones before it left. Each
        step spreads its frames or its bands over the workers; every value is
        made by the same arithmetic in the same order as on one thread, and
        whatever spans frames (the lists of the medians, the running sums) is
        gathered in frame order after the workers joined. */
    class GridBuilder
    {
    public:
        GridBuilder (const DiffMap& m, int c, const Compensation& cmp, int workers)
            : map (m), channel (c), comp (cmp), F (std::max (0, m.frames)), K (std::max (0, m.bands)),
              spans (gridSpansFor (m.sampleRate, m.hop)),
              numWorkers (int (std::clamp<int64_t> (int64_t (F) * K / tilesPerWorker, 1, workerCountFor (workers))))
        {
        }

        TileGrid build()
        {
            layout();
            measure();
            mask();
            findLevelFloor();
            bandStatistics();
            frameDeltas();
            findMidContrast();
            dump();
            return std::move (grid);
        }

    private:
        size_t at (int f, int k) const { return size_t (f) * size_t (K) + size_t (k); }

        using NextItem = std::function<int()>;

        /** Runs body (next) on each of up to numWorkers workers; next hands
            out the items 0 to items - 1, each to the worker that asks first,
            then -1, so that a worker slowed by other work on the machine holds
            nobody up. Throws when a worker failed (memory ran out), so that
            the grid ends empty. */
        void spread (int items, const std::function<void (const NextItem&)>& body) const
        {
            Workers workers (std::min (numWorkers, std::max (1, items)));
            std::atomic<int> given { 0 };
            const NextItem next = [&]
            {
                const int item = workers.stopped() ? items : given.fetch_add (1, std::memory_order_relaxed);
                return item < items ? item : -1;
            };
            if (! workers.run ([&] (int) { body (next); }))
                throw std::bad_alloc();
        }

        /** fn (first, end) for blocks of frames spread over the workers. */
        void forFrameBlocks (const std::function<void (int, int)>& fn) const
        {
            const int blocks = (F + frameBlock - 1) / frameBlock;
            spread (blocks, [&] (const NextItem& next)
            {
                for (int b = next(); b >= 0; b = next())
                    fn (b * frameBlock, std::min (F, (b + 1) * frameBlock));
            });
        }

        bool matched (int f) const
        {
            return size_t (f) < map.frameState.size() && map.frameState[size_t (f)] == 1;
        }

        float peakRefDb (int f) const
        {
            float peak = -200.0f;
            for (int k = 0; k < K; ++k)
                peak = std::max (peak, grid.refDb[at (f, k)]);
            return peak;
        }

        void layout()
        {
            grid.frames = F;
            grid.bands = K;
            const size_t tiles = size_t (F) * size_t (K);
            // The four largest vectors at once: their pages are what takes
            // the time.
            std::vector<float>* tileVectors[] = { &grid.audibleDb, &grid.diffDb, &grid.refDb, &grid.residualDb };
            spread (4, [&] (const NextItem& next)
            {
                for (int i = next(); i >= 0; i = next())
                    tileVectors[i]->assign (tiles, 0.0f);
            });
            grid.frameNullDb.assign (size_t (F), -120.0f);
            grid.bandFloor.assign (size_t (K), -120.0f);
            grid.bandSigma.assign (size_t (K), 0.0f);
            grid.frameDelta.assign (size_t (F), 0.0f);
            grid.midContrast.assign (size_t (F), 0.0f);
            grid.midBand.assign (size_t (K), 0);
            for (int k = 0; k < K; ++k)
                grid.midBand[size_t (k)] = map.bandHighHz[size_t (k)] > 200.0f && map.bandLowHz[size_t (k)] < 5000.0f;
        }

        // Tile levels, the null of each frame and the mid-band sums the
        // contrast reads later, before any smoothing.
        void measure()
        {
            midRes.assign (size_t (F), 0.0);
            midRef.assign (size_t (F), 0.0);
            peaks.assign (size_t (F), 0.0f);
            forFrameBlocks ([this] (int first, int end) { measureFrames (first, end); });
        }

        void measureFrames (int first, int end)
        {
            for (int f = first; f < end; ++f)
            {
                double sumRef = 0.0, sumRes = 0.0, mRef = 0.0, mRes = 0.0;
                for (int k = 0; k < K; ++k)
                {
                    const auto t = map.tile (channel, f, k, comp);
                    const float louder = std::max (t.a, t.b);
                    grid.refDb[at (f, k)] = float (energyDb (double (louder)));
                    grid.residualDb[at (f, k)] = float (energyDb (double (t.residual)));
                    sumRef += double (louder);
                    sumRes += double (t.residual);
                    if (grid.midBand[size_t (k)])
                    {
                        mRef += double (louder);
                        mRes += double (t.residual);
                    }
                }
                midRef[size_t (f)] = mRef;
                midRes[size_t (f)] = mRes;
                if (sumRef > 1e-12)
                {
                    const float x = float (energyDb (sumRes)) - float (energyDb (sumRef));
                    grid.frameNullDb[size_t (f)] = x < -120.0f ? -120.0f : std::min (x, 6.0f);
                }
                peaks[size_t (f)] = peakRefDb (f);
            }
        }

        // The masking threshold M, spread across bands and then in time, is
        // built in audibleDb's storage and replaced there by audibleDb itself
        // once diffDb has read it.
        void mask()
        {
            auto& m = grid.audibleDb;
            const auto spreading = bandSpreadingOf (map);
            forFrameBlocks ([&] (int first, int end)
            {
                std::copy (grid.refDb.begin() + std::ptrdiff_t (at (first, 0)),
                           grid.refDb.begin() + std::ptrdiff_t (at (end, 0)), m.begin() + std::ptrdiff_t (at (first, 0)));
                for (int f = first; f < end; ++f)
                    spreadAcrossBands (m.data() + at (f, 0), spreading);
            });

            // Each frame starts from the one before it: one thread, the bands
            // of a frame side by side.
            if (F >= 2)
            {
                for (int f = 1; f < F; ++f)
                    for (int k = 0; k < K; ++k)
                        m[at (f, k)] = std::max (m[at (f - 1, k)] - spans.forwardFallDb, m[at (f, k)]);
                for (int f = F - 2; f >= 0; --f)
                    for (int k = 0; k < K; ++k)
                        m[at (f, k)] = std::max (m[at (f + 1, k)] - spans.backwardFallDb, m[at (f, k)]);
            }

            forFrameBlocks ([this] (int first, int end) { audibility (first, end); });
        }

        // diffDb from the masking threshold in audibleDb's storage, then
        // audibleDb itself in its place.
        void audibility (int first, int end)
        {
            auto& m = grid.audibleDb;
            for (int f = first; f < end; ++f)
                for (int k = 0; k < K; ++k)
                {
                    const size_t i = at (f, k);
                    const float threshold = m[i];
                    // A and B once more instead of two more tile-sized arrays:
                    // the same arithmetic gives the same values.
                    const auto t = map.tile (channel, f, k, comp);
                    const float lift = std::pow (10.0f, (threshold - diffFloorBelowMaskDb) * 0.1f);
                    grid.diffDb[i] = float (energyDb (double (t.b + lift))) - float (energyDb (double (t.a + lift)));
                    m[i] = std::min (grid.residualDb[i] - threshold, 6.0f);
                }
        }

        void findLevelFloor()
        {
            std::vector<float> loud;
            for (int f = 0; f < F; ++f)
            {
                if (! matched (f))
                    continue;
                const float peak = peaks[size_t (f)];
                if (peak > loudDb)
                    loud.push_back (peak);
            }
            grid.levelFloor = loud.empty() ? -200.0f : upperMedian (loud) - 20.0f;
        }

        // Median of the column's values at the eligible frames within reach
        // of every frame, where at least three are; elsewhere the column's
        // own value.
        void smoothColumn (const std::vector<float>& column, const std::vector<int>& eligible, SlidingMedian& window,
                           std::vector<float>& smoothed) const
        {
            smoothed = column;
            const int reach = spans.smoothReach;
            window.clear();
            size_t lo = 0, hi = 0;
            for (int f = 0; f < F; ++f)
            {
                while (lo < eligible.size() && eligible[lo] < f - reach)
                    window.remove (column[size_t (eligible[lo++])]);
                while (hi < eligible.size() && eligible[hi] <= f + reach)
                    window.add (column[size_t (eligible[hi++])]);
                if (window.size() >= 3)
                    smoothed[size_t (f)] = window.median();
            }
        }

        void columnOf (const std::vector<float>& v, int k, std::vector<float>& column) const
        {
            column.resize (size_t (F));
            for (int f = 0; f < F; ++f)
                column[size_t (f)] = v[at (f, k)];
        }

        // Bands are independent: each worker takes whole bands and keeps the
        // smoothed columns aside. They go into the grid by blocks of frames
        // once every band is done, so that no two workers write one cache
        // line of the grid.
        void bandStatistics()
        {
            std::vector<std::vector<float>> smoothedAudible (static_cast<size_t> (K)), smoothedDiff (static_cast<size_t> (K));
            spread (K, [&] (const NextItem& next)
            {
                std::vector<int> eligible;
                std::vector<float> values, column;
                SlidingMedian window;
                for (int k = next(); k >= 0; k = next())
                {
                    eligible.clear();
                    for (int f = 0; f < F; ++f)
                        if (matched (f) && grid.refDb[at (f, k)] >= loudDb)
                            eligible.push_back (f);
                    if (eligible.size() < minStatistics)
                        continue;

                    values.clear();
                    for (int f : eligible)
                        values.push_back (std::max (grid.audibleDb[at (f, k)], -120.0f));
                    const float floor = upperMedian (values);
                    grid.bandFloor[size_t (k)] = floor;

                    // Bands that usually null well are left raw: their single
                    // tiles already tell.
                    auto& diff = smoothedDiff[size_t (k)];
                    if (floor > -60.0f)
                    {
                        columnOf (grid.audibleDb, k, column);
                        smoothColumn (column, eligible, window, smoothedAudible[size_t (k)]);
                        columnOf (grid.diffDb, k, column);
                        smoothColumn (column, eligible, window, diff);
                    }

                    values.clear();
                    for (int f : eligible)
                        values.push_back (diff.empty() ? grid.diffDb[at (f, k)] : diff[size_t (f)]);
                    grid.bandSigma[size_t (k)] = medianAbsoluteDeviation (values);
                }
            });

            forFrameBlocks ([&] (int first, int end)
            {
                for (int k = 0; k < K; ++k)
                {
                    const auto& audible = smoothedAudible[size_t (k)];
                    const auto& diff = smoothedDiff[size_t (k)];
                    if (audible.empty())
                        continue;
                    for (int f = first; f < end; ++f)
                    {
                        grid.audibleDb[at (f, k)] = audible[size_t (f)];
                        grid.diffDb[at (f, k)] = diff[size_t (f)];
                    }
                }
            });
        }

        // Frames are independent; the list of admitted deltas is gathered in
        // frame order afterwards.
        void frameDeltas()
        {
            std::vector<uint8_t> admitted (size_t (F), 0);
            forFrameBlocks ([&] (int first, int end)
            {
                std::vector<float> list;
                for (int f = first; f < end; ++f)
                {
                    const float peak = peaks[size_t (f)];
                    list.clear();
                    for (int k = 0; k < K; ++k)
                        if (grid.refDb[at (f, k)] >= peak - frameDeltaRangeDb)
                            list.push_back (grid.diffDb[at (f, k)]);
                    if (list.size() <= minFrameDeltaBands)
                        continue;
                    if (peak >= grid.levelFloor)
                        grid.frameDelta[size_t (f)] = upperMedian (list);
                    admitted[size_t (f)] = matched (f) && peak > loudDb;
                }
            });

            std::vector<float> deltas;
            for (int f = 0; f < F; ++f)
                if (admitted[size_t (f)])
                    deltas.push_back (grid.frameDelta[size_t (f)]);
            grid.frameDeltaSigma = deltas.size() >= minStatistics ? medianAbsoluteDeviation (deltas) : 0.0f;
        }

        void findMidContrast()
        {
            // Running sums: each frame's half-second window costs two
            // subtractions.
            std::vector<double> res (size_t (F) + 1, 0.0), ref (size_t (F) + 1, 0.0);
            for (int f = 0; f < F; ++f)
            {
                res[size_t (f) + 1] = res[size_t (f)] + midRes[size_t (f)];
                ref[size_t (f) + 1] = ref[size_t (f)] + midRef[size_t (f)];
            }

            std::vector<float> midNull (size_t (F), -200.0f);
            const int q = spans.midNullReach;
            forFrameBlocks ([&] (int first, int end)
            {
                for (int f = first; f < end; ++f)
                {
                    if (! matched (f))
                        continue;
                    const size_t lo = size_t (std::max (0, f - q)), hi = size_t (std::min (f + q, F - 1)) + 1;
                    const double sumRef = ref[hi] - ref[lo];
                    // The difference of two running sums can come out a hair
                    // below zero after a loud stretch; a residual is never negative.
                    const double sumRes = std::max (0.0, res[hi] - res[lo]);
                    if (sumRef > 1e-12)
                        midNull[size_t (f)] = float (10.0 * std::log10 (sumRes / sumRef + 1e-12));
                }
            });

            // The contrast blocks that start within each block of frames; a
            // contrast block may reach into the next block of frames, whose
            // own contrast blocks start after it.
            const int s = spans.contrastBlock;
            forFrameBlocks ([&] (int first, int end)
            {
                std::vector<float> context;
                for (int b = (first + s - 1) / s * s; b < end; b += s)
                    contrastOfBlock (b, midNull, context);
            });
        }

        // midContrast of the frames of the block that starts at b.
        void contrastOfBlock (int b, const std::vector<float>& midNull, std::vector<float>& context)
        {
            const int s = spans.contrastBlock, e = spans.contrastGap, c = spans.contrastReach;
            context.clear();
            // Every second frame is plenty for a six-second median.
            for (int j = std::max (0, b - c); j <= std::min (b + c, F - 1); j += 2)
                if (std::abs (j - b) > e && midNull[size_t (j)] > -200.0f)
                    context.push_back (midNull[size_t (j)]);
            if (context.size() < minContext)
                return;
            const float reference = upperMedian (context);
            const int end = std::max (b + 1, std::min (b + s, F));
            for (int j = b; j < end; ++j)
                grid.midContrast[size_t (j)] = midNull[size_t (j)] > -200.0f ? midNull[size_t (j)] - reference : 0.0f;
        }

        //======================================================================
        int frameAt (double seconds) const
        {
            // Clamped before the conversion: the time comes from the environment.
            const double x = std::clamp (map.sampleRate * seconds, -4.0e18, 4.0e18);
            const int64_t f = (int64_t (std::isnan (x) ? 0.0 : x) + map.hop / 2) / map.hop;
            return int (std::clamp<int64_t> (f, 0, F - 1));
        }

        double secondsOf (int frame) const { return double (frame) * map.hop / map.sampleRate; }

        // One write per dump, so the dumps of grids made at once on several
        // threads never interleave line by line.
        void dump() const
        {
            const bool coherence = std::getenv ("KVR_COH_DEBUG") != nullptr;
            const bool statistics = std::getenv ("KVR_GRID_DEBUG") != nullptr;
            if ((! coherence && ! statistics) || F == 0 || map.hop <= 0 || ! (map.sampleRate > 0.0))
                return;

            std::string out;
            if (coherence)
                dumpCoherence (out);
            if (statistics)
                dumpStatistics (out);
            std::fwrite (out.data(), 1, out.size(), stdout);
            std::fflush (stdout);
        }

        void dumpCoherence (std::string& out) const
        {
            append (out, "coherence per second:");
            std::vector<float> block, all;
            const bool measured = map.channels >= 1 && map.aPower.size() >= size_t (F) * size_t (K);
            const int n = spans.coherenceBlock;
            for (int b = 0; b < F; b += n)
            {
                block.clear();
                for (int f = b; f < std::min (b + n, F) && measured; ++f)
                {
                    if (! matched (f))
                        continue;
                    const float peak = peakRefDb (f);
                    for (int k = 0; k < K; ++k)
                    {
                        const float level = grid.refDb[at (f, k)];
                        const size_t i = at (f, k);   // the map's first channel
                        const double a = map.aPower[i], bp = map.bPower[i];
                        if (level < peak - frameDeltaRangeDb || level < loudDb || ! (a > 1e-12) || ! (bp > 1e-12))
                            continue;
                        const double re = map.crossRe[i], im = map.crossIm[i];
                        block.push_back (float ((re * re + im * im) / (a * bp)));
                    }
                }
                all.insert (all.end(), block.begin(), block.end());
                if (block.size() > 3)
                    append (out, " %.2f", double (upperMedian (block)));
                else
                    append (out, " ----");
            }
            append (out, "\n");
            if (! all.empty())
                append (out, "coherence median over the clip: %.2f\n", double (upperMedian (all)));
        }

        void dumpStatistics (std::string& out) const
        {
            const auto& mc = grid.midContrast;
            append (out, "frameDelta sigma %.2f dB\n", double (grid.frameDeltaSigma));

            float best = 0.0f;
            int bestFrame = 0;
            for (int f = 0; f < F; ++f)
                if (mc[size_t (f)] > best)
                {
                    best = mc[size_t (f)];
                    bestFrame = f;
                }
            auto sorted = mc;
            const auto p99 = sorted.begin() + std::ptrdiff_t (double (F - 1) * 0.99);
            std::nth_element (sorted.begin(), p99, sorted.end());
            append (out, "midContrast max %+.1f at %.1f s, p99 %+.1f\n", double (best), secondsOf (bestFrame),
                    double (*p99));

            append (out, "runs over 5 dB:");
            for (int f = frameAt (2.0); f < F;)
            {
                if (mc[size_t (f)] < 5.0f)
                {
                    ++f;
                    continue;
                }
                const int first = f;
                float top = mc[size_t (f)];
                while (f < F && mc[size_t (f)] >= 5.0f)
                    top = std::max (top, mc[size_t (f++)]);
                append (out, " %.1f-%.1fs(%.1f)", secondsOf (first), secondsOf (f), double (top));
            }
            append (out, "\n");

            if (const char* at = std::getenv ("KVR_GRID_AT"))
            {
                const double t0 = std::atof (at);
                append (out, "midContrast %.1f..%.1f s:", t0, t0 + 6.0);
                for (int i = 0; i < 24; ++i)
                    append (out, " %+.1f", double (mc[size_t (frameAt (t0 + 0.25 * i))]));
                append (out, "\n");
            }

            append (out, "frameDelta 0.25..4 s:");
            for (int i = 1; i < 16; ++i)
                append (out, " %+.1f", double (grid.frameDelta[size_t (frameAt (0.25 * i))]));
            append (out, "\n");

            for (int k = 0; k < K; k += 6)
                append (out, "band %2d %6.0f Hz floor %6.1f sigma %5.2f\n", k,
                        std::sqrt (double (map.bandLowHz[size_t (k)]) * double (map.bandHighHz[size_t (k)])),
                        double (grid.bandFloor[size_t (k)]), double (grid.bandSigma[size_t (k)]));

            for (int i = 1; i <= 7; ++i)
            {
                const int f = frameAt (0.5 * i);
                append (out, "t %.1f s: ", 0.5 * i);
                for (int k = 0; k < K; k += 6)
                    append (out, "%+5.1f/%5.1f ", double (grid.diffDb[at (f, k)]), double (grid.audibleDb[at (f, k)]));
                append (out, "\n");
            }
        }

        const DiffMap& map;
        const int channel;
        const Compensation& comp;
        const int F, K;
        const GridSpans spans;
        const int numWorkers;
        TileGrid grid;
        std::vector<double> midRes, midRef;
        std::vector<float> peaks;   // per frame: the largest refDb, from -200
    };
}

//==============================================================================
float TileGrid::score (int frame, int band, float sensitivityDb) const
{
    return TileScorer (*this, sensitivityDb) (frame, band);
}

float TileGrid::levelScore (int frame, int band, float sensitivityDb) const
{
    const size_t i = size_t (frame) * size_t (bands) + size_t (band);
    if (residualDb[i] < nothingToMeasureDb)
        return noScore;
    return levelTerm (diffDb[i], bandSigma[size_t (band)], levelChangeAt (sensitivityDb));
}

float TileGrid::levelScoreOf (int band, float diff, float sensitivityDb) const
{
    return levelTerm (diff, bandSigma[size_t (band)], levelChangeAt (sensitivityDb));
}

//==============================================================================
TileScorer::TileScorer (const TileGrid& g, float sensitivity)
    : grid (g), sensitivityDb (sensitivity), levelChange (levelChangeAt (sensitivity))
{
}

// The frame's broadband level change against its wander, which a loud tile
// that follows a frame delta of 1 dB or more scores; noScore for a smaller
// delta, which no tile follows.
float TileScorer::broadbandOf (int frame) const
{
    const float d = grid.frameDelta.empty() ? 0.0f : grid.frameDelta[size_t (frame)];
    if (! (std::abs (d) >= 1.0f))
        return noScore;
    return 20.0f * std::log10 (std::abs (d) / std::max (8.0f * grid.frameDeltaSigma, 1.0f));
}

template <typename BroadbandOfFrame>
float TileScorer::tile (int frame, int band, const BroadbandOfFrame& broadbandOfFrame) const
{
    const size_t i = size_t (frame) * size_t (grid.bands) + size_t (band);
    if (grid.residualDb[i] < nothingToMeasureDb)
        return noScore;

    const float floor = grid.bandFloor[size_t (band)];
    const float diff = grid.diffDb[i];
    const bool loud = grid.refDb[i] >= grid.levelFloor;

    // A loud tile in a band that nulls badly would otherwise need a residual
    // above its own level to count; -2 dB under the masking threshold is
    // audible wherever the signal is.
    float threshold = std::max (floor + 18.0f, sensitivityDb);
    if (loud && threshold >= -2.0f)
        threshold = -2.0f;
    const float audibility = grid.audibleDb[i] - threshold;

    const float level = levelTerm (diff, grid.bandSigma[size_t (band)], levelChange);

    float broadband = noScore;
    if (! grid.frameDelta.empty() && loud)
    {
        const float d = grid.frameDelta[size_t (frame)];
        if (std::abs (d) >= 1.0f && (d < 0.0f) == (diff < 0.0f) && std::abs (diff) >= 0.5f * std::abs (d))
            broadband = broadbandOfFrame();
    }

    float contrast = noScore;
    if (loud && ! grid.midContrast.empty() && grid.midBand[size_t (band)])
    {
        const float m = grid.midContrast[size_t (frame)];
        if (m >= 9.0f && grid.audibleDb[i] >= floor - 6.0f)
            contrast = m - 9.0f;
    }

    return std::max (contrast, std::max (broadband, std::max (level, audibility)));
}

float TileScorer::operator() (int frame, int band) const
{
    return tile (frame, band, [&] { return broadbandOf (frame); });
}

void TileScorer::scoreFrame (int frame, float* out) const
{
    // Whether any band of the frame asks for it or not: one log10 against a
    // band count of them.
    const float broadband = broadbandOf (frame);
    for (int band = 0; band < grid.bands; ++band)
        out[band] = tile (frame, band, [broadband] { return broadband; });
}

GridSpans gridSpansFor (double sampleRate, int hop)
{
    GridSpans s;
    const double framesPerSecond = sampleRate / hop;
    s.hopMs = float (hop) / float (sampleRate) * 1000.0f;
    s.forwardFallDb = 0.35f * s.hopMs;
    s.backwardFallDb = 0.8f * s.hopMs;
    s.smoothReach = atLeastOne (sampleRate * 0.2 / hop);
    s.midNullReach = atLeastOne (sampleRate * 0.25 / hop);
    s.contrastBlock = atLeastOne (sampleRate * 0.125 / hop);
    s.contrastGap = atLeastOne (sampleRate * 0.75 / hop);
    s.contrastReach = atLeastOne (sampleRate * 3.0 / hop);
    s.coherenceBlock = atLeastOne (framesPerSecond);
    return s;
}

TileGrid computeGrid (const DiffMap& map, int channel, const Compensation& comp)
{
    return computeGrid (map, channel, comp, workerCount());
}

TileGrid computeGrid (const DiffMap& map, int channel, const Compensation& comp, int workers)
{
    TileGrid grid;
    if (! guarded ([&] { grid = GridBuilder (map, channel, comp, workers).build(); }))
        return TileGrid {};
    return grid;
}

} // namespace kvr
