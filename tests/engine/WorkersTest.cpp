/*
 * Tests the worker toolkit that the engine's stages share. The worker count is the hardware count
 * capped at 8 and by the number of items. Progress callbacks are wrapped to map, fix or hold their
 * values. Workers runs one body per worker, deal hands items out by stride, and a refused report
 * or a thrown exception stops the run and makes it return false. Workers can take the caller's
 * scheduling class. A death test checks that a thread touching its own state after memory is gone
 * fails with std::bad_alloc.
 */
#include "engine/toolkit/DspUtil.h"
#include "engine/toolkit/Workers.h"
#include "platform/Qos.h"
#include "tests/support/OutOfMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace kvr;

TEST (WorkerCount, ClampsHardwareAndChannels)
{
    struct Case { int hardware, items, expected; };
    // Zero items sets no limit from the items, so 64 hardware threads give the cap of 8. Otherwise
    // the result is the smaller of hardware and items, and it is never below 1, even with 0
    // hardware threads.
    for (auto c : { Case { 0, 0, 1 }, Case { 1, 0, 1 }, Case { 2, 0, 2 }, Case { 8, 0, 8 }, Case { 64, 0, 8 },
                    Case { 64, 2, 2 }, Case { 4, 6, 4 }, Case { 0, 3, 1 }, Case { 16, 1, 1 } })
        EXPECT_EQ (workerCountFor (c.hardware, c.items), c.expected) << c.hardware << " " << c.items;
}

TEST (Progress, RangeMapAndFixedPoll)
{
    std::vector<float> seen;
    ProgressFn outer = [&] (float p) { seen.push_back (p); return p < 0.5f; };

    // rangeMap maps p to 0.3 + 0.7 p: 0 reaches outer as 0.3, and 1 reaches it as 1.0, which outer
    // refuses because it is not below 0.5.
    auto mapped = rangeMap (outer, 0.3f, 1.0f);
    EXPECT_TRUE (mapped (0.0f));
    EXPECT_FALSE (mapped (1.0f));
    // fixedPoll ignores its argument: 0.9 reaches outer as 0.25, which is below 0.5, so the answer
    // is true.
    auto fixed = fixedPoll (outer, 0.25f);
    EXPECT_TRUE (fixed (0.9f));
    ASSERT_EQ (seen.size(), 3u);
    EXPECT_FLOAT_EQ (seen[0], 0.3f);
    EXPECT_FLOAT_EQ (seen[1], 1.0f);
    EXPECT_FLOAT_EQ (seen[2], 0.25f);

    // Around an empty callback every wrapper answers "go on".
    EXPECT_TRUE (rangeMap ({}, 0.0f, 1.0f) (0.5f));
    EXPECT_TRUE (fixedPoll ({}, 0.5f) (0.5f));
    EXPECT_TRUE (report ({}, 0.5f));
}

TEST (Progress, MonotonicNeverGoesBack)
{
    std::vector<float> seen;
    auto m = monotonic ([&] (float p) { seen.push_back (p); return true; });
    // monotonic passes on the largest value so far, so 0.3 after 0.5 is reported as 0.5.
    for (float p : { 0.1f, 0.5f, 0.3f, 0.6f })
        m (p);
    EXPECT_EQ (seen, (std::vector<float> { 0.1f, 0.5f, 0.5f, 0.6f }));
}

namespace
{
    // Runs a stride-dealt stage over items and records which worker did each.
    std::vector<int> runStage (int workers, int items, const ProgressFn& progress, bool& ok)
    {
        // -1 marks any item that no worker wrote.
        std::vector<int> owner (size_t (items), -1);
        Workers run (workers);
        ok = run.run ([&] (int w)
        {
            run.deal (w, items, [&] (int64_t item)
            {
                // Only worker 0 reports, as item / items. On a refusal the item is left unwritten
                // and the run comes back false.
                if (w == 0 && ! run.report (progress, float (item) / float (items)))
                    return;
                owner[size_t (item)] = w;
            });
        });
        return owner;
    }
}

TEST (WorkersThreads, DealsByStrideAndJoins)
{
    bool ok = false;
    // With 4 workers, item i goes to worker i % 4: worker 1 takes items 1, 5 and 9.
    const auto owner = runStage (4, 10, {}, ok);
    EXPECT_TRUE (ok);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (owner[size_t (i)], i % 4);
}

TEST (WorkersThreads, MoreWorkersThanItems)
{
    bool ok = false;
    // Workers 3 to 7 get no items, and each of the three items is still done exactly once.
    const auto owner = runStage (8, 3, {}, ok);
    EXPECT_TRUE (ok);
    EXPECT_EQ (owner, (std::vector<int> { 0, 1, 2 }));
}

