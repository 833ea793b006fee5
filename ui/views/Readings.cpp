/*
 * Builds readings in one pass: the difference map pointer is read before the comparison is moved
 * into the result, whose stored comparison then keeps that map alive while computeGrid reads it.
 */
#include "ui/views/Readings.h"

namespace kvr
{

std::shared_ptr<Readings> Readings::build (std::shared_ptr<const Comparison> comparison,
                                           const Compensation& compensation, int channel)
{
    auto readings = std::make_shared<Readings>();
    const DiffMap* map = comparison != nullptr ? comparison->diffMap.get() : nullptr;

    readings->comparison = std::move (comparison);
    readings->compensation = compensation;
    readings->channel = map != nullptr && channel >= 0 && channel < map->channels ? channel : -1;
    if (map != nullptr)
        readings->grid = computeGrid (*map, readings->channel, compensation);
    return readings;
}

} // namespace kvr
