#pragma once

// The volume questions the cache files ask: how much room is left, and a
// reservation of room before a file grows. posix_fallocate stands in for the
// F_PREALLOCATE reservation of macOS; it has no "contiguous first" request,
// and the file system places the blocks as it sees fit.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace kvr::platform
{

/** Free bytes, for an unprivileged writer, on the volume that holds the
    existing folder; 0 when the system cannot tell. */
int64_t freeBytesOnVolume (const juce::File& existingFolder);

/** Reserves the bytes [offset, offset + length) of the open file fd, which
    grows to at least offset + length. Returns 0 or the error number: ENOSPC
    when the volume is full, others when the file system refuses the
    request. */
int reserveFileSpace (int fd, int64_t offset, int64_t length);

using FreeBytesFn = std::function<int64_t (const juce::File&)>;
using ReserveFn = std::function<int (int fd, int64_t offset, int64_t length)>;

/** Replaces the answers of the two calls above, to act out a full or nearly
    full volume; empty functions restore the system's. Set it while no cache
    file is being made. */
void overrideDiskSpace (FreeBytesFn freeBytes, ReserveFn reserve);

} // namespace kvr::platform
