/*
 * Tests the stage that turns flagged frames into Level regions, which runs appendLevelRegions over
 * a Comparison and a FlaggedFrames, then mergeLevelRegions and setLevelChanges. Each test builds a
 * hand-made DiffMap and a Comparison that matches all of B, and a FlaggedFrames whose flags,
 * scores, levels and envelopes are set directly rather than computed by flagFramesOf. Tests then
 * tweak single fields to move a candidate across one threshold at a time. Where the verdict
 * matters, stdout is captured around one regionsOf call with KVR_REGION_DEBUG set, and the printed
 * candidate line and its kept or DROPPED ending are checked.
 */
#include "engine/compare/Comparison.h"
#include "engine/compare/EditTrack.h"
#include "engine/regions/LevelRegions.h"
#include "tests/support/GridFixtures.h"
#include "tests/support/RegionFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kvr;

namespace
{
    using Kind = ChangeRegion::Kind;
    using kvr::test::rate;
    // Frames in these maps are taken to be this many samples apart, so frame f starts at sample f
    // * 512 in the expected bounds below.
    constexpr int hop = 512;
    // About 10.67 ms per frame at 48 kHz, which turns per-tile scores into dB·s of strength.
    constexpr float hopSeconds = float (hop) / float (rate);

    /** Frames for a map of the given size: loud everywhere (reference -20
        dB, every frame at it), every frame loud up to the last, flags over
        [s, e), tile scores from scoreAt, envelopes that never stand out, and a
        shallow median null. */
    FlaggedFrames framesOf (const DiffMap& map, int s, int e, const std::function<float (int, int)>& scoreAt)
    {
        // Fields are filled by hand so that each test controls exactly what appendLevelRegions
        // reads, without running flagFramesOf.
        FlaggedFrames ff;
        ff.overall = test::gridOfScores (map.frames, map.bands, scoreAt);
        // A single envelope of zeros, so envelopes never make a frame stand out unless a test
        // replaces it.
        ff.envelopes = { test::envelopeOf (map.frames, map.bands, [] (int, int) { return 0.0f; }) };
        ff.medianNullDb = -30.0f;
        ff.frameLevelDb.assign (size_t (map.frames), -20.0f);
        ff.referenceDb = -20.0f;
        // One past the last frame, so every run lies before the last loud frame unless a test
        // changes this.
        ff.lastLoudFrame = map.frames;
        // Both flag vectors are sized to the map and cleared before [s, e) is marked, so a test's
        // tweak can set envelope flags on any frame.
        ff.flags.assign (size_t (map.frames), 0);
        ff.envelopeFlags.assign (size_t (map.frames), 0);
        for (int f = s; f < e; ++f)
            ff.flags[size_t (f)] = 1;
        return ff;
    }

    /** A score for every tile of a run of len frames over bands bands that
        adds up to strength dB·s. */
    float scoreFor (float strength, int len, int bands = 1) { return strength / (float (len * bands) * hopSeconds); }

    // Starts from an empty vector because appendLevelRegions appends, so the result holds only
    // this call's regions.
    std::vector<ChangeRegion> regionsOf (const Comparison& comparison, const FlaggedFrames& ff)
    {
        std::vector<ChangeRegion> regions;
        appendLevelRegions (comparison, ff, -30.0f, regions);
        return regions;
    }

    // Every tile has the same levels, so no frame is quieter than another.
    DiffMap loudMap (int frames, int bands)
    {
        return test::handMadeMap (frames, bands, [] (int, int) { return test::tileOfLevels (-20, -40); });
    }

    /** Two one-channel maps of the same layout as the channels of one. */
    DiffMap stereo (const DiffMap& left, const DiffMap& right)
    {
        // The copy keeps the left map's frames, bands and frame states, so both inputs must share
        // that layout.
        DiffMap map = left;
        map.channels = 2;
        // Each power and cross array of the right map is appended after the left's, so the right
        // channel's data follows the left channel's in every array.
        for (auto [to, from] : { std::pair { &map.aPower, &right.aPower }, std::pair { &map.bPower, &right.bPower },
                                 std::pair { &map.crossRe, &right.crossRe }, std::pair { &map.crossIm, &right.crossIm } })
            to->insert (to->end(), from->begin(), from->end());
        return map;
    }

