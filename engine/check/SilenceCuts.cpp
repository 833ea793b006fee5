// Cuts to and from silence: places where a channel stops or starts dead
// instead of fading. The per-channel search, the rule that keeps or drops a
// candidate, and the steps that pair and widen the cuts of all channels.

#include "engine/check/GlitchStages.h"

#include "engine/toolkit/DspUtil.h"
#include "engine/toolkit/Headroom.h"
#include "engine/check/SampleLevels.h"
#include "platform/PerThread.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

namespace kvr::glitch
{
namespace
{
    using levels::finiteOrZero;
    using levels::magnitudeDb;
    using levels::peakOf;
    using levels::rmsDb;

    // The running sums are summed afresh this often, which bounds their
    // rounding drift; it is also where the search polls for a stop.
    constexpr int64_t resumInterval = 1048576;

    // Whether some window is loud is decided a stretch of positions at a
    // time, from the peak of the samples that leave the windows there.
    constexpr int64_t loudStretch = 4096;

    // A drop-out to digital silence: the quiet side's 10 ms at or under
    // -120 dBFS (exact zeros read -300) while the loud side's 10 ms RMS is at
    // least -40 dBFS. Music that fades or decays into silence lies under
    // -40 dBFS by the time it meets the zeros, so such a candidate is a cut
    // whatever the flatness at the step and however small the step: a dense
    // mix is tonal over 128 samples as often as not, and a stop near a zero
    // crossing steps by far less than the loud side's level. The loud side's
    // noise test (a noise burst cut off) and the 1 ms refinement still hold.
    constexpr float digitalSilenceDb = -120.0f;
    constexpr float loudBeforeSilenceDb = -40.0f;

    bool meetsDigitalSilence (float loudDb, float quietDb) noexcept
    {
        return quietDb <= digitalSilenceDb && loudDb >= loudBeforeSilenceDb;
    }

    // A Hann window of n points, w_i = 0.5 - 0.5·cos (i·2π·(1/n)), the argument
    // and the value formed in double and the value rounded to float.
    template <size_t n>
    const std::array<float, n>& hannWindow()
    {
        static const auto window = []
        {
            std::array<float, n> w {};
            for (size_t i = 0; i < n; ++i)
                w[i] = float (0.5 - 0.5 * std::cos (double (i) * 6.283185307179586 * (1.0 / double (n))));
            return w;
        }();
        return window;
    }

    // Geometric over arithmetic mean of the power spectrum over bins firstBin
    // to n/2: near 1 for noise or a click, near 0 for a few strong partials.
    // The lowest bins are left out so that a DC offset or rumble under the
    // stretch does not make it look peaky.
    template <size_t n>
    struct FlatnessMeter
    {
        dsputil::RealFFT fft { n == 128 ? 7 : 9 };
        std::array<float, n> windowed {};
        std::array<float, n / 2 + 1> re {}, im {};

        float measure (const float* x, int firstBin)
        {
            const auto& w = hannWindow<n>();
            for (size_t i = 0; i < n; ++i)
                windowed[i] = finiteOrZero (x[i]) * w[i];
            const float flatness = flatnessOf (firstBin);
            if (std::isfinite (flatness))
                return flatness;

            // The transform of samples near float's limit passed its range.
            // The ratio does not depend on the level: the stretch is measured
            // again brought down by a power of two.
            for (size_t i = 0; i < n; ++i)
                windowed[i] = finiteOrZero (x[i]) * w[i];
            const float level = headroom::scaleFor (headroom::peakOf (windowed.data(), int64_t (n)));
            for (auto& v : windowed)
                v *= level;
            return flatnessOf (firstBin);
        }

        float flatnessOf (int firstBin)
        {
            fft.forward (windowed.data(), re.data(), im.data());

            double logSum = 0.0, sum = 0.0;
            for (size_t k = size_t (firstBin); k <= n / 2; ++k)
            {
                const double p = double (re[k]) * double (re[k]) + double (im[k]) * double (im[k]) + 1.0e-20;
                logSum += std::log (p);
                sum += p;
            }
            const double bins = double (n / 2 + 1 - size_t (firstBin));
            return float (std::exp (logSum / bins) / (sum / bins));
        }
    };

    // Per-thread meters, made on first use in a thread and freed with it.
    // Kept under a key of the thread library rather than in a thread_local,
    // whose first use on a thread started after memory ran out ends the
    // process (platform/PerThread.h); here that shows as std::bad_alloc.
    template <size_t n>
    FlatnessMeter<n>& meter()
    {
        static platform::PerThread<std::unique_ptr<FlatnessMeter<n>>> perThread;
        auto* m = perThread.get();
        if (m == nullptr)
            throw std::bad_alloc();
        if (*m == nullptr)
            *m = std::make_unique<FlatnessMeter<n>>();
        return **m;
    }

