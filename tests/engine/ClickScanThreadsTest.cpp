// The glitch scan on worker threads: the same flags on one worker and on
// many, stops at every report leave no thread behind, and a worker that runs
// out of memory ends the scan with an empty list.

#include "engine/ClickDetect.h"
#include "tests/support/ClickFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>

using namespace kvr;

namespace
{
    constexpr double rate = 48000.0;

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

    // Just over 2^20 samples: long enough for the cut search to report from
    // inside its workers as well.
    const CapturedAudio& longerClip()
    {
        static const auto audio = test::makeCapture (test::makeCleanClip (1100000, 2, rate, 4), rate);
        return *audio;
    }
}

// Allocation failure on demand: once armed, the next allocation made on any
// thread but the arming one throws, as an exhausted heap would. Every form of
// the global operator new and delete is replaced, so that memory always goes
// back the way it came (the sanitizers check that); disarmed they are plain
// malloc, aligned_alloc and free.
namespace
{
    std::atomic<bool> failNextWorkerAllocation { false };
    std::atomic<std::thread::id> armingThread {};

    void* allocate (std::size_t size, std::size_t alignment)
    {
        if (failNextWorkerAllocation.load (std::memory_order_acquire)
            && std::this_thread::get_id() != armingThread.load (std::memory_order_acquire)
            && failNextWorkerAllocation.exchange (false))
            return nullptr;
        size = std::max<std::size_t> (size, 1);
        if (alignment <= alignof (std::max_align_t))
            return std::malloc (size);
        return std::aligned_alloc (alignment, (size + alignment - 1) / alignment * alignment);
    }

    void* allocateOrThrow (std::size_t size, std::size_t alignment)
    {
        if (void* p = allocate (size, alignment))
            return p;
        throw std::bad_alloc();
    }
}

void* operator new (std::size_t n) { return allocateOrThrow (n, 0); }
void* operator new[] (std::size_t n) { return allocateOrThrow (n, 0); }
void* operator new (std::size_t n, std::align_val_t a) { return allocateOrThrow (n, std::size_t (a)); }
void* operator new[] (std::size_t n, std::align_val_t a) { return allocateOrThrow (n, std::size_t (a)); }
void* operator new (std::size_t n, const std::nothrow_t&) noexcept { return allocate (n, 0); }
void* operator new[] (std::size_t n, const std::nothrow_t&) noexcept { return allocate (n, 0); }
void* operator new (std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate (n, std::size_t (a)); }
void* operator new[] (std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate (n, std::size_t (a)); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }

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
            single = findClicks (*audio, {});
        }
        ASSERT_FALSE (single.empty());

        struct Case { int hardware; const char* clickThreads; };
        for (auto c : { Case { 8, nullptr }, Case { 3, nullptr }, Case { 1, "16" }, Case { 8, "2" } })
        {
            test::ScopedWorkers workers (c.hardware, c.clickThreads);
            EXPECT_TRUE (sameFlags (findClicks (*audio, {}), single))
                << c.hardware << " hardware threads, KVR_CLICK_THREADS " << (c.clickThreads ? c.clickThreads : "unset");
        }
    }
}

TEST (ClickScanThreads, AStopAtAnyReportReturnsEmptyAndLeavesNoThread)
{
    test::ScopedWorkers workers (8);
    const auto& clip = longerClip();

    std::vector<float> fractions;
    const auto full = findClicks (clip, [&] (float p) { fractions.push_back (p); return true; });
    ASSERT_GE (fractions.size(), 5u);
    EXPECT_EQ (fractions.back(), 1.0f);
    EXPECT_NE (std::find (fractions.begin(), fractions.end(), 0.1f), fractions.end());
    EXPECT_NE (std::find (fractions.begin(), fractions.end(), 0.97f), fractions.end());

    const int before = threadsOfThisProcess();
    for (size_t refused = 0; refused + 1 < fractions.size(); ++refused)
    {
        size_t calls = 0;
        const auto flags = findClicks (clip, [&] (float) { return calls++ != refused; });
        EXPECT_TRUE (flags.empty()) << "refused report " << refused << " of " << fractions.size();
        EXPECT_EQ (threadsOfThisProcess(), before) << "refused report " << refused;
    }

    // The final report's answer is ignored.
    size_t calls = 0;
    const auto flags = findClicks (clip, [&] (float) { return ++calls < fractions.size(); });
    EXPECT_TRUE (sameFlags (flags, full));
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

    armingThread.store (std::this_thread::get_id(), std::memory_order_release);
    failNextWorkerAllocation.store (true, std::memory_order_release);
    const auto flags = findClicks (*clip, {});
    const bool failed = ! failNextWorkerAllocation.exchange (false);
    EXPECT_TRUE (failed);
    EXPECT_TRUE (flags.empty());

    EXPECT_TRUE (sameFlags (findClicks (*clip, {}), full));
}
