#pragma once

#include <cmath>

namespace kvr
{

/** An energy in dB, formed in double: 10·log10(energy + 1e-30), so silence
    reads -300 dB rather than minus infinity. */
inline double energyDb (double energy)
{
    return 10.0 * std::log10 (energy + 1e-30);
}

} // namespace kvr