    // One channel as the cut search sees it.
    struct Channel
    {
        const float* x;
        int64_t n;
        int index;
    };

    // The flag rule: a candidate becomes a flag unless its spectrum around the
    // step is peaky (a fast but smooth level change, not a cut; never asked of
    // a drop-out to digital silence), its loud side is noise-like (a gated
    // noise floor), or its loud side is quiet while its quiet side is not
    // silent (a soft passage, not a drop-out).
    void makeCutFlag (const Channel& c, Click::Kind kind, int64_t position, float jump, float loudDb,
                      float loudPeak, float quietDb, std::vector<Click>& out)
    {
        const float flat = flatnessAt (c.x, std::min (c.n - 64, std::max<int64_t> (64, position)), c.n);

        if (position > 0 && position < c.n)
        {
            if (flat < 0.04 && ! meetsDigitalSilence (loudDb, quietDb))
                return;

            if (c.n >= 512)
            {
                int64_t start = kind == Click::Kind::CutToSilence ? position - 512 : std::min (c.n - 512, position);
                start = std::max<int64_t> (0, start);
                if (meter<512>().measure (c.x + start, 2) >= 0.05)
                    return;
            }

            if (loudDb < -24.0f && quietDb > -80.0f)
                return;
        }

        Click flag;
        flag.kind = kind;
        flag.position = position;
        flag.channel = c.index;
        flag.channelMask = Click::maskFor (c.index);
        flag.jumpDb = magnitudeDb (jump);
        flag.levelDb = magnitudeDb (loudPeak);
        flag.scoreDb = flag.jumpDb - loudDb;
        flag.flatness = flat;
        out.push_back (flag);
    }

    // The largest level change between 1 ms windows either side of the points
    // p = n - w2, n - w2 + 2, ..., n + w2: a drop measures before - after, a
    // rise after - before. A cut is sharp on this scale; a fast fade is not.
    float sharpestChange (const Channel& c, int64_t at, const CutLengths& len, bool drop)
    {
        float best = -200.0f;
        for (int64_t p = at - len.w2; p <= at + len.w2; p += 2)
        {
            const float before = rmsDb (c.x, std::max<int64_t> (0, p - len.w1), std::min (p, c.n));
            const float after = rmsDb (c.x, std::max<int64_t> (0, p), std::min (p + len.w1, c.n));
            best = std::max (best, drop ? before - after : after - before);
        }
        return best;
    }

    inline double square (float v) noexcept
    {
        const double d = finiteOrZero (v);
        return d * d;
    }

    double sumOfSquares (const float* x, int64_t a, int64_t b) noexcept
    {
        double s = 0.0;
        for (int64_t i = a; i < b; ++i)
            s += square (x[i]);
        return s;
    }

    // Whether the sample that just left either window of position n took
    // the rest's precision with it: it held more than 2^24 times the energy
    // that stays (which was added to it, and rounded to its scale), or the
    // rounding left a sum below 0. A lone sample far above the material
    // around it (1e15 over music) does this; the window is then summed afresh.
    bool lostPrecision (const float* x, int64_t n, int64_t w, double sumBefore, double sumAfter) noexcept
    {
        constexpr double ratio = 16777216.0;
        return square (x[n - 1]) > ratio * sumAfter || square (x[n - w - 1]) > ratio * sumBefore;
    }

    // The capture's own start and end: a channel that begins or ends on sound.
    void findEdgeCuts (const Channel& c, const CutLengths& len, std::vector<Click>& out)
    {
        if (len.w >= c.n)
            return;

        const float headPeak = peakOf (c.x, 0, std::min (len.w5, c.n));
        const float first = std::abs (finiteOrZero (c.x[0]));
        if (magnitudeDb (headPeak) >= -40.0f && first >= 0.25f * headPeak)
        {
            Click flag;
            flag.kind = Click::Kind::CutFromSilence;
            flag.position = 0;
            flag.channel = c.index;
            flag.channelMask = Click::maskFor (c.index);
            flag.jumpDb = magnitudeDb (first);
            flag.levelDb = magnitudeDb (headPeak);
            flag.scoreDb = flag.jumpDb - rmsDb (c.x, 0, len.w);
            flag.flatness = flatnessAt (c.x, std::min<int64_t> (c.n, 128) - 64, c.n);
            out.push_back (flag);
        }

        const float tailPeak = peakOf (c.x, std::max<int64_t> (0, c.n - len.w5), c.n);
        const float last = std::abs (finiteOrZero (c.x[c.n - 1]));
        if (magnitudeDb (tailPeak) >= -40.0f && last >= 0.25f * tailPeak)
            makeCutFlag (c, Click::Kind::CutToSilence, c.n, last, rmsDb (c.x, std::max<int64_t> (0, c.n - len.w), c.n),
                         tailPeak, -200.0f, out);
    }

