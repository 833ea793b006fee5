#include "engine/compare/PitchTrack.h"

#include "engine/toolkit/DspUtil.h"
#include "engine/toolkit/UpperMedian.h"
#include "engine/toolkit/UsableRate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvr
{
namespace
{
    // 5-cent steps from 150 Hz: 1214 points reach about 4984 Hz, where the
    // partials that carry a note's pitch end for voices and most instruments.
    constexpr int gridPoints = 1214;
    constexpr double gridBottomHz = 150.0;
    constexpr double centsPerStep = 5.0;
    constexpr int maxShift = 40;                      // ±200 cents
    constexpr int numShifts = 2 * maxShift + 1;
    constexpr int whiteningHalfWidth = 30;            // a 61-point moving mean: ±150 cents
    constexpr int progressEvery = 256;

    int orderOf (int size)
    {
        int order = 0;
        while ((1 << order) < size)
            ++order;
        return order;
    }

    // One worker's FFT and buffers.
    struct FrameScratch
    {
        explicit FrameScratch (int order)
            : fft (order),
              a (size_t (fft.getSize())), b (size_t (fft.getSize())), windowed (size_t (fft.getSize())),
              re (size_t (fft.getSize() / 2 + 1)), im (re.size()), magnitude (re.size()),
              logA (gridPoints), logB (gridPoints), prefix (gridPoints + 1), r (numShifts)
        {
        }

        dsputil::RealFFT fft;
        std::vector<float> a, b, windowed, re, im, magnitude, logA, logB, prefix, r;
    };

    // The whitened log magnitude spectrum of one windowed frame on the 5-cent
    // grid. Whitening (subtracting a 61-point moving mean) removes the overall
    // spectral tilt, so that a tone or level change does not pose as a shift.
    void logSpectrum (FrameScratch& s, const std::vector<float>& grid, float* out)
    {
        const int n = s.fft.getSize();
        const int half = n / 2;
        s.fft.forward (s.windowed.data(), s.re.data(), s.im.data());

        float peak = 0.0f;
        for (int q = 0; q <= half; ++q)
        {
            const float m = std::sqrt (s.re[size_t (q)] * s.re[size_t (q)] + s.im[size_t (q)] * s.im[size_t (q)]);
            s.magnitude[size_t (q)] = m;
            peak = std::max (peak, m);
        }

        // 80 dB below the frame's peak: deep notches between partials would
        // otherwise dominate the correlation with noise.
        const float floor = peak * 0.0001f + 1e-12f;
        const float* m = s.magnitude.data();
        for (int i = 0; i < gridPoints; ++i)
        {
            // Compared before it becomes an integer: below about a
            // thousandth of a hertz the grid lies past the largest int.
            const float x = grid[size_t (i)];
            const int q = x < float (half - 1) ? int (x) : half - 1;
            const float v = m[q] + (m[q + 1] - m[q]) * (x - float (q));
            out[i] = std::log (std::max (v, floor));
        }

        float* prefix = s.prefix.data();
        prefix[0] = 0.0f;
        for (int i = 0; i < gridPoints; ++i)
            prefix[i + 1] = prefix[i] + out[i];
        for (int i = 0; i < gridPoints; ++i)
        {
            const int lo = std::max (i - whiteningHalfWidth, 0);
            const int hi = std::min (i + whiteningHalfWidth, gridPoints - 1);
            out[i] -= (prefix[hi + 1] - prefix[lo]) / float (hi - lo + 1);
        }
    }

    // Sums the first numChannels channels of buffer from start into out,
    // each sample times signalScale (before the sum, which could otherwise
    // pass float's range).
    void sumChannels (const juce::AudioBuffer<float>& buffer, int numChannels, int start, int n,
                      float signalScale, float* out)
    {
        std::fill (out, out + n, 0.0f);
        for (int c = 0; c < numChannels; ++c)
        {
            const float* x = buffer.getReadPointer (c, start);
            if (signalScale == 1.0f)
                for (int i = 0; i < n; ++i)
                    out[i] += x[i];
            else
                for (int i = 0; i < n; ++i)
                    out[i] += x[i] * signalScale;
        }
    }

    // The reading of one frame whose analysis window starts at start, or NaN.
    float measureFrame (const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB, int channels,
                        int start, float signalScale, const std::vector<float>& window,
                        const std::vector<float>& grid, FrameScratch& s)
    {
        const int n = s.fft.getSize();
        sumChannels (aOnB, channels, start, n, signalScale, s.a.data());
        sumChannels (b, channels, start, n, signalScale, s.b.data());

        double ea = 0.0, eb = 0.0, ed = 0.0;
        for (int i = 0; i < n; ++i)
        {
            const double a = s.a[size_t (i)], bb = s.b[size_t (i)];
            ea += a * a;
            eb += bb * bb;
            ed += (bb - a) * (bb - a);
        }

        // A mean square of 1e-6 (-60 dBFS for the channel sum) is too quiet to
        // read a pitch from.
        if (ea < n * 1e-6 || eb < n * 1e-6)
            return std::numeric_limits<float>::quiet_NaN();

        // The difference lies 30 dB below B: the same signal, whose spectra
        // would line up at 0 anyway but could be pulled off by leftover noise.
        if (ed < 0.001 * eb)
            return 0.0f;

        for (int i = 0; i < n; ++i)
            s.windowed[size_t (i)] = window[size_t (i)] * s.a[size_t (i)];
        logSpectrum (s, grid, s.logA.data());
        for (int i = 0; i < n; ++i)
            s.windowed[size_t (i)] = window[size_t (i)] * s.b[size_t (i)];
        logSpectrum (s, grid, s.logB.data());

        const float* sa = s.logA.data();
        const float* sb = s.logB.data();
        for (int j = 0; j < numShifts; ++j)
        {
            // A's point k against B's point k - lag: a B higher by j - 40 steps lines up.
            const int lag = maxShift - j;
            const int lo = std::max (lag, 0);
            const int hi = std::min (lag + gridPoints, gridPoints);
            float r = 0.0f;
            if (hi - lo >= gridPoints / 2)
            {
                const float x = float (dsputil::dot (sa + lo, sb + lo - lag, hi - lo));
                const float pa = float (dsputil::dot (sa + lo, sa + lo, hi - lo));
                const float pb = float (dsputil::dot (sb + lo - lag, sb + lo - lag, hi - lo));
                if (pa > 0.0f && pb > 0.0f)
                    r = x / std::sqrt (pa * pb);
            }
            s.r[size_t (j)] = r;
        }

        // Strictly greater: among equal correlations the lowest shift wins.
        float best = -2.0f;
        int bestJ = 0;
        for (int j = 0; j < numShifts; ++j)
        {
            if (s.r[size_t (j)] > best)
            {
                best = s.r[size_t (j)];
                bestJ = j;
            }
        }

        if (best < 0.5f)
            return std::numeric_limits<float>::quiet_NaN();

        const int k = bestJ - maxShift;
        float d = 0.0f;
        if (k > -maxShift && k < maxShift)
        {
            const float y0 = s.r[size_t (bestJ - 1)];
            const float y2 = s.r[size_t (bestJ + 1)];
            const float den = y0 - 2.0f * best + y2;
            if (den < 0.0f)
                d = std::clamp (0.5f * (y0 - y2) / den, -0.5f, 0.5f);
        }
        return (float (k) + d) * float (centsPerStep);
    }

    // A 5-frame median over the readings: one frame's stray peak cannot stand
    // against four agreeing neighbours, and a lone reading keeps its value.
    std::vector<float> smoothed (const std::vector<float>& raw)
    {
        std::vector<float> out (raw);
        const int64_t frames = int64_t (raw.size());
        float values[5];
        for (int64_t f = 0; f < frames; ++f)
        {
            if (std::isnan (raw[size_t (f)]))
                continue;
            int n = 0;
            for (int64_t g = std::max<int64_t> (f - 2, 0); g <= std::min<int64_t> (f + 2, frames - 1); ++g)
                if (! std::isnan (raw[size_t (g)]))
                    values[n++] = raw[size_t (g)];
            out[size_t (f)] = upperMedian (values, values + n);
        }
        return out;
    }

    std::shared_ptr<PitchTrack> build (const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB,
                                       const Alignment& alignment, double rate, const ProgressFn& progress,
                                       float signalScale)
    {
        auto track = std::make_shared<PitchTrack>();
        track->hop = pitchHop (rate);
        const int hop = track->hop;
        const int bLength = b.getNumSamples();
        const int64_t frames = bLength / hop + 1;
        track->cents.assign (size_t (frames), std::numeric_limits<float>::quiet_NaN());
        if (! usableRate (rate))
            return track;

        const int n = pitchWindowSize (rate);
        const int half = n / 2;
        const int readable = std::min (bLength, aOnB.getNumSamples());
        const int channels = std::min (b.getNumChannels(), aOnB.getNumChannels());

        std::vector<float> window ((size_t) n);
        for (int i = 0; i < n; ++i)
            window[size_t (i)] = float (0.5 - 0.5 * std::cos (2.0 * M_PI * i / n));

        std::vector<float> grid (gridPoints);
        for (int i = 0; i < gridPoints; ++i)
            grid[size_t (i)] = float (gridBottomHz * std::pow (2.0, centsPerStep * i / 1200.0) * n / rate);

        std::vector<float> raw (size_t (frames), std::numeric_limits<float>::quiet_NaN());
        Workers workers (workerCount());
        const bool finished = workers.run ([&] (int w)
        {
            FrameScratch scratch (orderOf (n));
            workers.deal (w, frames, [&] (int64_t f)
            {
                if (w == 0 && f % progressEvery == 0 && ! workers.report (progress, 0.0f))
                    return;

                // The whole analysis window inside B and inside one matched span.
                const int64_t centre = int64_t (hop) * f;
                const int64_t start = centre - half;
                if (start < 0 || start + n > readable)
                    return;
                const Span* span = alignment.spanAt (centre);
                if (span == nullptr || centre - span->bStart < half || span->bEnd - centre < half)
                    return;

                raw[size_t (f)] = measureFrame (b, aOnB, channels, int (start), signalScale, window, grid, scratch);
            });
        });
        if (! finished)
            return nullptr;

        track->cents = smoothed (raw);
        return track;
    }
}

int trackFftSize (double seconds, double rate)
{
    const double wanted = std::trunc (seconds * rate);
    int size = 256;
    while (size < 32768 && double (size) < wanted)
        size *= 2;
    return size;
}

int pitchHop (double rate)
{
    if (! usableRate (rate))
        return 1;
    return int (std::max (1L, std::lround (0.02 * rate)));
}

int pitchWindowSize (double rate)
{
    return trackFftSize (0.085, rate);
}

std::shared_ptr<PitchTrack> measurePitch (const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB,
                                          const Alignment& alignment, double sampleRate, const ProgressFn& progress,
                                          float signalScale)
{
    std::shared_ptr<PitchTrack> track;
    if (! guarded ([&] { track = build (b, aOnB, alignment, sampleRate, progress, signalScale); }))
        return nullptr;
    return track;
}

} // namespace kvr
