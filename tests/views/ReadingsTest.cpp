/*
 * Checks Readings::build: which channel it keeps for each channel asked for, that its grid equals
 * computeGrid for that channel and compensation, that a comparison without a map (or no comparison
 * at all) leaves the grid empty, and that builds on several threads agree with one built on a
 * single thread. The stereo fixture is built once and shared by the tests.
 */
#include "tests/support/DiffFixtures.h"
#include "tests/support/SpanFixtures.h"
#include "tests/support/TestMaterial.h"
#include "tests/views/support/Pairs.h"
#include "ui/views/Readings.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
namespace vt = kvr::viewtest;
using kvr::Readings;

// One second of stereo music against itself two dB quieter: a map of two
// channels with something to read in every tile.
std::shared_ptr<const kvr::Comparison> stereoPair()
{
    // Built on the first call and kept; the static local's initialisation is thread-safe, and
    // every later call returns the same shared comparison.
    static const auto pair = []
    {
        const double rate = 48000.0;
        auto b = kvr::test::makeMusic (48000, 2, rate, 7);
        // A copy of B with gain 0.8 applied, so the two captures differ only in level.
        auto aOnB = b;
        aOnB.applyGain (0.8f);
        const auto alignment = kvr::test::wholeMatch (b.getNumSamples());
        auto map = std::make_shared<kvr::DiffMap> (kvr::test::measured (b, aOnB, rate, alignment));
        return std::shared_ptr<const kvr::Comparison> (
            vt::pairOf (kvr::test::makeCapture (aOnB), kvr::test::makeCapture (b), alignment, map));
    }();
    return pair;
}

bool sameGrid (const kvr::TileGrid& x, const kvr::TileGrid& y)
{
    return x.frames == y.frames && x.bands == y.bands && x.audibleDb == y.audibleDb && x.diffDb == y.diffDb
           && x.refDb == y.refDb && x.residualDb == y.residualDb;
}

TEST (Readings, ChannelsOutsideTheMapReadAllChannels)
{
    const auto pair = stereoPair();
    ASSERT_EQ (pair->diffMap->channels, 2);
    const kvr::Compensation comp { 0.8f };
    // Each case is the channel asked for and the channel the readings keep. The map has two
    // channels, so 0 and 1 stay, and anything else, negative or too high, falls back to -1 for all
    // channels.
    const std::pair<int, int> cases[] = { { -1, -1 }, { 0, 0 }, { 1, 1 }, { 2, -1 }, { 99, -1 }, { -7, -1 } };
    for (const auto& [asked, stored] : cases)
    {
        const auto r = Readings::build (pair, comp, asked);
        ASSERT_NE (r, nullptr);
        EXPECT_EQ (r->comparison, pair);
        EXPECT_EQ (r->compensation.levelGain, 0.8f);
        EXPECT_EQ (r->channel, stored) << asked;
        EXPECT_GT (r->grid.frames, 0);
        EXPECT_TRUE (sameGrid (r->grid, kvr::computeGrid (*pair->diffMap, stored, comp))) << asked;
    }
    EXPECT_FALSE (sameGrid (Readings::build (pair, comp, 0)->grid, Readings::build (pair, comp, 1)->grid))
        << "the channels differ in the music's panning";
}

TEST (Readings, WithoutAMapTheGridStaysEmpty)
{
    auto noMap = vt::pairOf (nullptr, vt::lengthOnly (100), kvr::test::wholeMatch (100));
    // Once with a comparison whose map is null and once with no comparison at all; both still give
    // readings, with the asked channel 1 dropped to -1.
    for (const auto& comparison : { std::shared_ptr<const kvr::Comparison> (noMap), std::shared_ptr<const kvr::Comparison>() })
    {
        const auto r = Readings::build (comparison, kvr::Compensation { 0.5f }, 1);
        ASSERT_NE (r, nullptr);
        EXPECT_EQ (r->comparison, comparison);
        EXPECT_EQ (r->compensation.levelGain, 0.5f);
        EXPECT_EQ (r->channel, -1);
        EXPECT_EQ (r->grid.frames, 0);
        EXPECT_TRUE (r->grid.audibleDb.empty());
    }
}

// The editor may build readings away from the message thread: builds on
// several threads at once give what one thread gives.
TEST (ReadingsThreads, BuildsAtOnceMatchOneThread)
{
    const auto pair = stereoPair();
    const kvr::Compensation comp { 1.0f };
    const auto expected = Readings::build (pair, comp, 1);

    std::vector<std::shared_ptr<Readings>> built (3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < built.size(); ++i)
        threads.emplace_back ([&, i] { built[i] = Readings::build (pair, comp, int (i) % 2 == 0 ? 1 : -1); });
    for (auto& t : threads)
        t.join();

    for (size_t i = 0; i < built.size(); ++i)
        EXPECT_TRUE (sameGrid (built[i]->grid, i % 2 == 0 ? expected->grid : kvr::computeGrid (*pair->diffMap, -1, comp)))
            << i;
}

} // namespace
