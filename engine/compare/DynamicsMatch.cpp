#include "engine/compare/DynamicsMatch.h"

#include "engine/alignment/Alignment.h"
#include "engine/compare/DiffMap.h"
#include "engine/compare/LevelToneDynamics.h"
#include "engine/toolkit/UpperMedian.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvr
{
namespace
{
    constexpr uint32_t checkMask = 4095;        // a stop check every 4096 blocks and points
    constexpr size_t minPruneCount = 200;       // valid points before the worst are pruned
    constexpr size_t minBinPoints = 100;        // points of a 2-dB step that make a curve point
    constexpr int64_t groupSize = 10;           // points per drift group
    constexpr int64_t driftReach = 50;          // groups on each side of the drift median (about a second)

    // The analysis window in seconds: KVR_DYNW in milliseconds, 4 ms unset.
    // A value that is no number keeps the default; an hour bounds the rest,
    // so that the window in samples always fits its integer.
    double windowSeconds()
    {
        constexpr double fallback = 0.004;
        const char* text = std::getenv ("KVR_DYNW");
        if (text == nullptr)
            return fallback;
        char* end = nullptr;
        const double ms = std::strtod (text, &end);
        if (end == text || ! std::isfinite (ms))
            return fallback;
        return std::clamp (ms, 0.0, 3.6e6) * 0.001;
    }

    /** Running sums of a·b, a·a and b·b over blocks of one step, summed over
        B's channels, and the window means taken from them. */
    struct Energies
    {
        int64_t step = 1, len = 0, blocks = 0, d = 1;
        std::vector<double> ab, aa, bb;   // blocks + 1 entries, entry 0 = 0

        double mean (const std::vector<double>& s, int64_t u, int64_t v) const
        {
            if (v <= u)
                return 0.0;
            const int64_t hi = std::min ((v + step - 1) / step, blocks);
            return (s[size_t (hi)] - s[size_t (u / step)]) / double (v - u);
        }

        // Three overlapping windows, each two half windows long: left of,
        // around and right of t.
        double at (const std::vector<double>& s, int64_t t) const
        {
            const double left = mean (s, std::max<int64_t> (0, t - 2 * d), std::min (t, len));
            const double centre = mean (s, std::max<int64_t> (0, t - d), std::min (t + d, len));
            const double right = mean (s, std::max<int64_t> (0, t), std::min (t + 2 * d, len));
            return (left + centre + right) / 3.0;
        }
    };

    /** The energies of B and A-on-B at one point per millisecond of B, with
        the lengths of the analysis: the window W and the ±25 ms over which
        A's level is taken. */
    struct Layout
    {
        Energies en;
        int64_t window = 2;     // W
        int64_t reach = 1;      // L
        int64_t points = 1;     // M: one per step from sample 0 up to B's length
        double perChannel = 1.0;   // levels are per channel: the sums span all of B's channels
    };

    Layout layoutFor (double rate, int64_t length, int numChannels)
    {
        Layout lay;
        auto& en = lay.en;
        en.step = std::max<int64_t> (1, std::lround (0.001 * rate));
        const int64_t step = en.step;
        lay.window = dynamicsWindowSamples (rate);
        en.d = std::max<int64_t> (1, std::lround (0.5 * double (lay.window) / double (step))) * step;
        lay.reach = std::max<int64_t> (1, std::lround (0.025 * rate / double (step))) * step;
        lay.points = std::max<int64_t> (0, length) / step + 1;
        en.len = std::max<int64_t> (0, length);
        en.blocks = (en.len + step - 1) / step;
        lay.perChannel = 1.0 / double (std::max (1, numChannels));
        return lay;
    }

    /** The running sums of a·b, a·a and b·b over blocks of one step, over B's
        channels. False when stopped. */
    bool sumEnergies (const juce::AudioBuffer<float>& aOnB, const juce::AudioBuffer<float>& b, Energies& en,
                      const ProgressFn& progress)
    {
        const int numChannels = b.getNumChannels();
        en.ab.assign (size_t (en.blocks + 1), 0.0);
        en.aa.assign (size_t (en.blocks + 1), 0.0);
        en.bb.assign (size_t (en.blocks + 1), 0.0);
        const int64_t aLen = std::min<int64_t> (en.len, aOnB.getNumSamples());
        for (int64_t j = 0; j < en.blocks; ++j)
        {
            if ((uint64_t (j) & checkMask) == checkMask && ! report (progress, 0.0f))
                return false;
            const int64_t from = j * en.step, to = std::min (from + en.step, en.len);
            double ab = 0.0, aa = 0.0, bb = 0.0;
            for (int c = 0; c < numChannels; ++c)
            {
                const float* y = b.getReadPointer (c);
                for (int64_t i = from; i < to; ++i)
                    bb += double (y[i]) * double (y[i]);
                if (c >= aOnB.getNumChannels())
                    continue;
                const float* x = aOnB.getReadPointer (c);
                for (int64_t i = from; i < std::min (to, aLen); ++i)
                {
                    ab += double (x[i]) * double (y[i]);
                    aa += double (x[i]) * double (x[i]);
                }
            }
            en.ab[size_t (j + 1)] = en.ab[size_t (j)] + ab;
            en.aa[size_t (j + 1)] = en.aa[size_t (j)] + aa;
            en.bb[size_t (j + 1)] = en.bb[size_t (j)] + bb;
        }
        return true;
    }

    /** One point per millisecond: A's level over 50 ms and, where the point
        takes part in the fit, the gain of B against A and how deep the two
        null there. */
    struct Points
    {
        std::vector<float> level, gain, residual;
        std::vector<uint8_t> valid;
    };

    // A point takes part inside matched spans away from their edges, where
    // the two are coherent enough to say. False when stopped.
    bool findPoints (const Layout& lay, const Alignment& alignment, Points& p, const ProgressFn& progress)
    {
        const auto& en = lay.en;
        const int64_t M = lay.points, W = lay.window, L = lay.reach;
        p.level.assign (size_t (M), 0.0f);
        p.gain.assign (size_t (M), 0.0f);
        p.residual.assign (size_t (M), 0.0f);
        p.valid.assign (size_t (M), 0);
        for (int64_t j = 0; j < M; ++j)
        {
            if ((uint64_t (j) & checkMask) == checkMask && ! report (progress, 0.0f))
                return false;
            const int64_t t = j * en.step;
            const double around = en.mean (en.aa, std::max<int64_t> (0, t - L), std::min (t + L, en.len));
            p.level[size_t (j)] = float (10.0 * std::log10 (around * lay.perChannel + 1e-30));

            const Span* span = alignment.spanAt (t);
            if (span == nullptr || t - span->bStart < 2 * W || span->bEnd - t < 2 * W)
                continue;
            const double a = en.at (en.aa, t), x = en.at (en.ab, t), y = en.at (en.bb, t);
            if (10.0 * std::log10 (a * lay.perChannel + 1e-30) < -70.0 || ! (x > 0.0))
                continue;
            if (a * double (0.6f) * y > x * x)
                continue;
            p.gain[size_t (j)] = std::clamp (float (20.0 * std::log10 (x / a)), -24.0f, 24.0f);
            const double r = std::max (0.0, a - 2.0 * x + y) / std::max ({ y, a, 1e-30 });
            p.residual[size_t (j)] = float (10.0 * std::log10 (double (float (r)) + 1e-30));
            p.valid[size_t (j)] = 1;
        }
        return true;
    }

    // Points that null more than 10 dB worse than the best fifth leave the fit.
    void pruneWorstPoints (Points& p)
    {
        std::vector<float> sorted;
        for (size_t j = 0; j < p.valid.size(); ++j)
            if (p.valid[j])
                sorted.push_back (p.residual[j]);
        if (sorted.size() < minPruneCount)
            return;
        std::sort (sorted.begin(), sorted.end());
        const float cut = sorted[size_t (float (sorted.size() - 1) * 0.2f)] + 10.0f;
        for (size_t j = 0; j < p.valid.size(); ++j)
            if (p.valid[j] && p.residual[j] > cut)
                p.valid[j] = 0;
    }

    /** The curve: the median gain of each 2-dB step of level that holds
        enough points, lightly smoothed, into the map's curveLevelDb and
        curveGainDb (which come in empty). False, with the curve left empty,
        when fewer than two steps hold enough points. */
    bool fitCurve (const Points& p, DiffMap& map)
    {
        const size_t M = p.valid.size();
        float lo = 1e9f, hi = -1e9f;
        for (size_t j = 0; j < M; ++j)
            if (p.valid[j])
            {
                lo = std::min (lo, p.level[j]);
                hi = std::max (hi, p.level[j]);
            }
        if (hi <= lo)
            return false;

        auto& curveLevel = map.curveLevelDb;
        auto& curveGain = map.curveGainDb;
        const int nb = int (std::floor ((hi - lo) * 0.5f));
        std::vector<std::vector<float>> bins (size_t (nb) + 1);
        for (size_t j = 0; j < M; ++j)
            if (p.valid[j])
                bins[size_t (std::min (nb, int ((p.level[j] - lo) * 0.5f)))].push_back (p.gain[j]);
        for (int i = 0; i <= nb; ++i)
        {
            auto& bin = bins[size_t (i)];
            if (bin.size() < minBinPoints)
                continue;
            curveLevel.push_back ((float (i) + 0.5f) * 2.0f + lo);
            curveGain.push_back (upperMedian (bin));
        }
        if (curveLevel.size() < 2)
        {
            curveLevel.clear();
            curveGain.clear();
            return false;
        }

        const auto raw = curveGain;
        for (size_t i = 1; i + 1 < raw.size(); ++i)
            curveGain[i] = raw[i + 1] * 0.25f + raw[i - 1] * 0.25f + raw[i] * 0.5f;
        return true;
    }

    float curveAt (const DiffMap& map, float level) { return dynamicsCurveAt (map.curveLevelDb, map.curveGainDb, level); }

    /** Slow drift, per group of 10 ms: the median deviation from the curve
        over about a second on either side, kept out of the applied gain. */
    std::vector<float> slowDrift (const Points& p, const DiffMap& map)
    {
        const int64_t M = int64_t (p.valid.size());
        const int64_t G = (M + groupSize - 1) / groupSize;
        std::vector<float> slow (size_t (G), 0.0f);
        std::vector<float> groupValue (size_t (G), 0.0f), values;
        std::vector<int64_t> marked;
        for (int64_t g = 0; g < G; ++g)
        {
            values.clear();
            for (int64_t j = g * groupSize; j < std::min ((g + 1) * groupSize, M); ++j)
                if (p.valid[size_t (j)])
                    values.push_back (p.gain[size_t (j)] - curveAt (map, p.level[size_t (j)]));
            if (values.size() >= 3)
            {
                groupValue[size_t (g)] = upperMedian (values);
                marked.push_back (g);
            }
        }
        for (int64_t g = 0; g < G; ++g)
        {
            const auto first = std::lower_bound (marked.begin(), marked.end(), std::max<int64_t> (0, g - driftReach));
            const auto last = std::upper_bound (marked.begin(), marked.end(), std::min (g + driftReach, G - 1));
            if (first == last)
                continue;
            values.clear();
            for (auto it = first; it != last; ++it)
                values.push_back (groupValue[size_t (*it)]);
            slow[size_t (g)] = upperMedian (values);
        }
        return slow;
    }

    /** The gain to apply at every point: a fitted point its own gain less the
        slow drift, any other the curve's gain for its level; then, since the
        overall level stays with the level estimate, everything centred on the
        median of the fitted points, the map's curve with it, and the curve's
        range as the map's dynamicsAmount. Empty, with a flat curve and an
        amount of 0, when no point would move by 0.02 dB or more. */
    std::vector<float> centredCorrections (const Points& p, DiffMap& map)
    {
        const auto slow = slowDrift (p, map);
        const size_t M = p.valid.size();
        std::vector<float> correction (M);
        std::vector<float> validCorrections;
        for (size_t j = 0; j < M; ++j)
        {
            if (p.valid[j])
            {
                correction[j] = p.gain[j] - slow[j / size_t (groupSize)];
                validCorrections.push_back (correction[j]);
            }
            else
            {
                correction[j] = curveAt (map, p.level[j]);
            }
        }

        const float centre = validCorrections.empty() ? 0.0f : upperMedian (validCorrections);
        float largest = 0.0f;
        for (auto& v : correction)
        {
            v -= centre;
            largest = std::max (largest, std::abs (v));
        }
        auto& curveGain = map.curveGainDb;
        for (auto& v : curveGain)
            v -= centre;
        map.dynamicsAmount = *std::max_element (curveGain.begin(), curveGain.end())
                           - *std::min_element (curveGain.begin(), curveGain.end());
        if (largest < 0.02f)
        {
            map.dynamicsAmount = 0.0f;
            std::fill (curveGain.begin(), curveGain.end(), 0.0f);
            return {};
        }
        return correction;
    }

    /** How much deeper B nulls against A-on-B over the fitted points with the
        corrections applied than without, in dB (0 when either is silent). */
    double nullImprovement (const Energies& en, const Points& p, const std::vector<float>& correction)
    {
        double withGain = 0.0, without = 0.0;
        for (size_t j = 0; j < p.valid.size(); ++j)
        {
            if (! p.valid[j])
                continue;
            const int64_t t = int64_t (j) * en.step;
            const double a = en.at (en.aa, t), x = en.at (en.ab, t), y = en.at (en.bb, t);
            const double g = std::pow (10.0, double (correction[j]) * 0.05);
            withGain += std::max (0.0, g * g * a - 2.0 * g * x + y);
            without += std::max (0.0, y - 2.0 * x + a);
        }
        return withGain > 0.0 && without > 0.0 ? 10.0 * std::log10 (without / withGain) : 0.0;
    }

    /** Multiplies A-on-B by the corrections, interpolated linearly over each
        step, channels spread over the workers; the samples past the last
        whole step keep theirs. False when a worker failed. */
    bool applyGain (juce::AudioBuffer<float>& aOnB, const std::vector<float>& correction, const Energies& en)
    {
        const int64_t M = int64_t (correction.size()), step = en.step;
        // Every write pointer before any worker starts: taking one writes the
        // buffer's clear flag.
        const int64_t writable = std::min<int64_t> (en.len, aOnB.getNumSamples());
        std::vector<float*> channels;
        for (int c = 0; c < aOnB.getNumChannels(); ++c)
            channels.push_back (aOnB.getWritePointer (c));

        Workers workers (workerCount (std::max (1, int (channels.size()))));
        return workers.run ([&] (int worker)
        {
            workers.deal (worker, int64_t (channels.size()), [&] (int64_t c)
            {
                float* x = channels[size_t (c)];
                const float span = float (step);
                for (int64_t j = 0; j + 1 < M; ++j)
                {
                    const float g0 = std::pow (10.0f, correction[size_t (j)] * 0.05f);
                    const float g1 = std::pow (10.0f, correction[size_t (j + 1)] * 0.05f);
                    const int64_t from = j * step, to = std::min ((j + 1) * step, writable);
                    for (int64_t i = from; i < to; ++i)
                        x[i] *= (float (i - from) * (g1 - g0)) / span + g0;
                }
            });
        });
    }

    void clearCurve (DiffMap& map)
    {
        map.curveLevelDb.clear();
        map.curveGainDb.clear();
        map.dynamicsAmount = 0.0f;
    }

    /** The estimate and application; separate from the entry point so that an
        allocation failure can be caught in one place. mapReset tells the
        entry point whether the map's curve was already given up. */
    bool run (juce::AudioBuffer<float>& aOnB, const juce::AudioBuffer<float>& b, DiffMap& map,
              const Alignment& alignment, bool apply, const ProgressFn& progress, bool& mapReset)
    {
        auto lay = layoutFor (map.sampleRate, b.getNumSamples(), b.getNumChannels());
        if (! sumEnergies (aOnB, b, lay.en, progress))
            return false;
        Points points;
        if (! findPoints (lay, alignment, points, progress))
            return false;
        pruneWorstPoints (points);

        mapReset = true;
        clearCurve (map);
        if (! fitCurve (points, map))
            return false;
        const auto correction = centredCorrections (points, map);
        if (correction.empty())
            return false;

        const double improvement = nullImprovement (lay.en, points, correction);
        if (std::getenv ("KVR_DYN_DEBUG") != nullptr)
        {
            std::printf ("applyDynamics: null improves by %.2f dB (range %.2f)\n", improvement, double (map.dynamicsAmount));
            std::fflush (stdout);
        }
        if (improvement < 0.1)
        {
            clearCurve (map);
            return false;
        }
        if (! apply || lay.points < 2)
            return true;
        return applyGain (aOnB, correction, lay.en);
    }
}

int64_t dynamicsWindowSamples (double sampleRate)
{
    return std::max<int64_t> (2, std::lround (windowSeconds() * sampleRate));
}

bool applyDynamics (juce::AudioBuffer<float>& aOnB, const juce::AudioBuffer<float>& b, DiffMap& map,
                    const Alignment& alignment, bool apply, const ProgressFn& progress)
{
    bool mapReset = false;
    try
    {
        return run (aOnB, b, map, alignment, apply, progress, mapReset);
    }
    catch (...)
    {
        if (mapReset)
            clearCurve (map);
        return false;
    }
}

} // namespace kvr
