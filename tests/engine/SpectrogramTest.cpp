#include "engine/overview/Spectrogram.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

using namespace kvr;

namespace
{
    juce::AudioBuffer<float> sine (double hz, int numSamples, double rate)
    {
        juce::AudioBuffer<float> audio (1, numSamples);
        for (int i = 0; i < numSamples; ++i)
            audio.setSample (0, i, (float) std::sin (2.0 * M_PI * hz * i / rate));
        return audio;
    }

    int bandHolding (const Spectrogram& s, double hz)
    {
        for (int b = 0; b < s.bands; ++b)
            if (s.bandLow[(size_t) b] <= hz && hz < s.bandHigh[(size_t) b])
                return b;
        return -1;
    }

    float at (const Spectrogram& s, int frame, int band)
    {
        return s.magnitudes[(size_t) frame * (size_t) s.bands + (size_t) band];
    }
}

TEST (SpectrogramLayout, WindowHopAndFrameCount)
{
    struct Case { double rate; int64_t samples; int window, hop, frames; };
    for (auto c : { Case { 48000, 48000, 1024, 128, 376 },
                    Case { 44100, 44100, 1024, 128, 345 },
                    Case { 88200, 0, 2048, 256, 1 },
                    Case { 96000, 0, 2048, 256, 1 },
                    Case { 176400, 0, 4096, 512, 1 },
                    Case { 192000, 0, 4096, 512, 1 },
                    Case { 22050, 0, 512, 64, 1 },
                    Case { 32000, 0, 512, 64, 1 },
                    Case { 8000, 0, 256, 32, 1 },                   // 21 ms × 1.5 is 252: the minimum window
                    Case { 48000, 30720000, 1024, 256, 120001 },    // 240,000 hops of 128: the hop doubles
                    Case { 48000, 30719999, 1024, 128, 240000 },
                    Case { 48000, 2147483583, 1024, 16384, 131072 } })
    {
        const auto grid = spectrogramGrid (c.rate, c.samples);
        EXPECT_EQ (grid.window, c.window) << c.rate << " Hz, " << c.samples;
        EXPECT_EQ (grid.hop, c.hop) << c.rate << " Hz, " << c.samples;
        EXPECT_EQ (grid.frames, c.frames) << c.rate << " Hz, " << c.samples;
        EXPECT_LE (grid.frames, 240000);
    }
}

TEST (SpectrogramLayout, BandWeightsCrossfadeOverAnOctave)
{
    struct Case { double hz; float shortWindow, middle, longWindow; };
    for (auto c : { Case { 25, 0, 0, 1 }, Case { 150, 0, 0, 1 }, Case { 200 * std::sqrt (2.0), 0, 0.5f, 0.5f },
                    Case { 400, 0, 1, 0 }, Case { 600, 0, 1, 0 }, Case { 800, 0, 1, 0 },
                    Case { 800 * std::sqrt (2.0), 0.5f, 0.5f, 0 }, Case { 1600, 1, 0, 0 },
                    Case { 19870, 1, 0, 0 } })
    {
        const auto w = spectrogramBandWeights (c.hz);
        EXPECT_NEAR (w[0], c.shortWindow, 1e-6f) << c.hz;
        EXPECT_NEAR (w[1], c.middle, 1e-6f) << c.hz;
        EXPECT_NEAR (w[2], c.longWindow, 1e-6f) << c.hz;
        EXPECT_NEAR (w[0] + w[1] + w[2], 1.0f, 1e-6f) << c.hz;
    }
}

