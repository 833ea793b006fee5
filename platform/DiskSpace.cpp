/*
 * Answers free space and file reservation from the system unless an override is set; each call
 * copies the override under the lock and runs it outside, so overrideDiskSpace may swap it
 * meanwhile.
 */
#include "platform/DiskSpace.h"

#include <fcntl.h>

#include <mutex>

namespace kvr::platform
{
namespace
{
    std::mutex overrideLock;
    FreeBytesFn freeBytesOverride;
    ReserveFn reserveOverride;
}

int64_t freeBytesOnVolume (const juce::File& existingFolder)
{
    FreeBytesFn answer;
    {
        const std::lock_guard<std::mutex> hold (overrideLock);
        answer = freeBytesOverride;
    }
    if (answer)
        return answer (existingFolder);
    // A negative answer, when the system cannot tell, becomes 0.
    return std::max<int64_t> (existingFolder.getBytesFreeOnVolume(), 0);
}

int reserveFileSpace (int fd, int64_t offset, int64_t length)
{
    ReserveFn answer;
    {
        const std::lock_guard<std::mutex> hold (overrideLock);
        answer = reserveOverride;
    }
    if (answer)
        return answer (fd, offset, length);
    // posix_fallocate returns the error number itself rather than setting errno.
    return posix_fallocate (fd, (off_t) offset, (off_t) length);
}

void overrideDiskSpace (FreeBytesFn freeBytes, ReserveFn reserve)
{
    const std::lock_guard<std::mutex> hold (overrideLock);
    freeBytesOverride = std::move (freeBytes);
    reserveOverride = std::move (reserve);
}

} // namespace kvr::platform
