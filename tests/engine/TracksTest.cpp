#include "engine/compare/EditTrack.h"
#include "engine/compare/PitchTrack.h"
#include "engine/compare/TimingTrack.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/TestMaterial.h"
#include "tests/support/TrackFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using namespace kvr;

TEST (TrackSizes, PerSampleRate)
{
    struct Case { double rate; int pitchHop, pitchWindow, timingBlock, editHop, editWindow; };
    for (auto c : { Case { 8000.0, 160, 1024, 8, 80, 512 },
                    Case { 22050.0, 441, 2048, 22, 221, 1024 },
                    Case { 44100.0, 882, 4096, 44, 441, 2048 },     // trunc (3748.5) = 3748
                    Case { 48000.0, 960, 4096, 48, 480, 4096 },
                    Case { 88200.0, 1764, 8192, 88, 882, 4096 },
                    Case { 96000.0, 1920, 8192, 96, 960, 8192 },
                    Case { 192000.0, 3840, 16384, 192, 1920, 16384 },
                    Case { 384000.0, 7680, 32768, 384, 3840, 32768 },
                    Case { 1000.0, 20, 256, 1, 10, 256 },            // floors of 256 samples
                    Case { 1.0e6, 20000, 32768, 1000, 10000, 32768 },    // ceilings of 32768
                    Case { 0.0, 1, 256, 1, 1, 256 } })                   // no usable rate
    {
        EXPECT_EQ (pitchHop (c.rate), c.pitchHop) << c.rate;
        EXPECT_EQ (pitchWindowSize (c.rate), c.pitchWindow) << c.rate;
        EXPECT_EQ (timingBlock (c.rate), c.timingBlock) << c.rate;
        EXPECT_EQ (editHop (c.rate), c.editHop) << c.rate;
        EXPECT_EQ (editWindowSize (c.rate), c.editWindow) << c.rate;
    }
}

namespace
{
    using kvr::test::rate;

    // A pair with something for every track: B a little late, louder in its
    // second half and detuned in a stretch.
    struct Pair
    {
        juce::AudioBuffer<float> aOnB, b;
        Alignment alignment;
    };

    Pair makePair (int n)
    {
        Pair p;
        p.aOnB = test::makeMusic (n, 2, rate, 11);
        p.b = test::delayed (p.aOnB, 96);
        p.b.applyGain (n / 2, n - n / 2, 1.4f);
        const auto tone = test::harmonicTone (n / 4, 2, rate, 330.0, 40.0, 0.3f);
        for (int ch = 0; ch < 2; ++ch)
            p.b.addFrom (ch, n / 4, tone, ch, 0, n / 4);
        p.alignment = test::alignmentOf ({ test::matchedSpan (0, n / 3), test::newSpan (n / 3, n / 3 + 4800),
                                           test::matchedSpan (n / 3 + 4800, n) });
        return p;
    }

    template <typename T>
    bool sameBits (const std::vector<T>& x, const std::vector<T>& y)
    {
        return x.size() == y.size() && std::memcmp (x.data(), y.data(), x.size() * sizeof (T)) == 0;
    }
}

// A callback that answers false makes each track return null; the tracks only
// ever report 0, their calls serving as stop checks.
TEST (TracksThreads, AStopGivesNull)
{
    const auto p = makePair (48000);
    std::vector<float> seen;
    const ProgressFn stop = [&] (float f) { seen.push_back (f); return false; };

    EXPECT_EQ (measurePitch (p.b, p.aOnB, p.alignment, rate, stop), nullptr);
    EXPECT_EQ (measureTiming (p.b, p.aOnB, p.alignment, rate, 960, stop), nullptr);
    EXPECT_EQ (measureEdit (p.b, p.aOnB, p.alignment, rate, nullptr, nullptr, 1.0f, stop), nullptr);
    EXPECT_EQ (seen, std::vector<float> (3, 0.0f));

    const ProgressFn goOn = [&] (float f) { seen.push_back (f); return true; };
    EXPECT_NE (measurePitch (p.b, p.aOnB, p.alignment, rate, goOn), nullptr);
    EXPECT_NE (measureTiming (p.b, p.aOnB, p.alignment, rate, 960, goOn), nullptr);
    EXPECT_NE (measureEdit (p.b, p.aOnB, p.alignment, rate, nullptr, nullptr, 1.0f, goOn), nullptr);
    for (float f : seen)
        EXPECT_EQ (f, 0.0f);
}

