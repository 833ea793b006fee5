#include "engine/compare/EditTrack.h"

#include "engine/toolkit/DspUtil.h"
#include "engine/toolkit/UpperMedian.h"
#include "engine/toolkit/UsableRate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace kvr
{
namespace
{
    constexpr double bottomHz = 80.0;
    constexpr double topHz = 12000.0;
    constexpr int bandsPerOctave = 24;        // 50-cent bands
    constexpr int progressEvery = 256;

    constexpr float pitchEvidenceCents = 3.0f;
    constexpr float timingEvidenceMs = 0.5f;
    constexpr double levelEvidenceDb = 1.0;
    constexpr double degreeEvidenceDb = 4.0;

    int orderOf (int size)
    {
        int order = 0;
        while ((1 << order) < size)
            ++order;
        return order;
    }

    // A track's reading at an edit frame: the nearest of its own frames, or
    // NaN when there is no track.
    float readAt (const std::vector<float>* values, int trackHop, int64_t frame, int hop)
    {
        if (values == nullptr || values->empty())
            return std::numeric_limits<float>::quiet_NaN();
        const int64_t own = std::max (1, trackHop);
        const int64_t index = std::clamp<int64_t> ((frame * hop + own / 2) / own, 0, int64_t (values->size()) - 1);
        return (*values)[size_t (index)];
    }

    // Which 50-cent band from 80 Hz each bin 0 .. N/2 falls in; -1 outside
    // 80 Hz .. fmax.
    std::vector<int> bandsOfBins (int n, double rate, int numBands)
    {
        const double fmax = std::min (0.45 * rate, topHz);
        std::vector<int> band (size_t (n / 2 + 1), -1);
        for (int k = 1; k <= n / 2; ++k)
        {
            const double f = k * rate / n;
            if (f >= bottomHz && f < fmax)
                band[size_t (k)] = std::min (int (std::floor (std::log2 (f / bottomHz) * 1200.0 / 50.0)), numBands - 1);
        }
        return band;
    }

    struct Layout
    {
        int64_t frames = 0;
        int hop = 1;
        int n = 256;
        int readable = 0;       // samples present in both buffers
        int channelsRead = 0;   // channels present in both buffers
        int nc = 1;
        int numBands = 0;
        int numGroups = 1;
        float gain = 1.0f;      // levelGain: A-on-B's level for the level-matched marks
        float signalScale = 1.0f;   // both signals' scale in the spectral test

        size_t group (int64_t f, int c, int g) const { return size_t ((f * nc + c) * numGroups + g); }
    };

    // One worker's FFT, frames and per-(channel, band) powers.
    struct FrameScratch
    {
        FrameScratch (const Layout& l)
            : fft (orderOf (l.n)),
              frame (size_t (l.n)), reA (size_t (l.n / 2 + 1)), imA (reA.size()), reB (reA.size()), imB (reA.size()),
              powerA (size_t (l.nc * l.numBands)), powerB (powerA.size()), channelDiff (size_t (l.nc)),
              matchedDiff (size_t (l.nc))
        {
        }

        dsputil::RealFFT fft;
        std::vector<float> frame, reA, imA, reB, imB, powerA, powerB;
        std::vector<double> channelDiff, matchedDiff;
    };

    struct Shared
    {
        std::vector<uint8_t> localFlag, matchedFlag;   // the local difference flag at each level of A
        std::vector<float> groupA, groupB;
        std::atomic<int64_t> audible { 0 }, nulls { 0 };
    };

    /** A difference in the frame at all: above -110 dB a sample and no more
        than 60 dB under the louder signal. Sets the frame's channel when one
        holds more than 70 % of it. */
    bool differs (double d2, double louder, const std::vector<double>& channelDiff, const Layout& l, int64_t f,
                  std::vector<int8_t>& channel)
    {
        if (! (d2 / l.hop > 1e-11 && d2 > louder * 1e-6))
            return false;
        if (l.nc >= 2)
        {
            int top = 0;
            for (int c = 1; c < l.nc; ++c)
                if (channelDiff[size_t (c)] > channelDiff[size_t (top)])
                    top = c;
            if (channelDiff[size_t (top)] > double (0.7f) * d2)
                channel[size_t (f)] = int8_t (top);
        }
        return true;
    }

    // The time-domain test of frame f: the local difference flag and the
    // channel that holds the difference, at both levels of A, and the null
    // count of A as rendered.
    void timeTest (const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB, const Layout& l,
                   int64_t f, FrameScratch& s, EditTrack& track, Shared& shared)
    {
        const int64_t t = f * l.hop;
        const int64_t from = std::max<int64_t> (0, t - l.hop / 2);
        const int64_t to = std::min<int64_t> (t + l.hop / 2, l.readable);

        const float g = l.gain;
        double d2 = 0.0, m2 = 0.0, ea = 0.0, eb = 0.0;
        for (int c = 0; c < l.channelsRead; ++c)
        {
            const float* a = aOnB.getReadPointer (c);
            const float* bb = b.getReadPointer (c);
            double dc = 0.0, mc = 0.0;
            for (int64_t i = from; i < to; ++i)
            {
                const float d = bb[i] - a[i];
                const float m = bb[i] - g * a[i];
                dc += double (d) * double (d);
                mc += double (m) * double (m);
                ea += double (a[i]) * double (a[i]);
                eb += double (bb[i]) * double (bb[i]);
            }
            s.channelDiff[size_t (c)] = dc;
            s.matchedDiff[size_t (c)] = mc;
            d2 += dc;
            m2 += mc;
        }

        const double louder = std::max (ea, eb);
        if (differs (d2, louder, s.channelDiff, l, f, track.channel))
            shared.localFlag[size_t (f)] = 1;
        const double matchedLouder = std::max (double (g) * double (g) * ea, eb);
        if (differs (m2, matchedLouder, s.matchedDiff, l, f, track.levelMatched.channel))
            shared.matchedFlag[size_t (f)] = 1;

        // 90 dB of null: a difference that no listener could hear over the
        // material, as in a bit-identical or dither-only render.
        if (louder / l.hop > 1e-8)
        {
            shared.audible.fetch_add (1, std::memory_order_relaxed);
            if (d2 <= louder * 1e-9)
                shared.nulls.fetch_add (1, std::memory_order_relaxed);
        }
    }

    // The mean absolute dB difference over the frame's bands, A's powers
    // scaled by aScale. Bands 50 dB below the frame's peak are left out, and
    // each band's reading is floored 60 dB below its louder side, so that a
    // band empty in one signal counts as a bounded change.
    float changeOf (const FrameScratch& s, const Layout& l, float aScale, float peak, float norm)
    {
        double sum = 0.0;
        int count = 0;
        for (int c = 0; c < l.nc; ++c)
        {
            for (int band = 0; band < l.numBands; ++band)
            {
                const float pa = aScale * s.powerA[size_t (c * l.numBands + band)];
                const float pb = s.powerB[size_t (c * l.numBands + band)];
                const float mx = std::max (pa, pb);
                if (mx >= peak * 1e-5f && mx / norm >= 1e-10f)
                {
                    const float floor = mx * 1e-6f;
                    sum += std::abs (10.0f * std::log10 (std::max (floor, pa)) - 10.0f * std::log10 (std::max (floor, pb)));
                    ++count;
                }
            }
        }
        return count > 0 ? float (sum / count) : 0.0f;
    }

    // A windowed frame times signalScale, a power of two: exact, and nothing
    // to do for every capture within the headroom ceiling.
    void scale (std::vector<float>& frame, float signalScale)
    {
        if (signalScale != 1.0f)
            for (auto& v : frame)
                v *= signalScale;
    }

    // The spectral test of frame f: the frame's change in dB at both levels of
    // A and its octave group energies.
    void spectralTest (const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB, const Layout& l,
                       const std::vector<float>& window, const std::vector<int>& bandOfBin, int firstBin,
                       int lastBin, int64_t f, FrameScratch& s, EditTrack& track, Shared& shared)
    {
        const int64_t start = f * l.hop - l.n / 2;
        if (start < 0 || start + l.n > l.readable || l.channelsRead == 0 || l.numBands == 0)
            return;

        std::fill (s.powerA.begin(), s.powerA.end(), 0.0f);
        std::fill (s.powerB.begin(), s.powerB.end(), 0.0f);
        for (int c = 0; c < l.nc; ++c)
        {
            const float* a = aOnB.getReadPointer (c, int (start));
            for (int i = 0; i < l.n; ++i)
                s.frame[size_t (i)] = window[size_t (i)] * a[i];
            scale (s.frame, l.signalScale);
            s.fft.forward (s.frame.data(), s.reA.data(), s.imA.data());

            const float* bb = b.getReadPointer (c, int (start));
            for (int i = 0; i < l.n; ++i)
                s.frame[size_t (i)] = window[size_t (i)] * bb[i];
            scale (s.frame, l.signalScale);
            s.fft.forward (s.frame.data(), s.reB.data(), s.imB.data());

            float* pa = s.powerA.data() + c * l.numBands;
            float* pb = s.powerB.data() + c * l.numBands;
            for (int k = firstBin; k <= lastBin; ++k)
            {
                const int band = bandOfBin[size_t (k)];
                if (band < 0)
                    continue;
                pa[band] += s.reA[size_t (k)] * s.reA[size_t (k)] + s.imA[size_t (k)] * s.imA[size_t (k)];
                pb[band] += s.reB[size_t (k)] * s.reB[size_t (k)] + s.imB[size_t (k)] * s.imB[size_t (k)];
            }
        }

        // norm is the power of a full-scale sine's bin under the Hann window
        // times four; 1e-10 of it (-100 dB) is silence for this test.
        const float norm = float (l.n) * float (l.n) * 0.25f;
        float peak = 0.0f;
        for (size_t i = 0; i < s.powerA.size(); ++i)
            peak = std::max ({ peak, s.powerA[i], s.powerB[i] });
        if (peak / norm >= 1e-10f)
        {
            for (int c = 0; c < l.nc; ++c)
                for (int band = 0; band < l.numBands; ++band)
                {
                    const size_t g = l.group (f, c, band / bandsPerOctave);
                    shared.groupA[g] += s.powerA[size_t (c * l.numBands + band)];
                    shared.groupB[g] += s.powerB[size_t (c * l.numBands + band)];
                }
            track.change[size_t (f)] = changeOf (s, l, 1.0f, peak, norm);
        }

        const float g2 = l.gain * l.gain;
        float matchedPeak = 0.0f;
        for (size_t i = 0; i < s.powerA.size(); ++i)
            matchedPeak = std::max ({ matchedPeak, g2 * s.powerA[i], s.powerB[i] });
        if (matchedPeak / norm >= 1e-10f)
            track.levelMatched.change[size_t (f)] = changeOf (s, l, g2, matchedPeak, norm);
    }

    // Some octave group of some channel differs by at least 1 dB over the
    // frames f - r .. f + r, A's energies scaled by aScale; groups 30 dB below
    // the loudest do not count.
    bool levelHit (const Layout& l, const Shared& shared, int64_t f, int64_t r, double aScale,
                   std::vector<double>& sumA, std::vector<double>& sumB)
    {
        std::fill (sumA.begin(), sumA.end(), 0.0);
        std::fill (sumB.begin(), sumB.end(), 0.0);
        for (int64_t g = std::max<int64_t> (0, f - r); g <= std::min (f + r, l.frames - 1); ++g)
        {
            const size_t base = l.group (g, 0, 0);
            for (size_t i = 0; i < sumA.size(); ++i)
            {
                sumA[i] += shared.groupA[base + i];
                sumB[i] += shared.groupB[base + i];
            }
        }
        if (aScale != 1.0)
            for (auto& a : sumA)
                a *= aScale;

        double top = 0.0;
        for (size_t i = 0; i < sumA.size(); ++i)
            top = std::max ({ top, sumA[i], sumB[i] });
        for (size_t i = 0; i < sumA.size(); ++i)
            if (sumA[i] > 0.0 && sumB[i] > 0.0 && std::max (sumA[i], sumB[i]) >= top * 0.001
                && std::abs (10.0 * std::log10 (sumB[i] / sumA[i])) >= levelEvidenceDb)
                return true;
        return false;
    }

    bool degreeHit (const EditMarks& marks, int64_t f, int64_t frames)
    {
        double sum = 0.0;
        int n = 0;
        for (int64_t g = std::max<int64_t> (0, f - 2); g <= std::min<int64_t> (f + 2, frames - 1); ++g, ++n)
            sum += marks.change[size_t (g)];
        return sum / n >= degreeEvidenceDb;
    }

    struct TimingRun
    {
        int64_t first = 0, last = 0;
        float median = 0.0f;
    };

    // Runs of consecutive timing frames with the (upper) median of their values.
    std::vector<TimingRun> timingRuns (const std::vector<std::pair<int64_t, float>>& frames)
    {
        std::vector<TimingRun> runs;
        std::vector<float> values;
        for (size_t i = 0; i < frames.size();)
        {
            size_t j = i + 1;
            while (j < frames.size() && frames[j].first == frames[j - 1].first + 1)
                ++j;
            values.clear();
            for (size_t k = i; k < j; ++k)
                values.push_back (frames[k].second);
            runs.push_back ({ frames[i].first, frames[j - 1].first, upperMedian (values) });
            i = j;
        }
        return runs;
    }

    // Two nearby runs of about the same timing offset, with difference all
    // the way between them, are one stretch of material moved in time: the
    // frames between, where the envelopes gave no reading, belong to it too.
    void markStretches (EditMarks& marks, const std::vector<uint8_t>& localFlag, const std::vector<TimingRun>& runs,
                        int64_t maxGap)
    {
        for (size_t i = 0; i + 1 < runs.size(); ++i)
        {
            const auto& earlier = runs[i];
            const auto& later = runs[i + 1];
            if (later.first - earlier.last > maxGap)
                continue;
            const float m = std::max (std::abs (earlier.median), std::abs (later.median));
            const float tolerance = std::max (0.25f * m, 0.3f);
            if (std::abs (later.median - earlier.median) > tolerance)
                continue;
            bool joined = true;
            for (int64_t f = earlier.last; f <= later.first && joined; ++f)
                joined = localFlag[size_t (f)] != 0;
            if (! joined)
                continue;
            for (int64_t f = earlier.first; f <= later.last; ++f)
            {
                marks.edited[size_t (f)] = 1;
                marks.evidence[size_t (f)] |= EditTrack::stretch;
            }
        }
    }

    /** The pitch and timing tracks the evidence reads; either may be null. */
    struct Readings
    {
        const PitchTrack* pitch;
        const TimingTrack* timing;
    };

    // The evidence of every locally flagged frame inside a matched span, at
    // one level of A (aScale on its energies), then the stretches between
    // runs of timing frames. Frames outside the spans lose their local flag.
    void classify (const Layout& l, const Shared& shared, std::vector<uint8_t>& localFlag, double aScale,
                   const Alignment& alignment, const Readings& readings, double rate, EditMarks& marks)
    {
        const auto* pitchValues = readings.pitch != nullptr ? &readings.pitch->cents : nullptr;
        const auto* timingValues = readings.timing != nullptr ? &readings.timing->values : nullptr;
        const int pitchHopUsed = readings.pitch != nullptr ? readings.pitch->hop : 1;
        const int timingHopUsed = readings.timing != nullptr ? readings.timing->hop : 1;
        const int64_t levelReach = std::max (1L, std::lround (0.05 * rate / l.hop));
        std::vector<double> sumA (size_t (l.nc * l.numGroups)), sumB (sumA.size());
        std::vector<std::pair<int64_t, float>> timingFrames;

        for (int64_t f = 0; f < l.frames; ++f)
        {
            if (localFlag[size_t (f)] == 0)
                continue;
            if (alignment.spanAt (f * l.hop) == nullptr)
            {
                localFlag[size_t (f)] = 0;
                continue;
            }

            const float cents = readAt (pitchValues, pitchHopUsed, f, l.hop);
            const bool pitchHit = std::abs (cents) >= pitchEvidenceCents;   // NaN never hits
            const float ms = readAt (timingValues, timingHopUsed, f, l.hop);
            uint8_t bits = 0;
            if (std::abs (ms) >= timingEvidenceMs)
            {
                bits = EditTrack::timing | (pitchHit ? EditTrack::pitch : 0);
                timingFrames.emplace_back (f, ms);
            }
            else if (pitchHit)
                bits = EditTrack::pitch;
            else if (levelHit (l, shared, f, levelReach, aScale, sumA, sumB))
                bits = EditTrack::level;
            else if (degreeHit (marks, f, l.frames))
                bits = EditTrack::degree;

            marks.evidence[size_t (f)] = bits;
            marks.edited[size_t (f)] = bits != 0 ? 1 : 0;
        }

        markStretches (marks, localFlag, timingRuns (timingFrames), std::lround (rate / l.hop));
    }

    std::shared_ptr<EditTrack> build (const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB,
                                      const Alignment& alignment, double rate, const PitchTrack* pitch,
                                      const TimingTrack* timing, float levelGain, const ProgressFn& progress,
                                      float signalScale)
    {
        auto track = std::make_shared<EditTrack>();
        Layout l;
        l.hop = track->hop = editHop (rate);
        l.frames = b.getNumSamples() / l.hop + 1;
        // A gain that is no number would make every frame differ: none matches nothing.
        l.gain = track->levelGain = std::isfinite (levelGain) ? levelGain : 0.0f;
        l.signalScale = signalScale;
        for (EditMarks* marks : { static_cast<EditMarks*> (track.get()), &track->levelMatched })
        {
            marks->change.assign (size_t (l.frames), 0.0f);
            marks->edited.assign (size_t (l.frames), 0);
            marks->channel.assign (size_t (l.frames), -1);
            marks->evidence.assign (size_t (l.frames), 0);
        }
        if (! usableRate (rate))
            return track;

        l.n = editWindowSize (rate);
        l.readable = std::min (b.getNumSamples(), aOnB.getNumSamples());
        l.channelsRead = std::min (b.getNumChannels(), aOnB.getNumChannels());
        l.nc = std::max (1, l.channelsRead);
        const double fmax = std::min (0.45 * rate, topHz);
        l.numBands = std::max (0, int (std::floor (std::log2 (fmax / bottomHz) * 1200.0 / 50.0)));
        l.numGroups = l.numBands / bandsPerOctave + 1;

        std::vector<float> window (size_t (l.n));
        for (int i = 0; i < l.n; ++i)
            window[size_t (i)] = float (0.5 - 0.5 * std::cos (2.0 * M_PI * i / l.n));
        const auto bandOfBin = bandsOfBins (l.n, rate, l.numBands);
        int firstBin = l.n / 2 + 1, lastBin = 0;
        for (int k = 0; k <= l.n / 2; ++k)
        {
            if (bandOfBin[size_t (k)] >= 0)
            {
                firstBin = std::min (firstBin, k);
                lastBin = k;
            }
        }

        Shared shared;
        shared.localFlag.assign (size_t (l.frames), 0);
        shared.matchedFlag.assign (size_t (l.frames), 0);
        shared.groupA.assign (size_t (l.frames * l.nc * l.numGroups), 0.0f);
        shared.groupB.assign (shared.groupA.size(), 0.0f);

        Workers workers (workerCount());
        const bool finished = workers.run ([&] (int w)
        {
            FrameScratch scratch (l);
            workers.deal (w, l.frames, [&] (int64_t f)
            {
                if (w == 0 && f % progressEvery == 0 && ! workers.report (progress, 0.0f))
                    return;
                timeTest (b, aOnB, l, f, scratch, *track, shared);
                spectralTest (b, aOnB, l, window, bandOfBin, firstBin, lastBin, f, scratch, *track, shared);
            });
        });
        if (! finished)
            return nullptr;

        const int64_t audible = shared.audible.load();
        track->nullShare = audible > 0 ? float (double (shared.nulls.load()) / double (audible)) : 0.0f;

        const auto readings = Readings { pitch, timing };
        classify (l, shared, shared.localFlag, 1.0, alignment, readings, rate, *track);
        const double g = double (l.gain);
        classify (l, shared, shared.matchedFlag, g * g, alignment, readings, rate, track->levelMatched);
        return track;
    }
}

int editHop (double rate)
{
    if (! usableRate (rate))
        return 1;
    return int (std::max (1L, std::lround (0.01 * rate)));
}

int editWindowSize (double rate)
{
    return trackFftSize (0.043, rate);
}

std::shared_ptr<EditTrack> measureEdit (const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB,
                                        const Alignment& alignment, double rate, const PitchTrack* pitch,
                                        const TimingTrack* timing, float levelGain, const ProgressFn& progress,
                                        float signalScale)
{
    std::shared_ptr<EditTrack> track;
    const auto measure = [&]
    {
        track = build (b, aOnB, alignment, rate, pitch, timing, levelGain, progress, signalScale);
    };
    if (! guarded (measure))
        return nullptr;
    return track;
}

} // namespace kvr
