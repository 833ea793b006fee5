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

/** The highest sample rate a capture may have, in Hz (768 kHz included).
    Every stage sizes its windows from the rate with no bound of its own, so
    the time and memory of an analysis grow with it: the session refuses a
    capture above this rate, and the host refuses such files before
    decoding them. */
constexpr double maxCaptureRate = 768000.0;

} // namespace kvr
