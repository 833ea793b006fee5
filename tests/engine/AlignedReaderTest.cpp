#include "engine/alignment/AlignedReader.h"
#include "engine/toolkit/DspUtil.h"
#include "engine/toolkit/Workers.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/SpanFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kvr;
using namespace kvr::test;

namespace
{
    std::shared_ptr<const Alignment> sharedAlignment (std::vector<Span> spans)
    {
        return std::make_shared<const Alignment> (test::alignmentOf (std::move (spans)));
    }

    // A (its channel ch) at the fractional position pos through the engine's
    // kernel, summed in double: the reference for a fractional read.
    double kernelAt (const juce::AudioBuffer<float>& a, int ch, double pos)
    {
        const double whole = std::floor (pos);
        const auto taps = dsputil::fractionalKernel (pos - whole);
        double sum = 0.0;
        for (int t = 0; t < 48; ++t)
        {
            const auto i = int64_t (whole) - 23 + t;
            if (i >= 0 && i < a.getNumSamples())
                sum += double (taps[size_t (t)]) * a.getSample (ch, int (i));
        }
        return sum;
    }

    struct Output
    {
        juce::AudioBuffer<float> buffer;
        std::vector<float*> pointers;

        Output (int channels, int n) : buffer (channels, n)
        {
            buffer.clear();
            for (int c = 0; c < channels; ++c)
                pointers.push_back (buffer.getWritePointer (c));
        }
    };
}

TEST (AlignedReader, ReadsEachSpanAtItsOffsetAndPolarity)
{
    const auto music = makeMusic (2000, 2, 48000.0, 3);
    const auto a = makeCapture (music);
    // B 0..100 is A 3 later, B 100..150 is new, B 150..300 is A 2.5 earlier, inverted.
    const auto alignment = sharedAlignment ({ matchedSpan (0, 100, 3.0), newSpan (100, 150), matchedSpan (150, 300, -2.5, -1.0f) });
    const AlignedReader reader (a, 2, alignment, 0.5f);

    // One read straddling both seams, starting near A's start so that the
    // fractional span's kernel reaches before it.
    Output out (2, 260);
    std::vector<float> work;
    reader.read (20, 260, out.pointers.data(), 2, work);
    EXPECT_GE (work.size(), 260u + 48u);

    for (int c = 0; c < 2; ++c)
    {
        const float* y = out.buffer.getReadPointer (c);
        for (int i = 0; i < 260; ++i)
        {
            const int64_t b = 20 + i;
            if (b < 100)
                EXPECT_EQ (y[i], music.getSample (c, int (b + 3)) * 0.5f) << "copied, B " << b;
            else if (b < 150)
                EXPECT_EQ (y[i], 0.0f) << "new material, B " << b;
            else
                EXPECT_NEAR (y[i], -0.5 * kernelAt (music, c, double (b) - 2.5), 1e-6) << "interpolated, B " << b;
        }
    }

    // The kernel reaches past A's start: the missing samples read as zero.
    Output early (1, 10);
    const AlignedReader fromStart (a, 1, sharedAlignment ({ matchedSpan (0, 300, -20.5) }), 1.0f);
    fromStart.read (0, 10, early.pointers.data(), 1, work);
    for (int i = 0; i < 10; ++i)
        EXPECT_NEAR (early.buffer.getSample (0, i), 0.5 * (kernelAt (music, 0, i - 20.5) + kernelAt (music, 1, i - 20.5)),
                     1e-6);
}

TEST (AlignedReader, MapsChannels)
{
    const auto stereo = makeMusic (500, 2, 48000.0, 4);
    const auto mono = makeMusic (500, 1, 48000.0, 5);
    const auto whole = sharedAlignment ({ matchedSpan (0, 500, 0.0) });
    std::vector<float> work;

    // Stereo A into one channel: the average of A's two.
    {
        Output out (1, 400);
        AlignedReader (makeCapture (stereo), 1, whole, 1.0f).read (0, 400, out.pointers.data(), 1, work);
        for (int i = 0; i < 400; ++i)
            EXPECT_EQ (out.buffer.getSample (0, i), (stereo.getSample (0, i) + stereo.getSample (1, i)) * 0.5f);
    }
    // Mono A into two channels: both carry it.
    {
        Output out (2, 400);
        AlignedReader (makeCapture (mono), 2, whole, 1.0f).read (0, 400, out.pointers.data(), 2, work);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 400; ++i)
                EXPECT_EQ (out.buffer.getSample (c, i), mono.getSample (0, i));
    }
    // A reader of one channel asked for three: the others stay silent; a null
    // channel pointer is skipped.
    {
        Output out (3, 100);
        out.buffer.applyGain (0.0f);
        out.pointers[1] = nullptr;
        AlignedReader (makeCapture (stereo), 1, whole, 1.0f).read (0, 100, out.pointers.data(), 3, work);
        EXPECT_GT (out.buffer.getMagnitude (0, 0, 100), 0.0f);
        EXPECT_EQ (out.buffer.getMagnitude (2, 0, 100), 0.0f);
    }
}

