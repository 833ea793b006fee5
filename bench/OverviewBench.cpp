#include "engine/overview/Peaks.h"
#include "engine/overview/Spectrogram.h"
#include "engine/toolkit/Workers.h"
#include "tests/support/TestMaterial.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <vector>

using namespace kvr;

namespace
{
    constexpr double rate = 48000.0;

    const CapturedAudio& tenMinutesStereo()
    {
        static const auto capture = test::makeMusicCapture (int64_t (rate) * 600, 2, rate, 1);
        return *capture;
    }

    const CapturedAudio& oneMinuteStereo()
    {
        static const auto capture = test::makeMusicCapture (int64_t (rate) * 60, 2, rate, 2);
        return *capture;
    }

    // The floor for the base level: one read of every sample, as cheap as a
    // read can be (vectorised min and max over each whole channel).
    void plainReadTenMinutesStereo (benchmark::State& state)
    {
        const auto& capture = tenMinutesStereo();
        const int n = capture.audio.getNumSamples();
        for (auto _ : state)
            for (int ch = 0; ch < capture.audio.getNumChannels(); ++ch)
                benchmark::DoNotOptimize (juce::FloatVectorOperations::findMinAndMax (capture.audio.getReadPointer (ch), n));
        state.SetItemsProcessed (state.iterations() * 2 * int64_t (n));
    }

    void precomputeTenMinutesStereo (benchmark::State& state)
    {
        const auto& capture = tenMinutesStereo();
        for (auto _ : state)
        {
            state.PauseTiming();
            capture.cache.clear();   // nothing else touches this capture
            state.ResumeTiming();
            Peaks::precompute (capture);
        }
        state.SetItemsProcessed (state.iterations() * 2 * int64_t (capture.audio.getNumSamples()));
    }

    // The spectrogram of one minute, all channels, on 1 or 8 workers; items are
    // output frames.
    void spectrogramOneMinuteStereo (benchmark::State& state)
    {
        const auto& capture = oneMinuteStereo();
        overrideHardwareThreads (int (state.range (0)));
        int frames = 0;
        for (auto _ : state)
        {
            const auto s = analyseSpectrogram (capture, {}, -1);
            frames = s->frames;
            benchmark::DoNotOptimize (s->magnitudes.data());
        }
        overrideHardwareThreads (0);
        state.SetItemsProcessed (state.iterations() * frames);
    }

    // FFTW's own rate for the transforms behind one output frame at 48 kHz
    // (hop 128): a 2048-point transform every frame, a 4096-point one every
    // second and an 8192-point one every fourth. One iteration is four frames,
    // on one thread, with nothing around the transforms.
    void rawFftwSpectrogramFrames (benchmark::State& state)
    {
        struct Size { int n; int perFourFrames; };
        const Size sizes[] = { { 2048, 4 }, { 4096, 2 }, { 8192, 1 } };

        test::Rng rng (3);
        std::vector<float*> inputs;
        std::vector<fftwf_complex*> spectra;
        std::vector<fftwf_plan> plans;
        for (auto size : sizes)
        {
            float* in = fftwf_alloc_real (size_t (size.n));
            fftwf_complex* spectrum = fftwf_alloc_complex (size_t (size.n / 2 + 1));
            plans.push_back (fftwf_plan_dft_r2c_1d (size.n, in, spectrum, FFTW_ESTIMATE));
            for (int i = 0; i < size.n; ++i)
                in[i] = float (rng.uniform (-1.0, 1.0));
            inputs.push_back (in);
            spectra.push_back (spectrum);
        }

        for (auto _ : state)
            for (size_t s = 0; s < plans.size(); ++s)
                for (int k = 0; k < sizes[s].perFourFrames; ++k)
                {
                    fftwf_execute (plans[s]);
                    benchmark::DoNotOptimize (spectra[s]);
                }
        state.SetItemsProcessed (state.iterations() * 4);

        for (size_t s = 0; s < plans.size(); ++s)
        {
            fftwf_destroy_plan (plans[s]);
            fftwf_free (inputs[s]);
            fftwf_free (spectra[s]);
        }
    }
}

BENCHMARK (plainReadTenMinutesStereo)->Unit (benchmark::kMillisecond);
BENCHMARK (precomputeTenMinutesStereo)->Unit (benchmark::kMillisecond);
BENCHMARK (spectrogramOneMinuteStereo)->Arg (1)->Arg (8)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (rawFftwSpectrogramFrames);
