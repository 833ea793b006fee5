#include "engine/compare/Comparison.h"
#include "engine/toolkit/DiagLog.h"
#include "engine/regions/FlaggedFrames.h"
#include "tests/support/GridFixtures.h"
#include "tests/support/RegionFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kvr;

namespace
{
    // At 5120 Hz with a hop of 512 a second is 10 frames: the envelope window
    // W is 10 frames, a run needs 40 and a window 15 seen frames; gaps of up
    // to 3 frames are bridged.
    constexpr double tenFramesPerSecond = 5120.0;

    const test::Tile loud = test::tileOfLevels (-20, -40);

    /** A map of loud tiles, every frame matched, at ten frames per second. */
    DiffMap loudMap (int frames, int bands)
    {
        auto map = test::handMadeMap (frames, bands, [] (int, int) { return loud; });
        map.sampleRate = tenFramesPerSecond;
        return map;
    }

    /** Frames with the given grid, no envelope that ever stands out, and a
        median null of nullDb. */
    FlaggedFrames framesOf (const DiffMap& map, TileGrid grid, float nullDb = -30.0f)
    {
        FlaggedFrames ff;
        ff.overall = std::move (grid);
        ff.envelopes = { test::envelopeOf (map.frames, map.bands, [] (int, int) { return 0.0f; }) };
        ff.medianNullDb = nullDb;
        return ff;
    }

    std::vector<int> flagged (const FlaggedFrames& ff)
    {
        std::vector<int> frames;
        for (size_t f = 0; f < ff.flags.size(); ++f)
            if (ff.flags[f])
                frames.push_back (int (f));
        return frames;
    }
}

