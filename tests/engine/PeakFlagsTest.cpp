// Level flags and readings: CLIP, OVER, 0 dBFS and TRUE PEAK flags with their
// merge and suppression, the sample and true-peak readings, and libebur128's
// true-peak meter as an independent reference. Positions and counts exact,
// levels within 0.01 dB unless stated.

#include "engine/check/ClickDetect.h"
#include "tests/support/ClickFixtures.h"
#include "tests/support/TestMaterial.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace kvr;
using Kind = Click::Kind;

namespace
{
    using kvr::test::rate;

    struct Sample { int channel; int64_t position; float value; };

    std::shared_ptr<const CapturedAudio> silenceWith (int64_t n, int channels, std::initializer_list<Sample> samples)
    {
        juce::AudioBuffer<float> audio (channels, int (n));
        audio.clear();
        for (auto s : samples)
            audio.setSample (s.channel, int (s.position), s.value);
        return test::makeCapture (std::move (audio), rate);
    }

    float db (float magnitude) { return 20.0f * std::log10 (magnitude); }

    // libebur128's true peak over all channels, in dBTP.
    double referenceTruePeakDb (const juce::AudioBuffer<float>& audio, double sampleRate)
    {
        const int channels = audio.getNumChannels();
        const int n = audio.getNumSamples();
        std::vector<float> frames (size_t (n) * size_t (channels));
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < channels; ++ch)
                frames[size_t (i) * size_t (channels) + size_t (ch)] = audio.getSample (ch, i);

        std::unique_ptr<ebur128_state, void (*) (ebur128_state*)> meter (
            ebur128_init (unsigned (channels), static_cast<unsigned long> (sampleRate), EBUR128_MODE_TRUE_PEAK),
            [] (ebur128_state* s) { ebur128_destroy (&s); });
        ebur128_add_frames_float (meter.get(), frames.data(), size_t (n));
        double peak = 0.0;
        for (int ch = 0; ch < channels; ++ch)
        {
            double p = 0.0;
            ebur128_true_peak (meter.get(), unsigned (ch), &p);
            peak = std::max (peak, p);
        }
        return 20.0 * std::log10 (peak);
    }

    // Raised-cosine fades over the first and last `length` samples: the
    // reference meter would otherwise count its own ringing at the edges.
    void fadeEdges (juce::AudioBuffer<float>& audio, int length)
    {
        const int n = audio.getNumSamples();
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            for (int i = 0; i < length; ++i)
            {
                const float g = float (0.5 - 0.5 * std::cos (M_PI * i / length));
                audio.getWritePointer (ch)[i] *= g;
                audio.getWritePointer (ch)[n - 1 - i] *= g;
            }
    }

    // A sine at a quarter of the rate, sampled 45 degrees off its peaks: every
    // sample sits 3.01 dB below the peak of the waveform between them.
    juce::AudioBuffer<float> quarterRateSine (int64_t n, int channels, double peak)
    {
        return test::makeSine (n, channels, rate, rate / 4.0, peak, M_PI / 4.0);
    }
}

TEST (PeakFlags, SampleFlags)
{
    struct Case
    {
        const char* what;
        std::initializer_list<Sample> samples;
        Kind kind;
        int64_t position, end;
        int count;
        float levelDb;
        bool flagged;
    };
    const Case cases[] = {
        { "three samples at 1.0", { { 0, 1000, 1.0f }, { 0, 1001, 1.0f }, { 0, 1002, 1.0f } }, Kind::Clip, 1000, 1003, 3, 0.0f, true },
        { "three samples at -1.0", { { 0, 1000, -1.0f }, { 0, 1001, -1.0f }, { 0, 1002, -1.0f } }, Kind::Clip, 1000, 1003, 3, 0.0f, true },
        { "a float run at 1.5", { { 0, 1000, 1.5f }, { 0, 1001, 1.5f }, { 0, 1002, 1.5f } }, Kind::Clip, 1000, 1003, 3, db (1.5f), true },
        { "two samples at 1.0", { { 0, 1000, 1.0f }, { 0, 1001, 1.0f } }, Kind::ZeroDbfs, 1000, 1001, 2, 0.0f, true },
        { "1.00005", { { 0, 1000, 1.00005f } }, Kind::ZeroDbfs, 1000, 1000, 1, db (1.00005f), true },
        { "1.0002", { { 0, 1000, 1.0002f } }, Kind::Over, 1000, 1000, 1, db (1.0002f), true },
        { "0.9999", { { 0, 1000, 0.9999f } }, Kind::ZeroDbfs, 1000, 1000, 1, 0.0f, false },
        { "0.9998", { { 0, 1000, 0.9998f } }, Kind::ZeroDbfs, 1000, 1000, 1, 0.0f, false },
        // A drift of 5e-7 a sample: the fourth sample is 1.5e-6 from the first.
        { "a drifting run", { { 0, 1000, 1.0f }, { 0, 1001, 1.0000005f }, { 0, 1002, 1.000001f }, { 0, 1003, 1.0000015f } },
          Kind::Clip, 1000, 1003, 3, 0.0f, true },
    };
    for (const auto& c : cases)
    {
        // A lone loud sample also rings the interpolator: those TRUE PEAK
        // flags are not what this table is about.
        auto flags = findPeaks (*silenceWith (48000, 1, c.samples), {}).value();
        std::erase_if (flags, [] (const Click& f) { return f.kind == Kind::TruePeak; });
        if (! c.flagged)
        {
            EXPECT_TRUE (flags.empty()) << c.what;
            continue;
        }
        ASSERT_GE (flags.size(), 1u) << c.what;
        EXPECT_EQ (flags[0].kind, c.kind) << c.what;
        EXPECT_EQ (flags[0].position, c.position) << c.what;
        EXPECT_EQ (flags[0].end, c.end) << c.what;
        EXPECT_EQ (flags[0].count, c.count) << c.what;
        EXPECT_NEAR (flags[0].levelDb, c.levelDb, 0.01f) << c.what;
        EXPECT_EQ (flags[0].channelMask, 1u) << c.what;
        EXPECT_EQ (flags[0].jumpDb, 0.0f);
        EXPECT_FALSE (flags[0].definite);
    }
}