    // Bounds are given in seconds and truncated to samples at the test rate, for example 2.49 s
    // becomes sample 119520. The kind is left at its default, and tests that need another kind set
    // it afterwards.
    ChangeRegion level (double from, double to, float levelDb, float lowHz = 1000, float highHz = 2000)
    {
        ChangeRegion r;
        r.bStart = int64_t (from * rate);
        r.bEnd = int64_t (to * rate);
        r.levelDb = levelDb;
        r.lowHz = lowHz;
        r.highHz = highHz;
        return r;
    }
}

// 0.06 s at 10.67 ms per frame is 5.625 frames. The 6-frame run prints its candidate line under
// this setting, so the empty output for 5 frames shows that a shorter run never becomes a
// candidate.
TEST (LevelRegions, RunsShorterThanSixFramesAreIgnoredWithoutATrace)
{
    // At 48 kHz with a hop of 512 the shortest run is lround (5.625) = 6
    // frames. Under a deep null every candidate stays.
    const auto map = loudMap (100, 1);
    const auto comparison = test::comparisonOfMap (map, test::wholeMatch (99 * hop + hop / 4));
    test::ScopedEnv debug ("KVR_REGION_DEBUG", "");
    for (int length : { 5, 6 })
    {
        SCOPED_TRACE (length);
        // The scores cover frames 10 to 15 in both cases. Only the flags differ, so the 5-frame
        // case loses frame 15 to the length test alone.
        auto ff = framesOf (map, 10, 10 + length, [] (int f, int) { return f >= 10 && f < 16 ? 20.0f : -100.0f; });
        // A deep null keeps the strength and level tests from dropping the 6-frame run.
        ff.medianNullDb = -60.0f;
        // Capture wraps only regionsOf, so the output is this call's alone.
        testing::internal::CaptureStdout();
        const auto regions = regionsOf (*comparison, ff);
        const auto out = testing::internal::GetCapturedStdout();
        if (length == 5)
        {
            EXPECT_TRUE (regions.empty());
            EXPECT_EQ (out, "");
        }
        else
        {
            ASSERT_EQ (regions.size(), 1u);
            // 4864..7936 samples; 6 frames at 20 dB for 10.67 ms each.
            EXPECT_EQ (out, "candidate   0.101..  0.165  strength    1.3  len 0.06 s  env 0 frame 0  kept\n");
        }
    }
}

// Each run is widened by half a hop, 256 samples, on both sides and clipped to B.
TEST (LevelRegions, RunsWidenedByHalfAHopWithinB)
{
    // B is 99 hops and a quarter long: a run to the last frame ends at B's end.
    const auto map = loudMap (100, 1);
    const int64_t length = 99 * hop + hop / 4;
    const auto comparison = test::comparisonOfMap (map, test::wholeMatch (length));
    struct Case { int s, e; int64_t bStart, bEnd; };
    // Run 0..10 would start at -256 and is clipped to 0, and it ends at 9 * 512 + 256 = 4864. Run
    // 40..50 gives 20224..25344. Run 90..100 would end at 50944, past B's 50816 samples, so it
    // ends at B's end.
    for (auto c : { Case { 0, 10, 0, 9 * hop + hop / 2 },
                    Case { 40, 50, 40 * hop - hop / 2, 49 * hop + hop / 2 },
                    Case { 90, 100, 90 * hop - hop / 2, length } })
    {
        auto ff = framesOf (map, c.s, c.e, [] (int, int) { return 20.0f; });
        ff.medianNullDb = -60.0f;
        const auto regions = regionsOf (*comparison, ff);
        ASSERT_EQ (regions.size(), 1u) << c.s;
        EXPECT_EQ (regions[0].kind, Kind::Level);
        EXPECT_EQ (regions[0].bStart, c.bStart) << c.s;
        EXPECT_EQ (regions[0].bEnd, c.bEnd) << c.s;
    }
}