// Frames are dealt to workers by stride and each writes only its own: one
// worker and eight give the same tracks, bit for bit.
TEST (TracksThreads, OneAndEightWorkersAgree)
{
    const auto p = makePair (96000);
    struct Tracks
    {
        std::shared_ptr<PitchTrack> pitch;
        std::shared_ptr<TimingTrack> timing;
        std::shared_ptr<EditTrack> edit;
    };
    const auto measure = [&] (int workers)
    {
        overrideHardwareThreads (workers);
        Tracks t;
        t.pitch = measurePitch (p.b, p.aOnB, p.alignment, rate, {});
        t.timing = measureTiming (p.b, p.aOnB, p.alignment, rate, t.pitch->hop, {});
        t.edit = measureEdit (p.b, p.aOnB, p.alignment, rate, t.pitch.get(), t.timing.get(), 1.0f, {});
        overrideHardwareThreads (0);
        return t;
    };
    const auto one = measure (1);
    const auto eight = measure (8);

    EXPECT_TRUE (sameBits (one.pitch->cents, eight.pitch->cents));
    EXPECT_TRUE (sameBits (one.timing->values, eight.timing->values));
    EXPECT_TRUE (sameBits (one.edit->change, eight.edit->change));
    EXPECT_TRUE (sameBits (one.edit->edited, eight.edit->edited));
    EXPECT_TRUE (sameBits (one.edit->channel, eight.edit->channel));
    EXPECT_TRUE (sameBits (one.edit->evidence, eight.edit->evidence));
    EXPECT_EQ (one.edit->nullShare, eight.edit->nullShare);

    // The pair gives every track something to agree on.
    const auto count = [] (const std::vector<float>& v)
    { return std::count_if (v.begin(), v.end(), [] (float x) { return ! std::isnan (x) && x != 0.0f; }); };
    EXPECT_GT (count (one.pitch->cents), 0);
    EXPECT_GT (count (one.timing->values), 0);
    EXPECT_GT (std::count (one.edit->edited.begin(), one.edit->edited.end(), uint8_t (1)), 0);
}

// A rate that is no positive number measures nothing, but still gives tracks
// of the expected length.
TEST (TracksThreads, UnusableRateMeasuresNothing)
{
    const auto p = makePair (9600);
    for (double bad : { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN() })
    {
        const auto pitch = measurePitch (p.b, p.aOnB, p.alignment, bad, {});
        ASSERT_NE (pitch, nullptr);
        EXPECT_EQ (pitch->hop, 1);
        EXPECT_EQ (pitch->cents.size(), 9601u);
        EXPECT_TRUE (std::all_of (pitch->cents.begin(), pitch->cents.end(), [] (float v) { return std::isnan (v); }));

        const auto timing = measureTiming (p.b, p.aOnB, p.alignment, bad, 960, {});
        ASSERT_NE (timing, nullptr);
        EXPECT_EQ (timing->values.size(), 11u);
        EXPECT_TRUE (std::all_of (timing->values.begin(), timing->values.end(), [] (float v) { return std::isnan (v); }));

        const auto edit = measureEdit (p.b, p.aOnB, p.alignment, bad, pitch.get(), timing.get(), 1.0f, {});
        ASSERT_NE (edit, nullptr);
        EXPECT_EQ (edit->edited, std::vector<uint8_t> (9601, 0));
        EXPECT_EQ (edit->nullShare, 0.0f);
    }
}

// Each track over the longest B there can be, on address space alone, in a
// child whose address space is then capped: the track's first large
// allocation fails, and the answer is null rather than an exception.
TEST (TracksDeathTest, OutOfMemoryGivesNull)
{
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    const auto capture = test::makeUntouchedCapture (1, CapturedAudio::maxSamples);
    ASSERT_NE (capture, nullptr);
    const auto& x = capture->audio;
    const auto alignment = test::wholeMatch (x.getNumSamples());
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    const std::function<bool()> tracks[] {
        [&] { return measurePitch (x, x, alignment, 48000.0, {}) == nullptr; },
        [&] { return measureTiming (x, x, alignment, 48000.0, 960, {}) == nullptr; },
        [&] { return measureEdit (x, x, alignment, 48000.0, nullptr, nullptr, 1.0f, {}) == nullptr; },
    };
    for (const auto& isNull : tracks)
        EXPECT_EXIT (
        {
            test::capAddressSpace();
            std::_Exit (isNull() ? 0 : 1);
        }, testing::ExitedWithCode (0), "");
}
