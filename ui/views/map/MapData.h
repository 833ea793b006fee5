#pragma once

// What the change map may read of the engine's results. A result whose lists
// are shorter than its counts say is read as having no frames (or no bands),
// so that no scan of the map ever reads past a list.

#include "engine/capture/CapturedAudio.h"
#include "engine/compare/DiffMap.h"
#include "engine/overview/Spectrogram.h"
#include "engine/regions/TileGrid.h"

#include <cstdint>

namespace kvr::mapdata
{

/** The map's frames and bands when its band edges and frame marks are there
    for all of them; 0 and 0 otherwise. */
struct Extent
{
    int frames = 0;
    int bands = 0;
};

Extent extentOf (const DiffMap& map);
Extent extentOf (const Spectrogram& spectrogram);

/** The grid has the map's frames and bands and every list score and the
    readout read is as long as they need: anything else (an empty grid left
    when memory ran out, the grid of another map) must not be scored. A map
    without frames or bands fits only a grid as empty. */
bool gridFits (const TileGrid& grid, const DiffMap& map);

/** The capture's length in samples; 0 for none. */
int64_t lengthOf (const CapturedAudio* capture);

} // namespace kvr::mapdata
