#include "engine/compare/DiffMap.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kvr;

namespace
{
    size_t tileIndex (const DiffMap& map, int c, int f, int k)
    {
        return (size_t (c) * size_t (map.frames) + size_t (f)) * size_t (map.bands) + size_t (k);
    }

    juce::AudioBuffer<float> scaled (const juce::AudioBuffer<float>& x, float gain)
    {
        juce::AudioBuffer<float> y (x);
        y.applyGain (gain);
        return y;
    }
}

TEST (DiffMapLayout, BandsAtEachRate)
{
    // Edges in Hz to 0.05 Hz; a negative expectation is not checked.
    struct Case { double rate; int window, hop, bands; float firstLow, firstHigh, lastLow, lastHigh; };
    const double r441 = 44100.0 / 4096, r48 = 48000.0 / 4096;
    for (auto c : { Case { 44100, 4096, 512, 58, float (2 * r441), float (3 * r441), float (1681 * r441), float (1858 * r441) },
                    Case { 48000, 4096, 512, 58, float (2 * r48), float (3 * r48), float (1545 * r48), float (1707 * r48) },
                    Case { 96000, 8192, 1024, 58, -1, -1, -1, -1 },
                    Case { 22050, 2048, 256, 53, -1, -1, -1, float (983 * 22050.0 / 2048) },
                    Case { 8000, 512, 64, 44, -1, -1, -1, -1 } })
    {
        SCOPED_TRACE (c.rate);
        const auto plan = planTiles (c.rate, int64_t (c.rate), 2, 2);
        EXPECT_EQ (plan.window, c.window);
        EXPECT_EQ (plan.hop, c.hop);
        ASSERT_EQ (int (plan.bandLowHz.size()), c.bands);
        if (c.firstLow >= 0)
        {
            EXPECT_EQ (plan.bandLowBin.front() + 1, plan.bandHighBin.front()) << "the first band is one bin";
            EXPECT_NEAR (plan.bandLowHz.front(), c.firstLow, 0.05);
            EXPECT_NEAR (plan.bandHighHz.front(), c.firstHigh, 0.05);
            EXPECT_NEAR (plan.bandLowHz.back(), c.lastLow, 0.05);
        }
        if (c.lastHigh >= 0)
        {
            EXPECT_NEAR (plan.bandHighHz.back(), c.lastHigh, 0.05);
        }
        EXPECT_LE (plan.bandHighHz.back(), std::min (0.48 * c.rate, 20000.0) + c.rate / c.window);

        // Bands tile the spectrum without gaps, each at least one bin wide.
        for (size_t k = 1; k < plan.bandLowBin.size(); ++k)
            EXPECT_EQ (plan.bandLowBin[k], plan.bandHighBin[k - 1]);
        for (size_t k = 0; k < plan.bandLowBin.size(); ++k)
            EXPECT_LT (plan.bandLowBin[k], plan.bandHighBin[k]);
    }
}

// Below about 52 Hz the sixth-octave bands from 25 Hz start past the last bin
// of the 256-point window. A band keeps only the bins there are; one left with
// none is not made, and below about 50 Hz none is left.
TEST (DiffMapLayout, BandsHoldOnlyBinsThatExistAtVeryLowRates)
{
    for (double rate : { 1e-300, 0.001, 0.5, 1.0, 8.0, 25.0, 49.0, 50.0, 50.5, 51.0, 52.0, 60.0, 100.0, 200.0, 1000.0 })
    {
        SCOPED_TRACE (rate);
        const auto plan = planTiles (rate, 48000, 2, 2);
        ASSERT_EQ (plan.window, 256);
        const int bins = plan.window / 2 + 1;
        for (size_t k = 0; k < plan.bandLowBin.size(); ++k)
        {
            EXPECT_GE (plan.bandLowBin[k], 1);
            EXPECT_LT (plan.bandLowBin[k], plan.bandHighBin[k]);
            EXPECT_LE (plan.bandHighBin[k], bins);
            if (k > 0)
            {
                EXPECT_EQ (plan.bandLowBin[k], plan.bandHighBin[k - 1]);
            }
        }
        EXPECT_EQ (plan.bandLowBin.empty(), rate < 50.0) << "bands";
        EXPECT_EQ (plan.bandLowHz.size(), plan.bandLowBin.size());
        EXPECT_EQ (plan.bandHighHz.size(), plan.bandLowBin.size());
    }
}

