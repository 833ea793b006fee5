#include "engine/compare/Comparison.h"
#include "engine/toolkit/DiagLog.h"
#include "engine/compare/DiffMap.h"
#include "engine/compare/EditTrack.h"
#include "engine/regions/Regions.h"
#include "engine/toolkit/Workers.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/CompareScenarios.h"
#include "tests/support/GridFixtures.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/RegionFixtures.h"
#include "tests/support/TestMaterial.h"
#include "tests/support/TrackFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>

using namespace kvr;

namespace
{
    using Kind = ChangeRegion::Kind;
    using kvr::test::rate;
    constexpr int64_t second = 48000;
    constexpr int64_t length = 8 * second;

    /** B with a +4 dB bell at 3 kHz (a third of an octave wide) over 2..5 s,
        on the channels chosen (all when channel is -1). */
    juce::AudioBuffer<float> withBellFrom2To5 (const juce::AudioBuffer<float>& a, int channel = -1)
    {
        const auto bell = test::withBell (a, rate, 3000.0, 0.3, 4.0);
        auto b = test::join ({ { &a, 0, 2 * second }, { &bell, 2 * second, 3 * second }, { &a, 5 * second, 3 * second } },
                             a.getNumChannels());
        if (channel >= 0)
            for (int c = 0; c < a.getNumChannels(); ++c)
                if (c != channel)
                    b.copyFrom (c, 0, a, c, 0, a.getNumSamples());
        return b;
    }

    const juce::AudioBuffer<float>& music (int channels)
    {
        static std::map<int, juce::AudioBuffer<float>> made;
        auto found = made.find (channels);
        if (found == made.end())
            found = made.emplace (channels, test::makeMusic (length, channels, rate, 5)).first;
        return found->second;
    }

    /** The measured comparisons, made once each. */
    const Comparison& pair (const std::string& name)
    {
        static std::map<std::string, std::shared_ptr<Comparison>> made;
        if (made.empty())
        {
            const auto& a = music (2);
            const auto whole = test::wholeMatch (length);
            made["bell"] = test::comparisonOfPair (a, withBellFrom2To5 (a), whole);
            made["bell on the right"] = test::comparisonOfPair (a, withBellFrom2To5 (a, 1), whole);
            made["identical"] = test::comparisonOfPair (a, a, whole);
            made["half the gain"] = test::comparisonOfPair (a, test::scaled (a, 0.5f), whole);
            made["mono bell"] = test::comparisonOfPair (music (1), withBellFrom2To5 (music (1)), whole);
        }
        return *made.at (name);
    }

    DiffSettings settings (float sensitivityDb = -30.0f, bool detail = false, bool matchLevel = true)
    {
        DiffSettings s;
        s.sensitivityDb = sensitivityDb;
        s.detail = detail;
        s.matchLevel = matchLevel;
        return s;
    }

    /** What every list must keep to: ascending starts, a point for every
        Removed region, never a pitch. */
    void expectWellFormed (const std::vector<ChangeRegion>& regions)
    {
        EXPECT_TRUE (std::is_sorted (regions.begin(), regions.end(),
                                     [] (const ChangeRegion& x, const ChangeRegion& y) { return x.bStart < y.bStart; }));
        for (const auto& r : regions)
        {
            EXPECT_NE (r.kind, Kind::Pitch);
            EXPECT_EQ (r.pitchCents, 0.0f);
            EXPECT_EQ (r.peakCents, 0.0f);
            if (r.kind == Kind::Removed)
            {
                EXPECT_EQ (r.bEnd, r.bStart);
            }
        }
    }

