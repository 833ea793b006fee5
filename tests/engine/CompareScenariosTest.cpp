// Whole comparisons, align then compare, of seeded music against the edits a
// mix engineer meets: what the comparison must report for each, and that B
// minus A-on-B (level-matched) nulls wherever nothing was changed.

#include "engine/Comparison.h"
#include "engine/DiffMap.h"
#include "engine/EditTrack.h"
#include "engine/PitchTrack.h"
#include "engine/TimingTrack.h"
#include "engine/Workers.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/CompareScenarios.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/TestMaterial.h"
#include "tests/support/TrackFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <vector>

using namespace kvr;
using namespace kvr::test;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int64_t second = 48000;
    constexpr int64_t clipLength = 10 * second;

    // Made on first use, shared by the rows of one run.
    const juce::AudioBuffer<float>& clip()
    {
        static const auto x = makeMusic (clipLength, 2, rate, 21);
        return x;
    }

    const juce::AudioBuffer<float>& otherMusic()
    {
        static const auto x = makeMusic (3 * second, 2, rate, 22);
        return x;
    }

    // A change over 20 to 30 s must stay a minority of the frames for the
    // overall estimates to read it as local: 40 s, shared by both EQ rows.
    const juce::AudioBuffer<float>& longClip()
    {
        static const auto x = makeMusic (40 * second, 2, rate, 23);
        return x;
    }

    // A bell of +4 dB, a third of an octave wide, at 1 kHz.
    constexpr double bellHz = 1000.0, bellWidth = 0.3, bellDb = 4.0;

    struct Pair
    {
        juce::AudioBuffer<float> a, b;
    };

    /** A closed range. */
    struct Range
    {
        double lo, hi;
    };

    /** Where B − gain·A-on-B must lie, in dB against B, over [from, to) of
        B in seconds; on the channels' mean when A and B differ in count. */
    struct Null
    {
        double from, to;
        Range db;
    };

    // Where A-on-B copies A sample for sample only the level gain's rounding
    // is left (about -320 dB measured); -100 dB is far from any audible rest.
    const Range nulls { -400.0, -100.0 };

    struct Scenario
    {
        const char* name;
        std::function<Pair()> make;
        int polarity;
        Range levelDb;
        Range toneAmount;
        std::optional<bool> toneApplied;
        Range dynamicsAmount;
        bool dynamicsApplied;
        bool singleSource;
        bool suitsDetail;
        std::vector<Null> residual;
        // Expected change regions join here once the region finder exists.
    };

    const Range zero { 0.0, 0.0 };
    const Range noLevel { -0.01, 0.01 };

    std::vector<Scenario> scenarios()
    {
        const double end = std::numeric_limits<double>::max();
        return {
            { "identical", [] { return Pair { clip(), clip() }; },
              1, noLevel, zero, false, zero, false, false, true, { { 0, end, nulls } } },

            { "delayed by 0.5 s",
              [] { return Pair { clip(), join ({ { nullptr, 0, second / 2 }, { &clip(), 0, clipLength } }, 2) }; },
              1, noLevel, zero, false, zero, false, false, true, { { 0, end, nulls } } },

            // The engine's 48-tap kernel against a 256-tap sinc: material with
            // energy near Nyquist nulls to about -34.5 dB at best, even at the
            // exact offset, so no frame nulls completely and DETAIL does not fit.
            // The kernel's phase error reads as a tone difference of a few
            // thousandths of a dB, corrected or not.
            { "delayed by 1000.37 samples", [] { return Pair { clip(), fractionalDelay (clip(), 1000.37) }; },
              1, noLevel, { 0.0, 0.2 }, std::nullopt, zero, false, false, false, { { 0, end, { -60.0, -30.0 } } } },

            { "0.5 times", [] { return Pair { clip(), scaled (clip(), 0.5f) }; },
              1, { -6.03, -6.01 }, zero, false, zero, false, false, false, { { 0, end, nulls } } },

            // A quarter of the frames change in one band: the overall tone stays
            // flat, so nothing is corrected and the change stands in the null.
            { "+4 dB EQ on one band over 20-30 s",
              [] { return Pair { longClip(), withBellBetween (longClip(), rate, bellHz, bellWidth, bellDb, 20 * second,
                                                              30 * second, second / 100) }; },
              1, noLevel, zero, false, zero, false, false, true,
              { { 0, 20, nulls }, { 30, end, nulls }, { 20.5, 29.5, { -32.0, -15.0 } } } },

            // The tone correction's sixth-octave gains leave about -52 dB.
            { "+4 dB EQ on one band over the whole clip",
              [] { return Pair { longClip(), withBell (longClip(), rate, bellHz, bellWidth, bellDb) }; },
              1, { -0.1, 0.1 }, { 3.0, 5.0 }, true, zero, false, false, false, { { 0, end, { -80.0, -40.0 } } } },

            // The compressor's gain also shifts the band balance a little, which
            // may or may not pass for a tone difference. The dynamics match
            // leaves about -26 dB, least in the first second, where the
            // compressor's detector starts from cold.
            { "compressor on B", [] { return Pair { clip(), compressed (clip(), rate, -30.0, 4.0) }; },
              1, { -12.0, -6.0 }, { 0.0, 1.0 }, std::nullopt, { 6.0, 16.0 }, true, false, false,
              { { 0, end, { -40.0, -20.0 } } } },

            // 3 s, not 2: the alignment's path costs absorb an insert shorter
            // than about 2.5 s into its neighbours. A-on-B is silent over the
            // insert, so there B − A-on-B is B itself (0 dB).
            { "3 s of new material inserted",
              [] { return Pair { clip(), join ({ { &clip(), 0, 4 * second }, { &otherMusic(), 0, 3 * second },
                                                 { &clip(), 4 * second, clipLength - 4 * second } }, 2) }; },
              1, noLevel, zero, false, zero, false, false, true,
              { { 0, 3.9, nulls }, { 4.1, 6.9, { -0.01, 0.01 } }, { 7.1, end, nulls } } },

            { "1 s cut",
              [] { return Pair { clip(), join ({ { &clip(), 0, 4 * second },
                                                 { &clip(), 5 * second, clipLength - 5 * second } }, 2) }; },
              1, noLevel, zero, false, zero, false, false, true, { { 0, 3.9, nulls }, { 4.1, end, nulls } } },

            { "polarity inverted", [] { return Pair { clip(), scaled (clip(), -1.0f) }; },
              -1, noLevel, zero, false, zero, false, false, true, { { 0, end, nulls } } },

            // A mono fold of the stereo B: the map measures both as the mean of
            // B's channels, which nulls; channel by channel B keeps its sides,
            // so no frame nulls completely.
            { "A mono and B stereo", [] { return Pair { foldToMono (clip()), clip() }; },
              1, noLevel, zero, false, zero, false, false, false, { { 0, end, nulls } } },

            // One gliding voice, the same in both channels: the one row whose
            // B is a single source.
            { "one voice, identical",
              [] { const auto voice = harmonicTone (int (clipLength), 2, rate, 220.0, 0.0, 0.25f, 60.0);
                   return Pair { voice, voice }; },
              1, noLevel, zero, false, zero, false, true, true, { { 0, end, nulls } } },
        };
    }

    void PrintTo (const Scenario& s, std::ostream* out)
    {
        *out << s.name;
    }

    void expectWithin (double value, Range range, const char* what)
    {
        EXPECT_GE (value, range.lo) << what;
        EXPECT_LE (value, range.hi) << what;
    }
}

