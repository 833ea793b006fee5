/*
 * Drives code out of memory in two ways. One is a read-only anonymous mapping that serves as
 * capture samples. The other is a soft limit on the process's address space, sized from what
 * /proc/self/statm reports as mapped now. The capture keeps its mapping alive through an aliasing
 * shared pointer to a holder.
 */
#include "tests/support/OutOfMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kvr::test
{
namespace
{
    // Owns the mapping and the capture that views it. Its destructor unmaps once the last shared
    // pointer to the capture is gone.
    struct Untouched
    {
        void* base = MAP_FAILED;
        size_t bytes = 0;
        CapturedAudio capture;   // destroyed before the mapping it refers to

        ~Untouched()
        {
            if (base != MAP_FAILED)
                munmap (base, bytes);
        }
    };

    // The first field of /proc/self/statm: the pages mapped. Read without the
    // allocator, which a child about to be capped should not disturb.
    size_t mappedBytes()
    {
        char text[128] = {};
        const int fd = open ("/proc/self/statm", O_RDONLY);
        if (fd < 0)
            return 0;
        // One byte is held back so the zeroed buffer stays terminated for strtoull, which stops at
        // the space after the page count.
        const ssize_t got = read (fd, text, sizeof text - 1);
        close (fd);
        if (got <= 0)
            return 0;
        return (size_t) std::strtoull (text, nullptr, 10) * (size_t) sysconf (_SC_PAGESIZE);
    }
}

std::shared_ptr<const CapturedAudio> makeUntouchedCapture (int numChannels, int64_t numSamples, double sampleRate)
{
    auto holder = std::make_shared<Untouched>();
    holder->bytes = (size_t) numChannels * (size_t) numSamples * sizeof (float);
    // Anonymous pages read as zero. Being read-only and unreserved, they never need backing
    // memory.
    holder->base = mmap (nullptr, holder->bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (holder->base == MAP_FAILED)
        return nullptr;

    std::vector<float*> channels;
    for (int ch = 0; ch < numChannels; ++ch)
        channels.push_back (static_cast<float*> (holder->base) + (size_t) ch * (size_t) numSamples);
    holder->capture.sampleRate = sampleRate;
    holder->capture.audio.setDataToReferTo (channels.data(), numChannels, (int) numSamples);
    // Aliasing constructor: the pointer points at the capture but shares ownership of the whole
    // holder.
    return std::shared_ptr<const CapturedAudio> (holder, &holder->capture);
}

void capAddressSpace (size_t extraBytes)
{
    rlimit limit {};
    getrlimit (RLIMIT_AS, &limit);
    // Only the soft limit moves. The hard limit stays, which lets uncapAddressSpace raise the soft
    // one back up to it.
    limit.rlim_cur = mappedBytes() + extraBytes;
    setrlimit (RLIMIT_AS, &limit);
}

void uncapAddressSpace()
{
    rlimit limit {};
    getrlimit (RLIMIT_AS, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit (RLIMIT_AS, &limit);
}

} // namespace kvr::test
