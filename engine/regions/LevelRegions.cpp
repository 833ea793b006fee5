/*
 * Turns each run of consecutive flagged frames into a Level change region, or drops it.
 * appendLevelRegions scans the flags and builds a Candidate for every run of at least 0.06 s. The
 * Candidate's appendTo runs fixed passes in order: placing the run in B's samples, summing the
 * scored tiles, optionally reading the slow envelopes, then band range, strength, evidence and the
 * keep-or-drop test. A kept region then gets its channels and its A range. mergeLevelRegions then
 * folds neighbours of a list already sorted by bStart, and setLevelChanges averages the edit track
 * over each Level region.
 */
#include "engine/regions/LevelRegions.h"

#include "engine/compare/Comparison.h"
#include "engine/compare/EditTrack.h"
#include "engine/toolkit/EnergyDb.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvr
{
namespace
{
    // When the frames' median null is at or below this, every scoring tile counts whatever its
    // reference level, and no candidate is dropped.
    constexpr float deepNullDb = -60.0f;
    // Reference level a band must reach in a frame for its tile to count in tilePass, unless the
    // null is deep.
    constexpr float presentBandDb = -55.0f;
    // Material this far under the reference counts as quiet: a candidate
    // followed by it is likely a tail or a fade, not a change.
    constexpr float quietBelowReferenceDb = 18.0f;
    // Evidence in dB·s a candidate needs to stay: a long one in the middle of
    // loud material, and one that is short, near the end or followed by quiet.
    constexpr float strengthNeeded[2] = { 20.0f, 60.0f };

    /** lround of seconds in frames; 0 for a rate or hop without a meaning. */
    long framesIn (double seconds, const DiffMap& map)
    {
        // For example, 0.06 s at 48000 Hz with a 512-sample hop gives 5.625 frames, rounded to 6;
        // a zero rate or hop makes x infinite or NaN, which returns 0.
        const double x = seconds * map.sampleRate / map.hop;
        if (! std::isfinite (x))
            return 0;
        // The clamp keeps the value within what lround can return as a long.
        return std::lround (std::clamp (x, -1.0e9, 1.0e9));
    }

    /** One run of flagged frames [s, e) turned into a region, or dropped. */
    class Candidate
    {
    public:
        // K falls back to 0 for a negative band count; score judges tiles of the all-channel grid
        // at this sensitivity.
        Candidate (const Comparison& c, const FlaggedFrames& f, float sensitivity, int first, int end)
            : comparison (c), map (*c.diffMap), frames (f), sensitivityDb (sensitivity),
              score (f.overall, sensitivity), s (first), e (end), len (end - first), K (std::max (0, map.bands)),
              C (map.channels)
        {
        }

        /** Appends the region unless the evidence is too weak. */
        void appendTo (std::vector<ChangeRegion>& regions)
        {
            region.kind = ChangeRegion::Kind::Level;
            int envCount = 0;
            for (int f = s; f < e; ++f)
                envCount += frames.envelopeFlags[size_t (f)];
            // A run counts as envelope-found when at least half its frames carry an envelope flag,
            // e.g. 5 of 10.
            region.part = 2 * envCount >= len;

            // The order matters: frameEvidence and dropped read the B span set here, envelopePass
            // resets the counts tilePass made, and frequencyRange reads whichever counts are left.
            placeInTime();
            tilePass();
            if (region.part)
                envelopePass();
            frequencyRange();
            if (! region.part)
                region.levelDb = float (energyDb (bSum + 1e-14)) - float (energyDb (aSum + 1e-14));
            measureStrength();

            const bool evidence = frameEvidence();
            const bool kept = ! dropped (evidence);
            // The variable is read once per candidate, so it can be set or cleared between calls.
            if (std::getenv ("KVR_REGION_DEBUG") != nullptr)
                std::printf ("candidate %7.3f..%7.3f  strength %6.1f  len %.2f s  env %d frame %d  %s\n",
                             double (region.bStart) / map.sampleRate, double (region.bEnd) / map.sampleRate,
                             double (region.strength), double (region.bEnd - region.bStart) / map.sampleRate,
                             region.part ? 1 : 0, evidence ? 1 : 0, kept ? "kept" : "DROPPED");
            if (! kept)
                return;

            // Only kept regions get channel attribution and an A range.
            attributeChannels();
            placeInA();
            regions.push_back (region);
        }

    private:
        // Row-major index into a frame-by-band grid: frame f, band k.
        size_t at (int f, int k) const { return size_t (f) * size_t (K) + size_t (k); }

        // Widened by half a hop on each side, within B.
        void placeInTime()
        {
            const int64_t h = map.hop, length = comparison.b->audio.getNumSamples();
            // For example, with a 512-sample hop and frames [10, 20): start 5120 − 256 = 4864 and
            // end 9728 + 256 = 9984, both clamped to B.
            region.bStart = std::max<int64_t> (0, std::min<int64_t> (s * h, length) - h / 2);
            region.bEnd = std::min<int64_t> (length, std::min<int64_t> ((e - 1) * h, length) + h / 2);
        }

        bool deepNull() const { return frames.medianNullDb <= deepNullDb; }

        void tilePass()
        {
            const auto& grid = frames.overall;
            const auto& comp = frames.compensation;
            bandCount.assign (size_t (K), 0);
            // Per-channel work runs only for two or more channels and when there is a grid for
            // each of them.
            const bool perChannel = C >= 2 && frames.channelGrids.size() >= size_t (C);
            if (perChannel)
            {
                channelEnergy.assign (size_t (C), 0.0);
                channelCount.assign (size_t (C), 0);
            }
            for (int f = s; f < e; ++f)
                for (int k = 0; k < K; ++k)
                {
                    // A tile counts when it scores at or above zero and its band is present in the
                    // reference, or when the null is deep.
                    if (! (score (f, k) >= 0.0f && (grid.refDb[at (f, k)] >= presentBandDb || deepNull())))
                        continue;
                    ++bandCount[size_t (k)];
                    ++tilesCounted;
                    // aSum and bSum collect the A and B energies of counted tiles only; the
                    // non-envelope levelDb is taken from them.
                    const auto t = map.tile (-1, f, k, comp);
                    aSum += double (t.a);
                    bSum += double (t.b);
                    region.peakAudibleDb = std::max (region.peakAudibleDb, grid.audibleDb[at (f, k)]);
                    if (! perChannel)
                        continue;
                    for (int c = 0; c < C; ++c)
                    {
                        // Residual energy per channel over the same counted tiles; channelCount
                        // counts those tiles where the channel's own grid also scores.
                        channelEnergy[size_t (c)] += double (map.tile (c, f, k, comp).residual);
                        if (frames.channelGrids[size_t (c)].score (f, k, sensitivityDb) >= 0.0f)
                            ++channelCount[size_t (c)];
                    }
                }
        }

        // A region found by the slow envelopes takes its bands and its level
        // from them: single tiles there barely score.
        void envelopePass()
        {
            // Band counts restart, so the band range reflects only tiles where an envelope stands
            // out.
            std::fill (bandCount.begin(), bandCount.end(), 0);
            float v = 0.0f;
            for (int f = s; f < e; ++f)
                for (int k = 0; k < K; ++k)
                    for (const auto& env : frames.envelopes)
                    {
                        // The first valid envelope that stands out counts the band once; the break
                        // stops a second envelope from counting the same tile.
                        if (! env.valid[at (f, k)] || ! standsOut (env, k, envelopeDeviation (env, f, k)))
                            continue;
                        ++bandCount[size_t (k)];
                        for (const auto& any : frames.envelopes)
                        {
                            const float delta = envelopeDeviation (any, f, k);
                            // v keeps the largest-magnitude deviation, sign included, across all
                            // envelopes and all counted tiles of the run.
                            if (std::abs (delta) > std::abs (v))
                                v = delta;
                        }
                        break;
                    }
            region.levelDb = v;
            // The peak from the tile pass is replaced here.
            region.peakAudibleDb = -100.0f;
        }

        // The bands that carried at least a quarter of the busiest band's count.
        void frequencyRange()
        {
            // With no bands, lowHz and highHz keep their defaults.
            if (K == 0)
                return;
            const int most = *std::max_element (bandCount.begin(), bandCount.end());
            int low = -1, high = -1;
            for (int k = 0; k < K; ++k)
                if (bandCount[size_t (k)] > 0 && 4 * bandCount[size_t (k)] >= most)
                {
                    low = low < 0 ? k : low;
                    high = k;
                }
            // No band counted at all: the range covers every band.
            if (low < 0)
            {
                low = 0;
                high = K - 1;
            }
            region.lowHz = map.bandLowHz[size_t (low)];
            region.highHz = map.bandHighHz[size_t (high)];
        }

        void measureStrength()
        {
            const float hopSeconds = float (map.hop) / float (map.sampleRate);
            for (int f = s; f < e; ++f)
                for (int k = 0; k < K; ++k)
                    region.strength += std::max (0.0f, score (f, k)) * hopSeconds;
        }

        // A broadband level step or a mid-band null that sinks against its
        // surroundings over at least half of a run of 0.3 s or more.
        bool frameEvidence() const
        {
            // A span under 0.3 s in B never shows frame evidence.
            if (double (region.bEnd - region.bStart) < 0.3 * map.sampleRate)
                return false;
            const auto& grid = frames.overall;
            if (! grid.frameDelta.empty())
            {
                // For example, a sigma of 0.5 gives a bar of 4; the bar is never below 1.
                const float least = std::max (1.0f, 8.0f * grid.frameDeltaSigma);
                int count = 0;
                for (int f = s; f < e; ++f)
                    count += std::abs (grid.frameDelta[size_t (f)]) >= least;
                // Half the run's frames must clear the bar; for a 10-frame run that means 5.
                if (2 * count >= len)
                    return true;
            }
            if (! grid.midContrast.empty())
            {
                int count = 0;
                for (int f = s; f < e; ++f)
                    count += grid.midContrast[size_t (f)] >= 9.0f;
                if (2 * count >= len)
                    return true;
            }
            return false;
        }

        bool dropped (bool evidence) const
        {
            // Deep null, envelope-found or frame evidence keeps a candidate whatever its strength.
            if (deepNull() || region.part || evidence)
                return false;
            const int F = map.frames;
            // Lowest frame level in the 2 s after the run; 200 remains when no frame follows.
            float minAfter = 200.0f;
            const long stop = std::min<long> (e + framesIn (2.0, map), F);
            for (long f = e; f < stop; ++f)
                minAfter = std::min (minAfter, frames.frameLevelDb[size_t (f)]);

            float threshold = strengthNeeded[1];
            if (e < frames.lastLoudFrame - framesIn (1.0, map))
                threshold = strengthNeeded[minAfter < frames.referenceDb - quietBelowReferenceDb ? 1 : 0];
            // Spans under 1.5 s always need 60.
            if (double (region.bEnd - region.bStart) < 1.5 * map.sampleRate)
                threshold = strengthNeeded[1];
            return region.strength < threshold;
        }

        void attributeChannels()
        {
            // Empty when the per-channel pass did not run, leaving the channel fields as they are.
            if (channelEnergy.empty())
                return;
            double total = 0.0;
            int strongest = 0;
            for (int c = 0; c < C; ++c)
            {
                total += channelEnergy[size_t (c)];
                // Strict comparison: on a tie the lower channel stays strongest.
                if (channelEnergy[size_t (c)] > channelEnergy[size_t (strongest)])
                    strongest = c;
            }
            region.channelShare = total > 0.0 ? float (channelEnergy[size_t (strongest)] / total) : 0.0f;
            // For example, energies {8, 1, 1} give a share of 0.8, so channel 0; {5, 5} gives 0.5
            // and no single channel (−1).
            region.channel = region.channelShare > 0.7f ? strongest : -1;
            for (int c = 0; c < std::min (C, 32); ++c)
                if (channelCount[size_t (c)] > 0 && 10 * channelCount[size_t (c)] >= tilesCounted)
                    region.channelBits |= 1u << c;
            if (region.channel >= 0 && region.channel < 32)
                region.channelBits |= 1u << region.channel;
        }

        void placeInA()
        {
            // The A range uses the alignment span at the middle of the B range, shifted by that
            // span's offset; with no span there, aStart and aEnd keep their defaults.
            if (const Span* span = comparison.alignment->spanAt ((region.bStart + region.bEnd) / 2))
            {
                region.aStart = std::llround (double (region.bStart) + span->offset);
                region.aEnd = std::llround (double (region.bEnd) + span->offset);
            }
        }

        const Comparison& comparison;
        const DiffMap& map;
        const FlaggedFrames& frames;
        const float sensitivityDb;
        const TileScorer score;   // of the grid of all channels
        const int s, e, len, K, C;

        ChangeRegion region;
        std::vector<int> bandCount, channelCount;
        std::vector<double> channelEnergy;
        int tilesCounted = 0;
        double aSum = 0.0, bSum = 0.0;
    };
}

void appendLevelRegions (const Comparison& comparison, const FlaggedFrames& frames, float sensitivityDb,
                         std::vector<ChangeRegion>& regions)
{
    if (comparison.diffMap == nullptr || comparison.b == nullptr || comparison.alignment == nullptr)
        return;
    const DiffMap& map = *comparison.diffMap;
    // Frames beyond either the flag list or the map are never read; a negative frame count gives
    // 0.
    const int F = int (std::min (frames.flags.size(), size_t (std::max (0, map.frames))));
    // At least one frame, so a short hop can never make every run qualify by default.
    const long minRun = std::max (1L, framesIn (0.06, map));
    for (int f = 0; f < F;)
    {
        if (! frames.flags[size_t (f)])
        {
            ++f;
            continue;
        }
        int end = f + 1;
        while (end < F && frames.flags[size_t (end)])
            ++end;
        if (end - f >= minRun)
            Candidate (comparison, frames, sensitivityDb, f, end).appendTo (regions);
        // Jumping to the run's end means each run is visited once.
        f = end;
    }
}

// Each region is compared only with the last region of the result, so a chain of mergeable Levels
// folds into one. Any other kind in between stops merging, because it becomes the last one.
std::vector<ChangeRegion> mergeLevelRegions (const std::vector<ChangeRegion>& sorted, double sampleRate)
{
    using Kind = ChangeRegion::Kind;
    std::vector<ChangeRegion> result;
    result.reserve (sorted.size());
    for (const auto& r : sorted)
    {
        if (! result.empty())
        {
            auto& p = result.back();
            const double pLen = double (p.bEnd - p.bStart), rLen = double (r.bEnd - r.bStart);
            // Two long regions close together are one change the user rides
            // through; short ones stay apart unless they nearly touch.
            const double factor = pLen >= 3.0 * sampleRate && rLen >= 3.0 * sampleRate ? 1.5 : 0.5;
            if (p.kind == Kind::Level && r.kind == Kind::Level
                && (p.levelDb < 0.0f) == (r.levelDb < 0.0f)
                && p.highHz * 1.5f >= r.lowHz && r.highHz * 1.5f >= p.lowHz
                && double (r.bStart - p.bEnd) < factor * sampleRate)
            {
                // Length-weighted means; the floor of 1 avoids dividing by zero for two
                // zero-length regions. bStart and aStart stay those of p.
                const double total = std::max (1.0, pLen + rLen);
                p.levelDb = float ((double (p.levelDb) * pLen + double (r.levelDb) * rLen) / total);
                p.channelShare = float ((double (p.channelShare) * pLen + double (r.channelShare) * rLen) / total);
                p.bEnd = std::max (p.bEnd, r.bEnd);
                p.aEnd = std::max (p.aEnd, r.aEnd);
                p.lowHz = std::min (p.lowHz, r.lowHz);
                p.highHz = std::max (p.highHz, r.highHz);
                p.peakAudibleDb = std::max (p.peakAudibleDb, r.peakAudibleDb);
                p.strength += r.strength;
                p.part = p.part || r.part;
                if (p.channel != r.channel)
                    p.channel = -1;
                // Channel bits unite only when both sides name channels; either side's 0 clears
                // them.
                p.channelBits = p.channelBits != 0 && r.channelBits != 0 ? p.channelBits | r.channelBits : 0u;
                continue;
            }
        }
        result.push_back (r);
    }
    return result;
}

void setLevelChanges (const EditTrack* edit, std::vector<ChangeRegion>& regions)
{
    if (edit == nullptr || edit->change.empty())
        return;
    const int64_t eh = std::max (1, edit->hop);
    const int64_t last = int64_t (edit->change.size()) - 1;
    for (auto& r : regions)
    {
        if (r.kind != ChangeRegion::Kind::Level)
            continue;
        // Nearest edit-track frame of each end, clamped to the track. For example, with a hop of
        // 512: 4864 → 10 and 9984 → 20, so the mean runs over change[10..20], 11 values.
        const int64_t f0 = std::clamp<int64_t> ((r.bStart + eh / 2) / eh, 0, last);
        const int64_t f1 = std::clamp<int64_t> ((r.bEnd + eh / 2) / eh, 0, last);
        // Only an end lying before the start gives this, and it leaves a change of 0.
        if (f1 < f0)
        {
            r.change = 0.0f;
            continue;
        }
        double sum = 0.0;
        for (int64_t f = f0; f <= f1; ++f)
            sum += double (edit->change[size_t (f)]);
        r.change = float (sum / double (f1 - f0 + 1));
    }
}

} // namespace kvr
