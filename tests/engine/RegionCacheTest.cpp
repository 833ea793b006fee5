// The region cache against the region finder: for every settings change the
// user can make, in any order and back again, the very list findRegions
// gives, bit for bit; within the memory budget; memory that ran out told
// apart from no regions; calls at once from several threads.

#include "engine/capture/Scratch.h"
#include "engine/regions/RegionCache.h"
#include "engine/regions/Regions.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/RegionFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kvr;

namespace
{
    using kvr::test::rate;
    constexpr int64_t second = 48000;

    // Every field's bits in turn, so that two lists compare byte for byte
    // (a -0 is not a 0 here, and a NaN equals its own bits).
    template <typename T>
    void append (std::string& s, const T& value)
    {
        char bytes[sizeof (T)];
        std::memcpy (bytes, &value, sizeof (T));
        s.append (bytes, sizeof (T));
    }

    std::string bytesOf (const std::vector<ChangeRegion>& regions)
    {
        std::string s;
        for (const auto& r : regions)
        {
            append (s, r.kind);
            append (s, r.bStart);
            append (s, r.bEnd);
            append (s, r.aStart);
            append (s, r.aEnd);
            append (s, r.lowHz);
            append (s, r.highHz);
            append (s, r.levelDb);
            append (s, r.peakAudibleDb);
            append (s, r.channel);
            append (s, r.channelBits);
            append (s, r.channelShare);
            append (s, r.strength);
            append (s, r.part);
            append (s, r.pitchCents);
            append (s, r.peakCents);
            append (s, r.timingMs);
            append (s, r.change);
        }
        return s;
    }

    // B: a +4 dB bell at 3 kHz over 2 to 5 s on the last channel, and the
    // whole of it 2 dB down from 5.5 s on; A-on-B is A itself.
    std::shared_ptr<const Comparison> comparisonOf (int channels, int64_t length)
    {
        jassert (length >= 6 * second);
        const auto a = test::makeMusic (length, channels, rate, 5);
        const auto bell = test::withBell (a, rate, 3000.0, 0.3, 4.0);
        auto b = a;
        const int last = channels - 1;
        b.copyFrom (last, int (2 * second), bell, last, int (2 * second), int (3 * second));
        b.applyGain (int (5.5 * second), int (length - 5.5 * second), 0.79f);
        return test::comparisonOfPair (a, b, test::wholeMatch (length));
    }

    DiffSettings settings (float sensitivityDb, bool matchLevel, bool detail)
    {
        DiffSettings s;
        s.sensitivityDb = sensitivityDb;
        s.matchLevel = matchLevel;
        s.detail = detail;
        return s;
    }

    // What a user might do: sensitivity up and down, level matching off and
    // on, DETAIL and back, and every one of them visited again later.
    const std::vector<DiffSettings>& walk()
    {
        static const std::vector<DiffSettings> steps = {
            settings (-30, true, false),  settings (-50, true, false),  settings (-10, true, false),
            settings (-10, true, true),   settings (-40, true, false),  settings (-40, false, false),
            settings (-24, false, false), settings (-24, false, true),  settings (-24, true, false),
            settings (-30, true, false),  settings (-50, false, false), settings (-30, true, true),
        };
        return steps;
    }
}

TEST (RegionCache, EveryListIsTheRegionFindersBitForBit)
{
    for (const int channels : { 2, 1 })
    {
        const auto comparison = comparisonOf (channels, 8 * second);
        RegionCache cache (comparison);
        std::set<std::string> distinct;
        for (size_t i = 0; i < walk().size(); ++i)
        {
            const auto& s = walk()[i];
            const auto cached = cache.find (s);
            ASSERT_TRUE (cached.has_value());
            const auto expected = bytesOf (findRegions (*comparison, s));
            EXPECT_EQ (bytesOf (*cached), expected) << channels << " channels, step " << i;
            distinct.insert (expected);
        }
        // The walk reaches lists that differ, or it would prove little.
        EXPECT_GE (distinct.size(), 3u) << channels << " channels";
        EXPECT_GT (cache.heldFloats(), 0);
    }
}

