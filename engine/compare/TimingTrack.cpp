/*
 * Measures how far B is early or late against A-on-B, frame by frame, from the shapes of their
 * loudness envelopes. build first turns both signals into mean squares per block of about 1 ms
 * (blockEnergies), smooths them and converts them to dB (envelope). Then, for each frame of B deep
 * enough inside a matched span, measureWindow correlates 200 blocks of B's envelope with A's
 * shifted by up to 40 blocks each way, and the best shift is refined by a parabola. Each worker
 * keeps its own scratch arrays and writes only its own frame's slot, and a window too quiet, too
 * flat or not clearly matched leaves the frame NaN.
 */
#include "engine/compare/TimingTrack.h"

#include "engine/toolkit/UsableRate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvr
{
namespace
{
    constexpr int windowBlocks = 200;         // 200 ms correlated around each frame
    constexpr int windowBefore = 100;
    constexpr int maxShift = 40;              // ±40 ms
    constexpr int numShifts = 2 * maxShift + 1;
    // A frame needs this many blocks of its span on each side: 100 for the window before it plus
    // 40 for the furthest shift. After it the window reaches only 100, so that side is covered
    // too.
    constexpr int spanMarginBlocks = maxShift + windowBefore;
    constexpr int minBlocks = 16;
    constexpr int smoothingHalf = 5;          // a 10-block moving mean: k - 5 .. k + 4
    constexpr int progressEvery = 256;

    // Below -95 dB the envelope is the floor and dither, not music.
    constexpr double loudnessGateDb = -95.0;
    // A window of perfectly steady level has no shape to line up.
    constexpr double flatnessGate = 1e-6;

    // Mean square of the channel sum in each whole block of step samples, of
    // A-on-B and of B, the samples times signalScale (before the sum, which
    // could otherwise pass float's range); false when the callback asked to
    // stop.
    bool blockEnergies (const juce::AudioBuffer<float>& aOnB, const juce::AudioBuffer<float>& b, int channels,
                        int step, int numBlocks, float signalScale, const ProgressFn& progress,
                        std::vector<double>& energyA, std::vector<double>& energyB)
    {
        energyA.resize ((size_t) numBlocks);
        energyB.resize ((size_t) numBlocks);
        std::vector<const float*> inA ((size_t) channels), inB ((size_t) channels);
        for (int c = 0; c < channels; ++c)
        {
            inA[size_t (c)] = aOnB.getReadPointer (c);
            inB[size_t (c)] = b.getReadPointer (c);
        }
        for (int k = 0; k < numBlocks; ++k)
        {
            // Checks for a stop once every 4096 blocks, on blocks 4095, 8191 and so on, which is
            // about every 4 s at 1 ms blocks.
            if ((k & 4095) == 4095 && ! report (progress, 0.0f))
                return false;
            const int first = k * step;
            double sumA = 0.0, sumB = 0.0;
            // The last sample read is numBlocks × step − 1, and build keeps numBlocks × step
            // within the shorter buffer, so no read passes either buffer's end.
            for (int i = first; i < first + step; ++i)
            {
                // Times 1 leaves every sample as it is.
                float sa = 0.0f, sb = 0.0f;
                for (int c = 0; c < channels; ++c)
                {
                    sa += inA[size_t (c)][i] * signalScale;
                    sb += inB[size_t (c)][i] * signalScale;
                }
                sumA += double (sa) * double (sa);
                sumB += double (sb) * double (sb);
            }
            energyA[size_t (k)] = sumA / step;
            energyB[size_t (k)] = sumB / step;
        }
        return true;
    }

    // Two passes of the 10-block moving mean, then dB.
    std::vector<float> envelope (std::vector<double> energy)
    {
        const int n = int (energy.size());
        std::vector<double> prefix (size_t (n) + 1);
        for (int pass = 0; pass < 2; ++pass)
        {
            prefix[0] = 0.0;
            for (int k = 0; k < n; ++k)
                prefix[size_t (k) + 1] = prefix[size_t (k)] + energy[size_t (k)];
            for (int k = 0; k < n; ++k)
            {
                const int lo = std::max (0, k - smoothingHalf);
                // hi is exclusive, so the mean covers k − 5 to k + 4. Near the ends the window is
                // cut short and divided by its true count rather than by 10.
                const int hi = std::min (k + smoothingHalf, n);
                energy[size_t (k)] = (prefix[size_t (hi)] - prefix[size_t (lo)]) / double (hi - lo);
            }
        }

        std::vector<float> db ((size_t) n);
        for (int k = 0; k < n; ++k)
            db[size_t (k)] = float (10.0 * std::log10 (std::max (energy[size_t (k)], 1e-12)));
        return db;
    }

    // The timing of the window of blocks [lo, lo + 200) in blocks (B late =
    // negative shift), or NaN.
    float measureWindow (const std::vector<float>& envA, const std::vector<float>& envB, int lo,
                         double deviationB[windowBlocks], float r[numShifts])
    {
        const float* eb = envB.data() + lo;
        float loudest = -200.0f;
        double meanB = 0.0;
        for (int k = 0; k < windowBlocks; ++k)
        {
            loudest = std::max (loudest, eb[k]);
            meanB += eb[k];
        }
        // A window whose loudest smoothed block is below -95 dB holds no music to line up, so the
        // frame reads NaN.
        if (loudest < loudnessGateDb)
            return std::numeric_limits<float>::quiet_NaN();

        meanB /= windowBlocks;
        double varB = 0.0;
        for (int k = 0; k < windowBlocks; ++k)
        {
            deviationB[k] = eb[k] - meanB;
            varB += deviationB[k] * deviationB[k];
        }
        if (varB < flatnessGate)
            return std::numeric_limits<float>::quiet_NaN();

        for (int s = -maxShift; s <= maxShift; ++s)
        {
            // B's block lo + k is set against A's block lo + k + s. If B is late, its content
            // matches an earlier A block, so the best s is negative. build's bound lo ≥ 40 and lo
            // + 240 ≤ numBlocks keeps every index inside the envelopes.
            const float* ea = envA.data() + lo + s;
            double meanA = 0.0;
            for (int k = 0; k < windowBlocks; ++k)
                meanA += ea[k];
            meanA /= windowBlocks;
            double varA = 0.0, cov = 0.0;
            for (int k = 0; k < windowBlocks; ++k)
            {
                const double d = ea[k] - meanA;
                varA += d * d;
                cov += d * deviationB[k];
            }
            // A flat stretch of A scores the lowest correlation possible and cannot win against
            // any shift with shape.
            r[s + maxShift] = varA <= flatnessGate ? -1.0f : float (cov / std::sqrt (varA * varB));
        }

        float bestR = -2.0f;
        int best = 0;
        for (int s = -maxShift; s <= maxShift; ++s)
        {
            // Strictly greater, so among equal correlations the most negative shift wins.
            if (r[s + maxShift] > bestR)
            {
                bestR = r[s + maxShift];
                best = s;
            }
        }

        // The shift must explain at least half of what no shift leaves
        // unexplained (plus a little): a shift that matches only as well as
        // none is envelope noise, and reads as nothing rather than as a small
        // value. This also rules out a best shift of 0.
        const float r0 = r[maxShift];
        // Worked example: with r0 = 0.8 and bestR = 0.95, (0.05 × 2) + 0.002 = 0.102 is at most
        // 0.2, so the shift stands. When best is 0, bestR equals r0, and (1 − r0) × 2 + 0.002
        // always exceeds 1 − r0, so the window reads NaN.
        if (bestR < 0.9f || (1.0f - bestR) * 2.0f + 0.002f > 1.0f - r0)
            return std::numeric_limits<float>::quiet_NaN();

        float delta = 0.0f;
        // Shifts at ±40 have no neighbour on one side, so they are left unrefined. A parabola with
        // d ≥ 0 has no peak, and then no refinement is made.
        if (best > -maxShift && best < maxShift)
        {
            const float below = r[best - 1 + maxShift];
            const float above = r[best + 1 + maxShift];
            const float d = below - 2.0f * bestR + above;
            if (d < 0.0f)
                delta = std::clamp (((below - above) * 0.5f) / d, -0.5f, 0.5f);
        }
        return float (best) + delta;
    }

    std::shared_ptr<TimingTrack> build (const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB,
                                        const Alignment& alignment, double rate, int hop, const ProgressFn& progress,
                                        float signalScale)
    {
        auto track = std::make_shared<TimingTrack>();
        // A hop below 1 is raised to 1, so the frame count and the frame positions stay finite.
        track->hop = std::max (1, hop);
        const int bLength = b.getNumSamples();
        const int64_t frames = bLength / track->hop + 1;
        track->values.assign (size_t (frames), std::numeric_limits<float>::quiet_NaN());
        if (! usableRate (rate))
            return track;

        const int channels = std::min (b.getNumChannels(), aOnB.getNumChannels());
        const int step = timingBlock (rate);
        const int numBlocks = std::min (bLength, aOnB.getNumSamples()) / step;
        // Fewer than 16 whole blocks leaves the track all NaN rather than failing.
        if (numBlocks < minBlocks)
            return track;

        std::vector<double> energyA, energyB;
        if (! blockEnergies (aOnB, b, channels, step, numBlocks, signalScale, progress, energyA, energyB))
            return nullptr;
        const auto envA = envelope (std::move (energyA));
        const auto envB = envelope (std::move (energyB));

        const int64_t margin = int64_t (spanMarginBlocks) * step;
        // The sign is negative so that a late B, with its negative shift, reads as positive
        // milliseconds. Worked example: at 48 kHz a block is 48 samples, msPerBlock is -1, and a
        // shift of -2.3 blocks gives 2.3 ms.
        const float msPerBlock = float ((step * -1000.0) / rate);
        auto& values = track->values;
        Workers workers (workerCount());
        const bool finished = workers.run ([&] (int w)
        {
            // These arrays are per worker and live on its stack, so frames measured at the same
            // time never share scratch.
            double deviationB[windowBlocks];
            float r[numShifts];
            workers.deal (w, frames, [&] (int64_t f)
            {
                if (w == 0 && f % progressEvery == 0 && ! workers.report (progress, 0.0f))
                    return;

                const int64_t t = f * track->hop;
                const Span* span = alignment.spanAt (t);
                if (span == nullptr || t - span->bStart < margin || span->bEnd - t < margin)
                    return;
                // The window starts 100 blocks before the block that holds t and spans 200 blocks.
                const int64_t lo = t / step - windowBefore;
                if (lo < maxShift || lo + windowBlocks + maxShift > numBlocks)
                    return;

                const float shift = measureWindow (envA, envB, int (lo), deviationB, r);
                if (! std::isnan (shift))
                    values[size_t (f)] = msPerBlock * shift;
            });
        });
        if (! finished)
            return nullptr;
        return track;
    }
}

int timingBlock (double rate)
{
    if (! usableRate (rate))
        return 1;
    // Worked example: 44.1 kHz gives lround (44.1) = 44 samples per block and 48 kHz gives 48. The
    // block is never shorter than 1 sample.
    return int (std::max (1L, std::lround (rate * 0.001)));
}

std::shared_ptr<TimingTrack> measureTiming (const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB,
                                            const Alignment& alignment, double rate, int hop,
                                            const ProgressFn& progress, float signalScale)
{
    std::shared_ptr<TimingTrack> track;
    // A null track comes either from build, when the callback asked to stop, or from guarded
    // reporting a failure.
    if (! guarded ([&] { track = build (b, aOnB, alignment, rate, hop, progress, signalScale); }))
        return nullptr;
    return track;
}

} // namespace kvr
