#include "engine/compare/Comparison.h"
#include "engine/compare/DiffMap.h"
#include "engine/regions/EditRegions.h"
#include "engine/compare/EditTrack.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/GridFixtures.h"
#include "tests/support/RegionFixtures.h"
#include "tests/support/TestMaterial.h"
#include "tests/support/TrackFixtures.h"

#include <gtest/gtest.h>

#include <set>

using namespace kvr;

namespace
{
    using Kind = ChangeRegion::Kind;
    using kvr::test::rate;
    constexpr int64_t eh = 480;   // the edit track's hop at 48 kHz

    /** An edit track of n frames with the given frames marked. */
    std::shared_ptr<EditTrack> trackMarking (size_t n, const std::set<int>& marked, uint8_t evidence = EditTrack::timing)
    {
        auto edit = std::make_shared<EditTrack>();
        edit->hop = int (eh);
        edit->change.assign (n, 0.0f);
        edit->edited.assign (n, 0);
        edit->channel.assign (n, -1);
        edit->evidence.assign (n, 0);
        for (int f : marked)
        {
            edit->edited[size_t (f)] = 1;
            edit->evidence[size_t (f)] = evidence;
        }
        return edit;
    }

    std::set<int> framesFrom (int first, int last)
    {
        std::set<int> frames;
        for (int f = first; f <= last; ++f)
            frames.insert (f);
        return frames;
    }

    /** A silent comparison of 102016 samples (2.1 s; 213 edit frames) with
        the alignment and the edit track, no tone or dynamics difference. */
    std::shared_ptr<Comparison> handMade (std::shared_ptr<EditTrack> edit, Alignment alignment = test::wholeMatch (102016))
    {
        auto c = test::comparisonOfMap (test::handMadeMap (200, 1, [] (int, int) { return test::Tile {}; }), std::move (alignment));
        c->edit = std::move (edit);
        return c;
    }

    std::vector<ChangeRegion> edited (const std::vector<ChangeRegion>& regions)
    {
        std::vector<ChangeRegion> out;
        for (const auto& r : regions)
            if (r.kind == Kind::Edited)
                out.push_back (r);
        return out;
    }

    /** 1.5 s of music then 0.5 s of silence. */
    const juce::AudioBuffer<float>& musicThenSilence()
    {
        static const auto x = [] {
            const auto music = test::makeMusic (72000, 2, rate, 17);
            return test::join ({ { &music, 0, 72000 }, { nullptr, 0, 24000 } }, 2);
        }();
        return x;
    }
}

