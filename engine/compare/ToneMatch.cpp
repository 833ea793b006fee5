#include "engine/compare/ToneMatch.h"

#include "engine/compare/DiffMap.h"
#include "engine/toolkit/DspUtil.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    // Long captures are filtered in chunks so that each worker holds one
    // chunk's accumulator, never a second copy of the whole channel.
    constexpr int64_t chunkSamples = 1 << 20;
    constexpr int checkEvery = 256;

    /** The complex gain of every bin 0 to N/2. */
    struct BinGains
    {
        std::vector<float> re, im;
    };

    // Linear in log frequency between the trusted band centres, flat beyond
    // the first and the last. Empty when fewer than two bands are trusted.
    BinGains binGains (const DiffMap& map, int n)
    {
        std::vector<float> x, pr, pi;
        const int numBands = std::min ({ map.bands, int (map.toneValid.size()), int (map.toneRe.size()),
                                         int (map.toneIm.size()), int (map.bandLowHz.size()),
                                         int (map.bandHighHz.size()) });
        for (int b = 0; b < numBands; ++b)
        {
            if (map.toneValid[size_t (b)] == 0)
                continue;
            x.push_back (std::log (std::sqrt (map.bandLowHz[size_t (b)] * map.bandHighHz[size_t (b)])));
            pr.push_back (map.toneRe[size_t (b)]);
            pi.push_back (map.toneIm[size_t (b)]);
        }
        if (x.size() < 2)
            return {};

        const int half = n / 2;
        BinGains gains;
        gains.re.assign (size_t (half + 1), 1.0f);
        gains.im.assign (size_t (half + 1), 0.0f);
        for (int k = 1; k <= half; ++k)
        {
            const float f = float (std::log (k * (map.sampleRate / n)));
            float re, im;
            if (f <= x.front())
            {
                re = pr.front();
                im = pi.front();
            }
            else if (f >= x.back())
            {
                re = pr.back();
                im = pi.back();
            }
            else
            {
                const size_t i = size_t (std::upper_bound (x.begin(), x.end(), f) - x.begin());
                const float t = (f - x[i - 1]) / (x[i] - x[i - 1]);
                re = pr[i - 1] + (pr[i] - pr[i - 1]) * t;
                im = pi[i - 1] + (pi[i] - pi[i - 1]) * t;
            }
            gains.re[size_t (k)] = re;
            gains.im[size_t (k)] = im;
        }
        gains.re[0] = gains.re[1];
        gains.im[0] = 0.0f;
        gains.im[size_t (half)] = 0.0f;
        return gains;
    }

    /** One worker's transform and buffers, made once for all its channels. */
    struct Filter
    {
        Filter (int order, int n, int64_t longestChunk)
            : fft (order), frame (size_t (n)), out (size_t (n)),
              re (size_t (n / 2 + 1)), im (size_t (n / 2 + 1)),
              accumulator (size_t (longestChunk)), history { std::vector<float> (size_t (n)), std::vector<float> (size_t (n)) }
        {
        }

        dsputil::RealFFT fft;
        std::vector<float> frame, out, re, im, accumulator;
        std::vector<float> history[2];
    };

    // Kept out of line: only captures beyond the headroom ceiling call it.
    [[gnu::noinline]] void scale (float* x, int64_t n, float factor) noexcept
    {
        for (int64_t i = 0; i < n; ++i)
            x[i] *= factor;
    }

    /** Filters one channel in place; false when the run was stopped. Each
        frame is transformed times signalScale and brought back after, both
        powers of two: exact, and room for the spectra of the loudest
        captures. */
    bool filterChannel (float* x, int64_t len, Filter& filter, const BinGains& gains, const std::vector<float>& w,
                        int n, float signalScale, Workers& workers, int worker, const ProgressFn& progress)
    {
        const float back = 1.0f / signalScale;
        if (len <= 0)
            return true;

        const int64_t hop = n / 4;
        const int64_t chunk = std::max<int64_t> (n, chunkSamples);
        const int half = n / 2;
        float* frame = filter.frame.data();
        float* y = filter.out.data();
        float* acc = filter.accumulator.data();
        float* current = filter.history[0].data();
        float* other = filter.history[1].data();
        std::fill (current, current + n, 0.0f);
        uint32_t counter = 0;

        for (int64_t s = 0; s < len;)
        {
            const int64_t e = std::min (s + chunk, len);
            std::fill (acc, acc + (e - s), 0.0f);

            // Frames lie on one grid for the whole channel, the first at
            // -3·hop, so every sample lies in four of them; a frame across a
            // chunk border is transformed for each chunk and adds only inside it.
            for (int64_t p = std::max (s - n + hop, hop - n); p < e; p += hop)
            {
                if ((++counter & (checkEvery - 1)) == 0)
                {
                    if (workers.stopped())
                        return false;
                    if (worker == 0 && ! workers.report (progress, 0.0f))
                        return false;
                }

                std::fill (frame, frame + n, 0.0f);
                const int64_t first = std::max<int64_t> (0, -p);
                const int64_t last = std::min<int64_t> (len - p, n);
                const int64_t fromHistory = std::min (last, s - p);   // samples before the chunk
                for (int64_t i = first; i < fromHistory; ++i)
                    frame[i] = current[p + i - s + n] * w[size_t (i)];
                for (int64_t i = std::max (first, fromHistory); i < last; ++i)
                    frame[i] = x[p + i] * w[size_t (i)];
                if (signalScale != 1.0f)
                    scale (frame + first, last - first, signalScale);

                filter.fft.forward (frame, filter.re.data(), filter.im.data());
                for (int k = 0; k <= half; ++k)
                {
                    const float r = filter.re[size_t (k)], im = filter.im[size_t (k)];
                    const float gr = gains.re[size_t (k)], gi = gains.im[size_t (k)];
                    filter.re[size_t (k)] = gr * r - gi * im;
                    filter.im[size_t (k)] = gr * im + gi * r;
                }
                filter.fft.inverse (filter.re.data(), filter.im.data(), y);
                if (signalScale != 1.0f)
                    scale (y, n, back);

                // The square-root Hann squared sums to 2 at a quarter-window hop.
                const int64_t from = std::max (s - p, first);
                const int64_t to = std::min (e - p, last);
                for (int64_t i = from; i < to; ++i)
                    acc[p + i - s] += y[i] * w[size_t (i)] * 0.5f;
            }

            // The unfiltered input the next chunk's first frames reach back to.
            for (int64_t i = 0; i < n; ++i)
            {
                const int64_t q = e - n + i;
                other[i] = q < 0 ? 0.0f : q < s ? current[q - s + n] : x[q];
            }
            std::copy (acc, acc + (e - s), x + s);
            std::swap (current, other);
            s = e;
        }
        return true;
    }
}

