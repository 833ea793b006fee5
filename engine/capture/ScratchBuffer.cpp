#include "engine/capture/ScratchBuffer.h"

#include "engine/capture/Scratch.h"
#include "platform/DiskSpace.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kvr
{
namespace
{
    constexpr int64_t bytesPerSample = 4;

    // Room left over on the volume beyond what the files need, so that a
    // capture never fills the disk the session and the system write to.
    constexpr int64_t freeSpaceMargin = 1000000000;

    juce::String systemText (int error)
    {
        return std::generic_category().message (error);
    }

    // Decimal gigabytes, with one decimal below 10 GB.
    juce::String gigabytes (int64_t bytes)
    {
        const double gb = double (bytes) / 1.0e9;
        return bytes < 10000000000 ? juce::String (gb, 1) : juce::String (gb);
    }

    int64_t pageSize()
    {
        const long size = ::sysconf (_SC_PAGESIZE);
        return size > 0 ? size : 4096;
    }
}

std::unique_ptr<ScratchBuffer> ScratchBuffer::create (int channels, int64_t capacity, juce::String& error)
{
    try
    {
        std::unique_ptr<ScratchBuffer> set (new ScratchBuffer());
        {
            // From finding the process folder until the files are open, no
            // other thread may remove the folder (it looks empty meanwhile).
            const auto folders = Scratch::holdFolders();

            juce::String folderError;
            const auto dir = Scratch::processFolder (&folderError);
            if (dir == juce::File())
            {
                error = folderError;
                return nullptr;
            }
            set->folder = dir.getFullPathName();

            const auto stem = juce::String::toHexString ((juce::int64) juce::Time::currentTimeMillis()) + "-"
                              + juce::String (Scratch::nextFileSerial());
            const int count = std::max (1, channels);
            set->chans.reserve ((size_t) count);
            for (int c = 0; c < count; ++c)
            {
                Chan chan;
                chan.path = dir.getChildFile (stem + "-ch" + juce::String (c).paddedLeft ('0', 2) + ".f32");
                // Close-on-exec: the kvr-ptsl processes the plug-in starts must
                // not inherit gigabytes of open cache files.
                chan.fd = ::open (chan.path.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (chan.fd < 0)
                {
                    const int err = errno;
                    error = "Could not make a cache file in " + set->folder + " (" + systemText (err) + ").";
                    return nullptr;
                }
                set->chans.push_back (chan);
                ::unlink (chan.path.getFullPathName().toRawUTF8());
            }
            Scratch::dropEmptyFolders();
        }

        if (! set->mapAll (std::max<int64_t> (1, capacity), error))
            return nullptr;
        return set;
    }
    catch (const std::bad_alloc&)
    {
        error = "Could not make a cache file (" + systemText (ENOMEM) + ").";
        return nullptr;
    }
}

ScratchBuffer::~ScratchBuffer()
{
    unmapAll();
    for (auto& chan : chans)
    {
        if (chan.fd >= 0)
            ::close (chan.fd);
        chan.fd = -1;
        ::unlink (chan.path.getFullPathName().toRawUTF8());   // gone already, unless unlinking failed
    }
    Scratch::dropEmptyFolders();
}

bool ScratchBuffer::grow (int64_t newCapacity, juce::String& error)
{
    if (newCapacity <= capacity)
        return true;
    return mapAll (newCapacity, error);
}

bool ScratchBuffer::mapAll (int64_t newCapacity, juce::String& error)
{
    unmapAll();
    newCapacity = std::max<int64_t> (1, newCapacity);

    const auto files = (int64_t) chans.size();
    // Sizes whose byte counts do not fit a file offset, summed over the files.
    if (newCapacity > INT64_MAX / bytesPerSample / std::max<int64_t> (1, files))
    {
        error = "Could not size a cache file in " + folder + " (" + systemText (EFBIG) + ").";
        return false;
    }

    const int64_t newBytes = newCapacity * bytesPerSample;
    const int64_t oldBytes = capacity * bytesPerSample;
    const int64_t growth = newBytes - oldBytes;
    const int64_t needed = files * growth;

    if (needed > 0)
    {
        // 0 means the volume would not say: then only the reservation can refuse.
        const int64_t free = Scratch::freeOnVolume (juce::File (folder));
        if (free >= 1 && needed + freeSpaceMargin > free)
        {
            error = "Not enough free space for the cache files on " + folder + ": this selection needs about "
                    + gigabytes (needed) + " GB" + " more, " + gigabytes (free) + " GB" + " free.";
            return false;
        }
    }

    for (auto& chan : chans)
    {
        // Reserving before growing turns a full disk into this clear error
        // instead of a fault when a page of the mapping is first written.
        if (growth > 0 && platform::reserveFileSpace (chan.fd, oldBytes, growth) == ENOSPC)
        {
            error = "Not enough free space for the cache files on " + folder + ".";
            return false;
        }
        if (::ftruncate (chan.fd, (off_t) newBytes) != 0)
        {
            const int err = errno;
            error = "Could not size a cache file in " + folder + " (" + systemText (err) + ").";
            return false;
        }
    }

    for (auto& chan : chans)
    {
        void* mapped = ::mmap (nullptr, (size_t) newBytes, PROT_READ | PROT_WRITE, MAP_SHARED, chan.fd, 0);
        if (mapped == MAP_FAILED)
        {
            const int err = errno;
            unmapAll();
            error = "Could not map a cache file in " + folder + " (" + systemText (err) + ").";
            return false;
        }
        chan.data = static_cast<float*> (mapped);
        chan.mappedBytes = newBytes;
        ::madvise (mapped, (size_t) newBytes, MADV_WILLNEED);
    }

    capacity = newCapacity;
    return true;
}

void ScratchBuffer::trim (int64_t length)
{
    const int64_t newCapacity = length > 0 ? std::min (capacity, length) : 1;
    if (newCapacity == capacity)
        return;

    // Only the whole pages past the new end are given up; the mapping keeps
    // its address, so a capture about to be published never points at
    // memory that a failed re-mapping took away. Nothing reads the bytes past
    // the end in the last page.
    const int64_t newBytes = newCapacity * bytesPerSample;
    const int64_t page = pageSize();
    const int64_t kept = (newBytes + page - 1) / page * page;
    for (auto& chan : chans)
    {
        if (chan.data != nullptr && chan.mappedBytes > kept
            && ::munmap (reinterpret_cast<char*> (chan.data) + kept, (size_t) (chan.mappedBytes - kept)) == 0)
            chan.mappedBytes = kept;
        ::ftruncate (chan.fd, (off_t) newBytes);
    }
    capacity = newCapacity;
}

void ScratchBuffer::refer (juce::AudioBuffer<float>& buffer, int64_t length) const
{
    const auto samples = (int) std::min<int64_t> ({ std::max<int64_t> (length, 0), capacity, INT_MAX });
    std::vector<float*> pointers;
    pointers.reserve (chans.size());
    for (const auto& chan : chans)
        pointers.push_back (chan.data);
    buffer.setDataToReferTo (pointers.data(), (int) pointers.size(), samples);
}

void ScratchBuffer::unmapAll()
{
    for (auto& chan : chans)
    {
        if (chan.data != nullptr)
            ::munmap (chan.data, (size_t) chan.mappedBytes);
        chan.data = nullptr;
        chan.mappedBytes = 0;
    }
}

} // namespace kvr