TEST (WorkersThreads, RefusalOnFirstReportStopsTheRun)
{
    int calls = 0;
    bool ok = true;
    // The first refusal ends the run: over 10000 items the callback is asked only once.
    runStage (4, 10000, [&] (float) { ++calls; return false; }, ok);
    EXPECT_FALSE (ok);
    EXPECT_EQ (calls, 1);
}

TEST (WorkersThreads, SingleWorkerRunsOnTheCaller)
{
    const auto caller = std::this_thread::get_id();
    std::set<std::thread::id> seen;
    Workers run (1);
    // With one worker the body runs on the calling thread, so the set holds only the caller's id.
    EXPECT_TRUE (run.run ([&] (int) { seen.insert (std::this_thread::get_id()); }));
    EXPECT_EQ (seen, std::set<std::thread::id> { caller });
}

TEST (WorkersThreads, AFailingWorkerCancelsInsteadOfEscaping)
{
    Workers run (4);
    std::atomic<int> finished { 0 };
    const bool ok = run.run ([&] (int w)
    {
        // run catches the exception from worker 2, returns false and is left stopped; guarded does
        // the same for a single call.
        if (w == 2)
            throw std::bad_alloc();
        ++finished;
    });
    EXPECT_FALSE (ok);
    EXPECT_TRUE (run.stopped());
    EXPECT_TRUE (guarded ([] {}));
    EXPECT_FALSE (guarded ([] { throw std::bad_alloc(); }));
}

TEST (WorkersThreads, WorkersFollowTheCallersClass)
{
    std::thread t ([]
    {
        // A fresh thread keeps the test runner's own class untouched; each of the 3 workers should
        // then report utility.
        becomeUtilityWork();
        EXPECT_EQ (currentQos(), qos::utility);

        std::mutex lock;
        std::vector<unsigned> classes;
        Workers run (3);
        run.run ([&] (int)
        {
            std::lock_guard<std::mutex> guard (lock);
            classes.push_back (currentQos());
        }, Workers::Qos::followCaller);
        EXPECT_EQ (classes, std::vector<unsigned> (3, qos::utility));
    });
    t.join();
}

TEST (Qos, ReadsBackWhatWasSet)
{
    std::thread t ([]
    {
        // A new thread starts in the default class, and currentQos reads back each class that
        // adoptQos sets.
        EXPECT_EQ (currentQos(), qos::defaultClass);
        adoptQos (qos::utility);
        EXPECT_EQ (currentQos(), qos::utility);
        adoptQos (qos::background);
        EXPECT_EQ (currentQos(), qos::background);
    });
    t.join();
}

// In a death-test child: worker 1 starts while there is memory; worker 0 then
// caps the address space and takes every byte the heap has left; only then
// does worker 1 first touch the state a thread keeps (its class, its FFT
// staging). The work fails as running out of memory does, and the process
// lives on to say so: exits 0 when the transform threw std::bad_alloc.
[[noreturn]] void workAfterMemoryRanOut()
{
    const dsputil::RealFFT fft (8);   // planned while there is memory
    std::atomic<bool> memoryGone { false }, failed { false };
    Workers workers (2);
    workers.run ([&] (int worker)
    {
        if (worker == 0)
        {
            test::capAddressSpace();
            // Blocks are taken from 1 MiB down in quarters to 16 bytes, each size until malloc
            // fails, so smaller leftovers are used up as well.
            for (size_t size = size_t (1) << 20; size >= 16; size /= 4)
                for (;;)
                {
                    void* volatile taken = std::malloc (size);   // kept: the child ends without freeing
                    if (taken == nullptr)
                        break;
                }
            memoryGone = true;
            return;
        }
        // Worker 1 touches no per-thread state until worker 0 has exhausted memory.
        while (! memoryGone)
            std::this_thread::yield();
        adoptQos (qos::utility);
        currentQos();
        float in[256] = {}, re[129], im[129];
        try
        {
            fft.forward (in, re, im);
        }
        catch (const std::bad_alloc&)
        {
            failed = true;
        }
    });
    // _Exit frees nothing and runs no destructors; the status is 0 only when forward threw
    // std::bad_alloc.
    std::_Exit (failed ? 0 : 1);
}

TEST (WorkersDeathTest, AThreadThatFirstKeepsStateAfterMemoryRanOutFailsCleanly)
{
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (workAfterMemoryRanOut(), ::testing::ExitedWithCode (0), "");
}

TEST (HardwareThreads, OverrideAndRestore)
{
    overrideHardwareThreads (1);
    EXPECT_EQ (workerCount(), 1);
    overrideHardwareThreads (64);
    // An override of 64 is capped at 8, an explicit request of 3 is honoured, and an override of 0
    // goes back to the real hardware count.
    EXPECT_EQ (workerCount(), 8);
    EXPECT_EQ (workerCount (3), 3);
    overrideHardwareThreads (0);
    EXPECT_EQ (hardwareThreads(), int (std::thread::hardware_concurrency()));
}