TEST (EditRegions, RunsBridgeGapsUnderSixtyMilliseconds)
{
    // At 48 kHz: gaps of up to 5 unmarked frames are bridged (maxGap 6), and a
    // run needs 3 frames. B is 102016 samples long.
    struct Case { const char* what; std::set<int> marked; std::vector<std::pair<int64_t, int64_t>> ranges; size_t frames = 213; };
    const Case cases[] = {
        { "three frames", { 10, 11, 12 }, { { 10 * eh - 240, 12 * eh + 240 } } },
        { "two frames", { 10, 11 }, {} },
        { "five frames between", { 10, 16 }, { { 10 * eh - 240, 16 * eh + 240 } } },
        { "six frames between", { 10, 17 }, {} },
        { "two runs", { 10, 11, 12, 19, 20, 21 }, { { 10 * eh - 240, 12 * eh + 240 }, { 19 * eh - 240, 21 * eh + 240 } } },
        { "at the start", { 0, 1, 2 }, { { 0, 2 * eh + 240 } } },
        { "past B's end", { 211, 212, 213 }, { { 211 * eh - 240, 102016 } }, 214 },
        { "a lone last frame", { 212 }, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto regions = findEditRegions (*handMade (trackMarking (c.frames, c.marked)), false);
        ASSERT_EQ (regions.size(), c.ranges.size());
        for (size_t i = 0; i < regions.size(); ++i)
        {
            EXPECT_EQ (regions[i].kind, Kind::Edited);
            EXPECT_EQ (regions[i].bStart, c.ranges[i].first);
            EXPECT_EQ (regions[i].bEnd, c.ranges[i].second);
            EXPECT_EQ (regions[i].lowHz, 80.0f);
            EXPECT_EQ (regions[i].highHz, 12000.0f);
            EXPECT_EQ (regions[i].aStart, regions[i].bStart) << "offset 0";
            EXPECT_EQ (regions[i].aEnd, regions[i].bEnd);
        }
    }
}

TEST (EditRegions, ChannelsAndChangeFromTheMarkedFrames)
{
    // Frames 10 to 19 marked, their channels from the case; frame 15 is left
    // unmarked in the last case. change[f] = f.
    struct Case { const char* what; std::vector<int8_t> channels; int channel; uint32_t bits; bool gap = false; };
    const Case cases[] = {
        { "80 % on channel 1, 20 % on 0", { 1, 1, 1, 1, 0, 1, 1, 1, 0, 1 }, 1, 0b11 },
        { "all channels", { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 }, -1, 0 },
        { "60 % and 40 %", { 1, 0, 1, 0, 1, 0, 1, 0, 1, 1 }, -1, 0b11 },
        { "70 % on channel 1, 30 % on 2", { 1, 2, 1, 2, 1, 2, 1, 1, 1, 1 }, 1, 0b110 },
        { "90 % on channel 1, one frame for all", { 1, 1, 1, 1, 1, -1, 1, 1, 1, 1 }, 1, 0 },
        { "no channel track", {}, -1, 0 },
        { "an unmarked frame inside", { 1, 1, 1, 1, 1, 0, 1, 1, 1, 1 }, 1, 0b10, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto edit = trackMarking (213, framesFrom (10, 19));
        for (int f = 0; f < 213; ++f)
            edit->change[size_t (f)] = float (f);
        if (c.channels.empty())
            edit->channel.clear();
        for (size_t i = 0; i < c.channels.size(); ++i)
            edit->channel[10 + i] = c.channels[i];
        if (c.gap)
            edit->edited[15] = 0;

        const auto regions = findEditRegions (*handMade (edit), false);
        ASSERT_EQ (regions.size(), 1u);
        EXPECT_EQ (regions[0].channel, c.channel);
        EXPECT_EQ (regions[0].channelBits, c.bits);
        EXPECT_FLOAT_EQ (regions[0].change, c.gap ? 130.0f / 9.0f : 14.5f);
    }
}

TEST (EditRegions, RetestDropsMarksThatTheSignalsDoNotBackUp)
{
    // A-on-B is 1.5 s of music and 0.5 s of silence; B is that, or it moved
    // later. Marked frames are re-tested only when tone or dynamics differ
    // enough, and only for timing, level and stretch evidence.
    struct Case
    {
        const char* what;
        int delay;                  // B's lateness in samples
        int first, last;            // marked frames
        uint8_t evidence;
        float tone, dynamics;
        std::pair<int, int> kept;   // the frames of the region, or none
    };
    const std::pair<int, int> none { -1, -1 };
    const Case cases[] = {
        { "the same signal", 0, 50, 59, EditTrack::timing, 1.0f, 0.0f, none },
        { "B 1 ms late", 48, 50, 59, EditTrack::timing, 1.0f, 0.0f, { 50, 59 } },
        { "B 0.25 ms late", 12, 50, 59, EditTrack::timing, 1.0f, 0.0f, none },
        { "pitch evidence stands", 0, 50, 59, EditTrack::pitch, 1.0f, 0.0f, { 50, 59 } },
        { "degree evidence stands", 0, 50, 59, EditTrack::degree, 1.0f, 0.0f, { 50, 59 } },
        { "level and stretch evidence does not", 0, 50, 59, EditTrack::level | EditTrack::stretch, 1.0f, 0.0f, none },
        { "differences too small to re-test", 0, 50, 59, EditTrack::timing, 0.99f, 0.49f, { 50, 59 } },
        { "a dynamics difference worth it", 0, 50, 59, EditTrack::timing, 0.0f, 0.5f, none },
        { "over silence", 48, 170, 179, EditTrack::timing, 1.0f, 0.0f, none },
        { "within 1024 samples of B's start", 48, 0, 6, EditTrack::timing, 1.0f, 0.0f, { 3, 6 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto& a = musicThenSilence();
        auto comparison = test::comparisonOfPair (a, test::delayed (a, c.delay), test::wholeMatch (a.getNumSamples()), rate, false);
        comparison->diffMap->toneAmount = c.tone;
        comparison->diffMap->dynamicsAmount = c.dynamics;
        comparison->edit = trackMarking (201, framesFrom (c.first, c.last), c.evidence);

        const auto regions = findEditRegions (*comparison, false);
        if (c.kept == none)
        {
            EXPECT_TRUE (regions.empty());
            continue;
        }
        ASSERT_EQ (regions.size(), 1u);
        EXPECT_EQ (regions[0].bStart, c.kept.first * eh - eh / 2);
        EXPECT_EQ (regions[0].bEnd, c.kept.second * eh + eh / 2);
        EXPECT_EQ (comparison->edit->edited[size_t (c.first)], 1) << "the track itself is never touched";
    }
}

TEST (EditRegions, ShortEditedRegionsAtTheEdgesOfAMoveAreDropped)
{
    // The stretch 48000..72000 sits 2 ms early: a Timing region. An Edited
    // region of 0.3 s or less with an edge within 0.15 s (7200 samples) of an
    // edge of it only echoes the move.
    const auto moved = test::alignmentOf ({ test::movedSpan (0, 48000, 0), test::movedSpan (48000, 72000, 96),
                                            test::movedSpan (72000, 102016, 0) });
    struct Case { const char* what; int first, last; bool kept; };
    const Case cases[] = {
        { "0.2 s from the move's start", 100, 119, false },
        { "0.3 s from the move's start", 100, 129, false },
        { "0.31 s from the move's start", 100, 130, true },
        { "0.2 s ending at the move's start", 70, 89, false },
        { "0.2 s ending 0.155 s before it", 65, 84, true },
        { "0.2 s from the move's end", 150, 169, false },
        { "0.2 s far from the move", 20, 39, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto regions = findEditRegions (*handMade (trackMarking (213, framesFrom (c.first, c.last)), moved), false);
        EXPECT_EQ (edited (regions).size(), c.kept ? 1u : 0u);
        EXPECT_EQ (regions.size() - edited (regions).size(), 1u) << "the Timing region stays";
    }
}

TEST (EditRegions, AlignmentRegionsJoinAndAllSortByStart)
{
    // New material at 20000, an Edited region and a move both starting at
    // 47760, a removed part at 80000.
    auto alignment = test::alignmentOf ({ test::matchedSpan (0, 20000), test::newSpan (20000, 30000),
                                          test::matchedSpan (30000, 47760), test::movedSpan (47760, 72000, 96),
                                          test::matchedSpan (72000, 102016) });
    alignment.removed = { Removed { 90000, 95000, 80000, false }, Removed { 0, 3000, 0, true } };
    const auto regions = findEditRegions (*handMade (trackMarking (213, framesFrom (100, 150)), alignment), false);

    const std::vector<std::pair<Kind, int64_t>> expected {
        { Kind::NewInB, 20000 }, { Kind::Edited, 47760 }, { Kind::Timing, 47760 }, { Kind::Removed, 80000 }
    };
    ASSERT_EQ (regions.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ (regions[i].kind, expected[i].first) << i;
        EXPECT_EQ (regions[i].bStart, expected[i].second) << i;
    }
    EXPECT_EQ (regions[3].bEnd, regions[3].bStart);

    // No edit track, or an empty one: the alignment's regions alone.
    for (auto edit : { std::shared_ptr<EditTrack> {}, std::make_shared<EditTrack>() })
        EXPECT_EQ (findEditRegions (*handMade (edit, alignment), false).size(), 3u);
}

TEST (EditRegions, DebugLinesWhenTheEnvironmentAsks)
{
    // One region over frames 10 to 12, frame 11 unmarked with level evidence:
    // the line names the evidence of every frame of the run.
    {
        auto edit = trackMarking (213, { 10, 12 });
        edit->evidence[11] = EditTrack::level;
        const auto comparison = handMade (edit);
        test::ScopedEnv debug ("KVR_REGION_DEBUG", "yes");
        testing::internal::CaptureStdout();
        EXPECT_EQ (findEditRegions (*comparison, false).size(), 1u);
        EXPECT_EQ (testing::internal::GetCapturedStdout(),
                   "edit region 0.095..0.125 evidence bits 6 (1 pitch 2 timing 4 level 8 degree 16 stretch)\n");
    }

    // Re-tested frames that are multiples of 10 within 0.6 s of KVR_EDIT_AT;
    // text that is no number reads as 0 s.
    const auto& a = musicThenSilence();
    auto comparison = test::comparisonOfPair (a, test::delayed (a, 48), test::wholeMatch (a.getNumSamples()), rate, false);
    comparison->diffMap->toneAmount = 1.0f;
    comparison->edit = trackMarking (201, framesFrom (40, 69));
    struct Case { const char* at; std::vector<const char*> times; };
    for (const auto& c : { Case { "0.5", { "0.40", "0.50", "0.60" } }, Case { "soon", { "0.40", "0.50" } } })
    {
        SCOPED_TRACE (c.at);
        test::ScopedEnv at ("KVR_EDIT_AT", c.at);
        testing::internal::CaptureStdout();
        findEditRegions (*comparison, false);
        const auto out = testing::internal::GetCapturedStdout();
        std::string expected;
        for (const char* t : c.times)
            expected += std::string ("  t ") + t + " evidence 2 coherence median ";
        std::string starts;
        for (size_t line = 0; line < out.size(); line = out.find ('\n', line) + 1)
            starts += out.substr (line, out.find (" median ", line) + 8 - line);
        EXPECT_EQ (starts, expected) << out;
        // B is 1 ms late everywhere: each line reads a delay of 1 ms.
        EXPECT_NE (out.find ("0.50 evidence 2"), std::string::npos);
        for (size_t line = 0; line < out.size(); line = out.find ('\n', line) + 1)
            EXPECT_EQ (out.substr (out.find (" delay ", line), 15), " delay 1.00 ms\n") << out;
    }
}
