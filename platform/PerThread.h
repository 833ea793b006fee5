#pragma once

// One object per thread, for the state a thread keeps between calls (FFT
// staging, re-test buffers, the thread's last scheduling class).
//
// Not a C++ thread_local: a thread_local with a destructor registers it on
// the thread's first use with an allocation that, when memory has run out,
// ends the process instead of failing; and in a library the host loads at
// run time every thread_local of the library costs each new thread an
// allocation on first use that ends the process the same way. A key of the
// thread library costs neither: looking a value up never allocates, and
// storing one fails with an error rather than a crash.

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace kvr::platform
{

/** A T for each thread that asks, made value-initialised on its first get and
    destroyed when that thread ends (T's default construction must not throw). Made once, as a static, and never
    destroyed: the key outlives every thread that may still hold a value, and
    the static registers no destructor at exit either. A thread that never
    ends (the main thread) keeps its T for the life of the process. */
template <typename T>
class PerThread
{
    static_assert (std::is_nothrow_default_constructible_v<T>);

public:
    PerThread() noexcept
    {
        usable = pthread_key_create (&key, [] (void* value) { delete static_cast<T*> (value); }) == 0;
    }

    PerThread (const PerThread&) = delete;
    PerThread& operator= (const PerThread&) = delete;

    /** This thread's T, or null while it has none. Never allocates. */
    T* find() const noexcept
    {
        return usable ? static_cast<T*> (pthread_getspecific (key)) : nullptr;
    }

    /** This thread's T, made now when it has none; null when it cannot be
        made (memory has run out). */
    T* get() noexcept
    {
        if (T* value = find())
            return value;
        if (! usable)
            return nullptr;
        std::unique_ptr<T> made (new (std::nothrow) T());
        if (made == nullptr || pthread_setspecific (key, made.get()) != 0)
            return nullptr;
        return made.release();
    }

private:
    pthread_key_t key {};
    bool usable = false;
};

/** A number for each thread, 0 until the thread sets another, kept in the
    key itself: setting and reading it never allocate. Made once, as a
    static, like PerThread. */
class PerThreadNumber
{
public:
    PerThreadNumber() noexcept { usable = pthread_key_create (&key, nullptr) == 0; }

    PerThreadNumber (const PerThreadNumber&) = delete;
    PerThreadNumber& operator= (const PerThreadNumber&) = delete;

    uintptr_t get() const noexcept
    {
        return usable ? reinterpret_cast<uintptr_t> (pthread_getspecific (key)) : 0;
    }

    /** False when the number could not be kept (the thread then reads what
        it read before). */
    bool set (uintptr_t number) noexcept
    {
        return usable && pthread_setspecific (key, reinterpret_cast<void*> (number)) == 0;
    }

private:
    pthread_key_t key {};
    bool usable = false;
};

} // namespace kvr::platform
