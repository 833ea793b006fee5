#include "engine/regions/FlaggedFrames.h"

#include "engine/compare/Comparison.h"
#include "engine/toolkit/DiagLog.h"
#include "engine/toolkit/UpperMedian.h"
#include "engine/toolkit/Workers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

namespace kvr
{
namespace
{
    // Frames quieter than this take no part in the reference level.
    constexpr float audibleFrameDb = -70.0f;
    // The loud material ends where frames fall this far under the reference.
    constexpr float loudRangeDb = 40.0f;
    // Where the comparison nulls no deeper than this, only loud frames and
    // clearly present bands are looked at: elsewhere the bounce-to-bounce
    // randomness of a shallow null reads as change.
    constexpr float deepNullDb = -60.0f;
    constexpr float quietFrameBelowReferenceDb = 15.0f;
    constexpr float presentBandDb = -55.0f;
    // One band standing out this far is enough on its own.
    constexpr float hotScore = 10.0f;

    /** A count of frames from seconds: lround, at least 1, and nothing absurd
        from a rate or hop without a meaning. */
    int framesFor (double seconds, const DiffMap& map)
    {
        const double x = seconds * map.sampleRate / map.hop;
        if (! (x >= 1.0))
            return 1;
        return int (std::lround (std::min (x, 1.0e9)));
    }

    bool matched (const DiffMap& map, int f) { return map.frameState[size_t (f)] == 1; }

    void logStage (const char* stage, double startMs)
    {
        if (diagLog)
            diagLog ("regions: " + juce::String (stage) + " at "
                     + juce::String (int64_t (juce::Time::getMillisecondCounterHiRes() - startMs)) + " ms");
    }

    // Per frame, over the bands, the louder of the channel means of A and B.
    void measureLevels (const DiffMap& map, FlaggedFrames& ff)
    {
        const int F = map.frames, K = map.bands;
        ff.frameLevelDb.assign (size_t (F), 0.0f);
        for (int f = 0; f < F; ++f)
        {
            double sum = 0.0;
            for (int k = 0; k < K; ++k)
            {
                const auto t = map.tile (-1, f, k, ff.compensation);
                sum += double (std::max (t.a, t.b));
            }
            ff.frameLevelDb[size_t (f)] = float (10.0 * std::log10 (sum + 1e-30));
        }

        std::vector<float> audible;
        for (int f = 0; f < F; ++f)
            if (matched (map, f) && ff.frameLevelDb[size_t (f)] > audibleFrameDb)
                audible.push_back (ff.frameLevelDb[size_t (f)]);
        ff.referenceDb = audible.empty() ? -200.0f : upperMedian (audible);

        ff.lastLoudFrame = 0;
        for (int f = F - 1; f >= 0; --f)
            if (ff.frameLevelDb[size_t (f)] >= ff.referenceDb - loudRangeDb)
            {
                ff.lastLoudFrame = f + 1;
                break;
            }
    }

    // Frames whose tiles score as changed on the grid of all channels.
    void flagFromGrid (const DiffMap& map, float sensitivityDb, FlaggedFrames& ff)
    {
        const auto& grid = ff.overall;
        const int F = map.frames, K = map.bands;
        const bool shallow = ff.medianNullDb > deepNullDb;
        const TileScorer score (grid, sensitivityDb);
        ff.flags.assign (size_t (F), 0);
        auto flagFrame = [&] (int f)
        {
            if (! matched (map, f))
                return;
            if (shallow && ff.frameLevelDb[size_t (f)] < ff.referenceDb - quietFrameBelowReferenceDb)
                return;
            int count = 0;
            bool hot = false;
            for (int k = 0; k < K; ++k)
            {
                if (shallow && grid.refDb[size_t (f) * size_t (K) + size_t (k)] < presentBandDb)
                    continue;
                const float s = score (f, k);
                count += s >= 0.0f;
                hot = hot || s > hotScore;
            }
            ff.flags[size_t (f)] = count >= 2 || hot;
        };

        // Scoring every tile is most of the work after the grids: blocks of
        // frames go to the workers.
        constexpr int block = 1024;
        const int blocks = (F + block - 1) / block;
        Workers workers (workerCount (blocks));
        const bool done = workers.run ([&] (int w)
        {
            workers.deal (w, blocks, [&] (int64_t b)
            {
                for (int f = int (b) * block; f < std::min (F, int (b + 1) * block); ++f)
                    flagFrame (f);
            });
        });
        // A pool that could not start left frames unscored: without this the
        // list would silently lose its Level regions.
        if (! done)
            throw std::bad_alloc();
    }

