#include "engine/regions/EditRegions.h"

#include "engine/regions/AlignmentRegions.h"
#include "engine/compare/Comparison.h"
#include "engine/compare/DiffMap.h"
#include "engine/toolkit/DspUtil.h"
#include "engine/compare/EditTrack.h"
#include "engine/toolkit/Workers.h"
#include "platform/PerThread.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>

namespace kvr
{
namespace
{
    // Frames with pitch or degree evidence (or bits not defined yet) stand on
    // their own; only timing, level and stretch evidence can be an artefact
    // of a tone or dynamics difference.
    constexpr uint8_t neverRetested = 0xE9;
    constexpr float toneWorthRetesting = 1.0f;
    constexpr float dynamicsWorthRetesting = 0.5f;
    // Below this median band coherence A-on-B and B are different signals:
    // the mark stands without a delay measurement.
    constexpr float coherent = 0.6f;
    constexpr float correlated = 0.6f;
    constexpr double shortestDelayMs = 0.5;

    constexpr int fftOrder = 12;
    constexpr int fftSize = 1 << fftOrder;
    constexpr int half = fftSize / 2;       // the Hann-windowed stretch around the frame
    constexpr int quarter = fftSize / 4;    // zeros on each side, so the correlation does not wrap
    // Re-tested frames go to the workers in runs of this many, B's samples of
    // one run lying close together.
    constexpr int framesPerTask = 64;

    /** The re-test's transform and buffers, one set per thread that ever
        re-tests, reused by every later call on that thread. */
    struct Retest
    {
        std::unique_ptr<dsputil::RealFFT> fft;
        std::vector<float> a, b, aRe, aIm, bRe, bIm, correlation;
        std::vector<float> window;       // the Hann weights of the stretch, made once
        std::vector<double> coherences;  // the bands' coherences at one frame
    };

    // Throws std::bad_alloc when the thread has no set and none can be made.
    Retest& retestOfThisThread()
    {
        static platform::PerThread<Retest> perThread;
        Retest* made = perThread.get();
        if (made == nullptr)
            throw std::bad_alloc();
        Retest& r = *made;
        if (r.fft == nullptr)
        {
            const size_t bins = size_t (half + 1);
            r.window.resize (size_t (half));
            for (int j = 0; j < half; ++j)
                r.window[size_t (j)] = float (0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * j / half));
            r.coherences.reserve (64);
            r.a.resize (size_t (fftSize));
            r.b.resize (size_t (fftSize));
            r.aRe.resize (bins);
            r.aIm.resize (bins);
            r.bRe.resize (bins);
            r.bIm.resize (bins);
            r.correlation.resize (size_t (fftSize));
            // Made last: a set transform means every buffer is in place.
            r.fft = std::make_unique<dsputil::RealFFT> (fftOrder);
        }
        return r;
    }

    /** Median coherence of the bands that carry the frame: 1.0 when none does. */
    struct Coherence
    {
        double median = 1.0;
        size_t bands = 0;
    };

    Coherence coherenceAt (const DiffMap& map, int64_t t, std::vector<double>& values)
    {
        Coherence result;
        const int K = map.bands, C = map.channels, F = map.frames;
        if (K < 1 || F < 1)
            return result;
        const int64_t mh = std::max (1, map.hop);
        const int64_t k = std::clamp<int64_t> ((t + mh / 2) / mh, 0, F - 1);
        auto at = [&] (int c, int band) { return (size_t (c) * size_t (F) + size_t (k)) * size_t (K) + size_t (band); };

        float loudest = 0.0f;
        for (int c = 0; c < C; ++c)
            for (int band = 0; band < K; ++band)
                loudest = std::max (loudest, std::max (map.aPower[at (c, band)], map.bPower[at (c, band)]));
        const double floor = 0.001 * double (loudest);

        values.clear();
        for (int band = 0; band < K; ++band)
        {
            double re = 0.0, im = 0.0, pa = 0.0, pb = 0.0;
            for (int c = 0; c < C; ++c)
            {
                re += double (map.crossRe[at (c, band)]);
                im += double (map.crossIm[at (c, band)]);
                pa += double (map.aPower[at (c, band)]);
                pb += double (map.bPower[at (c, band)]);
            }
            if (pa >= 1e-10 && pb >= 1e-10 && std::max (pa, pb) >= floor)
                values.push_back ((re * re + im * im) / (pa * pb));
        }
        result.bands = values.size();
        if (! values.empty())
        {
            std::sort (values.begin(), values.end());
            result.median = values[values.size() / 2];
        }
        return result;
    }

