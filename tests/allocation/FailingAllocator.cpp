/*
 * Every global operator new passes through failsNow, which reads atomics set by the arming
 * functions in kvr::test. After the allowed count runs out, the failure goes to one allocation,
 * which clears armed. The throwing forms turn that null into std::bad_alloc and the nothrow forms
 * return it. disarmAllocationFailure then tells the test whether the failure was used.
 */
#include "tests/allocation/FailingAllocator.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>

namespace
{
    // An armed failure waits for a thread other than sparedThread (when set)
    // and for the count of allocations still allowed to reach 0.
    std::atomic<bool> armed { false };
    std::atomic<int64_t> allowed { 0 };
    std::atomic<bool> spareOne { false };
    std::atomic<std::thread::id> sparedThread {};

    bool failsNow()
    {
        if (! armed.load (std::memory_order_acquire))
            return false;
        if (spareOne.load (std::memory_order_acquire)
            && std::this_thread::get_id() == sparedThread.load (std::memory_order_acquire))
            return false;
        // fetch_sub returns the count before it drops: with count 2 the first two calls see 2 and
        // 1 and pass, and the third sees 0 and fails.
        if (allowed.fetch_sub (1) > 0)
            return false;
        // When several threads reach this point at once, only the one that swaps true to false
        // gets the failure, so each arming fails at most one allocation.
        return armed.exchange (false);
    }

    void* allocate (std::size_t size, std::size_t alignment)
    {
        if (failsNow())
            return nullptr;
        // A request for zero bytes is raised to one, so a plain malloc(0) that answers null cannot
        // pass for an armed failure.
        size = std::max<std::size_t> (size, 1);
        if (alignment <= alignof (std::max_align_t))
            return std::malloc (size);
        // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 rounds
        // up to 128.
        return std::aligned_alloc (alignment, (size + alignment - 1) / alignment * alignment);
    }

    void* allocateOrThrow (std::size_t size, std::size_t alignment)
    {
        if (void* p = allocate (size, alignment))
            return p;
        throw std::bad_alloc();
    }
}

namespace kvr::test
{

void failNextWorkerAllocation()
{
    // The spared thread and the zero allowance are stored before armed, so a thread that sees
    // armed with acquire also sees them.
    sparedThread.store (std::this_thread::get_id(), std::memory_order_release);
    spareOne.store (true, std::memory_order_release);
    allowed.store (0);
    armed.store (true, std::memory_order_release);
}

void failAllocationAfter (int64_t count)
{
    spareOne.store (false, std::memory_order_release);
    allowed.store (count);
    armed.store (true, std::memory_order_release);
}

bool disarmAllocationFailure()
{
    // If armed is still set, the call made fewer allocations than the count, and the test loops
    // stop on that.
    return ! armed.exchange (false);
}

} // namespace kvr::test

void* operator new (std::size_t n) { return allocateOrThrow (n, 0); }
void* operator new[] (std::size_t n) { return allocateOrThrow (n, 0); }
void* operator new (std::size_t n, std::align_val_t a) { return allocateOrThrow (n, std::size_t (a)); }
void* operator new[] (std::size_t n, std::align_val_t a) { return allocateOrThrow (n, std::size_t (a)); }
void* operator new (std::size_t n, const std::nothrow_t&) noexcept { return allocate (n, 0); }
void* operator new[] (std::size_t n, const std::nothrow_t&) noexcept { return allocate (n, 0); }
void* operator new (std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate (n, std::size_t (a)); }
void* operator new[] (std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate (n, std::size_t (a)); }
// Each allocation comes from malloc or aligned_alloc, so free releases it in every form of delete.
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