TEST (DiffMapLayout, HopDoublesAtTheFrameLimit)
{
    struct Case { int channels; int64_t samples; int hop, frames; };
    for (auto c : { Case { 2, 480000, 512, 938 },                  // 10 s stereo
                    Case { 2, 300 * 48000, 512, 28126 },           // 300 s stereo: under 120,000 frames
                    Case { 6, 600 * 48000, 1024, 28126 },          // 600 s of 6 channels: 56,250 ≥ 40,000
                    Case { 1, 122879999, 512, 240000 },            // mono just under 240,000 hops
                    Case { 1, 122880000, 1024, 120001 },           // mono at the limit
                    Case { 64, 48000 * 200, 2048, 4688 },          // many channels: the floor of 7,500 frames
                    Case { 2, 0, 512, 1 },                         // empty B: one frame
                    Case { 2, 300, 512, 1 } })                     // B shorter than a hop
    {
        SCOPED_TRACE (testing::Message() << c.channels << " channels, " << c.samples << " samples");
        const auto plan = planTiles (48000.0, c.samples, c.channels, c.channels);
        EXPECT_EQ (plan.hop, c.hop);
        EXPECT_EQ (plan.frames, c.frames);
    }
}

TEST (DiffMapLayout, EmptyBAndMissingRate)
{
    // B of length 0: one frame, every tile 0.
    const juce::AudioBuffer<float> empty (2, 0);
    const auto map = test::measured (empty, empty, 48000.0, Alignment {});
    EXPECT_EQ (map.frames, 1);
    EXPECT_EQ (map.bands, 58);
    EXPECT_EQ (map.aPower, std::vector<float> (size_t (2 * 58), 0.0f));
    EXPECT_EQ (map.frameState, std::vector<uint8_t> { 0 });

    // Without a rate there are no bands to measure: refused, not guessed.
    EXPECT_TRUE (planTiles (0.0, 48000, 1, 1).bandLowBin.empty());
    DiffMap noRate;
    EXPECT_FALSE (measureTiles (noRate, empty, empty, Alignment {}, {}));
}

TEST (DiffMapTiles, UnitSineOnABinReadsBandPowerOne)
{
    for (double rate : { 8000.0, 48000.0 })
    {
        SCOPED_TRACE (rate);
        const auto plan = planTiles (rate, int64_t (rate), 1, 1);
        // A band of five bins or more; the sine on its third bin keeps the
        // Hann main lobe (the bin and its two neighbours) inside it.
        size_t band = 0;
        while (plan.bandHighBin[band] - plan.bandLowBin[band] < 5)
            ++band;
        const int bin = plan.bandLowBin[band] + 2;

        const int n = int (rate);
        juce::AudioBuffer<float> x (1, n);
        for (int i = 0; i < n; ++i)
            x.setSample (0, i, float (std::sin (2.0 * M_PI * double (bin) * double (i % plan.window) / plan.window)));

        const auto map = test::measured (x, x, rate, test::wholeMatch (n));
        ASSERT_EQ (map.window, plan.window);
        const int frame = map.frames / 2;   // wholly inside the signal
        for (int k = 0; k < map.bands; ++k)
        {
            const size_t i = tileIndex (map, 0, frame, k);
            if (size_t (k) == band)
            {
                EXPECT_NEAR (map.bPower[i], 1.0f, 1e-4f);
                EXPECT_NEAR (map.aPower[i], 1.0f, 1e-4f);
                EXPECT_NEAR (map.crossRe[i], 1.0f, 1e-4f);
                EXPECT_NEAR (map.crossIm[i], 0.0f, 1e-6f);
            }
            else
            {
                EXPECT_LT (map.bPower[i], 1e-6f) << "band " << k;
            }
        }
    }
}

