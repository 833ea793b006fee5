// Whole comparisons, align then compare, of seeded music against the edits a
// mix engineer meets: what the comparison must report for each, that B minus
// A-on-B (level-matched) nulls wherever nothing was changed, and which change
// regions the user is shown.

#include "engine/compare/Comparison.h"
#include "engine/compare/DiffMap.h"
#include "engine/compare/EditTrack.h"
#include "engine/compare/PitchTrack.h"
#include "engine/regions/Regions.h"
#include "engine/compare/TimingTrack.h"
#include "engine/toolkit/Workers.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/CompareScenarios.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/RegionFixtures.h"
#include "tests/support/TestMaterial.h"
#include "tests/support/TrackFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    using kvr::test::rate;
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

    constexpr double anyValue = 1e9;
    const Range any { -anyValue, anyValue };

    using Kind = ChangeRegion::Kind;

    /** A region the row must list in OVERALL mode at the default sensitivity
        (-30 dB): its kind and where it starts and ends on B, in seconds; where
        given, its band range in Hz, its level in dB, its timing shift in ms
        and its channel. */
    struct Expected
    {
        Kind kind;
        Range start, end;
        Range lowHz = any, highHz = any, levelDb = any, timingMs = any;
        int channel = -1;
    };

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
        std::vector<Expected> regions {};   // in the order listed; none by default
    };

    const Range zero { 0.0, 0.0 };
    const Range noLevel { -0.01, 0.01 };

    /** Within a hop or so of t seconds. */
    Range around (double t)
    {
        return { t - 0.05, t + 0.05 };
    }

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
            // The slow envelopes carry it, so the level is theirs: the bell's.
            { "+4 dB EQ on one band over 20-30 s",
              [] { return Pair { longClip(), withBellBetween (longClip(), rate, bellHz, bellWidth, bellDb, 20 * second,
                                                              30 * second, second / 100) }; },
              1, noLevel, zero, false, zero, false, false, true,
              { { 0, 20, nulls }, { 30, end, nulls }, { 20.5, 29.5, { -32.0, -15.0 } } },
              { { Kind::Level, around (20.0), around (30.0), { 500, 800 }, { 1300, 2000 }, { 3.0, 4.5 } } } },

            // The same at 3 kHz, where the sixth-octave bands that carry it
            // reach from about 2 to 4.5 kHz.
            { "+4 dB EQ at 3 kHz over 20-30 s",
              [] { return Pair { longClip(), withBellBetween (longClip(), rate, 3000.0, bellWidth, bellDb, 20 * second,
                                                              30 * second, second / 100) }; },
              1, noLevel, zero, false, zero, false, false, true,
              { { 0, 20, nulls }, { 30, end, nulls }, { 20.5, 29.5, { -32.0, -20.0 } } },
              { { Kind::Level, around (20.0), around (30.0), { 1800, 2500 }, { 4000, 5000 }, { 3.0, 4.5 } } } },

            { "+4 dB EQ at 3 kHz over 20-30 s on the right channel",
              [] { auto b = withBellBetween (longClip(), rate, 3000.0, bellWidth, bellDb, 20 * second, 30 * second,
                                             second / 100);
                   b.copyFrom (0, 0, longClip(), 0, 0, longClip().getNumSamples());
                   return Pair { longClip(), b }; },
              1, noLevel, zero, false, zero, false, false, true,
              { { 0, 20, nulls }, { 30, end, nulls }, { 20.5, 29.5, { -36.0, -24.0 } } },
              { { Kind::Level, around (20.0), around (30.0), { 1800, 2500 }, { 4000, 5000 }, { 3.0, 4.5 }, any, 1 } } },

            // The tone correction's sixth-octave gains leave about -52 dB.
            { "+4 dB EQ on one band over the whole clip",
              [] { return Pair { longClip(), withBell (longClip(), rate, bellHz, bellWidth, bellDb) }; },
              1, { -0.1, 0.1 }, { 3.0, 5.0 }, true, zero, false, false, false, { { 0, end, { -80.0, -40.0 } } } },

            // The compressor's gain also shifts the band balance a little, which
            // may or may not pass for a tone difference. The dynamics match
            // leaves about -26 dB, least in the first second, where the
            // compressor's detector starts from cold.
            // That first half second is also the one region: B there really
            // differs from what the matched curve makes of A.
            { "compressor on B", [] { return Pair { clip(), compressed (clip(), rate, -30.0, 4.0) }; },
              1, { -12.0, -6.0 }, { 0.0, 1.0 }, std::nullopt, { 6.0, 16.0 }, true, false, false,
              { { 0, end, { -40.0, -20.0 } } },
              { { Kind::Level, { 0.0, 0.01 }, { 0.3, 0.8 } } } },

            // 3 s, not 2: the alignment's path costs absorb an insert shorter
            // than about 2.5 s into its neighbours. A-on-B is silent over the
            // insert, so there B − A-on-B is B itself (0 dB).
            { "3 s of new material inserted",
              [] { return Pair { clip(), join ({ { &clip(), 0, 4 * second }, { &otherMusic(), 0, 3 * second },
                                                 { &clip(), 4 * second, clipLength - 4 * second } }, 2) }; },
              1, noLevel, zero, false, zero, false, false, true,
              { { 0, 3.9, nulls }, { 4.1, 6.9, { -0.01, 0.01 } }, { 7.1, end, nulls } },
              { { Kind::NewInB, around (4.0), around (7.0) } } },

            { "1 s cut",
              [] { return Pair { clip(), join ({ { &clip(), 0, 4 * second },
                                                 { &clip(), 5 * second, clipLength - 5 * second } }, 2) }; },
              1, noLevel, zero, false, zero, false, false, true, { { 0, 3.9, nulls }, { 4.1, end, nulls } },
              { { Kind::Removed, around (4.0), around (4.0) } } },

            // 3 s from 4 s play A's 4.25..7.25 s, then B goes on with A's 7 s:
            // a quarter second of A is missing at 4 s and the stretch sits
            // 250 ms early against its neighbours.
            { "3 s moved 0.25 s early",
              [] { return Pair { clip(), join ({ { &clip(), 0, 4 * second }, { &clip(), 4 * second + second / 4, 3 * second },
                                                 { &clip(), 7 * second, 3 * second } }, 2) }; },
              1, noLevel, zero, false, zero, false, false, true, { { 0, 3.9, nulls }, { 4.1, 6.9, nulls }, { 7.1, end, nulls } },
              { { Kind::Removed, around (4.0), around (4.0) },
                { Kind::Timing, around (4.0), around (7.0), any, any, any, { -250.5, -249.5 } } } },

            // A shift of 50 ms over 2 s as well: the stretch nulls at a lag of
            // its own and at no other, so it takes that lag.
            { "2 s moved 50 ms early",
              [] { return Pair { clip(), join ({ { &clip(), 0, 4 * second }, { &clip(), 4 * second + second / 20, 2 * second },
                                                 { &clip(), 6 * second, 4 * second } }, 2) }; },
              1, noLevel, zero, false, zero, false, false, true, { { 0, 3.9, nulls }, { 4.1, 5.9, nulls }, { 6.1, end, nulls } },
              { { Kind::Removed, around (4.0), around (4.0) },
                { Kind::Timing, around (4.0), around (6.0), any, any, any, { -50.5, -49.5 } } } },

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

            // Bounce-to-bounce randomness: two 16-bit renders of one mix, each
            // with its own dither, null to about -71 dB and must list nothing;
            // a 2 dB fader ride over 4..6.5 s in the second render still shows.
            { "two 16-bit bounces", [] { return Pair { bounced16 (clip(), 1), bounced16 (clip(), 2) }; },
              1, noLevel, zero, false, zero, false, false, false, { { 0, end, { -75.0, -68.0 } } } },

            { "two 16-bit bounces, +2 dB over 4-6.5 s in B",
              [] { auto ride = clip();
                   for (int c = 0; c < ride.getNumChannels(); ++c)
                       ride.applyGain (c, int (4 * second), int (5 * second / 2), std::pow (10.0f, 0.1f));
                   return Pair { bounced16 (clip(), 1), bounced16 (ride, 2) }; },
              1, noLevel, zero, false, zero, false, false, false,
              { { 0, 3.9, { -75.0, -68.0 } }, { 6.6, end, { -75.0, -68.0 } } },
              { { Kind::Level, around (4.0), around (6.5), any, any, { 1.5, 2.5 } } } },

            // A harder kind of randomness: each render carries a reverb-like
            // tail of its own at -25 dB, so the pair nulls only to about -22 dB.
            // OVERALL lists nothing at any sensitivity.
            { "two 16-bit bounces with their own room tail",
              [] { return Pair { bounced16 (withRoomTail (clip(), rate, 1, -25.0), 1),
                                 bounced16 (withRoomTail (clip(), rate, 2, -25.0), 2) }; },
              1, noLevel, { 0.2, 0.8 }, std::nullopt, { 0.0, 0.5 }, true, false, false, { { 0, end, { -25.0, -19.0 } } } },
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

    std::vector<ChangeRegion> regionsOf (const Comparison& c, float sensitivityDb, bool detail = false)
    {
        DiffSettings settings;
        settings.sensitivityDb = sensitivityDb;
        settings.detail = detail;
        return findRegions (c, settings);
    }

    /** Sorted by start, a point for every Removed region, never a pitch. */
    void expectWellFormed (const std::vector<ChangeRegion>& regions, const char* what)
    {
        SCOPED_TRACE (what);
        EXPECT_TRUE (std::is_sorted (regions.begin(), regions.end(),
                                     [] (const ChangeRegion& x, const ChangeRegion& y) { return x.bStart < y.bStart; }));
        for (const auto& r : regions)
        {
            EXPECT_NE (r.kind, Kind::Pitch);
            if (r.kind == Kind::Removed)
            {
                EXPECT_EQ (r.bEnd, r.bStart);
            }
        }
    }

    /** Every region of coarse has one of its kind in fine that overlaps it
        (or sits at the same point). */
    void expectFoundAgain (const std::vector<ChangeRegion>& coarse, const std::vector<ChangeRegion>& fine)
    {
        for (const auto& r : coarse)
        {
            const bool again = std::any_of (fine.begin(), fine.end(), [&r] (const ChangeRegion& q)
            {
                return q.kind == r.kind && (q.bStart == r.bStart || (q.bStart < r.bEnd && r.bStart < q.bEnd));
            });
            EXPECT_TRUE (again) << "FINE lacks COARSE's region of kind " << int (r.kind) << " at " << r.bStart / rate << " s";
        }
    }

    bool sameRegion (const ChangeRegion& x, const ChangeRegion& y)
    {
        return x.kind == y.kind && x.bStart == y.bStart && x.bEnd == y.bEnd && x.aStart == y.aStart && x.aEnd == y.aEnd
               && x.lowHz == y.lowHz && x.highHz == y.highHz && x.levelDb == y.levelDb
               && x.peakAudibleDb == y.peakAudibleDb && x.channel == y.channel && x.channelBits == y.channelBits
               && x.channelShare == y.channelShare && x.strength == y.strength && x.part == y.part
               && x.timingMs == y.timingMs && x.change == y.change;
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

    // The regions at the default sensitivity, with one worker and with eight.
    overrideHardwareThreads (1);
    const auto one = regionsOf (*c, -30.0f);
    overrideHardwareThreads (8);
    const auto regions = regionsOf (*c, -30.0f);
    overrideHardwareThreads (0);
    EXPECT_TRUE (std::equal (one.begin(), one.end(), regions.begin(), regions.end(), sameRegion)) << "1 and 8 workers";

    const auto coarse = regionsOf (*c, -24.0f), fine = regionsOf (*c, -40.0f);
    expectWellFormed (coarse, "COARSE");
    expectWellFormed (regions, "NORMAL");
    expectWellFormed (fine, "FINE");
    expectWellFormed (regionsOf (*c, -30.0f, true), "DETAIL");
    expectFoundAgain (coarse, fine);

    ASSERT_EQ (regions.size(), s.regions.size());
    for (size_t i = 0; i < regions.size(); ++i)
    {
        SCOPED_TRACE (testing::Message() << "region " << i);
        const auto& r = regions[i];
        const auto& e = s.regions[i];
        EXPECT_EQ (r.kind, e.kind);
        expectWithin (double (r.bStart) / rate, e.start, "start");
        expectWithin (double (r.bEnd) / rate, e.end, "end");
        expectWithin (r.lowHz, e.lowHz, "low edge");
        expectWithin (r.highHz, e.highHz, "high edge");
        expectWithin (r.levelDb, e.levelDb, "level");
        expectWithin (r.timingMs, e.timingMs, "timing");
        EXPECT_EQ (r.channel, e.channel);
    }
}

// The runner names each row by its scenario (through PrintTo).
INSTANTIATE_TEST_SUITE_P (Table, CompareScenarioThreads, ::testing::ValuesIn (scenarios()));