    /** The running sums of the cut search, carried from stretch to stretch. */
    struct WindowSums
    {
        double before = 0.0, after = 0.0;
    };

    // The cut search over positions [from, to) of one channel; false when
    // stopped. A loud stretch is one where some sample beyond the headroom
    // ceiling leaves a window: it may leave only the rounding of the rest
    // behind, so each of its positions asks, and sums afresh where that
    // happened. Every other stretch keeps its running sums untouched.
    template <bool loud>
    bool searchStretch (const Channel& c, int numChannels, const CutLengths& len, Workers& workers, int worker,
                        const ProgressFn& progress, int64_t from, int64_t to, WindowSums& sums, std::vector<Click>& out)
    {
        const int64_t w = len.w;
        const float* x = c.x;
        double& sumBefore = sums.before;
        double& sumAfter = sums.after;
        for (int64_t n = from; n < to; ++n)
        {
            const bool poll = n % resumInterval == 0;
            if (poll)
            {
                if (workers.stopped())
                    return false;
                if (worker == 0 && ! workers.report (progress, float (c.index) / float (numChannels)))
                    return false;
            }
            if (n == w || poll)
            {
                sumBefore = sumOfSquares (x, n - w, n);
                sumAfter = sumOfSquares (x, n, n + w);
            }
            else
            {
                sumAfter = sumAfter + (square (x[n + w - 1]) - square (x[n - 1]));
                sumBefore = sumBefore + (square (x[n - 1]) - square (x[n - w - 1]));
                if constexpr (loud)
                {
                    if (lostPrecision (x, n, w, sumBefore, sumAfter))
                    {
                        sumBefore = sumOfSquares (x, n - w, n);
                        sumAfter = sumOfSquares (x, n, n + w);
                    }
                }
            }

            // A step under 1e-4 is no cut, except into or out of digital
            // silence, where a step of any size counts; where nothing steps
            // at all (inside silence) nothing is looked at.
            const float rawStep = std::abs (finiteOrZero (x[n]) - finiteOrZero (x[n - 1]));
            const bool smallStep = rawStep < 1.0e-4;
            if (smallStep && ! (rawStep > 0.0f))
                continue;

            // Both level tests need the two 10 ms levels 12 dB apart. Sums
            // within a factor of 10 of each other (nearly every position) are
            // passed over before any division or logarithm: the 2 dB to spare
            // dwarf the rounding of the levels, so this decides nothing the
            // tests would not.
            const double energyBefore = std::max (0.0, sumBefore), energyAfter = std::max (0.0, sumAfter);
            if (energyBefore <= 10.0 * energyAfter && energyAfter <= 10.0 * energyBefore)
                continue;

            // Neighbours near float's limit, of opposite signs, step past it.
            const float g = std::min (rawStep, std::numeric_limits<float>::max());
            const double meanBefore = energyBefore / double (w) + 1.0e-30;
            const double meanAfter = energyAfter / double (w) + 1.0e-30;
            const float jumpDb = 20.0f * std::log10 (g);
            const float before = float (10.0 * std::log10 (meanBefore));
            const float after = float (10.0 * std::log10 (meanAfter));
            const bool intoSilence = meetsDigitalSilence (before, after);
            const bool outOfSilence = meetsDigitalSilence (after, before);
            if (smallStep && ! intoSilence && ! outOfSilence)
                continue;

            if (before - after >= 12.0f && before >= -100.0f && (jumpDb >= before - 6.0f || intoSilence)
                && len.w2 >= 0 && sharpestChange (c, n, len, true) >= 12.0f)
            {
                makeCutFlag (c, Click::Kind::CutToSilence, n, g, before,
                             peakOf (x, std::max<int64_t> (0, n - len.w5), std::min (n, c.n)), after, out);
            }
            else if (after - before >= 12.0f && after >= -100.0f && (jumpDb >= after - 6.0f || outOfSilence)
                     && len.w2 >= 0 && sharpestChange (c, n, len, false) >= 12.0f)
            {
                makeCutFlag (c, Click::Kind::CutFromSilence, n, g, after,
                             peakOf (x, n, std::min (n + len.w5, c.n)), before, out);
            }
        }
        return true;
    }