TEST (DiffMapTiles, IdenticalAndInvertedPairs)
{
    const double rate = 48000.0;
    const auto b = test::makeMusic (96000, 2, rate, 5);
    const auto alignment = test::wholeMatch (b.getNumSamples());
    const Compensation unity;

    // A-on-B = B: every residual exactly 0, so the null reads the floor.
    {
        const auto map = test::measured (b, b, rate, alignment);
        for (int f = 0; f < map.frames; f += 7)
            for (int k = 0; k < map.bands; k += 5)
            {
                const auto t = map.tile (0, f, k, unity);
                EXPECT_EQ (t.residual, 0.0f);
                const auto r = readTile (map, -1, f, k, unity);
                EXPECT_EQ (r.residualDb, -300.0f);
                EXPECT_FLOAT_EQ (r.nullDb, -300.0f - r.refDb);
            }
        EXPECT_EQ (medianNullDb (map, unity), -120.0f);
    }

    // A-on-B = -B: the residual is four times B's energy, 6.02 dB, which a
    // tile reading caps at 6.
    {
        const auto map = test::measured (b, scaled (b, -1.0f), rate, alignment);
        const int frame = map.frames / 2, band = map.bands / 2;
        const auto t = map.tile (1, frame, band, unity);
        EXPECT_NEAR (t.residual, 4.0f * t.b, 1e-5f * t.b);
        EXPECT_EQ (readTile (map, 1, frame, band, unity).nullDb, 6.0f);
        EXPECT_NEAR (medianNullDb (map, unity), 6.0206f, 1e-3f);
    }
}

TEST (DiffMapTiles, FrameStatesFollowTheSpans)
{
    // Matched [0, 100000), new in B [100000, 130000), matched [130000, 240000)
    // at 48 kHz: N 4096, so "near an edge" is within 2048 samples.
    Alignment alignment;
    alignment.spans = { Span { 0, 100000, true, 0.0, 1.0f, 1.0f }, Span { 100000, 130000, false, 0.0, 1.0f, 0.0f },
                        Span { 130000, 240000, true, 500.0, 1.0f, 1.0f } };
    alignment.anyMatch = true;
    const juce::AudioBuffer<float> silence (1, 240000);
    juce::AudioBuffer<float> b (1, 240000);
    b.clear();
    const auto map = test::measured (b, b, 48000.0, alignment);
    ASSERT_EQ (map.frames, 469);

    struct Case { int frame; uint8_t state; };
    for (auto c : { Case { 0, 1 },        // the start of B is no inner edge
                    Case { 191, 1 },      // 97792: 2208 before the edge
                    Case { 192, 2 },      // 98304: 1696 before it
                    Case { 195, 2 },      // 99840: still matched
                    Case { 196, 0 },      // 100352: new in B
                    Case { 253, 0 },      // 129536: new in B
                    Case { 254, 2 },      // 130048: just after the edge
                    Case { 257, 2 },      // 131584: 1584 after it
                    Case { 258, 1 },      // 132096: 2096 after it
                    Case { 468, 1 } })    // 239616: the end of B is no inner edge
        EXPECT_EQ (map.frameState[size_t (c.frame)], c.state) << "frame " << c.frame;
}

TEST (DiffMapTiles, ChannelsMeasuredApartOrAsTheirMean)
{
    // B's second channel is the first inverted: measured apart both carry
    // power, as their mean they cancel.
    const double rate = 48000.0;
    auto b = test::makeMusic (48000, 2, rate, 9);
    b.copyFrom (1, 0, b, 0, 0, b.getNumSamples());
    b.applyGain (1, 0, b.getNumSamples(), -1.0f);
    const auto alignment = test::wholeMatch (b.getNumSamples());

    struct Case { int mapChannels; int expected; bool cancels; };
    for (auto c : { Case { 2, 2, false }, Case { 1, 1, true }, Case { 8, 2, false }, Case { 0, 1, true } })
    {
        SCOPED_TRACE (c.mapChannels);
        DiffMap map;
        map.sampleRate = rate;
        map.channels = c.mapChannels;
        ASSERT_TRUE (measureTiles (map, b, b, alignment, {}));
        EXPECT_EQ (map.channels, c.expected);
        double energy = 0.0;
        for (float v : map.bPower)
            energy += v;
        if (c.cancels)
        {
            EXPECT_EQ (energy, 0.0);
        }
        else
        {
            EXPECT_GT (energy, 1.0);
        }
    }
}