// Band edges in Hz to float rounding (1e-2 Hz on the printed values).
TEST (Spectrogram, EmptyCaptureGivesOneFloorFrameOnTheBandGrid)
{
    struct Case { double rate; int bands; float firstHigh, lastLow, lastHigh; };
    for (auto c : { Case { 48000, 232, 25.73f, 19740.30f, 20000.0f }, Case { 44100, 232, 25.73f, 19740.30f, 20000.0f },
                    Case { 32000, 223, 25.73f, 15221.85f, 15360.0f }, Case { 8000, 175, 25.73f, 3805.46f, 3840.0f } })
    {
        const auto s = analyseSpectrogram (*test::makeCapture (juce::AudioBuffer<float> (2, 0), c.rate), {}, -1);
        ASSERT_NE (s, nullptr) << c.rate;
        EXPECT_EQ (s->sampleRate, c.rate);
        EXPECT_EQ (s->frames, 1) << c.rate;
        ASSERT_EQ (s->bands, c.bands) << c.rate;
        ASSERT_EQ (s->bandLow.size(), (size_t) c.bands);
        ASSERT_EQ (s->bandHigh.size(), (size_t) c.bands);
        EXPECT_FLOAT_EQ (s->bandLow.front(), 25.0f);
        EXPECT_NEAR (s->bandHigh.front(), c.firstHigh, 1e-2f);
        EXPECT_NEAR (s->bandHigh.back(), c.lastHigh, 1e-2f) << c.rate;
        EXPECT_NEAR (s->bandLow.back(), c.lastLow, 1e-2f) << c.rate;
        for (int b = 1; b < s->bands; ++b)
            EXPECT_EQ (s->bandLow[(size_t) b], s->bandHigh[(size_t) b - 1]);

        ASSERT_EQ (s->magnitudes.size(), (size_t) c.bands);
        for (float v : s->magnitudes)
            EXPECT_NEAR (v, -200.0f, 1e-3f) << c.rate;
    }
}

TEST (Spectrogram, SilenceReadsTheFloorEverywhere)
{
    juce::AudioBuffer<float> silence (2, 24000);
    silence.clear();
    const auto s = analyseSpectrogram (*test::makeCapture (std::move (silence)), {}, -1);
    ASSERT_NE (s, nullptr);
    EXPECT_EQ (s->frames, 24000 / 128 + 1);
    ASSERT_EQ (s->magnitudes.size(), (size_t) s->frames * 232);
    for (float v : s->magnitudes)
        ASSERT_NEAR (v, -200.0f, 1e-3f);
}

// A full-scale sine reads about 0 dB in its band (within 0.5 dB: the Hann
// window's loss between the half-bin spaced transform bins), in every frame
// whose windows lie wholly in the signal, and at least 50 dB lower two octaves
// away (the long window's leakage at 25 Hz from 100 Hz is the closest call, at
// about -59 dB). 100 Hz comes from the long window alone, 1 kHz from the middle
// and short ones, 5 kHz from the short one alone.
TEST (Spectrogram, FullScaleSineReadsZeroDbInItsBand)
{
    for (double hz : { 100.0, 1000.0, 5000.0 })
    {
        const auto s = analyseSpectrogram (*test::makeCapture (sine (hz, 48000, 48000.0)), {}, 0);
        ASSERT_NE (s, nullptr);
        const int band = bandHolding (*s, hz);
        const int below = bandHolding (*s, hz / 4), above = bandHolding (*s, hz * 4);
        ASSERT_GE (band, 0);
        for (int t = 40; t < s->frames - 40; ++t)
        {
            ASSERT_NEAR (at (*s, t, band), 0.0f, 0.5f) << hz << " Hz, frame " << t;
            ASSERT_LT (at (*s, t, below), -50.0f) << hz << " Hz, frame " << t;
            if (above >= 0)
            {
                ASSERT_LT (at (*s, t, above), -50.0f) << hz << " Hz, frame " << t;
            }
        }
    }
}

// Frame t is centred on sample t·hop in all three windows: a click on the
// centre of frame 188 (sample 24,064, on the grid of every window's own hop)
// peaks there in every band, and its neighbours read lower.
TEST (Spectrogram, ClickPeaksInTheFrameCentredOnIt)
{
    juce::AudioBuffer<float> click (1, 48000);
    click.clear();
    click.setSample (0, 188 * 128, 1.0f);
    const auto s = analyseSpectrogram (*test::makeCapture (std::move (click)), {}, 0);
    ASSERT_NE (s, nullptr);
    for (int b = 0; b < s->bands; ++b)
    {
        int loudest = 0;
        for (int t = 1; t < s->frames; ++t)
            if (at (*s, t, b) > at (*s, loudest, b))
                loudest = t;
        ASSERT_EQ (loudest, 188) << "band " << b;
        ASSERT_GT (at (*s, 188, b), at (*s, 187, b)) << "band " << b;
        ASSERT_GT (at (*s, 188, b), at (*s, 189, b)) << "band " << b;
    }
}