    /** How far B lags A-on-B around B position t, in ms, from the peak of their
        cross-correlation within ±5 ms; NaN when there is nothing to measure
        (too near an end of B or A-on-B, silence, or no clear correlation). */
    double delayAt (const Comparison& comparison, int64_t t, double rateB, Retest& r)
    {
        const auto& b = comparison.b->audio;
        const auto* aOnB = comparison.aOnB.get();
        const int64_t aLength = aOnB != nullptr ? aOnB->getNumSamples() : 0;
        if (t < quarter || t + quarter > b.getNumSamples() || t + quarter > aLength)
            return std::nan ("");

        std::fill (r.a.begin(), r.a.end(), 0.0f);
        std::fill (r.b.begin(), r.b.end(), 0.0f);
        const int channels = std::min (b.getNumChannels(), aOnB->getNumChannels());
        const int64_t from = t - quarter;
        // The channels summed channel by channel into the zeroed buffers: per
        // sample the same additions, in the same order, as a sample-by-sample
        // sum. Each sample is taken times the map's signalScale, as every
        // measurement of the comparison is, so that the spectra and their
        // products stay within float; times 1 leaves it as it is.
        const float scale = comparison.diffMap->signalScale;
        float* sumA = r.a.data() + quarter;
        float* sumB = r.b.data() + quarter;
        for (int c = 0; c < channels; ++c)
        {
            const float* fromA = aOnB->getReadPointer (c) + from;
            const float* fromB = b.getReadPointer (c) + from;
            for (int j = 0; j < half; ++j)
            {
                sumA[j] += fromA[j] * scale;
                sumB[j] += fromB[j] * scale;
            }
        }
        double eA = 0.0, eB = 0.0;
        for (int j = 0; j < half; ++j)
        {
            const float w = r.window[size_t (j)];
            const float a = w * sumA[j], x = w * sumB[j];
            sumA[j] = a;
            sumB[j] = x;
            eA += double (a) * double (a);
            eB += double (x) * double (x);
        }
        if (eA < 1e-9 || eB < 1e-9)
            return std::nan ("");

        r.fft->forward (r.a.data(), r.aRe.data(), r.aIm.data());
        r.fft->forward (r.b.data(), r.bRe.data(), r.bIm.data());
        for (size_t k = 0; k <= size_t (half); ++k)
        {
            // B·conj(A): its inverse peaks at the lag by which B trails A.
            const float re = r.bRe[k] * r.aRe[k] + r.bIm[k] * r.aIm[k];
            const float im = r.bIm[k] * r.aRe[k] - r.bRe[k] * r.aIm[k];
            r.bRe[k] = re;
            r.bIm[k] = im;
        }
        r.fft->inverse (r.bRe.data(), r.bIm.data(), r.correlation.data());
        auto lagged = [&] (long lag) { return r.correlation[size_t (((lag % fftSize) + fftSize) % fftSize)]; };

        const long reach = std::lround (rateB * 0.005);
        double peak = -1e30;
        long lag = 0;
        for (long l = -reach; l <= reach; ++l)
            if (double (lagged (l)) > peak)
            {
                peak = double (lagged (l));
                lag = l;
            }
        if (peak / std::sqrt (eB * eA) < double (correlated))
            return std::nan ("");

        const double y0 = double (lagged (lag - 1)), y2 = double (lagged (lag + 1));
        const double d = y0 - 2.0 * peak + y2;
        const double frac = std::abs (d) > 1e-12 ? 0.5 * (y0 - y2) / d : 0.0;
        return (double (lag) + frac) / rateB * 1000.0;
    }

    /** What the re-test found at one frame. */
    struct Verdict
    {
        Coherence coherence;
        double delayMs = 0.0;   // 0 when none was measured
        bool keep = true;
    };

