// The difference map and the two corrections on up to 10 minutes of stereo
// at 48 kHz, with 1 and 8 workers, against raw FFTW running the same
// transforms on one thread. "s_per_audio_min" is the time per minute of audio.

#include "engine/compare/DiffMap.h"
#include "engine/compare/DynamicsMatch.h"
#include "engine/compare/ToneMatch.h"
#include "engine/toolkit/Workers.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/TestMaterial.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>

using namespace kvr;

namespace
{
    // Sample rate of all material, of planTiles and of samplesOf; every sample count below is
    // minutes times 60 times this.
    constexpr double rate = 48000.0;
    // Material is made this long, and prefix only wraps its first samples, so every minutes
    // argument (at most 10 in lengthsAndWorkers and lengths) has to stay within it.
    constexpr int longest = 10;   // minutes

    /** Ten minutes of A and of B (A compressed), made once. */
    struct Material
    {
        juce::AudioBuffer<float> a, b;

        // The function-local static is built on the first call, once per process, and each
        // benchmark calls get() before its timing loop, so the build never falls inside a measured
        // iteration.
        static const Material& get()
        {
            static const Material m = []
            {
                Material x;
                // 10 × 60 × 48,000 = 28,800,000 samples on each of two channels.
                x.a = test::makeMusic (int64_t (longest * 60 * rate), 2, rate, 1);
                // B is derived from A, so applyDynamics has a level difference between the two to
                // work on.
                x.b = test::compressed (x.a, rate, -30.0, 4.0);
                return x;
            }();
            return m;
        }
    };

    // For example, 2 minutes gives 2 × 60 × 48,000 = 5,760,000 samples.
    int64_t samplesOf (double minutes) { return int64_t (minutes * 60 * rate); }

    /** The first n samples of a buffer, without a copy. */
    juce::AudioBuffer<float> prefix (const juce::AudioBuffer<float>& x, int64_t n)
    {
        // The result points at x's own channel data, so x must outlive it and n must not exceed
        // x's length; writing through it would change the shared Material.
        return juce::AudioBuffer<float> (const_cast<float* const*> (x.getArrayOfReadPointers()), x.getNumChannels(), int (n));
    }

    void perAudioMinute (benchmark::State& state, double minutes)
    {
        // The rate flag divides minutes × iterations by the elapsed time, and kInvert flips the
        // result: 2 minutes at 0.5 s per iteration is 4 minutes per second, reported as 0.25 s per
        // audio minute.
        state.counters["s_per_audio_min"] = benchmark::Counter (minutes, benchmark::Counter::kIsIterationInvariantRate
                                                                             | benchmark::Counter::kInvert);
    }

    // Smooth gains within a dB either way, so that filtering the same buffer
    // again and again stays harmless.
    DiffMap toneMap (int64_t n)
    {
        // The window and band edges come from the same plan measureTiles uses for this length, so
        // applyTone sees a map of a realistic shape.
        const auto plan = planTiles (rate, n, 2, 2);
        DiffMap map;
        map.sampleRate = rate;
        map.window = plan.window;
        map.bands = int (plan.bandLowHz.size());
        map.bandLowHz = plan.bandLowHz;
        map.bandHighHz = plan.bandHighHz;
        // Every band is marked valid, so none is skipped.
        map.toneValid.assign (size_t (map.bands), 1);
        for (int k = 0; k < map.bands; ++k)
        {
            // The gain is 10^(0.05·s) with s in [-1, 1], that is between about 0.891 and 1.122, or
            // s dB; the imaginary part stays within ±0.02.
            map.toneRe.push_back (float (std::pow (10.0, 0.05 * std::sin (k * 0.3))));
            map.toneIm.push_back (float (0.02 * std::cos (k * 0.5)));
        }
        return map;
    }

    void measureTilesStereo (benchmark::State& state)
    {
        const double minutes = double (state.range (0));
        // The worker count holds for the whole run and is set back with 0 after the loop, so the
        // next benchmark does not inherit it.
        overrideHardwareThreads (int (state.range (1)));
        const auto& m = Material::get();
        const auto b = prefix (m.b, samplesOf (minutes)), a = prefix (m.a, samplesOf (minutes));
        const auto alignment = test::wholeMatch (b.getNumSamples());
        DiffMap map;
        for (auto _ : state)
        {
            // The map is reset each iteration, so every measureTiles call starts from the same
            // empty map with only rate and channels set.
            map = DiffMap {};
            map.sampleRate = rate;
            map.channels = 2;
            benchmark::DoNotOptimize (measureTiles (map, b, a, alignment, {}));
        }
        overrideHardwareThreads (0);
        // The counter comes from the last iteration's map: two forward transforms per channel and
        // frame, the same count rawFftwForTiles executes.
        state.counters["ffts"] = double (map.frames) * map.channels * 2;
        perAudioMinute (state, minutes);
    }

    void applyToneStereo (benchmark::State& state)
    {
        const double minutes = double (state.range (0));
        overrideHardwareThreads (int (state.range (1)));
        const auto& m = Material::get();
        // A private copy of A's prefix; applyTone filters it in place each iteration, and it is
        // never restored.
        auto work = juce::AudioBuffer<float> (2, int (samplesOf (minutes)));
        for (int c = 0; c < 2; ++c)
            work.copyFrom (c, 0, m.a, c, 0, work.getNumSamples());
        const auto map = toneMap (work.getNumSamples());
        for (auto _ : state)
            benchmark::DoNotOptimize (applyTone (work, map, {}));
        overrideHardwareThreads (0);
        perAudioMinute (state, minutes);
    }

