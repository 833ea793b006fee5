// The single-clip check out of memory, wherever the memory runs out: the glitch
// scan, the level flags and the filter answer with no list at all, never with
// a list that lost flags or an empty one that reads as a clean clip. This
// binary replaces the global allocator to fail on demand, so it stands apart
// from the other tests.

#include "engine/check/ClickDetect.h"
#include "tests/allocation/FailingAllocator.h"
#include "tests/support/ClickFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kvr;

namespace
{
    using kvr::test::rate;

    bool sameFlags (const std::vector<Click>& a, const std::vector<Click>& b)
    {
        return a.size() == b.size() && std::equal (a.begin(), a.end(), b.begin(), test::sameFlag);
    }

    // Makes the n-th allocation of call fail, for every n up to the last one
    // it makes; returns how many of them gave no list. A failure the call
    // can work around (a thread that could not start runs its worker on the
    // calling thread) must leave its list as it was.
    template <typename Call>
    int failEachAllocationOf (Call&& call, const std::vector<Click>& full)
    {
        int failed = 0;
        for (int64_t n = 0;; ++n)
        {
            test::failAllocationAfter (n);
            const auto flags = call();
            if (! test::disarmAllocationFailure())
                break;
            if (! flags.has_value())
                ++failed;
            else
                EXPECT_TRUE (sameFlags (*flags, full)) << "allocation " << n;
        }
        return failed;
    }

    // One second of stereo music peaking at -6 dBFS with a sample knocked 0.3
    // off on the left and a run at full scale on the right: a click, a CLIP,
    // and true peaks above a ceiling of -8 dBTP.
    std::shared_ptr<const CapturedAudio> shortFaultyClip()
    {
        auto audio = test::makeCleanClip (48000, 2, rate, 7);
        audio.getWritePointer (0)[24000] += 0.3f;
        std::fill (audio.getWritePointer (1) + 30000, audio.getWritePointer (1) + 30004, 1.0f);
        return test::makeCapture (std::move (audio), rate);
    }
}

TEST (ClickScanThreads, AWorkerOutOfMemoryEndsTheScanWithoutAList)
{
    // Two channels on two workers: worker 1 runs on a thread of its own, and
    // its first allocation (in the cut search) fails. A partial list, with
    // that channel's cuts missing, must never come back as a result, nor an
    // empty one.
    test::ScopedWorkers workers (2);
    const auto clip = test::makeCapture (test::makeFaultyClip (rate, 1).audio, rate);
    const auto full = findClicks (*clip, {});
    ASSERT_TRUE (full.has_value());
    ASSERT_FALSE (full->empty());

    test::failNextWorkerAllocation();
    const auto flags = findClicks (*clip, {});
    EXPECT_TRUE (test::disarmAllocationFailure());
    EXPECT_FALSE (flags.has_value());

    EXPECT_TRUE (sameFlags (findClicks (*clip, {}).value(), *full));
}

TEST (ClickScanThreads, EveryAllocationThatFailsGivesNoListRatherThanFewerFlags)
{
    test::ScopedWorkers workers (2);
    const auto clip = shortFaultyClip();
    const auto full = findClicks (*clip, {});
    ASSERT_TRUE (full.has_value());
    ASSERT_FALSE (full->empty());
    EXPECT_GT (failEachAllocationOf ([&] { return findClicks (*clip, {}); }, *full), 0);
}

TEST (LevelFlagsAllocation, EveryAllocationThatFailsGivesNoListRatherThanFewerFlags)
{
    const auto clip = shortFaultyClip();
    constexpr float ceilingDb = -8.0f;
    const auto full = findPeaks (*clip, {}, ceilingDb);
    ASSERT_TRUE (full.has_value());
    ASSERT_TRUE (std::any_of (full->begin(), full->end(), [] (const Click& c) { return c.kind == Click::Kind::Clip; }));
    ASSERT_TRUE (std::any_of (full->begin(), full->end(), [] (const Click& c) { return c.kind == Click::Kind::TruePeak; }));
    EXPECT_GT (failEachAllocationOf ([&] { return findPeaks (*clip, {}, ceilingDb); }, *full), 0);

    // Both scans' flags filtered at a sensitivity that shows every kind.
    auto raw = findClicks (*clip, {}).value();
    raw.insert (raw.end(), full->begin(), full->end());
    const ClickSettings everything { 1.0f, ceilingDb };
    const auto shown = filterClicks (raw, everything);
    ASSERT_TRUE (shown.has_value());
    ASSERT_FALSE (shown->empty());
    EXPECT_GT (failEachAllocationOf ([&] { return filterClicks (raw, everything); }, *shown), 0);
}
