/*
 * Checks the DSP toolkit against brute-force references: the real FFT against a direct DFT, the
 * block dot product against a double-precision sum, the decimator against its own impulse
 * response, and cross-correlation against a per-lag sum. The Correlator must match crossCorrelate
 * exactly. The fractional kernel and interpolate are checked on impulses, a sine and the buffer
 * edges. One death test runs FFT planning in a child with a capped address space. Thread tests
 * build and run plans on eight threads at once and compare the results with a single-threaded
 * reference.
 */
#include "engine/toolkit/DspUtil.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <new>
#include <numeric>
#include <thread>

using namespace kvr;
using kvr::dsputil::Correlator;
using kvr::dsputil::RealFFT;
using kvr::dsputil::crossCorrelate;
using kvr::dsputil::decimate;
using kvr::dsputil::dot;
using kvr::dsputil::fractionalKernel;
using kvr::dsputil::interpolate;
using kvr::dsputil::preEmphasis;

namespace
{
    // Draws n samples uniformly between -1 and 1 from a generator seeded with seed, so each test
    // names its input by its seed.
    std::vector<float> randomSignal (size_t n, uint64_t seed)
    {
        test::Rng rng (seed);
        std::vector<float> x (n);
        for (auto& v : x)
            v = float (rng.uniform (-1.0, 1.0));
        return x;
    }

    // Reference transform in double, O(n²). Only bins 0..n/2 are formed, because a real input's
    // upper half is the conjugate mirror of these.
    std::vector<std::complex<double>> directDft (const std::vector<float>& x)
    {
        const size_t n = x.size();
        std::vector<std::complex<double>> spectrum (n / 2 + 1);
        for (size_t k = 0; k <= n / 2; ++k)
            for (size_t i = 0; i < n; ++i)
                spectrum[k] += double (x[i]) * std::polar (1.0, -2.0 * M_PI * double ((k * i) % n) / double (n));
        return spectrum;
    }

    // Relative tolerance for single-precision transforms of length n.
    double fftTolerance (int n) { return 2e-6 * std::log2 (double (n)) + 1e-6; }
}

TEST (RealFFT, ForwardMatchesDirectDftAndInverseRestores)
{
    // Orders 1 to 12 cover sizes 2 to 4096, including the smallest transform.
    for (int order : { 1, 2, 5, 8, 10, 12 })
    {
        SCOPED_TRACE (order);
        const int n = 1 << order;
        const auto x = randomSignal (size_t (n), 7 + uint64_t (order));
        const auto expected = directDft (x);

        RealFFT fft (order);
        ASSERT_EQ (fft.getSize(), n);
        std::vector<float> re ((size_t) n / 2 + 1), im ((size_t) n / 2 + 1), back ((size_t) n);
        fft.forward (x.data(), re.data(), im.data());

        // The tolerance is relative to the largest bin, so bins near zero are judged against the
        // spectrum's peak rather than against themselves.
        double scale = 0.0;
        for (auto& c : expected)
            scale = std::max (scale, std::abs (c));
        for (int k = 0; k <= n / 2; ++k)
        {
            EXPECT_NEAR (re[size_t (k)], expected[size_t (k)].real(), fftTolerance (n) * scale) << "bin " << k;
            EXPECT_NEAR (im[size_t (k)], expected[size_t (k)].imag(), fftTolerance (n) * scale) << "bin " << k;
        }
        // A real input has exactly zero imaginary part at DC and at Nyquist, so these are compared
        // exactly, not within a tolerance.
        EXPECT_EQ (im[0], 0.0f);
        EXPECT_EQ (im[size_t (n / 2)], 0.0f);

        // back is compared with x directly, so the inverse must include the 1/n scaling.
        fft.inverse (re.data(), im.data(), back.data());
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR (back[size_t (i)], x[size_t (i)], fftTolerance (n)) << "sample " << i;
    }
}