TEST (Spectrogram, ChoosesAChannelOrTheMean)
{
    const auto music = test::makeMusic (24000, 2, 48000.0, 5);
    const auto capture = test::makeCapture (music);

    juce::AudioBuffer<float> mean (1, music.getNumSamples());
    for (int i = 0; i < music.getNumSamples(); ++i)
        mean.setSample (0, i, (music.getSample (0, i) + music.getSample (1, i)) * 0.5f);
    juce::AudioBuffer<float> right (1, music.getNumSamples());
    right.copyFrom (0, 0, music, 1, 0, music.getNumSamples());

    const auto left = analyseSpectrogram (*capture, {}, 0);
    const auto beyond = analyseSpectrogram (*capture, {}, 5);
    const auto both = analyseSpectrogram (*capture, {}, -1);
    ASSERT_TRUE (left && beyond && both);
    EXPECT_EQ (beyond->magnitudes, analyseSpectrogram (*test::makeCapture (std::move (right)), {}, 0)->magnitudes);
    EXPECT_EQ (both->magnitudes, analyseSpectrogram (*test::makeCapture (std::move (mean)), {}, -1)->magnitudes);
    EXPECT_NE (left->magnitudes, beyond->magnitudes);
}

TEST (SpectrogramThreads, ResultDoesNotDependOnTheWorkerCount)
{
    const auto capture = test::makeMusicCapture (48000 * 3, 2, 48000.0, 9);
    overrideHardwareThreads (1);
    const auto one = analyseSpectrogram (*capture, {}, -1);
    overrideHardwareThreads (8);
    std::vector<float> fractions;
    const auto eight = analyseSpectrogram (*capture, [&] (float p) { fractions.push_back (p); return true; }, -1);
    overrideHardwareThreads (0);

    ASSERT_TRUE (one && eight);
    EXPECT_EQ (one->frames, 48000 * 3 / 128 + 1);
    EXPECT_EQ (one->magnitudes, eight->magnitudes);

    // Worker 0 reports each resolution into its third of the job.
    ASSERT_FALSE (fractions.empty());
    EXPECT_EQ (fractions.front(), 0.0f);
    for (size_t i = 1; i < fractions.size(); ++i)
        EXPECT_GE (fractions[i], fractions[i - 1]);
    EXPECT_LT (fractions.back(), 1.0f);
    EXPECT_GE (fractions.back(), 2.0f / 3.0f);
}

TEST (SpectrogramThreads, StopsWhenTheCallbackSaysSo)
{
    const auto capture = test::makeMusicCapture (48000 * 3, 2, 48000.0, 9);
    overrideHardwareThreads (8);
    for (int refuseAt : { 1, 2, 4 })
    {
        int calls = 0;
        const auto s = analyseSpectrogram (*capture, [&] (float) { return ++calls < refuseAt; }, -1);
        EXPECT_EQ (s, nullptr) << refuseAt;
        EXPECT_EQ (calls, refuseAt);
    }
    overrideHardwareThreads (0);
}

// The longest capture there can be, on address space alone, in a child whose
// address space is capped: the mean of the channels, or the result's own
// table for one channel, cannot be had. Reaching the workers would mean the
// allocation did not fail.
TEST (SpectrogramDeathTest, OutOfMemoryGivesNull)
{
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    const auto capture = test::makeUntouchedCapture (2, CapturedAudio::maxSamples);
    ASSERT_NE (capture, nullptr);
    for (int channel : { -1, 0 })
    {
        EXPECT_EXIT (
        {
            test::capAddressSpace();
            const auto s = analyseSpectrogram (*capture, [] (float) { std::_Exit (2); return true; }, channel);
            std::_Exit (s == nullptr ? 0 : 1);
        }, ::testing::ExitedWithCode (0), "") << "channel " << channel;
    }
}