    bool same (const ChangeRegion& x, const ChangeRegion& y)
    {
        return x.kind == y.kind && x.bStart == y.bStart && x.bEnd == y.bEnd && x.aStart == y.aStart && x.aEnd == y.aEnd
               && x.lowHz == y.lowHz && x.highHz == y.highHz && x.levelDb == y.levelDb
               && x.peakAudibleDb == y.peakAudibleDb && x.channel == y.channel && x.channelBits == y.channelBits
               && x.channelShare == y.channelShare && x.strength == y.strength && x.part == y.part
               && x.pitchCents == y.pitchCents && x.peakCents == y.peakCents && x.timingMs == y.timingMs
               && x.change == y.change;
    }

    bool same (const std::vector<ChangeRegion>& x, const std::vector<ChangeRegion>& y)
    {
        return std::equal (x.begin(), x.end(), y.begin(), y.end(), [] (const auto& p, const auto& q) { return same (p, q); });
    }
}

TEST (Regions, NothingWithoutAMapAnAlignmentOrB)
{
    test::ScopedEnv debug ("KVR_REGION_DEBUG", "");
    int lines = 0;
    diagLog = [&] (const juce::String&) { ++lines; };
    for (int missing = 0; missing < 3; ++missing)
        for (bool detail : { false, true })
        {
            SCOPED_TRACE (testing::Message() << "missing " << missing << (detail ? ", DETAIL" : ", OVERALL"));
            Comparison c = pair ("bell");
            (missing == 0 ? c.diffMap.reset() : missing == 1 ? c.alignment.reset() : c.b.reset());
            testing::internal::CaptureStdout();
            EXPECT_TRUE (findRegions (c, settings (-30.0f, detail)).empty());
            EXPECT_EQ (testing::internal::GetCapturedStdout(), "");
        }
    diagLog = nullptr;
    EXPECT_EQ (lines, 0);
}

TEST (Regions, OverallListsTheChangeOnItsChannelsAndNothingElse)
{
    // Bands are sixth octaves: the band range of the bell reaches from about
    // 1.6 kHz to between 4.5 and 5.7 kHz, the time range about a hop either
    // way of 2..5 s (to 0.05 s).
    struct Case { const char* name; DiffSettings settings; bool found; float levelFrom = 0, levelTo = 0; int channel = -1; uint32_t bits = 0; };
    const Case cases[] = {
        { "bell", settings(), true, 1.0f, 2.5f, -1, 0b11 },
        { "bell on the right", settings(), true, 0.5f, 2.0f, 1, 0b10 },
        { "mono bell", settings(), true, 1.0f, 2.5f, -1, 0 },
        { "identical", settings(), false },
        { "half the gain", settings(), false },
    };
    for (const auto& c : cases)
        for (float sensitivity : { -24.0f, -30.0f, -40.0f })
        {
            SCOPED_TRACE (testing::Message() << c.name << " at " << sensitivity << " dB");
            auto s = c.settings;
            s.sensitivityDb = sensitivity;
            const auto regions = findRegions (pair (c.name), s);
            expectWellFormed (regions);
            if (! c.found)
            {
                EXPECT_TRUE (regions.empty());
                continue;
            }
            ASSERT_EQ (regions.size(), 1u);
            const auto& r = regions[0];
            EXPECT_EQ (r.kind, Kind::Level);
            EXPECT_NEAR (double (r.bStart) / rate, 2.0, 0.05);
            EXPECT_NEAR (double (r.bEnd) / rate, 5.0, 0.05);
            EXPECT_EQ (r.aStart, r.bStart);
            EXPECT_EQ (r.aEnd, r.bEnd);
            EXPECT_GT (r.lowHz, 1500.0f);
            EXPECT_LT (r.lowHz, 2500.0f);
            EXPECT_GT (r.highHz, 4000.0f);
            EXPECT_LT (r.highHz, 6000.0f);
            EXPECT_GT (r.levelDb, c.levelFrom);
            EXPECT_LT (r.levelDb, c.levelTo);
            EXPECT_EQ (r.channel, c.channel);
            EXPECT_EQ (r.channelBits, c.bits);
            EXPECT_FALSE (r.part);
            EXPECT_GT (r.strength, 60.0f);
            EXPECT_GT (r.change, 0.0f) << "the edit track sees the bell";
        }

    // Levels not matched: half the gain is a change all over, 6 dB down.
    const auto regions = findRegions (pair ("half the gain"), settings (-30.0f, false, false));
    ASSERT_EQ (regions.size(), 1u);
    EXPECT_NEAR (regions[0].levelDb, -6.02f, 0.01f);
    EXPECT_EQ (regions[0].bStart, 0);
}

