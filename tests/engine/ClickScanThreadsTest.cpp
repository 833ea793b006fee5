// The glitch scan on worker threads: the same flags on one worker and on
// many, and stops at every report leave no thread behind.

#include "engine/check/ClickDetect.h"
#include "tests/support/ClickFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace kvr;

namespace
{
    using kvr::test::rate;

    bool sameFlags (const std::vector<Click>& a, const std::vector<Click>& b)
    {
        return a.size() == b.size() && std::equal (a.begin(), a.end(), b.begin(), test::sameFlag);
    }

    int threadsOfThisProcess()
    {
        int n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
            ++n;
        return n;
    }

    // A thread's join returns once the kernel has cleared its id, but its task
    // leaves /proc/self/task only once the kernel has finished its exit, which
    // a loaded machine can put off: the count is read until it is down to
    // most. A thread left running never leaves; the minute only makes such a
    // thread fail the test instead of hanging it.
    int threadsOnceJoinedOnesAreGone (int most)
    {
        using namespace std::chrono_literals;
        int n = threadsOfThisProcess();
        for (const auto until = std::chrono::steady_clock::now() + 1min;
             n > most && std::chrono::steady_clock::now() < until; n = threadsOfThisProcess())
            std::this_thread::yield();
        return n;
    }

    // Just over 2^20 samples: long enough for the cut search to report from
    // inside its workers as well.
    const CapturedAudio& longerClip()
    {
        static const auto audio = test::makeCapture (test::makeCleanClip (1100000, 2, rate, 4), rate);
        return *audio;
    }
}

TEST (ClickScanThreads, OneWorkerAndManyGiveTheSameFlags)
{
    const auto clip = test::makeCapture (test::makeFaultyClip (rate, 1).audio, rate);
    auto fiveChannels = test::makeMusic (96000, 5, rate, 8);
    for (int ch = 0; ch < 5; ++ch)
        fiveChannels.getWritePointer (ch)[20000 + 4000 * ch] += 0.4f;
    const auto five = test::makeCapture (std::move (fiveChannels), rate);

    for (const CapturedAudio* audio : { clip.get(), five.get() })
    {
        std::vector<Click> single;
        {
            test::ScopedWorkers workers (1);
            single = findClicks (*audio, {}).value();
        }
        ASSERT_FALSE (single.empty());

        struct Case { int hardware; const char* clickThreads; };
        for (auto c : { Case { 8, nullptr }, Case { 3, nullptr }, Case { 1, "16" }, Case { 8, "2" } })
        {
            test::ScopedWorkers workers (c.hardware, c.clickThreads);
            EXPECT_TRUE (sameFlags (findClicks (*audio, {}).value(), single))
                << c.hardware << " hardware threads, KVR_CLICK_THREADS " << (c.clickThreads ? c.clickThreads : "unset");
        }
    }
}

TEST (ClickScanThreads, AStopAtAnyReportReturnsEmptyAndLeavesNoThread)
{
    test::ScopedWorkers workers (8);
    const auto& clip = longerClip();

    std::vector<float> fractions;
    const auto full = findClicks (clip, [&] (float p) { fractions.push_back (p); return true; }).value();
    ASSERT_GE (fractions.size(), 5u);
    EXPECT_EQ (fractions.back(), 1.0f);
    EXPECT_NE (std::find (fractions.begin(), fractions.end(), 0.1f), fractions.end());
    EXPECT_NE (std::find (fractions.begin(), fractions.end(), 0.97f), fractions.end());

    const int before = threadsOfThisProcess();
    for (size_t refused = 0; refused + 1 < fractions.size(); ++refused)
    {
        size_t calls = 0;
        const auto flags = findClicks (clip, [&] (float) { return calls++ != refused; }).value();
        EXPECT_TRUE (flags.empty()) << "refused report " << refused << " of " << fractions.size();
        // Fewer than before when a thread of an earlier run was still leaving
        // when they were counted.
        EXPECT_LE (threadsOnceJoinedOnesAreGone (before), before) << "refused report " << refused;
    }

    // The final report's answer is ignored.
    size_t calls = 0;
    const auto flags = findClicks (clip, [&] (float) { return ++calls < fractions.size(); }).value();
    EXPECT_TRUE (sameFlags (flags, full));
}

TEST (ClickScanThreads, ProgressNeverGoesBack)
{
    // On one worker the cut search reports its own fraction per channel (0.5
    // after the first of two) before the scan's fixed 0.1.
    for (int hardware : { 1, 8 })
    {
        test::ScopedWorkers workers (hardware);
        std::vector<float> fractions;
        findClicks (longerClip(), [&] (float p) { fractions.push_back (p); return true; }).value();
        EXPECT_TRUE (std::is_sorted (fractions.begin(), fractions.end())) << hardware << " hardware threads";
    }
}