    // Stretches of seconds in which some band's slow level envelope keeps
    // leaving its usual range on one side: a fader ride or an equaliser that
    // comes and goes, which single tiles lose in the randomness.
    void flagFromEnvelopes (const DiffMap& map, FlaggedFrames& ff)
    {
        const int F = map.frames, K = map.bands;
        const int W = framesFor (1.0, map);
        const int minRun = framesFor (4.0, map);
        const int need = 6 * W / 4;

        // Bands are independent until their flags are joined: each worker
        // takes whole bands into flags of its own.
        Workers workers (workerCount (K));
        std::vector<std::vector<uint8_t>> flagsOf (size_t (workers.size()), std::vector<uint8_t> (size_t (F), 0));
        const bool done = workers.run ([&] (int w)
        {
            auto& flags = flagsOf[size_t (w)];
            std::vector<int8_t> decision (static_cast<size_t> (F));
            std::vector<int> up (size_t (F) + 1), down (size_t (F) + 1), seen (size_t (F) + 1);
            workers.deal (w, K, [&] (int64_t band)
            {
                const int k = int (band);
                for (int f = 0; f < F; ++f)
                {
                    int8_t d = 0;
                    bool anySeen = false;
                    if (matched (map, f))
                        for (const auto& env : ff.envelopes)
                        {
                            if (! env.valid[size_t (f) * size_t (env.bands) + size_t (k)])
                                continue;
                            anySeen = true;
                            const float delta = envelopeDeviation (env, f, k);
                            if (standsOut (env, k, delta))
                            {
                                d = delta < 0.0f ? -1 : 1;
                                break;
                            }
                        }
                    up[size_t (f) + 1] = up[size_t (f)] + (d > 0);
                    down[size_t (f) + 1] = down[size_t (f)] + (d < 0);
                    seen[size_t (f) + 1] = seen[size_t (f)] + anySeen;
                }

                for (int f = 0; f < F; ++f)
                {
                    const size_t lo = size_t (std::max (0, f - W)), hi = size_t (std::min (F, f + W + 1));
                    const int seenCount = seen[hi] - seen[lo];
                    int8_t dec = 0;
                    if (seenCount >= need)
                    {
                        const float threshold = 0.6f * float (seenCount);
                        if (float (up[hi] - up[lo]) >= threshold)
                            dec = 1;
                        else if (float (down[hi] - down[lo]) >= threshold)
                            dec = -1;
                    }
                    decision[size_t (f)] = dec;
                }

                for (int f = 0; f < F;)
                {
                    const int8_t dec = decision[size_t (f)];
                    int end = f + 1;
                    while (end < F && decision[size_t (end)] == dec)
                        ++end;
                    if (dec != 0 && end - f >= minRun)
                        std::fill (flags.begin() + f, flags.begin() + end, uint8_t (1));
                    f = end;
                }
            });
        });
        if (! done)
            throw std::bad_alloc();

        ff.envelopeFlags.assign (size_t (F), 0);
        for (const auto& flags : flagsOf)
            for (size_t f = 0; f < flags.size(); ++f)
                ff.envelopeFlags[f] |= flags[f];
    }

    // Bridges gaps of up to 0.3 s between flagged frames, as long as the gap
    // stays inside matched material.
    void fillGaps (const DiffMap& map, FlaggedFrames& ff)
    {
        const int F = map.frames;
        const int maxGap = framesFor (0.3, map);
        int previous = -1;
        for (int f = 0; f < F; ++f)
        {
            if (! ff.flags[size_t (f)])
                continue;
            if (previous >= 0 && f - previous >= 2 && f - previous <= maxGap)
            {
                bool inside = true;
                for (int j = previous + 1; j < f && inside; ++j)
                    inside = map.frameState[size_t (j)] != 0;
                if (inside)
                    std::fill (ff.flags.begin() + previous + 1, ff.flags.begin() + f, uint8_t (1));
            }
            previous = f;
        }
    }

    void addEnvelopeFlags (FlaggedFrames& ff)
    {
        for (size_t f = 0; f < ff.flags.size(); ++f)
            ff.flags[f] = ff.flags[f] | ff.envelopeFlags[f];
    }