bool applyTone (juce::AudioBuffer<float>& aOnB, const DiffMap& map, const ProgressFn& progress)
{
    const int n = map.window;
    if (n < 4 || (n & (n - 1)) != 0)
        return true;

    int order = 0;
    while ((1 << order) < n)
        ++order;

    BinGains gains;
    std::vector<float> w;
    std::vector<float*> channels;
    if (! guarded ([&]
        {
            gains = binGains (map, n);
            w.resize (size_t (n));
            for (int i = 0; i < n; ++i)
                w[size_t (i)] = float (std::sqrt (0.5 - 0.5 * std::cos (2.0 * M_PI * i / n)));
            // Every write pointer before any worker starts: taking one writes
            // the buffer's clear flag.
            if (! gains.re.empty())
                for (int c = 0; c < aOnB.getNumChannels(); ++c)
                    channels.push_back (aOnB.getWritePointer (c));
        }))
        return false;

    if (gains.re.empty())
        return true;

    const int64_t len = aOnB.getNumSamples();
    const int numChannels = int (channels.size());
    if (numChannels == 0 || len <= 0)
        return true;

    Workers workers (workerCount (numChannels));
    return workers.run ([&] (int worker)
    {
        Filter filter (order, n, std::min<int64_t> (std::max<int64_t> (n, chunkSamples), len));
        workers.deal (worker, numChannels, [&] (int64_t c)
        {
            filterChannel (channels[size_t (c)], len, filter, gains, w, n, map.signalScale, workers, worker,
                           progress);
        });
    });
}

} // namespace kvr
