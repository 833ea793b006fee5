// Level flags and readings: where a channel sits flat at or above full scale,
// touches it, goes over it, or where the waveform between the samples rises
// above the true-peak detection level; and the capture's sample and true peak.

#include "engine/check/ClickDetect.h"

#include "engine/check/GlitchStages.h"
#include "engine/check/SampleLevels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace kvr
{
namespace
{
    using Float4 = float __attribute__ ((vector_size (16)));

    constexpr int numTaps = 12;
    constexpr int64_t sampleReportInterval = 4194304;
    constexpr int64_t intervalReportInterval = 1048576;
    constexpr float defaultDetectionDb = -3.0f;

    // The interpolator: four rows of 12 taps, row p giving the point p/4 of a
    // sample period after sample j from samples j - 5 to j + 6. A Blackman
    // window 13 samples wide over a sinc, each row scaled to unit gain at DC.
    std::vector<float> truePeakFilter()
    {
        std::vector<float> c (4 * numTaps);
        for (int p = 0; p < 4; ++p)
        {
            float* row = c.data() + p * numTaps;
            for (int k = 0; k < numTaps; ++k)
            {
                const double x = double (k - 5) - double (p) / 4.0;
                const double sinc = std::abs (x) < 1.0e-9 ? 1.0 : std::sin (M_PI * x) / (M_PI * x);
                const double w = std::max (0.0, (0.5 * std::cos (M_PI * x / 6.5) + 0.42)
                                                    + 0.08 * std::cos (2.0 * M_PI * x / 6.5));
                row[k] = float (w * sinc);
            }
            double sum = 0.0;
            for (int k = 0; k < numTaps; ++k)
                sum += double (row[k]);
            for (int k = 0; k < numTaps; ++k)
                row[k] = float (double (row[k]) / sum);
        }
        return c;
    }

    // Rows 1 to 3 side by side, one lane each, so that one pass over the 12
    // samples gives the three points; each lane sums in tap order from 0, as a
    // row on its own would. Row 0 is the sample itself and is never evaluated.
    struct Interpolator
    {
        std::array<Float4, numTaps> taps {};

        explicit Interpolator (const std::vector<float>& c)
        {
            for (int k = 0; k < numTaps; ++k)
                taps[size_t (k)] = Float4 { c[size_t (numTaps + k)], c[size_t (2 * numTaps + k)],
                                            c[size_t (3 * numTaps + k)], 0.0f };
        }

        // The largest of |x[j]| and the three points after it; window is
        // x[j - 5 .. j + 6]. Non-finite samples read as 0.
        float intervalPeak (const float* window) const noexcept
        {
            uint32_t bad = 0;
            for (int k = 0; k < numTaps; ++k)
                bad |= uint32_t ((std::bit_cast<uint32_t> (window[k]) & 0x7f800000u) == 0x7f800000u);
            std::array<float, numTaps> clean;
            if (bad != 0)
            {
                for (int k = 0; k < numTaps; ++k)
                    clean[size_t (k)] = levels::finiteOrZero (window[k]);
                window = clean.data();
            }

            Float4 acc {};
            for (int k = 0; k < numTaps; ++k)
                acc += taps[size_t (k)] * window[k];
            const float points = std::max ({ std::abs (acc[0]), std::abs (acc[1]), std::abs (acc[2]) });
            const float peak = std::max (std::abs (window[5]), points);
            return std::isfinite (peak) ? peak : widePeak (window);
        }

        // The same in double, for samples so near float's limit that a point
        // or a partial sum passed it; a point beyond the limit reads as the
        // largest float, so that the reading stays a level.
        float widePeak (const float* window) const noexcept
        {
            double peak = std::abs (double (window[5]));
            for (int lane = 0; lane < 3; ++lane)
            {
                double point = 0.0;
                for (int k = 0; k < numTaps; ++k)
                    point += double (taps[size_t (k)][lane]) * double (window[k]);
                peak = std::max (peak, std::abs (point));
            }
            return float (std::min (peak, double (std::numeric_limits<float>::max())));
        }
    };

    inline uint32_t magnitudeBits (float v) noexcept { return std::bit_cast<uint32_t> (v) & 0x7fffffffu; }

    // Whether a finite sample reaches the level whose bit pattern is levelBits.
    // One unsigned compare: below the level wraps round to a large value, and
    // Inf or NaN lie at or above the exponent of all ones.
    inline bool reaches (float v, uint32_t levelBits) noexcept
    {
        return magnitudeBits (v) - levelBits < 0x7f800000u - levelBits;
    }

    bool anyReaches (const float* x, int64_t n, uint32_t levelBits) noexcept
    {
        uint32_t any = 0;
        for (int64_t i = 0; i < n; ++i)
            any |= uint32_t (reaches (x[i], levelBits));
        return any != 0;
    }

    // Calls visit (j, peak) for every interval j = 12 .. n - 13 where x[j] or
    // x[j + 1] reaches gate, peak being the interval's true peak. Quiet
    // stretches are passed over 64 intervals at a time. Stops and returns false
    // when visit does.
    template <typename Visit>
    bool forLoudIntervals (const float* x, int64_t n, float gate, const Interpolator& interpolator, Visit&& visit)
    {
        if (n < 25)
            return true;
        constexpr int64_t stride = 64;
        const uint32_t gateBits = std::bit_cast<uint32_t> (gate);
        const int64_t last = n - 13;
        for (int64_t j = 12; j <= last;)
        {
            if (j % stride == 0 && j + stride <= last && ! anyReaches (x + j, stride + 1, gateBits))
            {
                j += stride;
                continue;
            }
            if (reaches (x[j], gateBits) || reaches (x[j + 1], gateBits))
                if (! visit (j, interpolator.intervalPeak (x + j - 5)))
                    return false;
            ++j;
        }
        return true;
    }

    int32_t saturatedSum (int32_t a, int32_t b) noexcept
    {
        const int64_t s = int64_t (a) + int64_t (b);
        return int32_t (std::min<int64_t> (s, std::numeric_limits<int32_t>::max()));
    }

    // Flags of one kind merge while each lies within gap of the end of what
    // was merged so far; the entry keeps the earliest position, the latest end,
    // the highest level (and its channel), all channel bits and the sum of the
    // counts.
    void absorb (Click& entry, const Click& f) noexcept
    {
        if (f.levelDb > entry.levelDb)
        {
            entry.levelDb = f.levelDb;
            entry.channel = f.channel;
        }
        entry.channelMask |= f.channelMask;
        entry.end = std::max (entry.end, f.end);
        entry.count = saturatedSum (entry.count, f.count);
    }

    // Merges one channel's flags as they are found, which arrive in rising
    // position for each kind. Merging each channel first and then all channels
    // together gives the entries a single merge of all flags would: both join
    // exactly the flags whose stretches, widened by the gap, overlap in a
    // chain. It keeps a loud master's thousands of true-peak intervals from
    // ever being held at once.
    class ChannelMerge
    {
    public:
        ChannelMerge (int64_t gapToUse, std::vector<Click>& outTo) : gap (gapToUse), out (outTo) {}

        void add (const Click& f)
        {
            auto& run = runs[size_t (f.kind)];
            if (run.open && f.position - run.entry.end <= gap)
            {
                absorb (run.entry, f);
                return;
            }
            if (run.open)
                out.push_back (run.entry);
            run.entry = f;
            run.open = true;
        }

        void flush()
        {
            for (auto& run : runs)
                if (run.open)
                {
                    out.push_back (run.entry);
                    run.open = false;
                }
        }

    private:
        struct Run
        {
            bool open = false;
            Click entry;
        };

        int64_t gap;
        std::vector<Click>& out;
        std::array<Run, 7> runs {};
    };

    Click levelFlag (Click::Kind kind, int64_t position, int64_t end, int64_t count, float magnitude, int channel)
    {
        Click f;
        f.kind = kind;
        f.position = position;
        f.end = end;
        f.count = int32_t (std::min<int64_t> (count, std::numeric_limits<int32_t>::max()));
        f.levelDb = 20.0f * std::log10 (std::max (1.0e-9f, magnitude));
        f.channel = channel;
        f.channelMask = Click::maskFor (channel);
        return f;
    }

    // The sample flags of one channel: flat runs at full scale (CLIP), and
    // single samples at (0 dBFS) or over (OVER) it. Returns false when stopped.
    bool scanSamples (const float* x, int64_t n, int ch, float fraction, const ProgressFn& progress,
                      ChannelMerge& merge)
    {
        // The smallest float that is not below 0.9999: a sample flags from
        // there on.
        const float fullScale = std::nextafter (0.9999f, 2.0f);
        const uint32_t fullScaleBits = std::bit_cast<uint32_t> (fullScale);
        constexpr int64_t stride = 64;

        for (int64_t i = 0; i < n;)
        {
            if (i % sampleReportInterval == 0 && ! report (progress, fraction))
                return false;
            if (i % stride == 0 && i + stride <= n && ! anyReaches (x + i, stride, fullScaleBits))
            {
                i += stride;
                continue;
            }

            const float v = x[i];
            const float a = std::abs (v);
            if (! (a >= 0.9999) || ! std::isfinite (a))
            {
                ++i;
                continue;
            }

            // Every sample is compared with the run's first, so a slow drift
            // ends the run even where neighbours stay close.
            int64_t j = i + 1;
            while (j < n && std::abs (x[j] - v) <= 1.0e-6)
                ++j;

            if (j - i >= 3)
            {
                merge.add (levelFlag (Click::Kind::Clip, i, j, j - i, a, ch));
                i = j;
            }
            else
            {
                merge.add (levelFlag (a > 1.0001 ? Click::Kind::Over : Click::Kind::ZeroDbfs, i, i, 1, a, ch));
                ++i;
            }
        }
        return true;
    }

    // Position-sorted stretches of some flags, to ask in log time whether any
    // of them lies within gap of a stretch.
    class Stretches
    {
    public:
        Stretches (const std::vector<Click>& flags, bool (*wanted) (Click::Kind))
        {
            for (const auto& f : flags)
                if (wanted (f.kind))
                    items.push_back ({ f.position, f.end });
            std::sort (items.begin(), items.end());
            int64_t latest = std::numeric_limits<int64_t>::min();
            for (const auto& s : items)
            {
                latest = std::max (latest, s.second);
                latestEnd.push_back (latest);
            }
        }

        // Some stretch has position <= end + gap and end + gap >= position.
        bool near (const Click& f, int64_t gap) const
        {
            const auto after = std::upper_bound (items.begin(), items.end(),
                                                 std::make_pair (f.end + gap, std::numeric_limits<int64_t>::max()));
            const auto count = after - items.begin();
            return count > 0 && latestEnd[size_t (count - 1)] + gap >= f.position;
        }

    private:
        std::vector<std::pair<int64_t, int64_t>> items;
        std::vector<int64_t> latestEnd;
    };

    bool isClip (Click::Kind k) { return k == Click::Kind::Clip; }
    bool isSampleFlag (Click::Kind k) { return k == Click::Kind::Clip || k == Click::Kind::Over || k == Click::Kind::ZeroDbfs; }

    // The true-peak detection level as a magnitude: -3 dBTP, or the ceiling
    // when that is lower.
    float detectionLevel (float ceilingDb)
    {
        const float db = std::min (defaultDetectionDb, ceilingDb);   // a NaN ceiling leaves -3
        return float (std::pow (10.0, double (db) / 20.0));
    }

}

//==============================================================================
std::optional<std::vector<Click>> findPeaks (const CapturedAudio& capture, const ProgressFn& progress,
                                             float truePeakCeilingDb)
{
    // Every early return spells out its empty list: a bare {} would be
    // nullopt, the answer kept for memory that ran out.
    try
    {
        const Interpolator interpolator (truePeakFilter());
        const int numChannels = capture.audio.getNumChannels();
        if (numChannels == 0)
            return std::vector<Click> {};

        const int64_t n = capture.audio.getNumSamples();
        const int64_t gap = levels::roundedSamples (0.05 * capture.sampleRate);
        // -3 dBTP leaves room for a lossy encode's overshoot; a ceiling set
        // lower still sees every peak above it.
        const float level = detectionLevel (truePeakCeilingDb);
        const float gate = 0.5f * level;

        std::vector<Click> entries;
        for (int ch = 0; ch < numChannels; ++ch)
        {
            if (n == 0)
                continue;
            const float* x = capture.audio.getReadPointer (ch);
            const float fraction = float (ch) / float (numChannels);
            ChannelMerge merge (gap, entries);

            if (! scanSamples (x, n, ch, fraction, progress, merge))
                return std::vector<Click> {};

            const bool finished = forLoudIntervals (x, n, gate, interpolator, [&] (int64_t j, float tp)
            {
                if (tp > level)
                    merge.add (levelFlag (Click::Kind::TruePeak, j, j, 1, tp, ch));
                return j % intervalReportInterval != 0 || report (progress, fraction);
            });
            if (! finished)
                return std::vector<Click> {};
            merge.flush();
        }

        std::sort (entries.begin(), entries.end(), glitch::byKindThenPosition);
        std::vector<Click> merged;
        for (const auto& f : entries)
        {
            if (! merged.empty() && merged.back().kind == f.kind && f.position - merged.back().end <= gap)
                absorb (merged.back(), f);
            else
                merged.push_back (f);
        }

        // A sample flag explains the level flags around it: OVER and 0 dBFS
        // next to a CLIP, TRUE PEAK next to any of them. Dropped flags still
        // explain their neighbours.
        const Stretches clips (merged, isClip), sampleFlags (merged, isSampleFlag);
        std::vector<Click> kept;
        for (const auto& f : merged)
        {
            const bool drop = ((f.kind == Click::Kind::Over || f.kind == Click::Kind::ZeroDbfs) && clips.near (f, gap))
                              || (f.kind == Click::Kind::TruePeak && sampleFlags.near (f, gap));
            if (! drop)
                kept.push_back (f);
        }
        std::sort (kept.begin(), kept.end(), glitch::byPosition);
        return kept;
    }
    catch (...)
    {
        return std::nullopt;
    }
}

PeakLevels measurePeakLevels (const CapturedAudio& capture)
{
    PeakLevels readings;
    try
    {
        const int numChannels = capture.audio.getNumChannels();
        const int64_t n = capture.audio.getNumSamples();

        // Magnitudes compare like their bit patterns; non-finite samples are
        // left out, as silence.
        uint32_t peakBits = 0;
        for (int ch = 0; ch < numChannels; ++ch)
        {
            const float* x = capture.audio.getReadPointer (ch);
            uint32_t m = 0;
            for (int64_t i = 0; i < n; ++i)
            {
                const uint32_t b = magnitudeBits (x[i]);
                m = std::max (m, b < 0x7f800000u ? b : 0u);
            }
            peakBits = std::max (peakBits, m);
        }
        const float peak = std::bit_cast<float> (peakBits);
        if (! (peak > 0.0f))
            return readings;

        float truePeak = peak;
        if (n >= 25)
        {
            const Interpolator interpolator (truePeakFilter());
            for (int ch = 0; ch < numChannels; ++ch)
                forLoudIntervals (capture.audio.getReadPointer (ch), n, 0.5f * peak, interpolator,
                                  [&] (int64_t, float tp)
                                  {
                                      truePeak = std::max (truePeak, tp);
                                      return true;
                                  });
        }
        readings.peakDb = 20.0f * std::log10 (peak);
        readings.truePeakDb = 20.0f * std::log10 (truePeak);
    }
    catch (...)
    {
        return {};
    }
    return readings;
}

} // namespace kvr