TEST (AlignedReader, ReadsSilenceWithoutCaptureOrAlignmentAndOutsideA)
{
    const auto a = makeCapture (makeMusic (300, 1, 48000.0, 6));
    const auto whole = sharedAlignment ({ matchedSpan (0, 300, 0.0) });
    std::vector<float> work;
    struct Case { const char* name; AlignedReader reader; int64_t bPos; };
    const std::vector<Case> cases {
        { "no capture", AlignedReader (nullptr, 1, whole, 1.0f), 0 },
        { "no alignment", AlignedReader (a, 1, nullptr, 1.0f), 0 },
        { "before A", AlignedReader (a, 1, sharedAlignment ({ matchedSpan (0, 300, -200.0) }), 1.0f), 0 },
        { "past A", AlignedReader (a, 1, sharedAlignment ({ matchedSpan (0, 600, 250.0) }), 1.0f), 100 },
        { "past B", AlignedReader (a, 1, whole, 1.0f), 300 },
    };
    for (const auto& c : cases)
    {
        Output out (1, 50);
        out.buffer.getWritePointer (0)[0] = 1.0f;   // read clears what was there
        c.reader.read (c.bPos, 50, out.pointers.data(), 1, work);
        EXPECT_EQ (out.buffer.getMagnitude (0, 0, 50), 0.0f) << c.name;
    }
}

// A aligned and read back onto B's timeline nulls B. The delay is made with a
// long sinc, the read goes through the engine's 48-tap kernel, whose roll-off
// near Nyquist (this material's hats reach it) limits the null to about
// -34 dB even at the exact offset; a 0.1 sample miss would read -28 dB. The
// alignment's offset must null as well as the exact one, within 0.2 dB.
TEST (AlignedReader, NullsAFractionallyDelayedB)
{
    const double rate = 48000.0;
    const auto music = makeMusic (int64_t (4 * rate), 2, rate, 13);
    const auto delayed = fractionalDelay (music, 21.4);
    const auto a = makeCapture (music);
    const int n = delayed.getNumSamples();

    auto nullDb = [&] (std::shared_ptr<const Alignment> alignment)
    {
        Output out (2, n);
        std::vector<float> work;
        AlignedReader (a, 2, alignment, 1.0f).read (0, n, out.pointers.data(), 2, work);
        // Away from the ends, where the delay's and the kernel's tails meet nothing.
        double signal = 0.0, residual = 0.0;
        for (int c = 0; c < 2; ++c)
            for (int i = 1000; i < n - 1000; ++i)
            {
                const double b = delayed.getSample (c, i);
                const double d = b - out.buffer.getSample (c, i);
                signal += b * b;
                residual += d * d;
            }
        return 10.0 * std::log10 (residual / signal);
    };

    const auto found = std::make_shared<const Alignment> (align (*a, *makeCapture (delayed), {}));
    ASSERT_EQ (found->spans.size(), 1u);
    const double exact = nullDb (sharedAlignment ({ matchedSpan (0, n, -21.4) }));
    EXPECT_LT (exact, -33.0);
    EXPECT_LT (nullDb (found), exact + 0.2);
}

TEST (AlignedReaderThreads, ConcurrentChunksMatchOneRead)
{
    const auto music = makeMusic (20000, 2, 48000.0, 14);
    const auto alignment = sharedAlignment ({ matchedSpan (0, 7000, 10.25), newSpan (7000, 9000), matchedSpan (9000, 20000, -1500.0, -1.0f) });
    const AlignedReader reader (makeCapture (music), 2, alignment, 0.8f);

    Output whole (2, 20000);
    std::vector<float> work;
    reader.read (0, 20000, whole.pointers.data(), 2, work);

    constexpr int chunk = 1000;
    Output chunks (2, 20000);
    Workers workers (8);
    ASSERT_TRUE (workers.run ([&] (int w)
    {
        std::vector<float> own;
        workers.deal (w, 20000 / chunk, [&] (int64_t item)
        {
            float* dst[2] = { chunks.pointers[0] + item * chunk, chunks.pointers[1] + item * chunk };
            reader.read (item * chunk, chunk, dst, 2, own);
        });
    }));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 20000; ++i)
            ASSERT_EQ (chunks.buffer.getSample (c, i), whole.buffer.getSample (c, i)) << c << " " << i;
}
