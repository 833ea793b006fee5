// OVERALL's frame flagging out of memory, wherever the memory runs out: the
// answer is no frames at all, never frames that lost some of their flags.

#include "engine/compare/Comparison.h"
#include "engine/regions/FlaggedFrames.h"
#include "tests/allocation/FailingAllocator.h"
#include "tests/support/ClickFixtures.h"
#include "tests/support/GridFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

using namespace kvr;

TEST (FlaggedFramesThreads, AnAllocationThatFailsGivesNoFramesRatherThanFewerFlags)
{
    // Just over a block of 1024 frames, so that scoring the tiles takes a
    // pool of two workers; a louder B in frames 500 to 599 of both bands
    // gives the grid flags to lose.
    test::ScopedWorkers workers (2);
    test::Rng rng (5);
    const auto map = test::handMadeMap (1100, 2, [&] (int f, int)
    {
        const bool louder = f >= 500 && f < 600;
        return test::tileOfLevels (float (-20.0 + rng.uniform (-1.0, 1.0)), float (-45.0 + rng.uniform (-3.0, 3.0)),
                                   louder ? 6.0f : 0.0f);
    });
    const auto full = flagFrames (map, DiffSettings {}, 0.0);
    ASSERT_TRUE (full.has_value());
    ASSERT_GT (std::count (full->flags.begin(), full->flags.end(), 1), 50);

    // The n-th allocation fails, for every n up to the last one the call makes.
    int failed = 0;
    for (int64_t n = 0;; ++n)
    {
        test::failAllocationAfter (n);
        const auto ff = flagFrames (map, DiffSettings {}, 0.0);
        if (! test::disarmAllocationFailure())
            break;
        if (! ff.has_value())
        {
            ++failed;
            continue;
        }
        // A failure the call could work around (a thread that could not
        // start runs its worker on the calling thread) changes nothing.
        EXPECT_TRUE (ff->flags == full->flags) << "allocation " << n;
        EXPECT_TRUE (ff->envelopeFlags == full->envelopeFlags) << "allocation " << n;
        EXPECT_TRUE (ff->frameLevelDb == full->frameLevelDb) << "allocation " << n;
    }
    EXPECT_GT (failed, 0);
}
