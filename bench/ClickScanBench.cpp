// The single-clip check on ten minutes of stereo music at 48 kHz: the glitch
// scan on one worker and on all (also on a dense mix), the level flags and readings, and the whole
// check as the plug-in's scan worker runs it; libebur128's true-peak scan of the same
// buffer is the yardstick for the true-peak path. Each benchmark reports
// "xRealTime", seconds of audio checked per second of wall-clock time.

#include "engine/check/ClickDetect.h"
#include "tests/support/TestMaterial.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace kvr;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int64_t tenMinutes = int64_t (600 * rate);
    constexpr int channels = 2;

    const CapturedAudio& material()
    {
        static const auto capture = test::makeMusicCapture (tenMinutes, channels, rate, 17);
        return *capture;
    }

    // A dense mix, tonal over short windows: the cut search's level tests
    // pass more often there, so more positions reach the flag rule.
    const CapturedAudio& denseMaterial()
    {
        static const auto capture = test::makeCapture (test::makeDenseMusic (tenMinutes, channels, rate, 17), rate);
        return *capture;
    }

    // libebur128 takes interleaved frames; the interleaving is done once, out
    // of the timing.
    const std::vector<float>& interleaved()
    {
        static const auto frames = []
        {
            const auto& audio = material().audio;
            std::vector<float> f (size_t (tenMinutes * channels));
            for (int ch = 0; ch < channels; ++ch)
            {
                const float* x = audio.getReadPointer (ch);
                for (int64_t i = 0; i < tenMinutes; ++i)
                    f[size_t (i * channels + ch)] = x[i];
            }
            return f;
        }();
        return frames;
    }

    void reportRealTime (benchmark::State& state)
    {
        state.counters["xRealTime"] = benchmark::Counter (double (state.iterations()) * double (tenMinutes) / rate,
                                                          benchmark::Counter::kIsRate);
        state.SetItemsProcessed (state.iterations() * tenMinutes * channels);
    }

    // Argument: the hardware thread count the stage sees (1, or 0 for the
    // machine's own).
    void findClicksTenMinutes (benchmark::State& state)
    {
        const auto& capture = material();
        overrideHardwareThreads (int (state.range (0)));
        for (auto _ : state)
            benchmark::DoNotOptimize (findClicks (capture, {}));
        overrideHardwareThreads (0);
        reportRealTime (state);
    }

    void findClicksDenseTenMinutes (benchmark::State& state)
    {
        const auto& capture = denseMaterial();
        overrideHardwareThreads (int (state.range (0)));
        for (auto _ : state)
            benchmark::DoNotOptimize (findClicks (capture, {}));
        overrideHardwareThreads (0);
        reportRealTime (state);
    }

    void truePeakPathTenMinutes (benchmark::State& state)
    {
        const auto& capture = material();
        for (auto _ : state)
        {
            benchmark::DoNotOptimize (findPeaks (capture, {}));
            benchmark::DoNotOptimize (measurePeakLevels (capture));
        }
        reportRealTime (state);
    }

    void ebur128TruePeakTenMinutes (benchmark::State& state)
    {
        const auto& frames = interleaved();
        for (auto _ : state)
        {
            std::unique_ptr<ebur128_state, void (*) (ebur128_state*)> meter (
                ebur128_init (channels, unsigned (rate), EBUR128_MODE_TRUE_PEAK),
                [] (ebur128_state* s) { ebur128_destroy (&s); });
            ebur128_add_frames_float (meter.get(), frames.data(), size_t (tenMinutes));
            double peak = 0.0;
            for (unsigned ch = 0; ch < unsigned (channels); ++ch)
            {
                double p = 0.0;
                ebur128_true_peak (meter.get(), ch, &p);
                peak = std::max (peak, p);
            }
            benchmark::DoNotOptimize (peak);
        }
        reportRealTime (state);
    }

    // The scan worker's whole check: both scans, the readings, the joined
    // list sorted by position and filtered for display.
    void singleClipCheckTenMinutes (benchmark::State& state)
    {
        const auto& capture = material();
        overrideHardwareThreads (int (state.range (0)));
        for (auto _ : state)
        {
            auto flags = findClicks (capture, {}).value();
            const auto levels = findPeaks (capture, {}).value();
            flags.insert (flags.end(), levels.begin(), levels.end());
            std::stable_sort (flags.begin(), flags.end(),
                              [] (const Click& a, const Click& b) { return a.position < b.position; });
            benchmark::DoNotOptimize (measurePeakLevels (capture));
            benchmark::DoNotOptimize (filterClicks (flags, {}));
        }
        overrideHardwareThreads (0);
        reportRealTime (state);
    }
}

BENCHMARK (findClicksTenMinutes)->Arg (1)->Arg (0)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (findClicksDenseTenMinutes)->Arg (1)->Arg (0)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (truePeakPathTenMinutes)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (ebur128TruePeakTenMinutes)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (singleClipCheckTenMinutes)->Arg (1)->Arg (0)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