    void applyDynamicsStereo (benchmark::State& state)
    {
        const double minutes = double (state.range (0));
        overrideHardwareThreads (int (state.range (1)));
        const auto& m = Material::get();
        const auto b = prefix (m.b, samplesOf (minutes));
        const auto alignment = test::wholeMatch (b.getNumSamples());
        juce::AudioBuffer<float> work (2, b.getNumSamples());
        DiffMap map;
        map.sampleRate = rate;
        bool found = false;
        for (auto _ : state)
        {
            // Restoring unprocessed A is left out of the timing, so each iteration measures
            // applyDynamics alone on the same input.
            state.PauseTiming();
            for (int c = 0; c < 2; ++c)
                work.copyFrom (c, 0, m.a, c, 0, work.getNumSamples());
            state.ResumeTiming();
            found = applyDynamics (work, b, map, alignment, true, {});
        }
        overrideHardwareThreads (0);
        // Only the last iteration's result is reported.
        state.counters["applied"] = found ? 1 : 0;
        perAudioMinute (state, minutes);
    }

    /** FFTW's own plans on one thread: the transforms a stage needs, nothing else. */
    struct RawFftw
    {
        // The spectrum holds n/2 + 1 bins for a real transform of n; FFTW_DESTROY_INPUT is
        // harmless because a forward transform refills the spectrum before each inverse.
        explicit RawFftw (int n)
            : n (n), in (fftwf_alloc_real (size_t (n))), out (fftwf_alloc_real (size_t (n))),
              spectrum (fftwf_alloc_complex (size_t (n / 2 + 1))),
              forward (fftwf_plan_dft_r2c_1d (n, in, spectrum, FFTW_ESTIMATE)),
              inverse (fftwf_plan_dft_c2r_1d (n, spectrum, out, FFTW_ESTIMATE | FFTW_DESTROY_INPUT))
        {
            test::Rng rng (7);
            for (int i = 0; i < n; ++i)
                in[i] = float (rng.uniform (-0.5, 0.5));
        }

        // The plans are destroyed before the buffers they were made on are freed.
        ~RawFftw()
        {
            fftwf_destroy_plan (forward);
            fftwf_destroy_plan (inverse);
            fftwf_free (in);
            fftwf_free (out);
            fftwf_free (spectrum);
        }

        // The initializer list relies on this declaration order: the buffers exist before the
        // plans are made on them.
        int n;
        float* in;
        float* out;
        fftwf_complex* spectrum;
        fftwf_plan forward, inverse;
    };

    // measureTiles: two forward transforms of 4096 per channel and frame.
    void rawFftwForTiles (benchmark::State& state)
    {
        const double minutes = double (state.range (0));
        const auto plan = planTiles (rate, samplesOf (minutes), 2, 2);
        // Uses the same frame count as measureTilesStereo's ffts counter, so the two rows compare
        // like for like.
        const int64_t count = int64_t (plan.frames) * plan.channels * 2;
        RawFftw fft (plan.window);
        for (auto _ : state)
        {
            for (int64_t i = 0; i < count; ++i)
                fftwf_execute (fft.forward);
            benchmark::DoNotOptimize (fft.spectrum);
        }
        state.counters["ffts"] = double (count);
        perAudioMinute (state, minutes);
    }

    // applyTone: a forward and an inverse transform of 4096 per hop of 1024
    // and channel, the first frame at -3 hops.
    void rawFftwForTone (benchmark::State& state)
    {
        const double minutes = double (state.range (0));
        const int n = 4096, hop = n / 4;
        // Frames are ceil((samples + 3 hop) / hop) per channel, times 2 channels. For 1 minute:
        // (2,880,000 + 3,072) / 1,024 = 2,815.5, which rounds up to 2,816, giving 5,632
        // forward-and-inverse pairs.
        const int64_t count = 2 * ((samplesOf (minutes) + 3 * hop + hop - 1) / hop);
        RawFftw fft (n);
        for (auto _ : state)
        {
            for (int64_t i = 0; i < count; ++i)
            {
                fftwf_execute (fft.forward);
                fftwf_execute (fft.inverse);
            }
            benchmark::DoNotOptimize (fft.out);
        }
        perAudioMinute (state, minutes);
    }

    void lengthsAndWorkers (benchmark::internal::Benchmark* b)
    {
        // Eight rows: each length with 1 and with 8 workers.
        for (int workers : { 1, 8 })
            for (int minutes : { 1, 2, 5, 10 })
                b->Args ({ minutes, workers });
        // Real time, because the main thread's CPU time would leave out the workers' share.
        b->Unit (benchmark::kMillisecond)->UseRealTime();
    }

    void lengths (benchmark::internal::Benchmark* b)
    {
        // The raw baselines run on one thread and take no worker argument.
        for (int minutes : { 1, 10 })
            b->Args ({ minutes });
        b->Unit (benchmark::kMillisecond)->UseRealTime();
    }
}

BENCHMARK (measureTilesStereo)->Apply (lengthsAndWorkers);
BENCHMARK (rawFftwForTiles)->Apply (lengths);
BENCHMARK (applyToneStereo)->Apply (lengthsAndWorkers);
BENCHMARK (rawFftwForTone)->Apply (lengths);
BENCHMARK (applyDynamicsStereo)->Apply (lengthsAndWorkers);
