#include "engine/regions/EnvelopeGrid.h"

#include "engine/toolkit/EnergyDb.h"
#include "engine/regions/Masking.h"
#include "engine/toolkit/SlidingMedian.h"
#include "engine/toolkit/UpperMedian.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    // A running median needs this many matched valid tiles in its second.
    constexpr size_t minWindow = 8;
    // A band's usual value and spread need this many running medians.
    constexpr size_t minBandValues = 20;
    // Scales a median absolute deviation to a standard deviation for
    // normally distributed values.
    constexpr float madToSigma = 1.4826f;
    constexpr float noSpread = 1e9f;
    // A tile counts when it is audible on its own: above this level ...
    constexpr float audibleDb = -60.0f;
    // ... and no further than this under its masking threshold.
    constexpr float maskedByDb = 20.0f;
    // The floor under both levels of the difference, below the threshold.
    constexpr float floorBelowMaskDb = 25.0f;

    int halfWindowFrames (double sampleRate, int hop)
    {
        const double x = sampleRate * 0.5 / hop;
        if (! (x >= 1.0))
            return 1;
        return int (std::lround (std::min (x, 1.0e9)));
    }

    EnvelopeGrid build (const DiffMap& map, int channel, const Compensation& comp)
    {
        const int F = std::max (0, map.frames), K = std::max (0, map.bands);
        const auto at = [K] (int f, int k) { return size_t (f) * size_t (K) + size_t (k); };
        const auto matched = [&map] (int f)
        {
            return size_t (f) < map.frameState.size() && map.frameState[size_t (f)] == 1;
        };

        EnvelopeGrid env;
        env.frames = F;
        env.bands = K;
        env.deltaDb.assign (size_t (F) * size_t (K), 0.0f);
        env.valid.assign (size_t (F) * size_t (K), 0);
        env.bandSpread.assign (size_t (K), 0.0f);
        env.bandMedian.assign (size_t (K), 0.0f);

        // Masked differences, once per tile; the threshold is spread across
        // bands only, so one frame's row at a time is enough.
        std::vector<float> masked (size_t (F) * size_t (K), 0.0f);
        std::vector<float> a (static_cast<size_t> (K)), b (a.size()), ref (a.size()), threshold (a.size());
        const auto spreading = bandSpreadingOf (map);
        for (int f = 0; f < F; ++f)
        {
            for (int k = 0; k < K; ++k)
            {
                const auto t = map.tile (channel, f, k, comp);
                a[size_t (k)] = t.a;
                b[size_t (k)] = t.b;
                ref[size_t (k)] = float (energyDb (double (std::max (t.a, t.b))));
            }
            threshold = ref;
            spreadAcrossBands (threshold.data(), spreading);
            for (int k = 0; k < K; ++k)
            {
                const float m = threshold[size_t (k)];
                const float lift = std::pow (10.0f, (m - floorBelowMaskDb) * 0.1f);
                masked[at (f, k)] = float (energyDb (double (b[size_t (k)] + lift))) - float (energyDb (double (a[size_t (k)] + lift)));
                const float level = ref[size_t (k)];
                env.valid[at (f, k)] = level > audibleDb && level >= m - maskedByDb;
            }
        }

        const int h = halfWindowFrames (map.sampleRate, map.hop);
        std::vector<int> usable;
        std::vector<float> medians;
        SlidingMedian window;
        for (int k = 0; k < K; ++k)
        {
            usable.clear();
            for (int f = 0; f < F; ++f)
                if (matched (f) && env.valid[at (f, k)])
                    usable.push_back (f);

            medians.clear();
            window.clear();
            size_t lo = 0, hi = 0;
            for (int f = 0; f < F; ++f)
            {
                while (lo < usable.size() && usable[lo] < f - h)
                    window.remove (masked[at (usable[lo++], k)]);
                while (hi < usable.size() && usable[hi] <= f + h)
                    window.add (masked[at (usable[hi++], k)]);
                if (window.size() < minWindow)
                    continue;
                const float median = window.median();
                env.deltaDb[at (f, k)] = median;
                if (matched (f) && env.valid[at (f, k)])
                    medians.push_back (median);
            }

            if (medians.size() < minBandValues)
            {
                env.bandSpread[size_t (k)] = noSpread;
                continue;
            }
            const float m = upperMedian (medians);
            for (auto& x : medians)
                x = std::abs (x - m);
            env.bandMedian[size_t (k)] = m;
            env.bandSpread[size_t (k)] = madToSigma * upperMedian (medians);
        }
        return env;
    }
}

EnvelopeGrid computeEnvelope (const DiffMap& map, int channel, const Compensation& comp)
{
    EnvelopeGrid env;
    if (! guarded ([&] { env = build (map, channel, comp); }))
        return EnvelopeGrid {};
    return env;
}

} // namespace kvr
