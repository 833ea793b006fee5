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

    /** The estimate and application; separate from the entry point so that an
        allocation failure can be caught in one place. */
    bool run (juce::AudioBuffer<float>& aOnB, const juce::AudioBuffer<float>& b, DiffMap& map,
              const Alignment& alignment, bool apply, const ProgressFn& progress, bool& mapReset)
    {
        const double rate = map.sampleRate;
        const int64_t len = b.getNumSamples();
        const int numChannels = b.getNumChannels();
        const double perChannel = 1.0 / double (std::max (1, numChannels));

        Energies en;
        en.step = std::max<int64_t> (1, std::lround (0.001 * rate));
        const int64_t step = en.step;
        const int64_t W = dynamicsWindowSamples (rate);
        en.d = std::max<int64_t> (1, std::lround (0.5 * double (W) / double (step))) * step;
        const int64_t L = std::max<int64_t> (1, std::lround (0.025 * rate / double (step))) * step;
        const int64_t M = std::max<int64_t> (0, len) / step + 1;
        en.len = std::max<int64_t> (0, len);
        en.blocks = (en.len + step - 1) / step;

        en.ab.assign (size_t (en.blocks + 1), 0.0);
        en.aa.assign (size_t (en.blocks + 1), 0.0);
        en.bb.assign (size_t (en.blocks + 1), 0.0);
        const int64_t aLen = std::min<int64_t> (en.len, aOnB.getNumSamples());
        for (int64_t j = 0; j < en.blocks; ++j)
        {
            if ((uint64_t (j) & checkMask) == checkMask && ! report (progress, 0.0f))
                return false;
            const int64_t from = j * step, to = std::min (from + step, en.len);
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

        // Points: one per millisecond, with A's level over 50 ms and, inside
        // matched spans away from their edges, the gain of B against A where
        // the two are coherent enough to say.
        std::vector<float> level (static_cast<size_t> (M)), gain (level.size(), 0.0f), residual (level.size(), 0.0f);
        std::vector<uint8_t> valid (size_t (M), 0);
        for (int64_t j = 0; j < M; ++j)
        {
            if ((uint64_t (j) & checkMask) == checkMask && ! report (progress, 0.0f))
                return false;
            const int64_t t = j * step;
            const double around = en.mean (en.aa, std::max<int64_t> (0, t - L), std::min (t + L, en.len));
            level[size_t (j)] = float (10.0 * std::log10 (around * perChannel + 1e-30));

            const Span* span = alignment.spanAt (t);
            if (span == nullptr || t - span->bStart < 2 * W || span->bEnd - t < 2 * W)
                continue;
            const double a = en.at (en.aa, t), x = en.at (en.ab, t), y = en.at (en.bb, t);
            if (10.0 * std::log10 (a * perChannel + 1e-30) < -70.0 || ! (x > 0.0))
                continue;
            if (a * double (0.6f) * y > x * x)
                continue;
            gain[size_t (j)] = std::clamp (float (20.0 * std::log10 (x / a)), -24.0f, 24.0f);
            const double r = std::max (0.0, a - 2.0 * x + y) / std::max ({ y, a, 1e-30 });
            residual[size_t (j)] = float (10.0 * std::log10 (double (float (r)) + 1e-30));
            valid[size_t (j)] = 1;
        }

        // Points that null more than 10 dB worse than the best fifth leave the fit.
        {
            std::vector<float> sorted;
            for (int64_t j = 0; j < M; ++j)
                if (valid[size_t (j)])
                    sorted.push_back (residual[size_t (j)]);
            if (sorted.size() >= minPruneCount)
            {
                std::sort (sorted.begin(), sorted.end());
                const float cut = sorted[size_t (float (sorted.size() - 1) * 0.2f)] + 10.0f;
                for (int64_t j = 0; j < M; ++j)
                    if (valid[size_t (j)] && residual[size_t (j)] > cut)
                        valid[size_t (j)] = 0;
            }
        }

        auto& curveLevel = map.curveLevelDb;
        auto& curveGain = map.curveGainDb;
        mapReset = true;
        curveLevel.clear();
        curveGain.clear();
        map.dynamicsAmount = 0.0f;

        float lo = 1e9f, hi = -1e9f;
        for (int64_t j = 0; j < M; ++j)
            if (valid[size_t (j)])
            {
                lo = std::min (lo, level[size_t (j)]);
                hi = std::max (hi, level[size_t (j)]);
            }
        if (hi <= lo)
            return false;

        // The curve: median gain of each 2-dB step of level that holds enough points.
        {
            const int nb = int (std::floor ((hi - lo) * 0.5f));
            std::vector<std::vector<float>> bins (size_t (nb) + 1);
            for (int64_t j = 0; j < M; ++j)
                if (valid[size_t (j)])
                    bins[size_t (std::min (nb, int ((level[size_t (j)] - lo) * 0.5f)))].push_back (gain[size_t (j)]);
            for (int i = 0; i <= nb; ++i)
            {
                auto& bin = bins[size_t (i)];
                if (bin.size() < minBinPoints)
                    continue;
                curveLevel.push_back ((float (i) + 0.5f) * 2.0f + lo);
                curveGain.push_back (upperMedian (bin));
            }
        }
        if (curveLevel.size() < 2)
        {
            curveLevel.clear();
            curveGain.clear();
            return false;
        }
        {
            const auto raw = curveGain;
            for (size_t i = 1; i + 1 < raw.size(); ++i)
                curveGain[i] = raw[i + 1] * 0.25f + raw[i - 1] * 0.25f + raw[i] * 0.5f;
        }
        const auto curve = [&] (float v) { return dynamicsCurveAt (curveLevel, curveGain, v); };

        // Slow drift: the median deviation from the curve over about a second
        // on either side (groups of 10 ms), kept out of the applied gain.
        const int64_t G = (M + groupSize - 1) / groupSize;
        std::vector<float> slow (size_t (G), 0.0f);
        {
            std::vector<float> groupValue (size_t (G), 0.0f), values;
            std::vector<int64_t> marked;
            for (int64_t g = 0; g < G; ++g)
            {
                values.clear();
                for (int64_t j = g * groupSize; j < std::min ((g + 1) * groupSize, M); ++j)
                    if (valid[size_t (j)])
                        values.push_back (gain[size_t (j)] - curve (level[size_t (j)]));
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
        }

        std::vector<float> correction (static_cast<size_t> (M));
        std::vector<float> validCorrections;
        for (int64_t j = 0; j < M; ++j)
        {
            if (valid[size_t (j)])
            {
                correction[size_t (j)] = gain[size_t (j)] - slow[size_t (j / groupSize)];
                validCorrections.push_back (correction[size_t (j)]);
            }
            else
            {
                correction[size_t (j)] = curve (level[size_t (j)]);
            }
        }

        // The overall level stays with the level estimate: centre on the median.
        const float centre = validCorrections.empty() ? 0.0f : upperMedian (validCorrections);
        float largest = 0.0f;
        for (auto& v : correction)
        {
            v -= centre;
            largest = std::max (largest, std::abs (v));
        }
        for (auto& v : curveGain)
            v -= centre;
        map.dynamicsAmount = *std::max_element (curveGain.begin(), curveGain.end())
                           - *std::min_element (curveGain.begin(), curveGain.end());
        if (largest < 0.02f)
        {
            map.dynamicsAmount = 0.0f;
            std::fill (curveGain.begin(), curveGain.end(), 0.0f);
            return false;
        }

        double withGain = 0.0, without = 0.0;
        for (int64_t j = 0; j < M; ++j)
        {
            if (! valid[size_t (j)])
                continue;
            const int64_t t = j * step;
            const double a = en.at (en.aa, t), x = en.at (en.ab, t), y = en.at (en.bb, t);
            const double g = std::pow (10.0, double (correction[size_t (j)]) * 0.05);
            withGain += std::max (0.0, g * g * a - 2.0 * g * x + y);
            without += std::max (0.0, y - 2.0 * x + a);
        }
        const double improvement = withGain > 0.0 && without > 0.0 ? 10.0 * std::log10 (without / withGain) : 0.0;
        if (std::getenv ("KVR_DYN_DEBUG") != nullptr)
        {
            std::printf ("applyDynamics: null improves by %.2f dB (range %.2f)\n", improvement, double (map.dynamicsAmount));
            std::fflush (stdout);
        }
        if (improvement < 0.1)
        {
            curveLevel.clear();
            curveGain.clear();
            map.dynamicsAmount = 0.0f;
            return false;
        }
        if (! apply || M < 2)
            return true;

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
        {
            map.curveLevelDb.clear();
            map.curveGainDb.clear();
            map.dynamicsAmount = 0.0f;
        }
        return false;
    }
}

} // namespace kvr