TEST (RegionCache, DetailListsFollowTheLevelMatching)
{
    // B at half the level: with levels matched DETAIL lists nothing, without
    // it the level change. Each list comes back as the region finder's,
    // whichever was asked for first.
    const auto a = test::makeMusic (6 * second, 1, rate, 5);
    auto half = a;
    half.applyGain (0.5f);
    const auto comparison = test::comparisonOfPair (a, half, test::wholeMatch (6 * second));
    const auto matched = bytesOf (findRegions (*comparison, settings (-30, true, true)));
    const auto unmatched = bytesOf (findRegions (*comparison, settings (-30, false, true)));
    ASSERT_NE (matched, unmatched);

    RegionCache cache (comparison);
    for (const bool matchLevel : { true, false, true, false })
        EXPECT_EQ (bytesOf (*cache.find (settings (-30, matchLevel, true))), matchLevel ? matched : unmatched)
            << (matchLevel ? "levels matched" : "levels not matched");
}

TEST (RegionCache, NothingToFindWithoutAComparisonOrItsParts)
{
    EXPECT_TRUE (RegionCache (nullptr).find ({})->empty());
    auto partial = std::make_shared<Comparison> (*comparisonOf (1, 6 * second));
    partial->diffMap.reset();
    EXPECT_TRUE (RegionCache (partial).find ({})->empty());
}

// Grids larger than the memory budget are made for each call and let go,
// and the lists stay the region finder's.
TEST (RegionCache, KeepsNothingBeyondTheMemoryBudget)
{
    const auto comparison = comparisonOf (2, 8 * second);
    RegionCache cache (comparison);
    Scratch::overrideRamBudgetFloats (1000);
    for (const float sensitivity : { -30.0f, -45.0f })
    {
        const auto s = settings (sensitivity, true, false);
        EXPECT_EQ (bytesOf (*cache.find (s)), bytesOf (findRegions (*comparison, s)));
        EXPECT_EQ (cache.heldFloats(), 0);
    }
    Scratch::overrideRamBudgetFloats (0);
    cache.find (settings (-30, true, false));
    EXPECT_GT (cache.heldFloats(), 1000);
}

// A map that claims a million frames, in a child whose address space is
// capped: the grids cannot be made, and the answer says so rather than
// passing for a list without regions.
TEST (RegionCacheDeathTest, MemoryThatRanOutIsNoEmptyList)
{
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    auto map = test::handMadeMap (1, 58, [] (int, int) { return test::Tile {}; });
    map.frames = 1000000;
    const auto c = test::comparisonOfMap (test::handMadeMap (1, 58, [] (int, int) { return test::Tile {}; }),
                                          test::wholeMatch (128));
    c->diffMap = std::make_shared<DiffMap> (map);
    RegionCache cache (c);
    EXPECT_EXIT (
    {
        test::capAddressSpace();
        const bool told = ! cache.find (settings (-30, true, false)).has_value() && cache.heldFloats() == 0;
        std::_Exit (told ? 0 : 1);
    }, ::testing::ExitedWithCode (0), "");
}

// Calls at once run one after another on the cache's lock: each gets the
// list of its own settings, whatever the others asked for.
TEST (RegionCacheThreads, CallsAtOnceGetTheirOwnLists)
{
    const auto comparison = comparisonOf (1, 6 * second);
    RegionCache cache (comparison);
    const std::vector<DiffSettings> asked = { settings (-30, true, false), settings (-45, true, false),
                                              settings (-30, true, true), settings (-20, false, false) };
    std::vector<std::string> expected;
    for (const auto& s : asked)
        expected.push_back (bytesOf (findRegions (*comparison, s)));

    std::vector<std::string> got (asked.size() * 2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back ([&, i] { got[i] = bytesOf (cache.find (asked[i % asked.size()]).value_or (std::vector<ChangeRegion> {})); });
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ (got[i], expected[i % asked.size()]) << "call " << i;
}