TEST (Regions, SensitivityMovesOverallButNeverDetail)
{
    const auto& c = pair ("bell");
    const auto coarse = findRegions (c, settings (-24.0f)), fine = findRegions (c, settings (-40.0f));
    ASSERT_EQ (coarse.size(), 1u);
    ASSERT_EQ (fine.size(), 1u);
    EXPECT_LT (coarse[0].strength, fine[0].strength);

    const auto detail = findRegions (c, settings (-30.0f, true));
    ASSERT_FALSE (detail.empty());
    expectWellFormed (detail);
    EXPECT_TRUE (std::all_of (detail.begin(), detail.end(), [] (const ChangeRegion& r) { return r.kind == Kind::Edited; }));
    for (float sensitivity : { -50.0f, -24.0f, -10.0f })
        EXPECT_TRUE (same (findRegions (c, settings (sensitivity, true)), detail)) << sensitivity;
    EXPECT_TRUE (same (findRegions (c, settings (-30.0f, true, false)), detail)) << "nor level matching";
}

TEST (Regions, DetailWithMatchLevelListsNoWholeClipGain)
{
    // One voice, speech-like in its phrases and pauses, and B at half its
    // level: a single source, so DETAIL suits it. With Match Level on, the
    // gain is matched away as OVERALL matches it; off, every phrase differs
    // by 6 dB. With B a further 3 dB up over 4..6 s, Match Level on lists
    // exactly the phrases inside that stretch (clipped to it): the pauses
    // there part them, nothing outside. This voice's notes over 4..6 s are
    // like the rest, so the estimates read the stretch as level, not tone.
    const auto a = test::makeVoice (10 * second, 1, rate, 32);
    auto half = a;
    half.applyGain (0.5f);
    auto stretch = half;
    stretch.applyGain (int (4 * second), int (2 * second), std::pow (10.0f, 3.0f / 20.0f));

    const auto detail = [] (const Comparison& c, bool matchLevel)
    {
        const auto regions = findRegions (c, settings (-30.0f, true, matchLevel));
        EXPECT_TRUE (std::all_of (regions.begin(), regions.end(), [] (const ChangeRegion& r) { return r.kind == Kind::Edited; }));
        return regions;
    };

    const auto halfPair = test::alignAndCompare (test::makeCapture (a, rate), test::makeCapture (half, rate));
    ASSERT_NE (halfPair, nullptr);
    EXPECT_TRUE (halfPair->singleSource);
    EXPECT_TRUE (halfPair->suitsDetail);
    EXPECT_TRUE (detail (*halfPair, true).empty());
    EXPECT_TRUE (findRegions (*halfPair, settings()).empty()) << "OVERALL agrees";
    const auto everyPhrase = detail (*halfPair, false);
    EXPECT_GE (everyPhrase.size(), 8u);
    for (const auto& r : everyPhrase)
    {
        if (r.bEnd < 9 * second)   // the last frames' spectra do not fit in B
        {
            EXPECT_NEAR (r.change, 6.02f, 0.1f) << "at " << r.bStart / rate << " s";
        }
    }

    const auto stretchPair = test::alignAndCompare (test::makeCapture (a, rate), test::makeCapture (stretch, rate));
    ASSERT_NE (stretchPair, nullptr);
    ASSERT_LT (stretchPair->diffMap->toneAmount, 1.0f);
    ASSERT_LT (stretchPair->diffMap->dynamicsAmount, 0.5f);
    const auto inStretch = detail (*stretchPair, true);
    std::vector<std::pair<int64_t, int64_t>> expected;
    for (const auto& r : detail (*stretchPair, false))
        if (r.bEnd > 4 * second && r.bStart < 6 * second)
            expected.emplace_back (std::max (r.bStart, 4 * second), std::min (r.bEnd, 6 * second));
    ASSERT_FALSE (expected.empty());
    ASSERT_EQ (inStretch.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE (testing::Message() << "phrase " << i);
        EXPECT_NEAR (double (inStretch[i].bStart), double (expected[i].first), 0.03 * rate);
        EXPECT_NEAR (double (inStretch[i].bEnd), double (expected[i].second), 0.03 * rate);
    }
}

