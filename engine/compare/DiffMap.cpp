/*
 * Lays out and fills the DiffMap's tile measurements, then reads them back. planTiles fixes the
 * window, hop and sixth-octave bands. measureTiles marks each frame as unmatched, matched or near
 * a span edge, windows B and A-on-B around each frame centre, and sums their band powers and cross
 * spectrum into four C·F·K vectors indexed ((c·F)+f)·K+k. tile, readTile and medianNullDb read
 * those vectors through a Compensation, which compensationFor builds from the map's levelDb.
 */
#include "engine/compare/DiffMap.h"

#include "engine/alignment/Alignment.h"
#include "engine/toolkit/DspUtil.h"
#include "engine/toolkit/EnergyDb.h"
#include "engine/toolkit/UpperMedian.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    // Keeps C·F near 240,000 for up to 32 channels, which bounds the tile
    // vectors and every grid built from them; 7,500 frames stay the floor.
    constexpr int64_t tileBudget = 240000;
    // With 32 channels the budget gives 240,000 / 32 = 7,500 frames, the floor; with 2 channels
    // the limit is 120,000 frames.
    constexpr int64_t minFrameLimit = 7500;

    constexpr int progressEvery = 64;

    // Inner span edges: starts above 0 and ends below B's length, ascending.
    std::vector<int64_t> innerEdges (const Alignment& alignment, int64_t length)
    {
        std::vector<int64_t> edges;
        edges.reserve (alignment.spans.size() * 2);
        for (const auto& s : alignment.spans)
        {
            if (s.bStart > 0)
                edges.push_back (s.bStart);
            if (s.bEnd < length)
                edges.push_back (s.bEnd);
        }
        // Sorted and deduplicated so that nearAny can binary-search them.
        std::sort (edges.begin(), edges.end());
        edges.erase (std::unique (edges.begin(), edges.end()), edges.end());
        return edges;
    }

    bool nearAny (const std::vector<int64_t>& edges, int64_t p, int64_t halfWindow)
    {
        // Checks only the nearest edge at or above p and the nearest below it. Example: edges
        // {1000}, p 3000, half window 2048: the edge below lies 2000 away, which is less than
        // 2048, so p counts as near.
        const auto it = std::lower_bound (edges.begin(), edges.end(), p);
        if (it != edges.end() && *it - p < halfWindow)
            return true;
        return it != edges.begin() && p - *std::prev (it) < halfWindow;
    }

    /** One signal's side of a frame: its channels and how many samples each holds. */
    struct Source
    {
        std::vector<const float*> channels;
        int64_t length = 0;

        explicit Source (const juce::AudioBuffer<float>& buffer)
            : length (buffer.getNumSamples())
        {
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                channels.push_back (buffer.getReadPointer (c));
        }

        /** Channel index, clamped to what the buffer has; -1 when it has none. */
        int channel (int c) const { return channels.empty() ? -1 : std::min (c, int (channels.size()) - 1); }
    };

    /** Windowed frame [start, start + N) of one channel, or of the mean of
        nMix channels when mixdown is set, times signalScale (a power of two:
        the frame is scaled exactly); samples outside [0, length) are 0. */
    void fillFrame (float* x, const Source& src, int c, bool mixdown, int nMix,
                    int64_t start, int n, const float* w, float signalScale)
    {
        std::fill (x, x + n, 0.0f);
        // Clips the frame to the signal. Example: start -2048, n 4096, length 10000 gives first
        // 2048 and last 4096, so the first half stays zero.
        const int64_t first = std::max<int64_t> (0, -start);
        const int64_t last = std::min<int64_t> (src.length - start, n);
        if (last <= first || src.channels.empty())
            return;

        if (! mixdown)
        {
            // channel() clamps, so a measured channel past the source's last reads its last
            // channel.
            const float* s = src.channels[size_t (src.channel (c))];
            for (int64_t i = first; i < last; ++i)
                x[i] = s[start + i] * w[i];
            if (signalScale != 1.0f)
                for (int64_t i = first; i < last; ++i)
                    x[i] *= signalScale;
            return;
        }

        // Scaled before the channels are added, whose sum could otherwise
        // pass float's range.
        const float scale = 1.0f / float (nMix);
        for (int64_t i = first; i < last; ++i)
        {
            float sum = 0.0f;
            if (signalScale == 1.0f)
                for (int k = 0; k < nMix; ++k)
                    sum += src.channels[size_t (src.channel (k))][start + i];
            else
                for (int k = 0; k < nMix; ++k)
                    sum += src.channels[size_t (src.channel (k))][start + i] * signalScale;
            // In mixdown the channel argument c is ignored, so every measured channel receives the
            // same mean.
            x[i] = sum * (w[i] * scale);
        }
    }
}

