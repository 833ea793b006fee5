// Every stage sizes its windows, bands and steps from the sample rate. Over
// the rates a capture may have, from far below audio (a header that claims
// 1 Hz) to the highest the session accepts, the whole analysis (align,
// compare, regions) must stay inside what it sized, and two identical
// captures must still read as identical.
//
// The samples are 48 kHz music under whatever rate the case claims, as a file
// whose header was changed would hold: at the low rates the signal is then
// very smooth from one sample to the next.

#include "engine/alignment/Alignment.h"
#include "engine/compare/Comparison.h"
#include "engine/compare/DiffMap.h"
#include "engine/compare/EditTrack.h"
#include "engine/compare/PitchTrack.h"
#include "engine/compare/TimingTrack.h"
#include "engine/overview/Spectrogram.h"
#include "engine/regions/Regions.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

using namespace kvr;
using namespace kvr::test;

namespace
{
    struct RateCase
    {
        const char* name;
        double rate;
    };

    std::string nameOf (const ::testing::TestParamInfo<RateCase>& info)
    {
        return info.param.name;
    }

    // The session takes any positive rate up to 768 kHz.
    const auto rates = ::testing::Values (RateCase { "Smallest", 1e-300 }, RateCase { "Millihertz", 0.001 },
                                          RateCase { "OneHertz", 1.0 }, RateCase { "EightHertz", 8.0 },
                                          RateCase { "FiftyTwoHertz", 52.0 },
                                          RateCase { "HundredHertz", 100.0 }, RateCase { "EightKilohertz", 8000.0 },
                                          RateCase { "FortyEightKilohertz", 48000.0 },
                                          RateCase { "SevenHundredSixtyEightKilohertz", 768000.0 });

    // 1 s at 48 kHz, or 0.6 s at the rate when that is longer, so that the
    // highest rate still gives every track whole windows.
    int64_t lengthAt (double rate)
    {
        return std::max<int64_t> (48000, int64_t (0.6 * rate));
    }

    std::shared_ptr<Comparison> compared (const std::shared_ptr<const CapturedAudio>& a,
                                          const std::shared_ptr<const CapturedAudio>& b)
    {
        auto alignment = std::make_shared<const Alignment> (align (*a, *b, {}));
        return compare (a, b, alignment, {}, {});
    }

    DiffSettings mode (bool detail)
    {
        DiffSettings settings;
        settings.detail = detail;
        return settings;
    }

    class IdenticalCaptures : public ::testing::TestWithParam<RateCase>
    {
    };

    class DifferentCaptures : public ::testing::TestWithParam<RateCase>
    {
    };
}

TEST_P (IdenticalCaptures, ReadAsIdentical)
{
    const double rate = GetParam().rate;
    const auto capture = makeCapture (makeMusic (lengthAt (rate), 2, 48000.0, 3), rate);
    const auto copy = makeCapture (capture->audio, rate);

    const auto comparison = compared (capture, copy);
    ASSERT_NE (comparison, nullptr);

    const auto& alignment = *comparison->alignment;
    ASSERT_EQ (alignment.spans.size(), 1u);
    EXPECT_TRUE (alignment.spans[0].matched);
    EXPECT_EQ (alignment.spans[0].offset, 0.0);
    EXPECT_EQ (alignment.spans[0].gain, 1.0f);
    EXPECT_TRUE (alignment.removed.empty());

    const auto& map = *comparison->diffMap;
    EXPECT_EQ (map.levelDb, 0.0f);
    EXPECT_EQ (map.toneAmount, 0.0f);
    EXPECT_EQ (map.dynamicsAmount, 0.0f);
    for (bool matchLevel : { true, false })
        EXPECT_EQ (medianNullDb (map, compensationFor (map, matchLevel)), -120.0f);
    EXPECT_TRUE (std::all_of (comparison->pitch->cents.begin(), comparison->pitch->cents.end(),
                              [] (float c) { return std::isnan (c) || c == 0.0f; }));
    EXPECT_TRUE (std::all_of (comparison->timing->values.begin(), comparison->timing->values.end(),
                              [] (float ms) { return std::isnan (ms); }));
    EXPECT_EQ (std::count (comparison->edit->edited.begin(), comparison->edit->edited.end(), uint8_t (1)), 0);

    for (bool detail : { false, true })
        EXPECT_TRUE (findRegions (*comparison, mode (detail)).empty()) << (detail ? "DETAIL" : "OVERALL");
}

// B is A with a cut, other material put in and a stretch 6 dB louder: every
// stage, and B's spectrogram, has something to measure. What it finds at a rate far from audio is
// of no interest; that it reads only what it sized is (the sanitizers watch).
TEST_P (DifferentCaptures, StayInsideWhatEachStageSized)
{
    const double rate = GetParam().rate;
    const int64_t length = lengthAt (rate);
    const auto music = makeMusic (length, 2, 48000.0, 3);
    const auto other = makeMusic (length, 2, 48000.0, 4);
    const int64_t tenth = length / 10;
    auto changed = join ({ { &music, 0, 3 * tenth }, { &other, 0, tenth }, { &music, 4 * tenth, 6 * tenth } }, 2);
    changed.applyGain (6 * tenth, 2 * tenth, 2.0f);

    const auto a = makeCapture (music, rate);
    const auto b = makeCapture (changed, rate);
    const auto comparison = compared (a, b);
    ASSERT_NE (comparison, nullptr);

    for (int channel : { -1, 1 })
        EXPECT_NE (analyseSpectrogram (*b, {}, channel), nullptr);

    const int64_t bLength = b->audio.getNumSamples();
    for (bool detail : { false, true })
        for (const auto& region : findRegions (*comparison, mode (detail)))
        {
            EXPECT_LE (0, region.bStart);
            EXPECT_LE (region.bStart, region.bEnd);
            EXPECT_LE (region.bEnd, bLength);
        }
}

INSTANTIATE_TEST_SUITE_P (SampleRates, IdenticalCaptures, rates, nameOf);
INSTANTIATE_TEST_SUITE_P (SampleRates, DifferentCaptures, rates, nameOf);