TEST (Regions, StageLinesInOverallAndNothingUnasked)
{
    const auto& c = pair ("bell");
    std::vector<juce::String> lines;
    diagLog = [&] (const juce::String& line) { lines.push_back (line); };
    findRegions (c, settings());
    const auto overallLines = lines;
    lines.clear();
    findRegions (c, settings (-30.0f, true));
    diagLog = nullptr;

    ASSERT_EQ (overallLines.size(), 3u);
    EXPECT_TRUE (overallLines[0].startsWith ("regions: grid at "));
    EXPECT_TRUE (overallLines[1].startsWith ("regions: envelopes at "));
    EXPECT_TRUE (overallLines[2].startsWith ("regions: frames at "));
    EXPECT_TRUE (lines.empty()) << "DETAIL logs no stages";

    test::ScopedEnv noDebug ("KVR_REGION_DEBUG", std::nullopt), noEditAt ("KVR_EDIT_AT", std::nullopt);
    for (bool detail : { false, true })
    {
        testing::internal::CaptureStdout();
        findRegions (c, settings (-30.0f, detail));
        EXPECT_EQ (testing::internal::GetCapturedStdout(), "") << detail;
    }

    test::ScopedEnv debug ("KVR_REGION_DEBUG", "1");
    testing::internal::CaptureStdout();
    findRegions (c, settings());
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ (out.rfind ("candidate ", 0), 0u) << out;
    EXPECT_NE (out.find ("  kept\n"), std::string::npos) << out;
}

TEST (Regions, RegionsStartingTogetherKeepTheirOrder)
{
    // The bell's Level region, and a stretch from where it starts that sits
    // 2 ms early against its neighbours: Level first, then Timing. The map
    // keeps the frames it was measured with.
    Comparison c = pair ("bell");
    const auto level = findRegions (c, settings());
    ASSERT_EQ (level.size(), 1u);
    const int64_t start = level[0].bStart;
    c.alignment = std::make_shared<const Alignment> (test::alignmentOf (
        { test::movedSpan (0, start, 0), test::movedSpan (start, start + second, 96), test::movedSpan (start + second, length, 0) }));

    const auto regions = findRegions (c, settings());
    ASSERT_EQ (regions.size(), 2u);
    EXPECT_EQ (regions[0].kind, Kind::Level);
    EXPECT_EQ (regions[1].kind, Kind::Timing);
    EXPECT_EQ (regions[0].bStart, start);
    EXPECT_EQ (regions[1].bStart, start);
    EXPECT_FLOAT_EQ (regions[1].timingMs, -2.0f);
}

TEST (RegionsThreads, OneOrEightWorkersAndOverlappingCallsGiveTheSameRegions)
{
    for (const char* name : { "bell", "bell on the right" })
        for (bool detail : { false, true })
        {
            SCOPED_TRACE (testing::Message() << name << (detail ? ", DETAIL" : ", OVERALL"));
            const auto& c = pair (name);
            overrideHardwareThreads (1);
            const auto one = findRegions (c, settings (-30.0f, detail));
            overrideHardwareThreads (8);
            const auto eight = findRegions (c, settings (-30.0f, detail));
            overrideHardwareThreads (0);
            ASSERT_FALSE (one.empty());
            EXPECT_TRUE (same (one, eight));

            // Calls from several threads at once, as the session's comparison
            // thread and a settings change can make them.
            std::vector<std::vector<ChangeRegion>> results (3);
            std::vector<std::thread> threads;
            for (auto& result : results)
                threads.emplace_back ([&] { result = findRegions (c, settings (-30.0f, detail)); });
            for (auto& t : threads)
                t.join();
            for (const auto& result : results)
                EXPECT_TRUE (same (result, one));
        }
}

