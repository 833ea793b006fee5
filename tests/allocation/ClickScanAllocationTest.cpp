// A worker of the glitch scan that runs out of memory ends the scan with an
// empty list. This binary replaces the global allocator to fail on demand, so
// it stands apart from the other tests.

#include "engine/check/ClickDetect.h"
#include "tests/allocation/FailingAllocator.h"
#include "tests/support/ClickFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kvr;

namespace
{
    constexpr double rate = 48000.0;

    bool sameFlags (const std::vector<Click>& a, const std::vector<Click>& b)
    {
        return a.size() == b.size() && std::equal (a.begin(), a.end(), b.begin(), test::sameFlag);
    }
}

TEST (ClickScanThreads, AWorkerOutOfMemoryEndsTheScanEmpty)
{
    // Two channels on two workers: worker 1 runs on a thread of its own, and
    // its first allocation (in the cut search) fails. A partial list, with
    // that channel's cuts missing, must never come back as a result.
    test::ScopedWorkers workers (2);
    const auto clip = test::makeCapture (test::makeFaultyClip (rate, 1).audio, rate);
    const auto full = findClicks (*clip, {});
    ASSERT_FALSE (full.empty());

    test::failNextWorkerAllocation();
    const auto flags = findClicks (*clip, {});
    EXPECT_TRUE (test::disarmAllocationFailure());
    EXPECT_TRUE (flags.empty());

    EXPECT_TRUE (sameFlags (findClicks (*clip, {}), full));
}