// Each case moves one condition just across its limit. With 48000 / 512 = 93.75 frames a second,
// frame 487 lies 187 frames after the run's end (within 2 s) and frame 488 lies 188 (beyond it).
// Runs of 140 and 141 frames are 1.493 s and 1.504 s long. Envelope flags on 200..299 cover
// exactly half of the run 100..300, and on 201..299 one frame less.
TEST (LevelRegions, WeakCandidatesAreDropped)
{
    // 1000 frames (10.7 s), loud to the end; one band. A second is 94 frames,
    // two are 188. Strengths are made to within float rounding.
    struct Case
    {
        const char* what;
        int s, e;
        float strength;
        bool kept;
        std::function<void (FlaggedFrames&)> tweak = [] (FlaggedFrames&) {};
    };
    // Builds a tweak that lowers one frame's level, for the quiet-after cases.
    const auto quietAt = [] (int frame, float db) { return [=] (FlaggedFrames& ff) { ff.frameLevelDb[size_t (frame)] = db; }; };
    const Case cases[] = {
        { "2.1 s in the middle with 25 dB·s", 100, 300, 25, true },
        { "2.1 s in the middle with 15 dB·s", 100, 300, 15, false },
        { "followed within 2 s by a frame under the quiet level", 100, 300, 25, false, quietAt (487, -38.1f) },
        { "followed by a frame just above it", 100, 300, 25, true, quietAt (487, -37.9f) },
        { "the quiet frame more than 2 s after", 100, 300, 25, true, quietAt (488, -50.0f) },
        { "followed by quiet with 65 dB·s", 100, 300, 65, true, quietAt (300, -50.0f) },
        { "ending 94 frames before the last loud frame", 700, 906, 25, false },
        { "ending 95 frames before it", 700, 905, 25, true },
        { "1.49 s long", 100, 240, 25, false },
        { "1.49 s long with 65 dB·s", 100, 240, 65, true },
        { "1.5 s long", 100, 241, 25, true },
        { "found by the envelopes", 100, 300, 5, true,
          [] (FlaggedFrames& ff) { std::fill (ff.envelopeFlags.begin() + 200, ff.envelopeFlags.begin() + 300, uint8_t (1)); } },
        { "fewer than half of it by the envelopes", 100, 300, 5, false,
          [] (FlaggedFrames& ff) { std::fill (ff.envelopeFlags.begin() + 201, ff.envelopeFlags.begin() + 300, uint8_t (1)); } },
        { "under a deep null", 100, 300, 5, true, [] (FlaggedFrames& ff) { ff.medianNullDb = -60.0f; } },
        { "half of it a broadband level step", 100, 300, 5, true,
          [] (FlaggedFrames& ff) { ff.overall.frameDelta.assign (1000, 0.0f); std::fill (ff.overall.frameDelta.begin() + 200, ff.overall.frameDelta.begin() + 300, -1.0f); } },
        { "a level step under eight of its deviations", 100, 300, 5, false,
          [] (FlaggedFrames& ff) { ff.overall.frameDelta.assign (1000, -2.0f); ff.overall.frameDeltaSigma = 0.3f; } },
        { "half of it a sinking mid-band null", 100, 300, 5, true,
          [] (FlaggedFrames& ff) { ff.overall.midContrast.assign (1000, 0.0f); std::fill (ff.overall.midContrast.begin() + 200, ff.overall.midContrast.begin() + 300, 9.0f); } },
        { "0.26 s of level step: too short to tell", 100, 124, 5, false,
          [] (FlaggedFrames& ff) { ff.overall.frameDelta.assign (1000, 3.0f); } },
    };
    const auto map = loudMap (1000, 1);
    const auto comparison = test::comparisonOfMap (map, test::wholeMatch (999 * hop + hop / 4));
    // Set to "1" here, so dropped candidates also print a line, ending in DROPPED.
    test::ScopedEnv debug ("KVR_REGION_DEBUG", "1");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Per-tile score that makes the run total the case's strength, for example 25 dB·s over
        // 200 frames gives 25 / (200 × 0.010667) ≈ 11.7 per tile.
        const float score = scoreFor (c.strength, c.e - c.s);
        auto ff = framesOf (map, c.s, c.e, [&] (int f, int) { return f >= c.s && f < c.e ? score : -100.0f; });
        // The tweak runs after framesOf so that it overrides its defaults.
        c.tweak (ff);
        testing::internal::CaptureStdout();
        const auto regions = regionsOf (*comparison, ff);
        const auto out = testing::internal::GetCapturedStdout();
        EXPECT_EQ (regions.size(), c.kept ? 1u : 0u);
        // The output must begin with a candidate line and carry the verdict that matches the case.
        EXPECT_TRUE (out.rfind ("candidate ", 0) == 0 && out.find (c.kept ? "  kept\n" : "  DROPPED\n") != std::string::npos) << out;
        if (! regions.empty())
        {
            // Strength is compared to a relative 1e-3, since it is a float sum of many tile
            // scores.
            EXPECT_NEAR (regions[0].strength, c.strength, 1e-3f * c.strength);
        }
    }
}

