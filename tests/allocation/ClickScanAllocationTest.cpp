// A worker of the glitch scan that runs out of memory ends the scan with an
// empty list. This binary replaces the global allocator to fail on demand, so
// it stands apart from the other tests.

#include "engine/check/ClickDetect.h"
#include "tests/support/ClickFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

using namespace kvr;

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

    armingThread.store (std::this_thread::get_id(), std::memory_order_release);
    failNextWorkerAllocation.store (true, std::memory_order_release);
    const auto flags = findClicks (*clip, {});
    const bool failed = ! failNextWorkerAllocation.exchange (false);
    EXPECT_TRUE (failed);
    EXPECT_TRUE (flags.empty());

    EXPECT_TRUE (sameFlags (findClicks (*clip, {}), full));
}