    Verdict retestFrame (const Comparison& comparison, int64_t t, double rateB)
    {
        auto& r = retestOfThisThread();
        Verdict v;
        v.coherence = coherenceAt (*comparison.diffMap, t, r.coherences);
        if (! (v.coherence.median < double (coherent)))
        {
            const double measured = delayAt (comparison, t, rateB, r);
            v.keep = ! std::isnan (measured) && std::abs (measured) >= shortestDelayMs;
            v.delayMs = std::isnan (measured) ? 0.0 : measured;
        }
        return v;
    }

    // Frames marked only for timing, level or stretch evidence lose the mark
    // where A-on-B and B are coherent and line up within half a millisecond.
    // Each frame stands alone: runs of frames go to the workers, each with
    // the transform and buffers of its own thread, and the verdicts are
    // applied (and the debug lines printed) in frame order once all are in.
    void retest (const Comparison& comparison, const EditMarks& marks, int64_t eh, double rateB,
                 std::vector<uint8_t>& edited)
    {
        const char* debugAt = std::getenv ("KVR_EDIT_AT");
        const double debugSeconds = debugAt != nullptr ? std::atof (debugAt) : 0.0;
        auto evidenceOf = [&] (size_t i) { return i < marks.evidence.size() ? marks.evidence[i] : uint8_t (0); };

        std::vector<size_t> frames;
        for (size_t i = 0; i < edited.size(); ++i)
            if (edited[i] && (evidenceOf (i) & neverRetested) == 0)
                frames.push_back (i);

        std::vector<Verdict> verdicts (frames.size());
        const int tasks = int ((frames.size() + framesPerTask - 1) / framesPerTask);
        std::atomic<int> nextTask { 0 };
        Workers workers (workerCount (tasks));
        const bool done = workers.run ([&] (int)
        {
            for (int task = nextTask++; task < tasks && ! workers.stopped(); task = nextTask++)
            {
                const size_t end = std::min (frames.size(), size_t (task + 1) * framesPerTask);
                for (size_t j = size_t (task) * framesPerTask; j < end; ++j)
                    verdicts[j] = retestFrame (comparison, int64_t (frames[j]) * eh, rateB);
            }
        });
        if (! done)
            throw std::bad_alloc();

        for (size_t j = 0; j < frames.size(); ++j)
        {
            const size_t i = frames[j];
            const int64_t t = int64_t (i) * eh;
            const auto& v = verdicts[j];
            if (debugAt != nullptr && i % 10 == 0 && std::abs (double (t) / rateB - debugSeconds) < 0.6)
                std::printf ("  t %.2f evidence %d coherence median %.2f (bands %zu) delay %.2f ms\n",
                             double (t) / rateB, int (evidenceOf (i)), v.coherence.median, v.coherence.bands, v.delayMs);
            if (! v.keep)
                edited[i] = 0;
        }
    }