// Band 0 has 50 scoring frames against the 200 of bands 1 and 2, exactly a quarter, so it widens
// the range down. Band 4 has 20 and does not widen it.
TEST (LevelRegions, LevelBandsAndPeakFromTheTilesThatCounted)
{
    // Six bands over a run of 200 frames (2.1 s) in 400. B is 3 dB up in
    // bands 1 and 2 (scoring 5 throughout, band 2 once 8) and equal to A
    // elsewhere. Band 0 scores 5 on 50 frames (a quarter of the busiest
    // band's count: in the range), band 4 on 20 (under a quarter: out), and
    // band 3 scores 5 at -60 dB, which a shallow null leaves out.
    auto map = test::handMadeMap (400, 6, [] (int, int k)
    {
        // Bands 1 and 2 are built with the extra 3 dB for B, and every other band has none.
        return k == 1 || k == 2 ? test::tileOfLevels (-20, -30, 3) : test::tileOfLevels (-20, -30, 0);
    });
    const auto comparison = test::comparisonOfMap (map, test::wholeMatch (399 * hop + hop / 4));
    auto ff = framesOf (map, 100, 300, [] (int f, int k)
    {
        if (f < 100 || f >= 300)
            return -100.0f;
        if (k == 2 && f == 150)
            return 8.0f;
        return k == 1 || k == 2 || k == 3 || (k == 4 && f < 120) || (k == 0 && f < 150) ? 5.0f : -1.0f;
    });
    // The grid is frame-major with six bands, so index f * 6 + 3 is band 3 of frame f. Its
    // reference of -60 dB puts it under a shallow null's cut.
    for (int f = 0; f < 400; ++f)
        ff.overall.refDb[size_t (f) * 6 + 3] = -60.0f;

    auto regions = regionsOf (*comparison, ff);
    ASSERT_EQ (regions.size(), 1u);
    auto r = regions[0];
    // The range runs from band 0's lower edge to band 2's upper edge, with band 3 left out by the
    // null and band 4 by its count.
    EXPECT_EQ (r.lowHz, map.bandLowHz[0]);
    EXPECT_EQ (r.highHz, map.bandHighHz[2]);
    // 400 tiles with B at 1e-2 and A 3 dB under, 70 with both at 1e-2. To 1e-3 dB.
    const double b = 470 * 1e-2, a = 400 * std::pow (10.0, -2.3) + 70 * 1e-2;
    EXPECT_NEAR (r.levelDb, 10.0 * std::log10 (b / a), 1e-3);
    EXPECT_NEAR (r.peakAudibleDb, 8.0f - 30.0f, 1e-4f);
    EXPECT_FALSE (r.part);
    EXPECT_EQ (r.channel, -1);
    EXPECT_EQ (r.channelBits, 0u);
    EXPECT_EQ (r.channelShare, 0.0f);
    EXPECT_EQ (r.timingMs + r.pitchCents + r.peakCents + r.change, 0.0f);

    // A deep null looks at band 3 too.
    ff.medianNullDb = -60.0f;
    regions = regionsOf (*comparison, ff);
    ASSERT_EQ (regions.size(), 1u);
    EXPECT_EQ (regions[0].highHz, map.bandHighHz[3]);

    // Found by the envelopes: bands and level come from them. Entry 0 stands
    // out by +2 dB in bands 2 and 3; a channel's envelope, not valid there,
    // reads -3 dB once, which is the larger deviation.
    ff.medianNullDb = -30.0f;
    // Envelope flags on the whole run mark it as found by the envelopes, which the expected part
    // flag reflects.
    std::fill (ff.envelopeFlags.begin() + 100, ff.envelopeFlags.begin() + 300, uint8_t (1));
    ff.envelopes[0] = test::envelopeOf (400, 6, [] (int, int k) { return k == 2 || k == 3 ? 2.0f : 0.0f; });
    ff.envelopes.push_back (test::envelopeOf (400, 6, [] (int f, int k) { return f == 160 && k == 3 ? -3.0f : 0.0f; }));
    // The channel envelope is invalid everywhere, yet its single -3 dB reading is expected as the
    // level.
    std::fill (ff.envelopes[1].valid.begin(), ff.envelopes[1].valid.end(), uint8_t (0));
    regions = regionsOf (*comparison, ff);
    ASSERT_EQ (regions.size(), 1u);
    r = regions[0];
    EXPECT_TRUE (r.part);
    EXPECT_EQ (r.levelDb, -3.0f);
    // Regions found by the envelopes carry -100 as their peak.
    EXPECT_EQ (r.peakAudibleDb, -100.0f);
    EXPECT_EQ (r.lowHz, map.bandLowHz[2]);
    EXPECT_EQ (r.highHz, map.bandHighHz[3]);
}

