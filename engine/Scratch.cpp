#include "engine/Scratch.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace kvr
{

int64_t Scratch::ramBudgetFloatsFor (int64_t physicalBytes)
{
    // A twelfth of memory in 4-byte floats, but never less than 1.6 GB of samples.
    return std::max<int64_t> (physicalBytes / 48, 400000000);
}

int64_t Scratch::ramBudgetFloats()
{
    return ramBudgetFloatsFor (int64_t (juce::SystemStats::getMemorySizeInMegabytes()) * 1048576);
}

} // namespace kvr