TEST (PeakFlags, MergeAndSuppression)
{
    // The gap at 48 kHz is 2400 samples (50 ms).
    struct Case
    {
        const char* what;
        std::initializer_list<Sample> samples;
        std::vector<Kind> kinds;   // of the flags that remain, by position
    };
    const Case cases[] = {
        { "an over 0.04 s before a clip", { { 0, 10000, 1.2f }, { 0, 11920, 1.0f }, { 0, 11921, 1.0f }, { 0, 11922, 1.0f } },
          { Kind::Clip } },
        { "an over 0.06 s before a clip", { { 0, 10000, 1.2f }, { 0, 12880, 1.0f }, { 0, 12881, 1.0f }, { 0, 12882, 1.0f } },
          { Kind::Over, Kind::Clip } },
        { "0 dBFS samples 2400 apart", { { 0, 10000, 1.0f }, { 0, 12400, 1.0f } }, { Kind::ZeroDbfs } },
        { "0 dBFS samples 2401 apart", { { 0, 10000, 1.0f }, { 0, 12401, 1.0f } }, { Kind::ZeroDbfs, Kind::ZeroDbfs } },
        { "different kinds never merge", { { 0, 10000, 1.0f }, { 0, 10010, 1.5f } }, { Kind::ZeroDbfs, Kind::Over } },
        { "a true peak far from any sample flag", { { 0, 5000, 0.8f }, { 0, 10000, 1.0f } }, { Kind::TruePeak, Kind::ZeroDbfs } },
        { "a dropped over still explains a true peak",
          { { 0, 7000, 0.8f }, { 0, 9000, 1.2f }, { 0, 11000, 1.0f }, { 0, 11001, 1.0f }, { 0, 11002, 1.0f } },
          { Kind::Clip } },
    };
    for (const auto& c : cases)
    {
        const auto flags = findPeaks (*silenceWith (48000, 1, c.samples), {}).value();
        std::vector<Kind> kinds;
        for (const auto& f : flags)
            kinds.push_back (f.kind);
        EXPECT_EQ (kinds, c.kinds) << c.what;
    }
}

TEST (PeakFlags, MergingAcrossChannels)
{
    // CLIP runs on both channels within 50 ms: one flag with both bits, named
    // after the louder channel.
    auto flags = findPeaks (*silenceWith (48000, 2, { { 0, 10000, 1.0f }, { 0, 10001, 1.0f }, { 0, 10002, 1.0f },
                                                      { 1, 11000, -1.2f }, { 1, 11001, -1.2f }, { 1, 11002, -1.2f } }),
                            {}).value();
    ASSERT_EQ (flags.size(), 1u);
    EXPECT_EQ (flags[0].kind, Kind::Clip);
    EXPECT_EQ (flags[0].channelMask, 3u);
    EXPECT_EQ (flags[0].channel, 1);
    EXPECT_EQ (flags[0].position, 10000);
    EXPECT_EQ (flags[0].end, 11003);
    EXPECT_EQ (flags[0].count, 6);
    EXPECT_NEAR (flags[0].levelDb, db (1.2f), 0.01f);

    // A chain that only closes across channels: 13,000 is too far from 10,000
    // on channel 0 alone, but 11,500 on channel 1 links them.
    flags = findPeaks (*silenceWith (48000, 2, { { 0, 10000, 1.0f }, { 0, 13000, 1.0f }, { 1, 11500, 1.0f } }), {}).value();
    std::erase_if (flags, [] (const Click& f) { return f.kind == Kind::TruePeak; });
    ASSERT_EQ (flags.size(), 1u);
    EXPECT_EQ (flags[0].kind, Kind::ZeroDbfs);
    EXPECT_EQ (flags[0].count, 3);
    EXPECT_EQ (flags[0].channelMask, 3u);
    EXPECT_EQ (flags[0].end, 13000);
}

