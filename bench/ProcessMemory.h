#pragma once

// What a call adds to the process's resident memory at its peak.

#include <cstdint>

namespace kvr::bench
{

/** Resets the process's peak resident size to its current size on
    construction; addedMb then reads how far the peak has risen since. */
class PeakMemory
{
public:
    PeakMemory();
    double addedMb() const;

private:
    int64_t startKb;
};

} // namespace kvr::bench