//==============================================================================
TileEnergy DiffMap::tile (int channel, int frame, int band, const Compensation& comp) const
{
    const float g = comp.levelGain;
    const auto at = [&] (int c)
    {
        const size_t i = (size_t (c) * size_t (frames) + size_t (frame)) * size_t (bands) + size_t (band);
        TileEnergy t;
        t.a = (g * g) * aPower[i];
        t.b = bPower[i];
        // |B − gA|² summed over the band's bins equals b − 2g·Re(B·conj A) + g²·a. Rounding can
        // push it slightly below 0, hence the clamp.
        t.residual = std::max (0.0f, ((-2.0f * g) * crossRe[i] + t.b) + t.a);
        return t;
    };

    if (channel >= 0)
        return at (channel);

    // With no channels the mean is all zeros.
    TileEnergy mean;
    if (channels <= 0)
        return mean;
    for (int c = 0; c < channels; ++c)
    {
        const auto t = at (c);
        mean.a += t.a;
        mean.b += t.b;
        mean.residual += t.residual;
    }
    const float scale = 1.0f / float (std::max (1, channels));
    mean.a *= scale;
    mean.b *= scale;
    mean.residual *= scale;
    return mean;
}

Compensation compensationFor (const DiffMap& map, bool matchLevel)
{
    Compensation comp;
    // Example: levelDb 6 gives a gain of 10^0.3 ≈ 1.995, so A's energies are scaled by about 3.98.
    // At -100 dB or below the gain is 0, so a reads 0 and the residual equals b.
    if (matchLevel)
        comp.levelGain = map.levelDb > -100.0f ? std::pow (10.0f, map.levelDb * 0.05f) : 0.0f;
    return comp;
}

TileReading readTile (const DiffMap& map, int channel, int frame, int band, const Compensation& comp)
{
    const auto t = map.tile (channel, frame, band, comp);
    TileReading r;
    r.refDb = float (energyDb (double (std::max (t.a, t.b))));
    r.residualDb = float (energyDb (double (t.residual)));
    // The residual is at most (√a + √b)², which is at most 4·max(a, b), about 6.02 dB, so the cap
    // only trims that rounding margin.
    r.nullDb = std::min (r.residualDb - r.refDb, 6.0f);
    r.diffDb = float (energyDb (double (t.b) + 1e-14)) - float (energyDb (double (t.a) + 1e-14));
    return r;
}

float medianNullDb (const DiffMap& map, const Compensation& comp)
{
    std::vector<float> nulls;
    // Also bounded by frameState's size, so a map without frame states yields -120.
    for (int f = 0; f < map.frames && f < int (map.frameState.size()); ++f)
    {
        // Frames near span edges (2) and unmatched frames (0) stay out.
        if (map.frameState[size_t (f)] != 1)
            continue;
        double ref = 0.0, res = 0.0;
        // Energies are summed over the bands before the conversion to dB, so the loudest bands
        // dominate the frame's null.
        for (int k = 0; k < map.bands; ++k)
        {
            const auto t = map.tile (-1, f, k, comp);
            ref += double (std::max (t.a, t.b));
            res += double (t.residual);
        }
        const float refDb = float (energyDb (ref));
        if (refDb < -70.0f)
            continue;
        nulls.push_back (float (energyDb (res)) - refDb);
    }
    if (nulls.empty())
        return -120.0f;
    return std::max (upperMedian (nulls), -120.0f);
}