// 6.0206 dB is four times the power, so one channel holds 4 / (4 + 1) = 80 % of the difference
// energy. A channel whose grid scores on 20 of the 200 run frames gets its bit, and one that
// scores on 19 does not.
TEST (LevelRegions, ChannelsFromTheDifferenceEnergyAndTheChannelScores)
{
    // Two channels, two bands, a run of 200 frames under a deep null: 400
    // tiles count. Residuals per channel set the energy shares; each channel
    // grid scores 5 on the first n of the run's frames (both bands).
    struct Case { const char* what; float leftDb, rightDb; int leftFrames, rightFrames; int channel; uint32_t bits; float share; };
    const Case cases[] = {
        { "right holds 80 %", -40, -40 + 6.0206f, 0, 200, 1, 0b10, 0.8f },
        { "right holds 80 %, left scores on a tenth", -40, -40 + 6.0206f, 20, 200, 1, 0b11, 0.8f },
        { "left scores on just under a tenth", -40, -40 + 6.0206f, 19, 200, 1, 0b10, 0.8f },
        { "spread evenly", -40, -40, 200, 200, -1, 0b11, 0.5f },
        { "left holds 80 % but scores nowhere", -40 + 6.0206f, -40, 0, 0, 0, 0b01, 0.8f },
        { "nothing scores, evenly spread", -40, -40, 0, 0, -1, 0, 0.5f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto left = test::handMadeMap (300, 2, [&] (int, int) { return test::tileOfLevels (-20, c.leftDb); });
        const auto right = test::handMadeMap (300, 2, [&] (int, int) { return test::tileOfLevels (-20, c.rightDb); });
        const auto map = stereo (left, right);
        const auto comparison = test::comparisonOfMap (map, test::wholeMatch (299 * hop + hop / 4));
        auto ff = framesOf (map, 50, 250, [] (int f, int) { return f >= 50 && f < 250 ? 5.0f : -100.0f; });
        ff.medianNullDb = -60.0f;
        for (int n : { c.leftFrames, c.rightFrames })
            ff.channelGrids.push_back (test::gridOfScores (300, 2, [n] (int f, int) { return f >= 50 && f < 50 + n ? 5.0f : -1.0f; }));

        const auto regions = regionsOf (*comparison, ff);
        ASSERT_EQ (regions.size(), 1u);
        EXPECT_EQ (regions[0].channel, c.channel);
        EXPECT_EQ (regions[0].channelBits, c.bits);
        EXPECT_NEAR (regions[0].channelShare, c.share, 1e-4f);
    }
}

// The run 40..50 spans samples 20224..25344, so its middle is sample 22784. A moved span carries
// that middle across with a shift of 1000.4, expected as 1000 samples. In the second alignment,
// 22784 falls inside the new span, so A's bounds stay 0.
TEST (LevelRegions, ARangeThroughTheSpanAtTheMiddle)
{
    const auto map = loudMap (100, 1);
    const int64_t length = 99 * hop + hop / 4;
    auto ff = framesOf (map, 40, 50, [] (int, int) { return 20.0f; });
    ff.medianNullDb = -60.0f;
    struct Case { const char* what; Alignment alignment; int64_t aShift; bool placed; };
    const Case cases[] = {
        { "one span 1000.4 samples on", test::alignmentOf ({ test::movedSpan (0, length, 1000.4) }), 1000, true },
        { "the middle new in B", test::alignmentOf ({ test::matchedSpan (0, 22000), test::newSpan (22000, 24000),
                                                      test::matchedSpan (24000, length) }), 0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto regions = regionsOf (*test::comparisonOfMap (map, c.alignment), ff);
        ASSERT_EQ (regions.size(), 1u);
        const auto& r = regions[0];
        EXPECT_EQ (r.aStart, c.placed ? r.bStart + c.aShift : 0);
        EXPECT_EQ (r.aEnd, c.placed ? r.bEnd + c.aShift : 0);
    }
}

// The cases show that the gap two regions may bridge grows with their lengths. A 0 dB region takes
// no direction, and a region of another kind between two Level regions keeps them apart. Bands
// merge up to a ratio of 1.5, and 3000 / 2000 merges while 3001 / 2000 does not.
TEST (LevelRegions, NeighboursOfOneDirectionAndBandRangeMerge)
{
    struct Case { const char* what; std::vector<ChangeRegion> sorted; size_t count; };
    auto timing = level (4.2, 4.8, 0.0f);
    timing.kind = Kind::Timing;
    const Case cases[] = {
        { "4 s each, 1 s apart", { level (0, 4, 2), level (5, 9, 1) }, 1 },
        { "2 s each, 1 s apart", { level (0, 2, 2), level (3, 5, 1) }, 2 },
        { "2 s each, 0.49 s apart", { level (0, 2, 2), level (2.49, 4.49, 1) }, 1 },
        { "2 s each, 0.5 s apart", { level (0, 2, 2), level (2.5, 4.5, 1) }, 2 },
        { "4 s and 2 s, 1 s apart", { level (0, 4, 2), level (5, 7, 1) }, 2 },
        { "louder, then quieter", { level (0, 2, 2), level (2.1, 4, -1) }, 2 },
        { "no change, then louder", { level (0, 2, 0), level (2.1, 4, 1) }, 1 },
        { "overlapping", { level (0, 2, 2), level (1, 4, 1) }, 1 },
        { "bands more than 1.5 times apart", { level (0, 2, 2, 1000, 2000), level (2.1, 4, 1, 3001, 4000) }, 2 },
        { "bands 1.5 times apart", { level (0, 2, 2, 1000, 2000), level (2.1, 4, 1, 3000, 4000) }, 1 },
        { "a Timing region between", { level (0, 4, 2), timing, level (5, 9, 1) }, 3 },
        // The first two make 4.4 s, which then reaches 1 s further.
        { "a merged region grows its reach", { level (0, 2, 2), level (2.4, 4.4, 1), level (5.4, 9.4, 1) }, 1 },
    };
    // Only the number of regions after merging is checked here, with the combined fields checked
    // below.
    for (const auto& c : cases)
        EXPECT_EQ (mergeLevelRegions (c.sorted, rate).size(), c.count) << c.what;

    // Lengths weigh level and share; ranges, peak, strength, part and
    // channels combine.
    auto p = level (0, 4, 2, 1000, 2000), r = level (5, 9, 4, 1500, 3000);
    // A's bounds differ from B's so the merged A range can be told apart from the B range.
    p.aStart = 100, p.aEnd = 4 * 48000 + 100, r.aEnd = 9 * 48000 + 200;
    p.channelShare = 0.6f, r.channelShare = 0.9f;
    p.channel = 1, r.channel = 0;
    p.channelBits = 0b10, r.channelBits = 0b01;
    p.peakAudibleDb = -10, r.peakAudibleDb = -5;
    p.strength = 30, r.strength = 40;
    r.part = true;
    auto merged = mergeLevelRegions ({ p, r }, rate);
    ASSERT_EQ (merged.size(), 1u);
    const auto& m = merged[0];
    EXPECT_EQ (m.bStart, 0);
    EXPECT_EQ (m.bEnd, 9 * 48000);
    EXPECT_EQ (m.aStart, 100);
    EXPECT_EQ (m.aEnd, 9 * 48000 + 200);
    // Both regions are 4 s long, so (2 × 4 + 4 × 4) / 8 = 3 dB, and (0.6 + 0.9) / 2 = 0.75 for the
    // share.
    EXPECT_FLOAT_EQ (m.levelDb, 3.0f);
    EXPECT_FLOAT_EQ (m.channelShare, 0.75f);
    EXPECT_EQ (m.lowHz, 1000.0f);
    EXPECT_EQ (m.highHz, 3000.0f);
    EXPECT_EQ (m.peakAudibleDb, -5.0f);
    EXPECT_EQ (m.strength, 70.0f);
    EXPECT_TRUE (m.part);
    // The channels differ (1 and 0), so the merged region names none, and the bits are combined to
    // 0b11.
    EXPECT_EQ (m.channel, -1);
    EXPECT_EQ (m.channelBits, 0b11u);

    // Once one side has no channel bits, the merged region has none, and it takes channel 1.
    r.channel = 1, r.channelBits = 0;
    merged = mergeLevelRegions ({ p, r }, rate);
    EXPECT_EQ (merged[0].channel, 1);
    EXPECT_EQ (merged[0].channelBits, 0u) << "one side without attribution: none";
}

TEST (LevelRegions, ChangeIsTheMeanEditChangeOverTheRegion)
{
    // Edit frames of 480 samples whose change is their index.
    EditTrack edit;
    // A hop of 480 maps a sample to frame (sample + 240) / 480, rounding to the nearest frame.
    edit.hop = 480;
    for (int f = 0; f < 100; ++f)
        edit.change.push_back (float (f));

    struct Case { int64_t bStart, bEnd; float change; };
    // 1000..3000: frames (1000 + 240) / 480 = 2 to (3000 + 240) / 480 = 6.
    // Past the end: frames 90 to 99. Before the start: frame 0.
    for (auto c : { Case { 1000, 3000, 4.0f }, Case { 43200, 60000, 94.5f }, Case { 0, 0, 0.0f } })
    {
        std::vector<ChangeRegion> regions { level (0, 0, 1), level (0, 0, 0) };
        regions[0].bStart = c.bStart, regions[0].bEnd = c.bEnd;
        // A NewInB region over the same samples must keep a change of 0.
        regions[1].kind = Kind::NewInB, regions[1].bStart = 1000, regions[1].bEnd = 3000;
        setLevelChanges (&edit, regions);
        EXPECT_FLOAT_EQ (regions[0].change, c.change) << c.bStart;
        EXPECT_EQ (regions[1].change, 0.0f) << "only Level regions";
    }

    std::vector<ChangeRegion> regions { level (0.1, 0.2, 1) };
    // Neither a null track nor a track with no change values sets a change, so the region stays at
    // 0.
    setLevelChanges (nullptr, regions);
    edit.change.clear();
    setLevelChanges (&edit, regions);
    EXPECT_EQ (regions[0].change, 0.0f);
}