TEST (PeakFlags, TruePeaksBetweenSamples)
{
    // A -2 dB peak between samples near -5 dBFS: no sample flag, one TRUE
    // PEAK flag over the whole loud stretch. Every other interval joins two
    // samples of one sign and peaks between them; the others cross zero.
    const int64_t n = 48000;
    const auto sine = test::makeCapture (quarterRateSine (n, 1, std::pow (10.0, -2.0 / 20.0)), rate);
    auto flags = findPeaks (*sine, {}).value();
    ASSERT_EQ (flags.size(), 1u);
    EXPECT_EQ (flags[0].kind, Kind::TruePeak);
    EXPECT_EQ (flags[0].position, 12);
    EXPECT_EQ (flags[0].end, n - 14);
    EXPECT_EQ (flags[0].count, int (n - 24) / 2);
    EXPECT_NEAR (flags[0].levelDb, -2.0f, 0.05f);

    // A clip explains the true peaks of the stretch it lies in: two loud
    // stretches 100 ms apart, a clip in the second; only the first keeps its
    // TRUE PEAK flag.
    auto audio = quarterRateSine (n, 1, std::pow (10.0, -2.0 / 20.0));
    std::fill (audio.getWritePointer (0) + 20000, audio.getWritePointer (0) + 24800, 0.0f);
    for (int i = 36000; i < 36003; ++i)
        audio.setSample (0, i, 1.0f);
    flags = findPeaks (*test::makeCapture (std::move (audio), rate), {}).value();
    ASSERT_EQ (flags.size(), 2u);
    EXPECT_EQ (flags[0].kind, Kind::TruePeak);
    EXPECT_EQ (flags[0].position, 12);
    EXPECT_LT (flags[0].end, 20000);
    EXPECT_EQ (flags[1].kind, Kind::Clip);
    EXPECT_EQ (flags[1].position, 36000);

    // Excursions in the first 12 or last 11 intervals are neither flagged nor
    // measured; 24 samples have no interval at all.
    for (int64_t at : { int64_t (5), int64_t (47990) })
    {
        auto edge = juce::AudioBuffer<float> (1, int (n));
        edge.clear();
        edge.setSample (0, int (at), 0.6f);
        edge.setSample (0, int (at + 1), -0.6f);
        const auto capture = test::makeCapture (std::move (edge), rate);
        EXPECT_TRUE (findPeaks (*capture, {}).value().empty()) << at;
        EXPECT_EQ (measurePeakLevels (*capture).truePeakDb, measurePeakLevels (*capture).peakDb) << at;
    }
    // A lone loud sample there gives no flag either, though the readings show
    // it as the sample peak: the list is empty, not missing.
    for (int64_t at : { int64_t (3), n - 1 })
    {
        const auto capture = silenceWith (n, 1, { { 0, at, 0.9f } });
        const auto edgeFlags = findPeaks (*capture, {});
        ASSERT_TRUE (edgeFlags.has_value()) << at;
        EXPECT_TRUE (edgeFlags->empty()) << at;
        EXPECT_NEAR (measurePeakLevels (*capture).truePeakDb, db (0.9f), 1e-4f) << at;
    }
    const auto tiny = test::makeCapture (quarterRateSine (24, 1, 0.9), rate);
    EXPECT_TRUE (findPeaks (*tiny, {}).value().empty());
    const auto levels = measurePeakLevels (*tiny);
    EXPECT_EQ (levels.truePeakDb, levels.peakDb);
}

