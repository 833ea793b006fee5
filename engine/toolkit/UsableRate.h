#pragma once

#include <cmath>

namespace kvr
{

/** Whether a sample rate can be measured with: positive and finite. A stage
    given any other rate measures nothing rather than divide by it. */
inline bool usableRate (double rate)
{
    return std::isfinite (rate) && rate > 0.0;
}

} // namespace kvr