    /** The grids and the envelopes, of all channels (entry 0) and of each
        channel c (entry c + 1) when there are two or more, with the median
        null and the frame levels, on at most workerCount() threads at once.
        A grid spreads over many workers, an envelope runs on one: the calling
        thread makes the grids one after another, each over the workers not
        given to the envelopes, while those few take the envelopes and then
        the levels, whichever is next; the calling thread joins them once the
        grids are done. False when memory ran out. */
    bool computeGridsAndEnvelopes (const DiffMap& map, FlaggedFrames& ff)
    {
        const int entries = map.channels >= 2 ? map.channels + 1 : 1;
        std::vector<TileGrid> grids (static_cast<size_t> (entries));
        ff.envelopes.assign (size_t (entries), EnvelopeGrid {});

        // The envelopes first, the longest of these items; the last item, the
        // median null and the frame levels, needs neither grids nor envelopes.
        const int items = entries + 1;
        auto makeItem = [&] (int item)
        {
            if (item < entries)
                ff.envelopes[size_t (item)] = computeEnvelope (map, item - 1, ff.compensation);
            else
            {
                ff.medianNullDb = medianNullDb (map, ff.compensation);
                measureLevels (map, ff);
            }
        };

        // On one thread an envelope takes about half the time of a grid:
        // three workers in eight for the envelopes keep both sides busy about
        // equally long. A grid started once they are done has all workers.
        const int n = workerCount();
        const int side = n >= 2 ? std::clamp ((3 * n + 4) / 8, 1, items) : 0;
        std::atomic<int> nextItem { 0 }, busySide { side };
        Workers workers (1 + side);
        const bool done = workers.run ([&] (int w)
        {
            if (w == 0)
                for (int entry = 0; entry < entries && ! workers.stopped(); ++entry)
                {
                    grids[size_t (entry)] = computeGrid (map, entry - 1, ff.compensation, n - busySide.load());
                    if (map.frames > 0 && grids[size_t (entry)].frames == 0)
                        workers.cancel();   // memory ran out: the envelopes need not go on
                }
            for (int item = nextItem++; item < items && ! workers.stopped(); item = nextItem++)
                makeItem (item);
            if (w > 0)
                --busySide;
        });
        if (! done)
            return false;

        // An empty grid or envelope for a map with frames is the builders'
        // out-of-memory result.
        if (map.frames > 0
            && (std::any_of (grids.begin(), grids.end(), [] (const TileGrid& g) { return g.frames == 0; })
                || std::any_of (ff.envelopes.begin(), ff.envelopes.end(), [] (const EnvelopeGrid& e) { return e.frames == 0; })))
            return false;

        ff.overall = std::move (grids[0]);
        ff.channelGrids.clear();
        for (int i = 1; i < entries; ++i)
            ff.channelGrids.push_back (std::move (grids[size_t (i)]));
        return true;
    }

    bool runFlagFrames (const DiffMap& map, const DiffSettings& settings, double startMs, FlaggedFrames& ff)
    {
        ff.compensation = compensationFor (map, settings.matchLevel);
        if (! computeGridsAndEnvelopes (map, ff))
            return false;
        logStage ("grid", startMs);
        logStage ("envelopes", startMs);

        flagFromGrid (map, settings.sensitivityDb, ff);
        logStage ("frames", startMs);
        flagFromEnvelopes (map, ff);
        fillGaps (map, ff);
        addEnvelopeFlags (ff);
        return true;
    }
}

std::optional<FlaggedFrames> flagFrames (const DiffMap& map, const DiffSettings& settings, double startMs)
{
    std::optional<FlaggedFrames> ff;
    const bool done = guarded ([&]
    {
        ff.emplace();
        if (! runFlagFrames (map, settings, startMs, *ff))
            ff.reset();
    });
    if (! done)
        return std::nullopt;
    return ff;
}

void flagFramesOf (const DiffMap& map, float sensitivityDb, FlaggedFrames& ff)
{
    measureLevels (map, ff);
    flagFromGrid (map, sensitivityDb, ff);
    flagFromEnvelopes (map, ff);
    fillGaps (map, ff);
    addEnvelopeFlags (ff);
}

void reflagFrames (const DiffMap& map, float sensitivityDb, FlaggedFrames& ff)
{
    flagFromGrid (map, sensitivityDb, ff);
    fillGaps (map, ff);
    addEnvelopeFlags (ff);
}

} // namespace kvr
