/*
 * Reads how far peak resident memory has grown from /proc/self/status, after clear_refs resets the
 * peak to the current size.
 */
#include "bench/ProcessMemory.h"

#include <cstring>
#include <fstream>
#include <string>

namespace kvr::bench
{
namespace
{
    // Parses the first status line starting with key; returns -1 when no line matches.
    int64_t procStatusKb (const char* key)
    {
        std::ifstream in ("/proc/self/status");
        std::string line;
        while (std::getline (in, line))
            if (line.rfind (key, 0) == 0)
                return std::stoll (line.substr (std::strlen (key)));
        return -1;
    }
}

PeakMemory::PeakMemory()
{
    std::ofstream ("/proc/self/clear_refs") << "5";   // peak := current
    startKb = procStatusKb ("VmRSS:");
}

double PeakMemory::addedMb() const
{
    // Both fields are in kB.
    return double (procStatusKb ("VmHWM:") - startKb) / 1024.0;
}

} // namespace kvr::bench