    // The cut search of one channel, a stretch of positions at a time.
    // Returns early, leaving the cancel flag set, when stopped.
    void searchChannel (const Channel& c, int numChannels, const CutLengths& len, Workers& workers, int worker,
                        const ProgressFn& progress, std::vector<Click>& out)
    {
        findEdgeCuts (c, len, out);

        const int64_t w = len.w;
        if (w <= 0 || 2 * w >= c.n)
            return;

        WindowSums sums;
        for (int64_t from = w; from + w < c.n; from += loudStretch)
        {
            const int64_t to = std::min (from + loudStretch, c.n - w);
            // The samples that leave a window at these positions.
            const int64_t first = std::max<int64_t> (0, from - w - 1);
            const bool loud = headroom::peakOf (c.x + first, to - 1 - first) > headroom::ceiling;
            if (! (loud ? searchStretch<true> (c, numChannels, len, workers, worker, progress, from, to, sums, out)
                        : searchStretch<false> (c, numChannels, len, workers, worker, progress, from, to, sums, out)))
                return;
        }
    }

    std::vector<int64_t> positionsOf (const std::vector<Click>& flags, Click::Kind kind)
    {
        std::vector<int64_t> positions;
        for (const auto& f : flags)
            if (f.kind == kind)
                positions.push_back (f.position);
        std::sort (positions.begin(), positions.end());
        return positions;
    }
}

//==============================================================================
CutLengths::CutLengths (double rate)
    : w (levels::roundedSamples (0.01 * rate)),
      w5 (levels::roundedSamples (0.005 * rate)),
      w2 (levels::roundedSamples (0.002 * rate)),
      w1 (std::max<int64_t> (8, levels::roundedSamples (0.001 * rate))),
      q (w / 4),
      wp (std::max<int64_t> (4, levels::roundedSamples (0.001 * rate)))
{
}

float flatnessAt (const float* x, int64_t centre, int64_t length)
{
    if (centre < 64 || centre + 64 > length)
        return 0.0f;
    return meter<128>().measure (x + centre - 64, 2);
}

bool findCuts (const CapturedAudio& capture, std::vector<Click>& out, const ProgressFn& progress)
{
    const int numChannels = capture.audio.getNumChannels();
    const int64_t length = capture.audio.getNumSamples();
    const CutLengths len (capture.sampleRate);

    std::vector<std::vector<Click>> perChannel ((size_t) numChannels);
    Workers workers (workerCount (numChannels));
    workers.run ([&] (int worker)
    {
        workers.deal (worker, numChannels, [&] (int64_t ch)
        {
            const Channel c { capture.audio.getReadPointer (int (ch)), length, int (ch) };
            searchChannel (c, numChannels, len, workers, worker, progress, perChannel[size_t (ch)]);
        });
    }, Workers::Qos::followCaller);

    if (workers.stopped())
        return false;

    size_t total = out.size();
    for (const auto& list : perChannel)
        total += list.size();
    out.reserve (total);
    for (const auto& list : perChannel)
        out.insert (out.end(), list.begin(), list.end());
    return true;
}

bool applyOpeningRule (std::vector<Click>& flags, double rate, const ProgressFn& progress)
{
    const int64_t window = levels::truncatedSamples (2.0 * rate);
    const auto stops = positionsOf (flags, Click::Kind::CutToSilence);

    std::vector<Click> kept;
    kept.reserve (flags.size());
    for (size_t i = 0; i < flags.size(); ++i)
    {
        if ((i + 1) % 256 == 0 && ! report (progress, 0.98f))
            return false;

        const auto& f = flags[i];
        if (f.kind == Click::Kind::CutFromSilence && f.position > 0)
        {
            // The nearest stop strictly before the start decides: if it is not
            // within the window, no earlier one is.
            const auto after = std::lower_bound (stops.begin(), stops.end(), f.position);
            if (after == stops.begin() || f.position - *std::prev (after) >= window)
                continue;
        }
        kept.push_back (f);
    }
    flags.swap (kept);
    return true;
}

bool findPartners (const CapturedAudio& capture, const std::vector<Click>& flags, std::vector<Click>& partners,
                   const ProgressFn& progress)
{
    const int64_t n = capture.audio.getNumSamples();
    const CutLengths len (capture.sampleRate);
    const int64_t window = levels::truncatedSamples (2.0 * capture.sampleRate);
    // A coarse step of 0 (rates below 400 Hz) would never leave the loop.
    const int64_t step = std::max<int64_t> (1, len.q);
    const auto starts = positionsOf (flags, Click::Kind::CutFromSilence);

    int examined = 0;
    for (const auto& cut : flags)
    {
        if (cut.kind != Click::Kind::CutToSilence || cut.position >= n)
            continue;
        if (++examined % 16 == 0 && ! report (progress, 0.99f))
            return false;

        const int64_t p = cut.position;
        const auto next = std::upper_bound (starts.begin(), starts.end(), p);
        if (next != starts.end() && *next - p < window)
            continue;   // its return is flagged already

        const float* x = capture.audio.getReadPointer (cut.channel);
        const float before = rmsDb (x, std::max<int64_t> (0, p - len.w), std::min (p, n));
        const float threshold = before - 6.0f;

        // Coarse: 10 ms windows stepped by a quarter of their length until one
        // comes back to within 6 dB of the level before the drop.
        int64_t e = p + 2 * len.w;
        if (e > n)
            continue;
        int64_t s = p + len.w;
        int64_t a = 0;
        float level = -200.0f;
        bool found = false;
        for (;;)
        {
            if (s - p >= window)
                break;
            a = std::max<int64_t> (0, s);
            level = rmsDb (x, a, e);
            if (level >= threshold)
            {
                found = true;
                break;
            }
            s += step;
            e = s + len.w;
            if (e > n)
                break;
        }
        if (! found || level > before + 10.0f)
            continue;   // nothing comes back, or something much louder than what stopped

        // Fine: the first 1 ms window within the last coarse step that reaches
        // the level.
        int64_t j = s, windowStart = a;
        const int64_t j0 = std::max (s - len.w, p + len.wp);
        if (! (j0 + len.wp > n || j0 > s))
        {
            for (int64_t k = j0; k <= s && k + len.wp <= n; ++k)
            {
                if (rmsDb (x, std::max<int64_t> (0, k), k + len.wp) >= threshold)
                {
                    j = k;
                    windowStart = std::max<int64_t> (0, k);
                    break;
                }
            }
        }

        const int64_t stop = std::min (j + len.w, n);
        if (rmsDb (x, windowStart, stop) > before + 10.0f)
            continue;

        Click partner;
        partner.kind = Click::Kind::CutFromSilence;
        partner.position = j;
        partner.channel = cut.channel;
        partner.channelMask = cut.channelMask;
        partner.levelDb = magnitudeDb (peakOf (x, windowStart, stop));
        partner.jumpDb = magnitudeDb (std::abs (finiteOrZero (x[j]) - finiteOrZero (x[j - 1])));
        partner.scoreDb = partner.jumpDb - before;
        partner.flatness = flatnessAt (x, std::min (n - 64, std::max<int64_t> (64, j)), n);
        partners.push_back (partner);
    }
    return true;
}

} // namespace kvr::glitch