TEST (RegionsThreads, DetailRetestOnOneOrEightWorkersListsAndPrintsTheSame)
{
    // Every frame of the edit track marked for timing, with a tone difference
    // worth re-testing: 800 frames for the workers. B is A up to 4 s and
    // 1 ms late after, so the re-test drops the first half's marks and keeps
    // the second's. The regions and the KVR_EDIT_AT lines around 4 s, in
    // frame order, are the same on one worker and on eight.
    const auto& a = music (2);
    const auto late = test::delayed (a, 48);
    const auto b = test::join ({ { &a, 0, 4 * second }, { &late, 4 * second, 4 * second } }, 2);
    auto c = test::comparisonOfPair (a, b, test::wholeMatch (length), rate, false);
    c->diffMap->toneAmount = 1.0f;
    auto edit = std::make_shared<EditTrack>();
    const size_t frames = size_t (length / 480);
    edit->hop = 480;
    edit->edited.assign (frames, 1);
    edit->evidence.assign (frames, EditTrack::timing);
    edit->change.assign (frames, 0.0f);
    edit->channel.assign (frames, -1);
    edit->levelMatched = static_cast<const EditMarks&> (*edit);   // the levels match: the same marks
    c->edit = edit;

    test::ScopedEnv at ("KVR_EDIT_AT", "4");
    std::vector<std::vector<ChangeRegion>> regions;
    std::vector<std::string> printed;
    for (int workers : { 1, 8 })
    {
        overrideHardwareThreads (workers);
        testing::internal::CaptureStdout();
        regions.push_back (findRegions (*c, settings (-30.0f, true)));
        printed.push_back (testing::internal::GetCapturedStdout());
    }
    overrideHardwareThreads (0);

    ASSERT_EQ (regions[0].size(), 1u);
    EXPECT_NEAR (double (regions[0][0].bStart), double (4 * second), 0.1 * second);
    EXPECT_TRUE (same (regions[1], regions[0]));
    // Frames 350 to 460 by tens (3.5 to 4.6 s): a line each.
    EXPECT_EQ (std::count (printed[0].begin(), printed[0].end(), '\n'), 12) << printed[0];
    EXPECT_EQ (printed[0].rfind ("  t 3.50 evidence 2 ", 0), 0u) << printed[0];
    EXPECT_NE (printed[0].find ("  t 4.60 evidence 2 "), std::string::npos) << printed[0];
    EXPECT_TRUE (printed[0].ends_with (" delay 1.00 ms\n")) << printed[0];
    EXPECT_EQ (printed[1], printed[0]);
}

// A map that claims a million frames, in a child whose address space is
// capped: the grids cannot be made and the call ends with no regions.
TEST (RegionsDeathTest, OutOfMemoryGivesNoRegions)
{
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    auto map = test::handMadeMap (1, 58, [] (int, int) { return test::Tile {}; });
    map.frames = 1000000;
    const auto c = test::comparisonOfMap (test::handMadeMap (1, 58, [] (int, int) { return test::Tile {}; }), test::wholeMatch (128));
    c->diffMap = std::make_shared<DiffMap> (map);
    EXPECT_EXIT (
    {
        test::capAddressSpace();
        std::_Exit (findRegions (*c, settings()).empty() ? 0 : 1);
    }, ::testing::ExitedWithCode (0), "");
}