//==============================================================================
TilePlan planTiles (double sampleRate, int64_t numSamples, int channels, int bChannels)
{
    TilePlan plan;

    // Example at 48 kHz: 0.085 × 48000 = 4080 samples, times 1.5 gives 6120. e climbs from 8 to 12
    // because 8192 exceeds 6120, so the window is 4096 and the hop 512.
    const double longest = 1.5 * double (std::lround (0.085 * sampleRate));
    int e = 8;
    while (std::ldexp (1.0, e + 1) <= longest)
        ++e;
    plan.window = 1 << e;
    plan.hop = plan.window / 8;

    plan.channels = std::min (channels, bChannels);
    // Zero or negative channel counts also end up as 1.
    if (plan.channels < 2)
        plan.channels = 1;

    const int64_t limit = std::max<int64_t> (minFrameLimit, tileBudget / plan.channels);
    const int64_t length = std::max<int64_t> (0, numSamples);
    // Example: two hours at 48 kHz is 345.6M samples, so hop 512 gives 675,000 frames. Against a
    // stereo limit of 120,000 the hop doubles to 4096, giving 84,375 frames.
    while (length / plan.hop >= limit)
        plan.hop *= 2;
    // The +1 keeps a frame at position 0; an empty B still has one frame.
    plan.frames = int (length / plan.hop + 1);

    if (! (sampleRate > 0.0))
        return plan;   // no bands without a rate

    const int n = plan.window;
    const double binHz = sampleRate / n;
    // At 48 kHz, 96 % of Nyquist is 23,040 Hz, so the 20 kHz cap applies.
    const double top = std::min (sampleRate * 0.5 * 0.96, 20000.0);
    // Bins 0 to N/2 exist. Below about 50 Hz, 25 Hz lies past the last of
    // them: each band keeps the bins it has, a band left with none is not
    // made, and a very low rate measures no bands at all. A frequency's bin
    // is capped before it is rounded, so that no rate is low enough to
    // overflow the rounding.
    const long binsEnd = n / 2 + 1;
    const auto binOf = [&] (double hz) { return std::lround (std::min (hz / binHz, double (binsEnd))); };
    const long topBin = binOf (top);
    long lo = binOf (25.0);
    // Bin 0 (DC) never joins a band. At 48 kHz with N 4096, a bin spans 11.72 Hz and 25 Hz rounds
    // to bin 2.
    if (lo < 2)
        lo = 1;

    for (int j = 1;; ++j)
    {
        const double edge = 25.0 * std::pow (2.0, j / 6.0);
        long hi = edge >= top ? topBin : binOf (edge);
        // Forces every band to hold at least one bin, so low bands narrower than a bin still
        // advance. At 48 kHz, edge j=1 (28.06 Hz) rounds to bin 2 and is raised to 3.
        hi = std::max (hi, lo + 1);
        const long end = std::min (hi, binsEnd);
        if (lo < end)
        {
            plan.bandLowBin.push_back (int (lo));
            plan.bandHighBin.push_back (int (end));
            plan.bandLowHz.push_back (float (double (lo) * binHz));
            plan.bandHighHz.push_back (float (double (end) * binHz));
        }
        if (edge >= top)
            break;
        lo = hi;
        // Once the band reaches the Nyquist bin, no later band could hold a new bin.
        if (hi >= n / 2)
            break;
    }
    return plan;
}

