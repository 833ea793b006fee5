#pragma once

#include <cstdint>

namespace kvr
{

/** Where captures too long for memory keep their samples, and how long is too
    long. Static members only. */
class Scratch
{
public:
    /** The float samples, summed over channels, that one capture (or one buffer
        the comparison renders) may keep in memory: max(P / 48, 400,000,000)
        with P the physical memory in bytes, read at every call. */
    static int64_t ramBudgetFloats();

    /** The same budget for a machine of physicalBytes of memory. */
    static int64_t ramBudgetFloatsFor (int64_t physicalBytes);
};

} // namespace kvr