// Each row is a test of its own, so that the rows spread over the test runner's jobs.
class CompareScenarioThreads : public ::testing::TestWithParam<Scenario>
{
};

TEST_P (CompareScenarioThreads, SaysWhatChangedAndNullsTheRest)
{
    const auto& s = GetParam();
    const auto pair = s.make();
    const auto a = makeCapture (pair.a, rate), b = makeCapture (pair.b, rate);
    const auto c = alignAndCompare (a, b);
    ASSERT_NE (c, nullptr);

    // What every comparison holds.
    const int channels = pair.b.getNumChannels();
    const int64_t length = pair.b.getNumSamples();
    ASSERT_TRUE (c->diffMap && c->aOnB && c->pitch && c->timing && c->edit);
    EXPECT_EQ (c->a, a);
    EXPECT_EQ (c->b, b);
    EXPECT_EQ (c->scratch, nullptr);
    EXPECT_EQ (c->aOnB->getNumChannels(), channels);
    EXPECT_EQ (c->aOnB->getNumSamples(), length);
    EXPECT_EQ (c->diffMap->channels, pair.a.getNumChannels() == channels ? channels : 1);
    EXPECT_EQ (c->alignment->polarity, s.polarity);

    const auto& map = *c->diffMap;
    expectWithin (map.levelDb, s.levelDb, "level");
    expectWithin (map.toneAmount, s.toneAmount, "tone amount");
    if (s.toneApplied)
    {
        EXPECT_EQ (map.toneApplied, *s.toneApplied);
    }
    expectWithin (map.dynamicsAmount, s.dynamicsAmount, "dynamics amount");
    EXPECT_EQ (map.dynamicsApplied, s.dynamicsApplied);
    EXPECT_EQ (c->singleSource, s.singleSource);
    EXPECT_EQ (c->suitsDetail, s.suitsDetail);

    // The gain the render and the player pass with Match Level on.
    const float gain = map.levelDb > -100.0f ? std::pow (10.0f, 0.05f * map.levelDb) : 0.0f;
    const bool meanOfChannels = pair.a.getNumChannels() != channels;
    for (const auto& n : s.residual)
    {
        const auto from = int64_t (n.from * rate), to = int64_t (std::min (n.to, 1e6) * rate);
        const double db = residualDb (*c, gain, from, to, meanOfChannels);
        EXPECT_GE (db, n.db.lo) << "residual over " << n.from << " s to " << n.to << " s";
        EXPECT_LE (db, n.db.hi) << "residual over " << n.from << " s to " << n.to << " s";
    }
}

// The runner names each row by its scenario (through PrintTo).
INSTANTIATE_TEST_SUITE_P (Table, CompareScenarioThreads, ::testing::ValuesIn (scenarios()));