//==============================================================================
bool measureTiles (DiffMap& map, const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB,
                   const Alignment& alignment, const ProgressFn& progress)
{
    if (! (map.sampleRate > 0.0))
        return false;

    Workers workers (workerCount());

    // The return value combines guarded's result with the workers' stop state.
    const bool prepared = guarded ([&]
    {
        const int64_t length = b.getNumSamples();
        // The requested channel count is the map's own, overwritten below, so a repeat call after
        // a correction keeps the same layout.
        auto plan = planTiles (map.sampleRate, length, map.channels, b.getNumChannels());

        map.window = plan.window;
        map.hop = plan.hop;
        map.frames = plan.frames;
        map.bands = int (plan.bandLowBin.size());
        map.channels = plan.channels;
        map.bandLowHz = std::move (plan.bandLowHz);
        map.bandHighHz = std::move (plan.bandHighHz);

        // Every vector is reset, so no value from an earlier measurement survives a repeat call.
        const size_t tiles = size_t (map.channels) * size_t (map.frames) * size_t (map.bands);
        map.aPower.assign (tiles, 0.0f);
        map.bPower.assign (tiles, 0.0f);
        map.crossRe.assign (tiles, 0.0f);
        map.crossIm.assign (tiles, 0.0f);
        map.frameState.assign (size_t (map.frames), 0);

        const auto edges = innerEdges (alignment, length);
        const int64_t halfWindow = map.window / 2;
        for (int f = 0; f < map.frames; ++f)
        {
            const int64_t p = int64_t (map.hop) * f;
            // A frame's position is its window centre; frames outside every span stay 0.
            if (alignment.spanAt (p) == nullptr)
                continue;
            map.frameState[size_t (f)] = nearAny (edges, p, halfWindow) ? 2 : 1;
        }

        const int n = map.window;
        std::vector<float> w (static_cast<size_t> (n));
        double sumSquares = 0.0;
        for (int i = 0; i < n; ++i)
        {
            // Periodic Hann: dividing by n rather than n − 1 makes the window repeat with period
            // n.
            w[size_t (i)] = float (0.5 - 0.5 * std::cos (2.0 * M_PI * i / n));
            sumSquares += double (w[size_t (i)]) * double (w[size_t (i)]);
        }
        // For the periodic Hann this is 32 / (3N²): a bin-centred unit sine
        // spreads 3N²/32 of squared magnitude over its bin and the two beside.
        const float scale = float (4.0 / (double (n) * sumSquares));

        const float signalScale = map.signalScale;
        const Source bSrc (b), aSrc (aOnB);
        const int nB = std::max (1, b.getNumChannels());
        // Mixdown happens whenever the plan measures fewer channels than B has, for example B with
        // 3 channels when the map asks for 2.
        const bool mixdown = map.channels != b.getNumChannels();
        const int numChannels = map.channels;
        const int numFrames = map.frames;
        const int numBands = map.bands;
        const int hop = map.hop;
        int order = 0;
        // n is a power of two, so order is its exact log2, for example 12 for 4096.
        while ((1 << order) < n)
            ++order;

        workers.run ([&] (int worker)
        {
            // Each worker owns its FFT and buffers. A frame writes only its own tiles, so workers
            // share no writable state.
            dsputil::RealFFT fft (order);
            const size_t bins = size_t (n / 2 + 1);
            std::vector<float> xb (static_cast<size_t> (n)), xa (xb.size());
            std::vector<float> bRe (bins), bIm (bins), aRe (bins), aIm (bins);
            int framesDone = 0;

            workers.deal (worker, numFrames, [&] (int64_t f)
            {
                // Frame 0 starts at -n/2, so half of its window reads zeros.
                const int64_t start = int64_t (hop) * f - n / 2;
                for (int c = 0; c < numChannels; ++c)
                {
                    fillFrame (xb.data(), bSrc, c, mixdown, nB, start, n, w.data(), signalScale);
                    fillFrame (xa.data(), aSrc, c, mixdown, nB, start, n, w.data(), signalScale);
                    fft.forward (xb.data(), bRe.data(), bIm.data());
                    fft.forward (xa.data(), aRe.data(), aIm.data());

                    const size_t base = (size_t (c) * size_t (numFrames) + size_t (f)) * size_t (numBands);
                    for (int k = 0; k < numBands; ++k)
                    {
                        // Double sums: the wide high bands add up over a
                        // hundred bins and would lose the quiet ones in float.
                        double pa = 0.0, pb = 0.0, xr = 0.0, xi = 0.0;
                        for (int i = plan.bandLowBin[size_t (k)]; i < plan.bandHighBin[size_t (k)]; ++i)
                        {
                            const double ar = aRe[size_t (i)], ai = aIm[size_t (i)];
                            const double br = bRe[size_t (i)], bi = bIm[size_t (i)];
                            pa += ar * ar + ai * ai;
                            pb += br * br + bi * bi;
                            // (br + i·bi)(ar − i·ai) gives real part br·ar + bi·ai and imaginary
                            // part bi·ar − br·ai: the B·conj(A) the header names.
                            xr += br * ar + bi * ai;
                            xi += bi * ar - br * ai;
                        }
                        map.aPower[base + size_t (k)] = float (pa) * scale;
                        map.bPower[base + size_t (k)] = float (pb) * scale;
                        map.crossRe[base + size_t (k)] = float (xr) * scale;
                        map.crossIm[base + size_t (k)] = float (xi) * scale;
                    }
                }
                // Every 64th frame of worker 0's own: with an even worker
                // count its frames never reach 63 modulo 64.
                if (worker == 0 && ++framesDone % progressEvery == 0)
                    workers.report (progress, float (f + 1) / float (numFrames));
            });
        });
    });

    // A stop requested during the frames also yields false, leaving the map partly filled.
    return prepared && ! workers.stopped();
}

} // namespace kvr
