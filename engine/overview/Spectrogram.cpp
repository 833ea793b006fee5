#include "engine/overview/Spectrogram.h"

#include "engine/toolkit/DspUtil.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    constexpr float floorDb = -200.0f;
    constexpr int64_t maxFrames = 240000;
    constexpr int64_t progressEvery = 1024;
    constexpr int numResolutions = 3;

    constexpr double lowestHz = 25.0;
    constexpr double highestHz = 20000.0;
    constexpr double bandRatio = 1.029302236643492;   // 2^(1/24)

    struct Bands
    {
        std::vector<float> low, high;
    };

    // Edges by repeated multiplication in double, rounded to float only when
    // stored: powers of 2^(1/24) would round differently in the last bands.
    Bands makeBands (double sampleRate)
    {
        Bands bands;
        const double top = std::min (0.5 * sampleRate * 0.96, highestHz);
        if (! (top > lowestHz))
            return bands;

        double lo = lowestHz, hi;
        do
        {
            hi = lo * bandRatio;
            bands.low.push_back ((float) lo);
            bands.high.push_back ((float) std::min (hi, top));
            lo = hi;
        }
        while (top > hi);
        return bands;
    }

    // How one frame of a resolution yields the power of one band.
    struct BandReader
    {
        int band = 0;
        int kLo = 0, kHi = 0;   // bins whose centres lie inside the band
        int k = 0;              // a band between two bin centres: interpolate k to k + 1
        float frac = 0.0f;
    };

    // One of the three window lengths, with its own frame grid.
    struct Resolution
    {
        int length = 0;         // Lr, the window; the transform is twice as long
        int order = 0;          // log2 of the transform length
        int64_t hop = 0;        // hr
        int64_t frames = 0;     // Fr = n / hr + 2: every output frame has a next one to interpolate towards
        float scale = 0.0f;
        std::vector<float> window;
        std::vector<BandReader> readers;
    };

    Resolution makeResolution (int r, const SpectrogramGrid& grid, int64_t numSamples, double sampleRate,
                               const Bands& bands, const std::vector<std::array<float, 3>>& weights)
    {
        Resolution res;
        res.length = grid.window << r;
        res.order = juce::roundToInt (std::log2 (2.0 * res.length));
        res.hop = std::max<int64_t> (res.length / 8, grid.hop);
        res.frames = numSamples / res.hop + 2;

        // Periodic Hann; with 4 / (sum of w)^2 a full-scale sine centred on a
        // bin has power 1, so it reads 0 dB.
        res.window.resize ((size_t) res.length);
        double sum = 0.0;
        for (int i = 0; i < res.length; ++i)
        {
            res.window[(size_t) i] = (float) (0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / res.length));
            sum += (double) res.window[(size_t) i];
        }
        res.scale = (float) (4.0 / (sum * sum));

        const double binWidth = sampleRate / (2.0 * res.length);
        for (int b = 0; b < (int) weights.size(); ++b)
        {
            if (! (weights[(size_t) b][(size_t) r] > 0.0f))
                continue;

            const double low = bands.low[(size_t) b], high = bands.high[(size_t) b];
            BandReader reader;
            reader.band = b;
            reader.kLo = (int) std::ceil (low / binWidth);
            reader.kHi = (int) std::floor (high / binWidth);
            if (reader.kHi < reader.kLo)
            {
                const double c = std::sqrt (low * high) / binWidth;
                reader.k = std::min ((int) std::floor (c), res.length - 1);
                reader.frac = (float) (c - reader.k);
            }
            res.readers.push_back (reader);
        }
        return res;
    }

    // The scratch of one worker: its own transform and buffers.
    struct FrameScratch
    {
        explicit FrameScratch (const Resolution& res)
            : fft (res.order),
              input ((size_t) (2 * res.length), 0.0f),
              re ((size_t) res.length + 1),
              im ((size_t) res.length + 1),
              power ((size_t) res.length + 1)
        {
        }

        dsputil::RealFFT fft;
        std::vector<float> input, re, im, power;
    };

    void analyseFrame (const Resolution& res, const float* signal, int64_t numSamples, int64_t f,
                       FrameScratch& s, float* row)
    {
        // The window fills the first half of the transform; the second half
        // stays zero from the scratch's construction.
        const int64_t start = f * res.hop - res.length / 2;
        const int first = (int) std::clamp<int64_t> (-start, 0, res.length);
        const int end = (int) std::clamp<int64_t> (numSamples - start, first, res.length);
        float* in = s.input.data();
        std::fill (in, in + first, 0.0f);
        if (end > first)
            juce::FloatVectorOperations::multiply (in + first, signal + start + first, res.window.data() + first,
                                                   end - first);
        std::fill (in + end, in + res.length, 0.0f);

        s.fft.forward (in, s.re.data(), s.im.data());
        for (int k = 0; k <= res.length; ++k)
            s.power[(size_t) k] = (s.re[(size_t) k] * s.re[(size_t) k] + s.im[(size_t) k] * s.im[(size_t) k]) * res.scale;

        const float* power = s.power.data();
        for (size_t j = 0; j < res.readers.size(); ++j)
        {
            const auto& band = res.readers[j];
            float v;
            if (band.kHi < band.kLo)
            {
                // No bin centre inside the band (the low bands of every window):
                // read the power between the two bins around its centre.
                v = (power[band.k + 1] - power[band.k]) * band.frac + power[band.k];
            }
            else if (band.kLo > res.length)
            {
                v = 0.0f;
            }
            else
            {
                v = *std::max_element (power + band.kLo, power + std::min (band.kHi, res.length) + 1);
            }
            row[j] = (float) (10.0 * std::log10 ((double) v + 1e-30));
        }
    }

    // The frames of one resolution on the workers; false when stopped or when
    // a worker failed.
    bool analyseResolution (const Resolution& res, int r, const float* signal, int64_t numSamples,
                            const ProgressFn& progress, std::vector<float>& table)
    {
        const size_t width = res.readers.size();
        table.assign ((size_t) res.frames * width, floorDb);
        float* rows = table.data();

        Workers workers (workerCount());
        return workers.run ([&] (int w)
        {
            FrameScratch scratch (res);
            workers.deal (w, res.frames, [&] (int64_t f)
            {
                analyseFrame (res, signal, numSamples, f, scratch, rows + (size_t) f * width);
                if (w == 0 && f % progressEvery == 0)
                    workers.report (progress, (float) (((double) f / (double) res.frames + r) / numResolutions));
            });
        }, Workers::Qos::followCaller);
    }

    // Each resolution's coarser grid, interpolated linearly onto the output
    // frames and added with its share of every band it serves.
    void foldInto (Spectrogram& out, const Resolution& res, int r, const std::vector<float>& table,
                   const std::vector<std::array<float, 3>>& weights)
    {
        const size_t width = res.readers.size();
        for (int t = 0; t < out.frames; ++t)
        {
            const double pos = (double) t * out.hop / (double) res.hop;
            const int64_t i0 = std::min ((int64_t) pos, res.frames - 2);
            const float frac = (float) (pos - (double) i0);
            const float* row0 = table.data() + (size_t) i0 * width;
            const float* row1 = row0 + width;
            float* mags = out.magnitudes.data() + (size_t) t * (size_t) out.bands;
            for (size_t j = 0; j < width; ++j)
            {
                const float v = std::max ((row1[j] - row0[j]) * frac + row0[j], floorDb);
                const int b = res.readers[j].band;
                mags[b] += v * weights[(size_t) b][(size_t) r];
            }
        }
    }
}