TEST (PeakFlags, ACeilingBelowMinus3StillSeesItsPeaks)
{
    // Reconstructed peaks at -4 dBTP: nothing to flag at the default
    // detection level of -3, but a ceiling of -5 sees them, and shows them.
    const auto sine = test::makeCapture (quarterRateSine (48000, 1, std::pow (10.0, -4.0 / 20.0)), rate);
    struct Case { float ceiling; size_t flags; };
    for (auto c : { Case { -1.0f, 0 }, Case { -2.0f, 0 }, Case { -3.0f, 0 }, Case { -5.0f, 1 }, Case { -6.0f, 1 },
                    Case { std::numeric_limits<float>::quiet_NaN(), 0 } })
    {
        const auto flags = findPeaks (*sine, {}, c.ceiling).value();
        EXPECT_EQ (flags.size(), c.flags) << c.ceiling;
        if (! flags.empty())
        {
            EXPECT_NEAR (flags[0].levelDb, -4.0f, 0.05f);
            EXPECT_EQ (filterClicks (flags, { 0.0f, c.ceiling }).value().size(), 1u) << c.ceiling;
            EXPECT_TRUE (filterClicks (flags, { 0.0f, -3.9f }).value().empty());
        }
    }
}

TEST (PeakFlags, ProgressAndEmptyCaptures)
{
    std::vector<float> seen;
    const auto stereo = silenceWith (48000, 2, { { 1, 100, 1.0f } });
    EXPECT_EQ (findPeaks (*stereo, [&] (float p) { seen.push_back (p); return true; }).value().size(), 1u);
    EXPECT_EQ (seen, (std::vector<float> { 0.0f, 0.5f }));
    EXPECT_TRUE (findPeaks (*stereo, [] (float) { return false; }).value().empty());

    const CapturedAudio none;
    EXPECT_TRUE (findPeaks (none, {}).value().empty());
    EXPECT_EQ (measurePeakLevels (none).peakDb, -200.0f);
    EXPECT_EQ (measurePeakLevels (none).truePeakDb, -200.0f);

    const auto silent = silenceWith (48000, 2, {});
    EXPECT_TRUE (findPeaks (*silent, {}).value().empty());
    EXPECT_EQ (measurePeakLevels (*silent).peakDb, -200.0f);
    EXPECT_EQ (measurePeakLevels (*silent).truePeakDb, -200.0f);
}

TEST (PeakFlags, NonFiniteSamplesAreNotFlags)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const auto damaged = silenceWith (48000, 1, { { 0, 1000, inf }, { 0, 1001, inf }, { 0, 1002, inf }, { 0, 5000, nan },
                                                  { 0, 9000, -inf }, { 0, 20000, 0.5f } });
    EXPECT_TRUE (findPeaks (*damaged, {}).value().empty());
    const auto levels = measurePeakLevels (*damaged);
    EXPECT_NEAR (levels.peakDb, db (0.5f), 1e-4f);
    EXPECT_GE (levels.truePeakDb, levels.peakDb);
    EXPECT_TRUE (std::isfinite (levels.truePeakDb));
}

//==============================================================================
TEST (TruePeak, QuarterRateSineReadsItsPeak)
{
    // Samples at -6.02 dBFS, the waveform between them at -3.01 dBTP.
    const auto levels = measurePeakLevels (*test::makeCapture (quarterRateSine (48000, 2, std::sqrt (0.5)), rate));
    EXPECT_NEAR (levels.peakDb, -6.02f, 0.01f);
    EXPECT_NEAR (levels.truePeakDb, -3.01f, 0.1f);
}

TEST (TruePeak, AgreesWithLibebur128)
{
    // Both oversample by four (libebur128 by two at 96 kHz) with different
    // filters, so they agree only to within what a fourfold grid can miss
    // between its points: 0.15 dB on faded sines up to 15 kHz and on music.
    struct Case { double rate, hz, phase; };
    for (auto c : { Case { 44100.0, 997.0, 0.3 }, Case { 44100.0, 15000.0, 1.1 }, Case { 48000.0, 5000.0, 1.1 },
                    Case { 48000.0, 10000.0, 0.3 }, Case { 48000.0, 12000.0, 0.3 }, Case { 48000.0, 15000.0, 1.1 },
                    Case { 96000.0, 19000.0, 1.1 } })
    {
        auto audio = test::makeSine (int64_t (c.rate / 2), 1, c.rate, c.hz, 0.5, c.phase);
        fadeEdges (audio, 2000);
        const auto ours = measurePeakLevels (*test::makeCapture (audio, c.rate));
        EXPECT_NEAR (ours.truePeakDb, referenceTruePeakDb (audio, c.rate), 0.15) << c.rate << " Hz rate, " << c.hz << " Hz";
        EXPECT_GE (ours.truePeakDb, ours.peakDb);
    }

    for (uint64_t seed : { 1, 2 })
    {
        const auto music = test::makeCleanClip (96000, 2, rate, seed);
        const auto ours = measurePeakLevels (*test::makeCapture (music, rate));
        EXPECT_NEAR (ours.truePeakDb, referenceTruePeakDb (music, rate), 0.15) << "seed " << seed;
    }
}