TEST (FlaggedFrames, GridFlagsNeedTwoChangedBandsOrOneHotBand)
{
    // Three frames of three bands; frame 1 carries the scores of the case,
    // the other frames nothing to measure. Frame levels are the same
    // everywhere unless the case lowers frame 1.
    struct Case
    {
        const char* what;
        std::vector<float> scores;
        bool flagged;
        float nullDb = -30.0f;
        uint8_t state = 1;
        float band0RefDb = -20.0f;
        float frame1Db = 0.0f;   // frame 1's tiles against the others
    };
    const Case cases[] = {
        { "one band at 10.5", { 10.5f, -1, -1 }, true },
        { "one band at 10", { 10.0f, -1, -1 }, false },
        { "two bands at 0", { 0, 0, -1 }, true },
        { "one band at 0", { 0, -1, -1 }, false },
        { "frame near a span edge", { 20, 20, 20 }, false, -30.0f, 2 },
        { "frame outside the spans", { 20, 20, 20 }, false, -30.0f, 0 },
        { "shallow null: a band under -55 dB is not looked at", { 10.5f, -1, -1 }, false, -30.0f, 1, -55.5f },
        { "deep null: every band is", { 10.5f, -1, -1 }, true, -60.0f, 1, -55.5f },
        { "shallow null: a frame 16 dB under the reference is skipped", { 20, 20, 20 }, false, -59.9f, 1, -20.0f, -16.0f },
        { "shallow null: 14 dB under is not", { 20, 20, 20 }, true, -59.9f, 1, -20.0f, -14.0f },
        { "deep null: no level test", { 20, 20, 20 }, true, -60.0f, 1, -20.0f, -16.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto map = test::handMadeMap (3, 3, [&] (int f, int) { return test::tileOfLevels (-20 + (f == 1 ? c.frame1Db : 0), -40); });
        map.frameState[1] = c.state;
        auto grid = test::gridOfScores (3, 3, [&] (int f, int k) { return f == 1 ? c.scores[size_t (k)] : -100.0f; });
        grid.refDb[3] = c.band0RefDb;
        auto ff = framesOf (map, std::move (grid), c.nullDb);
        flagFramesOf (map, -30.0f, ff);
        EXPECT_EQ (flagged (ff), c.flagged ? std::vector<int> { 1 } : std::vector<int> {});
    }
}

TEST (FlaggedFrames, GapsOfUpToThreeTenthsOfASecondAreBridgedInsideMatchedMaterial)
{
    // Ten frames per second: gaps of up to 3 frames (0.3 s) between two
    // flagged frames close when no frame between lies outside the spans.
    struct Case { const char* what; int second; int unmatchedAt; uint8_t state; std::vector<int> flagged; };
    const Case cases[] = {
        { "one frame between", 7, -1, 1, { 5, 6, 7 } },
        { "three frames apart", 8, -1, 1, { 5, 6, 7, 8 } },
        { "four frames apart", 9, -1, 1, { 5, 9 } },
        { "a frame outside the spans between", 8, 6, 0, { 5, 8 } },
        { "a frame near a span edge between", 8, 6, 2, { 5, 6, 7, 8 } },
        { "neighbours", 6, -1, 1, { 5, 6 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto map = loudMap (15, 2);
        if (c.unmatchedAt >= 0)
            map.frameState[size_t (c.unmatchedAt)] = c.state;
        auto ff = framesOf (map, test::gridOfScores (15, 2, [&] (int f, int) { return f == 5 || f == c.second ? 20.0f : -100.0f; }));
        flagFramesOf (map, -30.0f, ff);
        EXPECT_EQ (flagged (ff), c.flagged);
    }

    // Filled frames do not start a new gap: 5 and 8 close, 8 and 12 do not.
    auto map = loudMap (15, 1);
    auto ff = framesOf (map, test::gridOfScores (15, 1, [] (int f, int) { return f == 5 || f == 8 || f == 12 ? 20.0f : -100.0f; }));
    flagFramesOf (map, -30.0f, ff);
    EXPECT_EQ (flagged (ff), (std::vector<int> { 5, 6, 7, 8, 12 }));
}

TEST (FlaggedFrames, EnvelopeRunsOfFourSecondsFlagTheirFrames)
{
    // One band whose envelope deviates by the case's delta over frames 40 to
    // 40 + length - 1. With a window of 21 frames a frame decides for the
    // deviation once 13 of them deviate, so the decision runs from frame 42
    // to frame 40 + length - 3: a run of length - 4 frames, which needs 40.
    struct Case { const char* what; int length; float delta; int entry; bool flags; };
    const Case cases[] = {
        { "44 frames up", 44, 1.0f, 0, true },
        { "44 frames down", 44, -1.0f, 0, true },
        { "43 frames up: one short", 43, 1.0f, 0, false },
        { "44 frames of 0.45 dB: too small", 44, 0.45f, 0, false },
        { "44 frames up on a channel's envelope", 44, 1.0f, 1, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto map = loudMap (140, 1);
        auto ff = framesOf (map, test::gridOfScores (140, 1, [] (int, int) { return -100.0f; }));
        const auto deviating = test::envelopeOf (140, 1, [&] (int f, int) { return f >= 40 && f < 40 + c.length ? c.delta : 0.0f; });
        const auto still = test::envelopeOf (140, 1, [] (int, int) { return 0.0f; });
        ff.envelopes = c.entry == 0 ? std::vector<EnvelopeGrid> { deviating, still } : std::vector<EnvelopeGrid> { still, deviating };
        flagFramesOf (map, -30.0f, ff);

        std::vector<int> expected;
        if (c.flags)
            for (int f = 42; f <= 40 + c.length - 3; ++f)
                expected.push_back (f);
        EXPECT_EQ (flagged (ff), expected);
        EXPECT_EQ (ff.envelopeFlags[42], c.flags ? 1 : 0);
    }

    // A deviation against a band that wanders by 0.2 dB needs 0.8 dB; frames
    // outside the spans are neither counted nor seen.
    auto map = loudMap (140, 1);
    auto ff = framesOf (map, test::gridOfScores (140, 1, [] (int, int) { return -100.0f; }));
    auto env = test::envelopeOf (140, 1, [] (int f, int) { return f >= 40 && f < 84 ? 0.75f : 0.0f; });
    env.bandSpread[0] = 0.2f;
    ff.envelopes = { env };
    flagFramesOf (map, -30.0f, ff);
    EXPECT_TRUE (flagged (ff).empty());

    ff.envelopes[0].bandSpread[0] = 0.1875f;   // 0.75 / 0.1875 = 4
    flagFramesOf (map, -30.0f, ff);
    EXPECT_EQ (flagged (ff).size(), 40u);

    for (int f = 0; f < 140; ++f)
        map.frameState[size_t (f)] = f < 50 ? 0 : 1;   // the first 10 deviating frames unmatched
    flagFramesOf (map, -30.0f, ff);
    EXPECT_TRUE (flagged (ff).empty()) << "34 deviating frames, seen from frame 50 on, decide over frames 54 to 81 only";
}

TEST (FlaggedFrames, ReferenceLevelAndLastLoudFrame)
{
    // Per-frame levels of one band of unit width: the frame level is the
    // louder tile's level.
    struct Case { const char* what; std::vector<float> levels; float reference; int lastLoud; };
    const Case cases[] = {
        // Matched frames above -70 dB: -20 ×4, -50 ×2; the upper median is -20.
        // The last frame at -60 dB or more is frame 5.
        { "music then a fade", { -20, -20, -20, -20, -50, -50, -70, -90 }, -20.0f, 6 },
        // Nothing above -70 dB: the reference is -200, so every frame from
        // -240 dB up counts as loud.
        { "all quiet", { -75, -80, -239, -241 }, -200.0f, 3 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const int frames = int (c.levels.size());
        auto map = test::handMadeMap (frames, 1, [&] (int f, int) { return test::tileOfLevels (c.levels[size_t (f)], -200); });
        auto ff = framesOf (map, test::gridOfScores (frames, 1, [] (int, int) { return -100.0f; }));
        flagFramesOf (map, -30.0f, ff);
        for (int f = 0; f < frames; ++f)
            EXPECT_NEAR (ff.frameLevelDb[size_t (f)], c.levels[size_t (f)], 1e-3f) << "frame " << f;
        EXPECT_NEAR (ff.referenceDb, c.reference, 1e-3f);
        EXPECT_EQ (ff.lastLoudFrame, c.lastLoud);
    }

    // Frames near a span edge take no part in the reference.
    auto map = test::handMadeMap (3, 1, [] (int f, int) { return test::tileOfLevels (f == 0 ? -10.0f : -30.0f, -200); });
    map.frameState[1] = 2;
    auto ff = framesOf (map, test::gridOfScores (3, 1, [] (int, int) { return -100.0f; }));
    flagFramesOf (map, -30.0f, ff);
    EXPECT_NEAR (ff.referenceDb, -10.0f, 1e-3f) << "the upper median of -10 and -30";
}

TEST (FlaggedFrames, LevelCompensationFollowsMatchLevel)
{
    // A 6 dB above B everywhere, two bands, and a level difference of -6 dB:
    // matched, A's level is brought to B's; unmatched, A is the louder; with
    // a level of no reading (-100 dB) A counts for nothing. Levels to 1e-3 dB.
    auto map = test::handMadeMap (4, 2, [] (int, int) { return test::tileOfLevels (-20, -40, -6); });
    struct Case { const char* what; bool matchLevel; float levelDb; float frameLevel; };
    const double bDb = -26.0 + 10.0 * std::log10 (2.0), aDb = -20.0 + 10.0 * std::log10 (2.0);
    for (auto c : { Case { "matched", true, -6.0f, float (bDb) },
                    Case { "not matched", false, -6.0f, float (aDb) },
                    Case { "no reading", true, -100.0f, float (bDb) } })
    {
        SCOPED_TRACE (c.what);
        map.levelDb = c.levelDb;
        DiffSettings settings;
        settings.matchLevel = c.matchLevel;
        const auto ff = flagFrames (map, settings, 0.0);
        ASSERT_TRUE (ff.has_value());
        EXPECT_NEAR (ff->frameLevelDb[0], c.frameLevel, 1e-3f);
        EXPECT_EQ (ff->compensation.levelGain, compensationFor (map, c.matchLevel).levelGain);
    }
}

TEST (FlaggedFrames, LogsItsThreeStagesWhenTheHookIsSet)
{
    std::vector<juce::String> lines;
    diagLog = [&] (const juce::String& line) { lines.push_back (line); };
    const auto map = loudMap (20, 3);
    const auto ff = flagFrames (map, DiffSettings {}, juce::Time::getMillisecondCounterHiRes());
    diagLog = nullptr;

    ASSERT_TRUE (ff.has_value());
    ASSERT_EQ (lines.size(), 3u);
    const char* stages[] = { "grid", "envelopes", "frames" };
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_TRUE (lines[i].startsWith ("regions: " + juce::String (stages[i]) + " at ")) << lines[i];
        EXPECT_TRUE (lines[i].endsWith (" ms")) << lines[i];
        EXPECT_TRUE (lines[i].fromFirstOccurrenceOf (" at ", false, false).upToFirstOccurrenceOf (" ms", false, false)
                         .containsOnly ("0123456789"))
            << lines[i];
    }
}

TEST (FlaggedFramesThreads, GridsAndEnvelopesOfEveryChannel)
{
    // Mono: the overall grid and one envelope. Two and twelve channels: one
    // grid and envelope per channel besides, each what it would be made alone,
    // whether one worker makes them or eight.
    const double rate = 48000.0;
    for (int channels : { 1, 2, 12 })
        for (int workers : { 1, 8 })
        {
            SCOPED_TRACE (testing::Message() << channels << " channels, " << workers << " workers");
            const auto a = test::makeMusic (24000, channels, rate, 3);
            const auto b = test::withBell (a, rate, 2000.0, 0.5, 2.0);
            const auto map = test::measured (b, a, rate, test::wholeMatch (a.getNumSamples()));
            ASSERT_EQ (map.channels, channels);

            overrideHardwareThreads (workers);
            const auto ff = flagFrames (map, DiffSettings {}, 0.0);
            overrideHardwareThreads (0);

            ASSERT_TRUE (ff.has_value());
            const size_t perChannel = channels >= 2 ? size_t (channels) : 0;
            ASSERT_EQ (ff->channelGrids.size(), perChannel);
            ASSERT_EQ (ff->envelopes.size(), perChannel + 1);
            EXPECT_EQ (ff->overall.audibleDb, computeGrid (map, -1, ff->compensation).audibleDb);
            EXPECT_EQ (ff->envelopes[0].deltaDb, computeEnvelope (map, -1, ff->compensation).deltaDb);
            for (int c = 0; c < int (perChannel); ++c)
            {
                EXPECT_EQ (ff->channelGrids[size_t (c)].audibleDb, computeGrid (map, c, ff->compensation).audibleDb) << c;
                EXPECT_EQ (ff->envelopes[size_t (c) + 1].deltaDb, computeEnvelope (map, c, ff->compensation).deltaDb) << c;
            }
            EXPECT_EQ (ff->flags.size(), size_t (map.frames));
        }
}