TEST (RealFFT, ImpulseHasFlatSpectrumAndComesBack)
{
    const int n = 64;
    std::vector<float> x (n, 0.0f), re (n / 2 + 1), im (n / 2 + 1), back (n);
    x[0] = 1.0f;
    // Order 6 is the 64-point size used for n above.
    RealFFT fft (6);
    fft.forward (x.data(), re.data(), im.data());
    for (int k = 0; k <= n / 2; ++k)
    {
        EXPECT_FLOAT_EQ (re[size_t (k)], 1.0f);
        EXPECT_FLOAT_EQ (im[size_t (k)], 0.0f);
    }
    fft.inverse (re.data(), im.data(), back.data());
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR (back[size_t (i)], i == 0 ? 1.0f : 0.0f, 1e-6f);
}

TEST (RealFFT, InverseIgnoresImaginaryPartsOfDcAndNyquist)
{
    RealFFT fft (4);
    std::vector<float> re (9, 0.0f), im (9, 0.0f), out (16);
    // With n 16, a DC bin of 16 divided by n gives a constant 1.0 in every sample.
    re[0] = 16.0f;   // DC of 1.0
    im[0] = 5.0f;
    im[8] = -3.0f;
    // Only the imaginary parts of DC and Nyquist are nonzero, so any output other than the
    // constant shows they were used.
    fft.inverse (re.data(), im.data(), out.data());
    for (float v : out)
        EXPECT_NEAR (v, 1.0f, 1e-6f);
}

TEST (RealFFT, UnalignedBuffersGiveTheSameResult)
{
    const int n = 256;
    const auto x = randomSignal (n, 3);
    RealFFT fft (8);
    std::vector<float> re (n / 2 + 1), im (n / 2 + 1);
    fft.forward (x.data(), re.data(), im.data());

    // Offsetting by one float breaks FFTW's SIMD alignment.
    std::vector<float> xs (n + 1), res (n / 2 + 2), ims (n / 2 + 2);
    // Input and outputs all start one float past an allocation, which moves every pointer off the
    // alignment the first call had.
    std::copy (x.begin(), x.end(), xs.begin() + 1);
    fft.forward (xs.data() + 1, res.data() + 1, ims.data() + 1);
    for (int k = 0; k <= n / 2; ++k)
    {
        // EXPECT_EQ rather than a tolerance: the unaligned path must give bit-identical bins.
        EXPECT_EQ (re[size_t (k)], res[size_t (k) + 1]);
        EXPECT_EQ (im[size_t (k)], ims[size_t (k) + 1]);
    }
}

// FFTW's planner ends the process when an allocation of its own fails, and
// memory asked for before planning can be gone by then (another thread took
// it). A child whose address space leaves room for the plan's own reserve and
// nothing more stands for that moment: the plan fails with std::bad_alloc and
// the process goes on; once memory is there, the same plan is made and right.
namespace
{
    /** In a death-test child: 0 as above, 1 when the plan was made without
        the memory for it, 2 when the plan made afterwards is wrong. */
    int planWhileMemoryRunsOut()
    {
        // Order 20 is 2^20 = 1,048,576 points.
        constexpr int order = 20;
        // The cap is 4 MiB plus 24 bytes per point (24 MiB here) plus 64 KiB.
        test::capAddressSpace ((size_t (4) << 20) + (size_t (24) << order) + (size_t (64) << 10));
        // Starts at 1, so a construction that succeeds under the cap is reported as a failure.
        int outcome = 1;
        try
        {
            // The plan goes out of scope at once. Only whether construction throws matters here.
            RealFFT planned (order);
        }
        catch (const std::bad_alloc&)
        {
            outcome = 0;
        }
        // The cap must be lifted before the second plan, or that plan would meet the same limit.
        test::uncapAddressSpace();
        const int n = 1 << order;
        const auto bins = size_t (n / 2 + 1);
        std::vector<float> x (size_t (n), 0.0f), re (bins), im (bins), restored (x.size());
        // An impulse at sample 3 must survive the round trip within 1e-6 in every sample.
        x[3] = 1.0f;
        RealFFT fft (order);
        fft.forward (x.data(), re.data(), im.data());
        fft.inverse (re.data(), im.data(), restored.data());
        // The loop stops at the first wrong sample, because outcome then becomes 2 and ends the
        // condition.
        for (int i = 0; i < n && outcome == 0; ++i)
            outcome = std::abs (restored[size_t (i)] - (i == 3 ? 1.0f : 0.0f)) <= 1e-6f ? 0 : 2;
        return outcome;
    }
}