SpectrogramGrid spectrogramGrid (double sampleRate, int64_t numSamples)
{
    SpectrogramGrid grid;
    // 21 ms × 1.5, rounded down to a power of two: 1024 at 44.1 and 48 kHz.
    const double span = (double) (int) std::lround (0.021 * sampleRate) * 1.5;
    while (span >= 2.0 * grid.window)
        grid.window *= 2;

    int64_t hop = grid.window / 8;
    while (numSamples / hop >= maxFrames)
        hop *= 2;
    grid.hop = (int) hop;
    grid.frames = (int) (std::max<int64_t> (numSamples, 0) / hop + 1);
    return grid;
}

std::array<float, 3> spectrogramBandWeights (double centreHz)
{
    const float a = (float) std::clamp (std::log2 (centreHz / 800.0), 0.0, 1.0);
    const float b = (float) std::clamp (std::log2 (centreHz / 200.0), 0.0, 1.0);
    return { a, b * (1.0f - a), (1.0f - b) * (1.0f - a) };
}

std::shared_ptr<Spectrogram> analyseSpectrogram (const CapturedAudio& capture, const ProgressFn& progress,
                                                 int channel)
{
    try
    {
        const int64_t n = capture.audio.getNumSamples();
        const int channels = capture.audio.getNumChannels();
        const auto grid = spectrogramGrid (capture.sampleRate, n);
        const auto bands = makeBands (capture.sampleRate);

        auto out = std::make_shared<Spectrogram>();
        out->sampleRate = capture.sampleRate;
        out->hop = grid.hop;
        out->frames = grid.frames;
        out->bands = (int) bands.low.size();
        out->bandLow = bands.low;
        out->bandHigh = bands.high;
        if (out->bands == 0)
            return out;

        // One channel is read in place; only a mean of several needs a copy.
        std::vector<float> mixed;
        const float* signal = nullptr;
        if (channels == 0)
        {
            mixed.assign ((size_t) n, 0.0f);
            signal = mixed.data();
        }
        else if (channel >= 0 || channels == 1)
        {
            signal = capture.audio.getReadPointer (std::min (std::max (channel, 0), channels - 1));
        }
        else
        {
            mixed.assign (capture.audio.getReadPointer (0), capture.audio.getReadPointer (0) + n);
            for (int ch = 1; ch < channels; ++ch)
                juce::FloatVectorOperations::add (mixed.data(), capture.audio.getReadPointer (ch), (int) n);
            juce::FloatVectorOperations::multiply (mixed.data(), 1.0f / (float) channels, (int) n);
            signal = mixed.data();
        }

        std::vector<std::array<float, 3>> weights;
        weights.reserve (bands.low.size());
        for (size_t b = 0; b < bands.low.size(); ++b)
            weights.push_back (spectrogramBandWeights (std::sqrt ((double) bands.low[b] * (double) bands.high[b])));

        out->magnitudes.assign ((size_t) out->frames * (size_t) out->bands, 0.0f);
        std::vector<float> table;
        for (int r = 0; r < numResolutions; ++r)
        {
            const auto res = makeResolution (r, grid, n, capture.sampleRate, bands, weights);
            if (res.readers.empty())
                continue;
            if (! analyseResolution (res, r, signal, n, progress, table))
                return nullptr;
            foldInto (*out, res, r, table, weights);
        }
        return out;
    }
    catch (...)
    {
        // Out of memory outside the workers (they catch their own): no
        // partial result.
        return nullptr;
    }
}

} // namespace kvr