    // One region per run of marked frames, runs bridging gaps shorter than
    // 60 ms; runs under 30 ms are left out.
    void appendEdited (const Comparison& comparison, const EditMarks& marks, int64_t eh, double rateB,
                       const std::vector<uint8_t>& edited, std::vector<ChangeRegion>& regions)
    {
        const int64_t n = int64_t (edited.size());
        const auto frames = [&] (double seconds)
        {
            const double x = seconds * rateB / double (eh);
            return x >= 1.0 ? int64_t (std::lround (std::min (x, 1.0e9))) : int64_t (1);
        };
        const int64_t maxGap = frames (0.06), minLength = frames (0.03);
        const int64_t length = comparison.b->audio.getNumSamples();
        const bool debug = std::getenv ("KVR_REGION_DEBUG") != nullptr;

        for (int64_t s = 0; s < n;)
        {
            if (! edited[size_t (s)])
            {
                ++s;
                continue;
            }
            int64_t last = s;
            for (int64_t j = s + 1; j < n && j - last <= maxGap; ++j)
                if (edited[size_t (j)])
                    last = j;
            const int64_t end = last + 1;
            const int64_t first = s;
            s = end;
            if (end - first < minLength)
                continue;

            ChangeRegion r;
            r.kind = ChangeRegion::Kind::Edited;
            r.bStart = std::max<int64_t> (0, first * eh - eh / 2);
            r.bEnd = std::min<int64_t> (length, last * eh + eh / 2);

            int count = 0;
            double change = 0.0;
            std::map<int, int> tally;
            int evidence = 0;
            for (int64_t f = first; f < end; ++f)
            {
                evidence |= size_t (f) < marks.evidence.size() ? marks.evidence[size_t (f)] : 0;
                if (! edited[size_t (f)])
                    continue;
                ++count;
                change += size_t (f) < marks.change.size() ? double (marks.change[size_t (f)]) : 0.0;
                ++tally[size_t (f) < marks.channel.size() ? int (marks.channel[size_t (f)]) : -1];
            }
            r.change = count > 0 ? float (change / count) : 0.0f;
            for (const auto& [channel, votes] : tally)
            {
                if (channel >= 0 && 10 * votes >= 7 * count)
                    r.channel = channel;
                if (channel >= 0 && channel < 32 && 10 * votes >= count)
                    r.channelBits |= 1u << channel;
            }
            // Frames that concern every channel make the region everybody's.
            if (const auto all = tally.find (-1); all != tally.end() && 10 * all->second >= count)
                r.channelBits = 0;

            if (debug)
                std::printf ("edit region %.3f..%.3f evidence bits %d (1 pitch 2 timing 4 level 8 degree 16 stretch)\n",
                             double (r.bStart) / rateB, double (r.bEnd) / rateB, evidence);

            r.lowHz = 80.0f;
            r.highHz = 12000.0f;
            if (const Span* span = comparison.alignment->spanAt ((r.bStart + r.bEnd) / 2))
            {
                r.aStart = std::llround (double (r.bStart) + span->offset);
                r.aEnd = std::llround (double (r.bEnd) + span->offset);
            }
            regions.push_back (r);
        }
    }

    // A short Edited region at an edge of a moved stretch is the move itself,
    // already listed as Timing.
    std::vector<ChangeRegion> thinned (const std::vector<ChangeRegion>& regions, double rateB)
    {
        using Kind = ChangeRegion::Kind;
        const int64_t tolerance = int64_t (0.15 * rateB), maxLength = int64_t (0.3 * rateB);
        const auto near = [tolerance] (int64_t x, int64_t y) { return std::abs (x - y) <= tolerance; };
        std::vector<ChangeRegion> kept;
        for (const auto& r : regions)
        {
            bool echo = false;
            if (r.kind == Kind::Edited && r.bEnd - r.bStart <= maxLength)
                for (const auto& t : regions)
                    if (t.kind == Kind::Timing
                        && (near (r.bStart, t.bStart) || near (r.bEnd, t.bEnd) || near (r.bStart, t.bEnd)
                            || near (r.bEnd, t.bStart)))
                    {
                        echo = true;
                        break;
                    }
            if (! echo)
                kept.push_back (r);
        }
        return kept;
    }
}

std::vector<ChangeRegion> findEditRegions (const Comparison& comparison, bool matchLevel)
{
    const double rateB = comparison.b->sampleRate;
    std::vector<ChangeRegion> regions;

    const EditTrack* edit = comparison.edit.get();
    if (edit != nullptr && ! edit->marks (matchLevel).edited.empty() && edit->hop >= 1)
    {
        const auto& marks = edit->marks (matchLevel);
        auto edited = marks.edited;
        const DiffMap* map = comparison.diffMap.get();
        if (map != nullptr
            && (map->toneAmount >= toneWorthRetesting || map->dynamicsAmount >= dynamicsWorthRetesting))
            retest (comparison, marks, edit->hop, rateB, edited);
        appendEdited (comparison, marks, edit->hop, rateB, edited, regions);
    }

    appendNewInB (*comparison.alignment, rateB, regions);
    appendRemoved (*comparison.alignment, regions);
    appendMoved (comparison, regions);

    auto result = thinned (regions, rateB);
    std::stable_sort (result.begin(), result.end(),
                      [] (const ChangeRegion& x, const ChangeRegion& y) { return x.bStart < y.bStart; });
    return result;
}

} // namespace kvr