TEST (RealFFTDeathTest, MemoryRunningOutWhileFftwPlansThrowsAndLeavesItWhole)
{
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    // The threadsafe style re-runs the test binary for the child, so the child does not fork a
    // process that already has gtest's threads.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // std::_Exit hands the outcome to the parent as the exit status without running destructors or
    // atexit handlers. Only 0 passes.
    EXPECT_EXIT (std::_Exit (planWhileMemoryRunsOut()), testing::ExitedWithCode (0), "");
}

TEST (RealFFTThreads, ConcurrentConstructionAndUseAgree)
{
    const auto x = randomSignal (4096, 11);
    std::vector<float> reference (2049), imRef (2049);
    // The reference is computed once, before any thread starts.
    RealFFT (12).forward (x.data(), reference.data(), imRef.data());

    std::vector<std::thread> threads;
    std::atomic<int> mismatches { 0 };
    for (int t = 0; t < 8; ++t)
        threads.emplace_back ([&, t]
        {
            for (int round = 0; round < 20; ++round)
            {
                // (t + round) % 10 cycles orders 3 to 12. A different-sized plan is built and
                // discarded each round, so its planning overlaps with the order-12 plans of other
                // threads.
                RealFFT small (3 + (t + round) % 10);   // planning races are the risk
                RealFFT fft (12);
                std::vector<float> re (2049), im (2049);
                fft.forward (x.data(), re.data(), im.data());
                // Exact comparison: a plan built concurrently must give the same bits as the
                // reference. mismatches is atomic because all eight threads increment it.
                if (re != reference || im != imRef)
                    ++mismatches;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ (mismatches.load(), 0);
}

TEST (Dot, SumsInBlocksIntoDouble)
{
    // Null pointers with a zero or negative length must return 0 without reading anything.
    EXPECT_EQ (dot (nullptr, nullptr, 0), 0.0);
    EXPECT_EQ (dot (nullptr, nullptr, -5), 0.0);

    const auto a = randomSignal (10000, 1), b = randomSignal (10000, 2);
    double expected = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        expected += double (a[i]) * double (b[i]);
    // The allowance grows with the length, 10000 here, since float block sums each contribute
    // rounding.
    EXPECT_NEAR (dot (a.data(), b.data(), 10000), expected, 1e-6 * 10000 * 0.25);

    // Each 4096 block sums in float; their sums add in double: 4096 ones per
    // block stay exact where a float running sum of 2^24 + more would not.
    const std::vector<float> ones (size_t (1) << 25, 1.0f);
    // 2^25 ones make 8192 blocks of 4096. Each block sums exactly to 4096.0 in float, and the
    // double total is exactly 33,554,432.
    EXPECT_EQ (dot (ones.data(), ones.data(), int (ones.size())), double (ones.size()));
}

TEST (Dot, BlocksPastFloatsRangeSumInDouble)
{
    // Products or partial sums beyond 3.4e38: the block is summed in double,
    // to double rounding; the block of ordinary samples beside it still sums
    // in float, as before.
    struct Case { const char* name; std::vector<float> a, b; };
    // Each case overflows float somewhere. 3e38 squared is 9e76. 4096 products of 1e38 reach
    // 4.1e41. The cancelling case passes 6e38 before returning to 1.
    std::vector<Case> cases {
        { "a square of 3e38", { 3e38f, 0.5f }, { 3e38f, 0.5f } },
        { "a negative product", { -3e38f, 2.0f }, { 3e38f, 2.0f } },
        { "4096 squares of 1e19", std::vector<float> (4096, 1e19f), std::vector<float> (4096, 1e19f) },
        { "partial sums past the limit that cancel", { 3e38f, 3e38f, -3e38f, -3e38f, 1.0f },
          { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f } },
    };
    // The 4096 random samples fill one block exactly, so the appended 1e30 pair lands alone in a
    // second block whose product, 1e60, overflows float.
    auto ordinaryBlock = randomSignal (4096, 3);
    Case mixed { "a loud block after an ordinary one", ordinaryBlock, ordinaryBlock };
    mixed.a.push_back (1e30f);
    mixed.b.push_back (1e30f);
    cases.push_back (mixed);

    for (const auto& c : cases)
    {
        double expected = 0.0;
        for (size_t i = 0; i < c.a.size(); ++i)
            expected += double (c.a[i]) * double (c.b[i]);
        const double sum = dot (c.a.data(), c.b.data(), int (c.a.size()));
        EXPECT_TRUE (std::isfinite (sum)) << c.name;
        // The 1e-3 absolute term covers expectations near zero, such as the cancelling case's 1.
        EXPECT_NEAR (sum, expected, 1e-6 * std::abs (expected) + 1e-3) << c.name;
    }
}

TEST (Decimate, LengthsTapsAndDcGain)
{
    const std::vector<float> ten { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    // Factors 1 and 0 both return the input unchanged.
    EXPECT_EQ (decimate (ten, 1), ten);
    EXPECT_EQ (decimate (ten, 0), ten);
    // Ten samples at factor 4 keep samples 0, 4 and 8: three outputs, the length rounded up.
    EXPECT_EQ (decimate (ten, 4).size(), 3u);
    // The pointer overload with a null input and zero length gives an empty result.
    EXPECT_TRUE (decimate (nullptr, 0, 4).empty());

    // Decimating impulses at every phase reads the filter back: output i sees
    // tap j = p - i·D + M of an impulse at p. 16·D + 1 taps, symmetric, sum 1.
    for (int factor : { 2, 4, 48 })
    {
        SCOPED_TRACE (factor);
        // m is the half-length of the filter, so 2m + 1 = 16·factor + 1 taps.
        const int m = 8 * factor;
        std::vector<double> taps (size_t (2 * m + 1), 0.0);
        std::vector<int> seen (taps.size(), 0);
        for (int shift = 0; shift < factor; ++shift)
        {
            std::vector<float> impulse (size_t (4 * m + factor), 0.0f);
            // Each shift puts the impulse on a different phase of the factor. Across all shifts,
            // every tap is reached once.
            const int p = 2 * m + shift;
            impulse[size_t (p)] = 1.0f;
            const auto y = decimate (impulse, factor);
            for (int i = 0; i < int (y.size()); ++i)
            {
                // For example, factor 2, m 16, shift 0, p 32: output 8 reads tap 32 - 16 + 16 =
                // 32, the last, and output 24 reads tap 0.
                const int j = p - i * factor + m;
                if (j >= 0 && j <= 2 * m)
                {
                    taps[size_t (j)] = y[size_t (i)];
                    ++seen[size_t (j)];
                }
                else
                    EXPECT_EQ (y[size_t (i)], 0.0f);
            }
        }
        // Each tap must be read exactly once across the shifts, which also confirms the filter
        // length.
        EXPECT_EQ (std::count (seen.begin(), seen.end(), 1), 16 * factor + 1);
        // Taps summing to 1 give unity gain at DC.
        EXPECT_NEAR (std::accumulate (taps.begin(), taps.end(), 0.0), 1.0, 1e-6);
        // Symmetric taps mean linear phase: the output is delayed evenly, not smeared.
        for (int j = 0; j <= m; ++j)
            EXPECT_NEAR (taps[size_t (j)], taps[size_t (2 * m - j)], 1e-7);
    }

    // A constant signal keeps its level away from the ends.
    const std::vector<float> dc (4800, 0.25f);
    // 4800 samples at factor 48 give exactly 100 outputs.
    const auto y = decimate (dc, 48);
    ASSERT_EQ (y.size(), 100u);
    EXPECT_NEAR (y[50], 0.25f, 1e-6f);
    EXPECT_NEAR (y[0], 0.25f * 0.5f, 0.01f);   // centred on sample 0: half the window reads zeros
}

TEST (Decimate, RejectsAboveItsCutOff)
{
    const int factor = 8;
    const double rate = 48000.0;
    std::vector<float> low (48000), high (48000);
    for (size_t i = 0; i < low.size(); ++i)
    {
        low[i] = float (std::sin (2.0 * M_PI * 1000.0 * double (i) / rate));
        high[i] = float (std::sin (2.0 * M_PI * 5000.0 * double (i) / rate));   // above 0.45·6 kHz = 2.7 kHz
    }
    // Skips 100 samples at each end so that edge effects, which read zeros beyond the signal, do
    // not count.
    auto rms = [] (const std::vector<float>& v)
    {
        double s = 0.0;
        for (size_t i = 100; i < v.size() - 100; ++i)
            s += double (v[i]) * v[i];
        return std::sqrt (s / double (v.size() - 200));
    };
    // The 1 kHz sine passes: a unit sine's rms is √0.5.
    EXPECT_NEAR (rms (decimate (low, factor)), std::sqrt (0.5), 0.01);
    // An rms below 1e-3 against the input's 0.707 is about 57 dB of rejection.
    EXPECT_LT (rms (decimate (high, factor)), 1e-3);
}

TEST (PreEmphasis, UsesThePreviousOriginalSample)
{
    std::vector<float> x { 1, 1, 1 };
    preEmphasis (x, 0.9f);
    // y[i] = x[i] - a·x[i-1], with the previous sample taken before it was changed. Here that is 1
    // - 0.9 = 0.1. Using the already-changed sample would give x[2] = 1 - 0.9·0.1 = 0.91.
    EXPECT_FLOAT_EQ (x[0], 1.0f);
    EXPECT_FLOAT_EQ (x[1], 0.1f);
    EXPECT_FLOAT_EQ (x[2], 0.1f);

    std::vector<float> one { 0.5f };
    preEmphasis (one, 0.9f);
    // A one-sample signal has no previous sample and stays as it was.
    EXPECT_EQ (one[0], 0.5f);
}

TEST (CrossCorrelate, ScaleAndLagIndexing)
{
    const float one = 1.0f;
    const auto single = crossCorrelate (&one, 1, &one, 1, 0.0f);
    ASSERT_EQ (single.size(), 1u);
    EXPECT_NEAR (single[0], 8.0f, 1e-5f);   // 4·N·1 with N = 2

    // a[j + lag]·b[j] is 1 only at lag +1 (a[1]·b[0]). Output index = lag + nb - 1 = 2.
    const float a[] { 0, 1 }, b[] { 1, 0 };
    const auto r = crossCorrelate (a, 2, b, 2, 0.0f);
    ASSERT_EQ (r.size(), 3u);
    EXPECT_EQ (std::max_element (r.begin(), r.end()) - r.begin(), 2);   // lag +1
}

TEST (CrossCorrelate, MatchesBruteForceAtEveryLag)
{
    const int na = 300, nb = 77;
    const auto a = randomSignal (na, 21), b = randomSignal (nb, 22);
    const auto r = crossCorrelate (a.data(), na, b.data(), nb, 0.0f);
    ASSERT_EQ (r.size(), size_t (na + nb - 1));
    const double n = 512.0;   // smallest power of two >= 376
    for (int i = 0; i < na + nb - 1; ++i)
    {
        // Index 0 holds the most negative lag, -(nb - 1) = -76.
        const int lag = i - (nb - 1);
        double c = 0.0;
        for (int j = 0; j < nb; ++j)
            if (j + lag >= 0 && j + lag < na)
                c += double (a[size_t (j + lag)]) * b[size_t (j)];
        // Results carry the 4·N scale. The allowance grows with √nb, the spread of a sum of nb
        // random products.
        EXPECT_NEAR (r[size_t (i)], 4.0 * n * c, 1e-4 * 4.0 * n * std::sqrt (double (nb))) << "lag " << lag;
    }
}

TEST (CrossCorrelate, WhiteningSharpensThePeakAtTheTrueLag)
{
    // b is a stretch of a, so a holds at j + 500 what b holds at j.
    const auto a = randomSignal (4000, 5);
    // b is a[500..1500), so the true lag is +500, which sits at index 500 + 999.
    std::vector<float> b (a.begin() + 500, a.begin() + 1500);
    for (float p : { 0.0f, 0.8f, 1.0f })
    {
        SCOPED_TRACE (p);
        // The peak must land at the true lag for no whitening (0) and for both whitening settings.
        const auto r = crossCorrelate (a.data(), 4000, b.data(), 1000, p);
        const auto peak = std::max_element (r.begin(), r.end()) - r.begin();
        EXPECT_EQ (peak - (1000 - 1), 500);
    }

    // Whitening silence: bins without energy become 0, never NaN.
    const std::vector<float> zeros (16, 0.0f);
    // All-zero bins have no magnitude to divide by. The output must still be exactly 0 in every
    // lag.
    const auto silent = crossCorrelate (zeros.data(), 16, zeros.data(), 16, 0.8f);
    for (float v : silent)
        EXPECT_EQ (v, 0.0f);
}

TEST (Correlator, GivesCrossCorrelateValueForValue)
{
    // One long signal against several short ones of one length: the same
    // numbers as a fresh correlation each time, at lengths around a power of
    // two.
    const auto a = randomSignal (5000, 31);
    // 5000 + 3193 - 1 = 8192 fits a 8192-point transform exactly, while 3194 needs the next size,
    // 16384.
    for (const int nb : { 1, 77, 3193, 3194 })
    {
        SCOPED_TRACE (nb);
        const Correlator withA (a.data(), 5000, nb);
        for (const uint64_t seed : { 32, 33 })
        {
            const auto b = randomSignal (nb, seed);
            // Exact equality: reusing the precomputed side of a must not change a single bit.
            EXPECT_EQ (withA.correlate (b.data()), crossCorrelate (a.data(), 5000, b.data(), nb, 0.0f));
        }
    }
    // A zero-length partner gives an empty result.
    EXPECT_TRUE (Correlator (a.data(), 5000, 0).correlate (a.data()).empty());
}

TEST (FractionalKernel, IntegerAndHalfPositions)
{
    const auto k0 = fractionalKernel (0.0);
    // A whole-sample position gives a 48-tap unit impulse at tap 23, the centre tap for offset 0.
    ASSERT_EQ (k0.size(), 48u);
    for (int t = 0; t < 48; ++t)
        EXPECT_NEAR (k0[size_t (t)], t == 23 ? 1.0f : 0.0f, 1e-16f) << t;

    const auto half = fractionalKernel (0.5);
    // At offset 0.5 the kernel mirrors about the midpoint between taps 23 and 24.
    for (int s = 0; s <= 23; ++s)
        EXPECT_FLOAT_EQ (half[size_t (23 - s)], half[size_t (24 + s)]) << s;
}

TEST (FractionalKernel, ReproducesABandLimitedSine)
{
    // 0.11 cycles per sample, well below the 0.5 Nyquist limit.
    const double w = 2.0 * M_PI * 0.11;   // well inside the band
    std::vector<float> x (400);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float (std::sin (w * double (i)));

    for (double f : { 0.1, 0.25, 0.5, 0.73, 0.99 })
    {
        SCOPED_TRACE (f);
        const auto kernel = fractionalKernel (f);
        std::vector<float> out (100);
        // Output j is read at position 150 + j + f, which is what the expected sine below uses.
        interpolate (x, 150, kernel, out.data(), 100);
        for (int j = 0; j < 100; ++j)
            EXPECT_NEAR (out[size_t (j)], std::sin (w * (150.0 + j + f)), 2e-3);
    }
}

TEST (Interpolate, EdgesReadZerosAndEmptyKernelWritesZeros)
{
    const std::vector<float> x (10, 1.0f);
    const auto k0 = fractionalKernel (0.0);
    std::vector<float> out (14, -1.0f);
    // Starting at -2, output j reads x[j - 2], so j below 2 or from 12 up falls outside x's ten
    // samples and reads zeros.
    interpolate (x, -2, k0, out.data(), 14);
    for (int j = 0; j < 14; ++j)
        EXPECT_NEAR (out[size_t (j)], (j >= 2 && j < 12) ? 1.0f : 0.0f, 1e-6f) << j;

    std::vector<float> untouched { 7.0f };
    // A length of 0 must write nothing, so the 7 stays.
    interpolate (x, 0, k0, untouched.data(), 0);
    EXPECT_EQ (untouched[0], 7.0f);

    std::vector<float> zeroed (3, 5.0f);
    // An empty kernel writes zeros over every output instead of leaving the old values.
    interpolate (x, 0, {}, zeroed.data(), 3);
    EXPECT_EQ (zeroed, std::vector<float> (3, 0.0f));
}