//==============================================================================
namespace kvr
{

void widenChannels (const CapturedAudio& capture, std::vector<Click>& flags)
{
    const int numChannels = capture.audio.getNumChannels();
    if (numChannels < 2)
        return;

    const int64_t n = capture.audio.getNumSamples();
    const glitch::CutLengths len (capture.sampleRate);
    // Only channels with a mask bit can be added.
    const int maskable = std::min (numChannels, 32);

    for (auto& f : flags)
    {
        const bool stop = f.kind == Click::Kind::CutToSilence;
        if (! stop && f.kind != Click::Kind::CutFromSilence)
            continue;

        for (int ch = 0; ch < maskable; ++ch)
        {
            const uint32_t bit = Click::maskFor (ch);
            if ((f.channelMask & bit) != 0)
                continue;

            const float* x = capture.audio.getReadPointer (ch);
            bool shows;
            if (f.position <= 0)
                shows = levels::magnitudeDb (levels::peakOf (x, 0, std::min (len.w5, n))) >= -60.0f;
            else if (f.position >= n)
                shows = levels::magnitudeDb (levels::peakOf (x, std::max<int64_t> (0, n - len.w5), n)) >= -60.0f;
            else
            {
                const float before = len.w > 0 ? levels::rmsDb (x, std::max<int64_t> (0, f.position - len.w), f.position)
                                               : -200.0f;
                const float after = levels::rmsDb (x, f.position, std::min (f.position + len.w, n));
                const float loud = stop ? before : after;
                const float quiet = stop ? after : before;
                shows = loud >= -60.0f && loud - quiet >= 12.0f;
            }
            if (shows)
                f.channelMask |= bit;
        }
    }
}

} // namespace kvr
