#pragma once

// Allocation failure on demand for the tests of this binary, which replaces
// every form of the global operator new and delete: once armed, a chosen
// allocation throws (or, for the nothrow forms, answers null) as an exhausted
// heap would. Disarmed, they are plain malloc, aligned_alloc and free, so that
// memory always goes back the way it came (the sanitizers check that).

#include <cstdint>

namespace kvr::test
{

/** Arms a failure of the next allocation made on any thread but the calling
    one: the first a worker thread makes. */
void failNextWorkerAllocation();

/** Arms a failure of the allocation that follows the next count allocations,
    on whichever threads they are made. */
void failAllocationAfter (int64_t count);

/** Disarms; true when the armed failure happened. */
bool disarmAllocationFailure();

} // namespace kvr::test
