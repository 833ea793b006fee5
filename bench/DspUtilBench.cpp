/*
 * Times dsputil's real FFT round trip, dot product, decimation and cross-correlation on fixed
 * seeded input, with FFTW's own forward and inverse plans at the same FFT sizes as the floor. The
 * FFT, dot and decimate rows report items per second in samples; the cross-correlation row reports
 * only time.
 */
#include "engine/toolkit/DspUtil.h"
#include "tests/support/TestMaterial.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <vector>

using namespace kvr;

namespace
{
    std::vector<float> noise (size_t n)
    {
        // The fixed seed makes every call return the same samples, so the two vectors in
        // dotOneMillion and crossCorrelate2to20 are identical.
        test::Rng rng (99);
        std::vector<float> x (n);
        for (auto& v : x)
            v = float (rng.uniform (-1.0, 1.0));
        return x;
    }

    void realFftRoundTrip (benchmark::State& state)
    {
        const int order = int (state.range (0));
        // Orders 10, 12 and 13 give n = 1,024, 4,096 and 8,192.
        const int n = 1 << order;
        dsputil::RealFFT fft (order);
        auto in = noise (size_t (n));
        // The spectrum is split into separate real and imaginary arrays of n/2 + 1 each, unlike
        // FFTW's interleaved complex array below.
        std::vector<float> re ((size_t) n / 2 + 1), im ((size_t) n / 2 + 1), out ((size_t) n);
        for (auto _ : state)
        {
            fft.forward (in.data(), re.data(), im.data());
            fft.inverse (re.data(), im.data(), out.data());
            benchmark::DoNotOptimize (out.data());
        }
        state.SetItemsProcessed (state.iterations() * n);
    }

    // The floor: FFTW's own interleaved real plans, executed forward and back.
    void rawFftwRoundTrip (benchmark::State& state)
    {
        const int n = 1 << int (state.range (0));
        float* in = fftwf_alloc_real (size_t (n));
        float* out = fftwf_alloc_real (size_t (n));
        fftwf_complex* spectrum = fftwf_alloc_complex (size_t (n / 2 + 1));
        fftwf_plan forward = fftwf_plan_dft_r2c_1d (n, in, spectrum, FFTW_ESTIMATE);
        fftwf_plan inverse = fftwf_plan_dft_c2r_1d (n, spectrum, out, FFTW_ESTIMATE);
        const auto x = noise (size_t (n));
        // The input is filled after planning and left untouched afterwards; the loop only runs the
        // plans.
        std::copy (x.begin(), x.end(), in);
        for (auto _ : state)
        {
            fftwf_execute (forward);
            fftwf_execute (inverse);
            benchmark::DoNotOptimize (out);
        }
        state.SetItemsProcessed (state.iterations() * n);
        fftwf_destroy_plan (forward);
        fftwf_destroy_plan (inverse);
        fftwf_free (in);
        fftwf_free (out);
        fftwf_free (spectrum);
    }

    void dotOneMillion (benchmark::State& state)
    {
        // 1 << 20 = 1,048,576 samples per vector.
        const auto a = noise (1 << 20), b = noise (1 << 20);
        for (auto _ : state)
            benchmark::DoNotOptimize (dsputil::dot (a.data(), b.data(), int (a.size())));
        state.SetItemsProcessed (state.iterations() * int64_t (a.size()));
    }

    // Ten minutes of stereo at 48 kHz, decimated by 48 as the alignment does.
    void decimateTenMinutesStereo (benchmark::State& state)
    {
        // 48,000 × 600 = 28,800,000 samples a channel; decimating by 48 leaves 600,000.
        const auto music = test::makeMusic (48000 * 600, 2, 48000.0, 1);
        for (auto _ : state)
            for (int ch = 0; ch < 2; ++ch)
                benchmark::DoNotOptimize (dsputil::decimate (music.getReadPointer (ch), music.getNumSamples(), 48));
        state.SetItemsProcessed (state.iterations() * 2 * int64_t (music.getNumSamples()));
    }

    void crossCorrelate2to20 (benchmark::State& state)
    {
        const auto a = noise (1 << 19), b = noise (1 << 19);
        for (auto _ : state)
            benchmark::DoNotOptimize (dsputil::crossCorrelate (a.data(), int (a.size()), b.data(), int (b.size()), 0.8f));
    }
}

BENCHMARK (realFftRoundTrip)->Arg (10)->Arg (12)->Arg (13);
BENCHMARK (rawFftwRoundTrip)->Arg (10)->Arg (12)->Arg (13);
BENCHMARK (dotOneMillion);
BENCHMARK (decimateTenMinutesStereo)->Unit (benchmark::kMillisecond);
BENCHMARK (crossCorrelate2to20)->Unit (benchmark::kMillisecond);