TEST (DiffMapTiles, ReadingsOfSilenceAndEdges)
{
    // B silent, A not: the difference stays finite.
    auto map = test::handMadeMap (4, 3, [] (int, int) { return test::Tile { 0.25f, 0.0f, 0.0f, 0.0f }; });
    const auto r = readTile (map, 0, 1, 1, Compensation {});
    EXPECT_NEAR (r.diffDb, -140.0f - 10.0f * std::log10 (0.25f + 1e-14f), 1e-4f);
    EXPECT_NEAR (r.refDb, 10.0f * std::log10 (0.25f), 1e-5f);
    EXPECT_NEAR (readTile (map, 0, 1, 1, Compensation { 2.0f }).refDb, 10.0f * std::log10 (1.0f), 1e-5f);

    // Loud frames, all near an inner edge: no frame counts for the median.
    map = test::handMadeMap (4, 3, [] (int, int) { return test::Tile { 1.0f, 1.0f, 0.5f, 0.0f }; });
    EXPECT_NEAR (medianNullDb (map, Compensation {}), 0.0f, 1e-5f);
    std::fill (map.frameState.begin(), map.frameState.end(), uint8_t (2));
    EXPECT_EQ (medianNullDb (map, Compensation {}), -120.0f);

    // The level rule: matched with levelDb, unity without, 0 for no reading.
    map.levelDb = -6.0f;
    EXPECT_NEAR (compensationFor (map, true).levelGain, 0.501187f, 1e-6f);
    EXPECT_EQ (compensationFor (map, false).levelGain, 1.0f);
    map.levelDb = -100.0f;
    EXPECT_EQ (compensationFor (map, true).levelGain, 0.0f);
}

//==============================================================================
TEST (DiffMapThreads, OneAndEightWorkersGiveTheSameMap)
{
    const double rate = 48000.0;
    const auto b = test::makeMusic (144000, 2, rate, 3);
    const auto a = test::withBell (b, rate, 1000.0, 0.5, 3.0);
    const auto alignment = test::wholeMatch (b.getNumSamples());

    overrideHardwareThreads (1);
    const auto one = test::measured (b, a, rate, alignment);
    overrideHardwareThreads (8);
    const auto eight = test::measured (b, a, rate, alignment);
    overrideHardwareThreads (0);

    EXPECT_EQ (one.frames, eight.frames);
    EXPECT_TRUE (one.aPower == eight.aPower);
    EXPECT_TRUE (one.bPower == eight.bPower);
    EXPECT_TRUE (one.crossRe == eight.crossRe);
    EXPECT_TRUE (one.crossIm == eight.crossIm);
    EXPECT_TRUE (one.frameState == eight.frameState);
}

TEST (DiffMapThreads, StopsWhenAskedWithAnyWorkerCount)
{
    const double rate = 48000.0;
    const auto b = test::makeMusic (480000, 1, rate, 4);
    const auto alignment = test::wholeMatch (b.getNumSamples());
    for (int workers : { 1, 2, 8 })
    {
        SCOPED_TRACE (workers);
        overrideHardwareThreads (workers);
        DiffMap map;
        map.sampleRate = rate;
        map.channels = 1;
        int calls = 0;
        std::vector<float> seen;
        EXPECT_FALSE (measureTiles (map, b, b, alignment, [&] (float p) { seen.push_back (p); return ++calls < 1; }));
        EXPECT_EQ (calls, 1);
        EXPECT_TRUE (std::is_sorted (seen.begin(), seen.end()));

        seen.clear();
        EXPECT_TRUE (measureTiles (map, b, b, alignment, [&] (float p) { seen.push_back (p); return true; }));
        EXPECT_FALSE (seen.empty());
    }
    overrideHardwareThreads (0);
}
