#pragma once

// The tile readings of one comparison for one channel: what the change map
// colours its tiles by and writes in its readout under the pointer.
//
// Built by the editor whenever the comparison, the level matching or the
// channel changes, then only read: shared as std::shared_ptr<const Readings>
// by the editor and the change map, and alive while either holds it.

#include "engine/compare/Comparison.h"
#include "engine/compare/DiffMap.h"
#include "engine/regions/TileGrid.h"

#include <memory>

namespace kvr
{

struct Readings
{
    std::shared_ptr<const Comparison> comparison;   // the comparison read; may be null
    Compensation compensation;                      // level gain applied to A when tiles are read
    int channel = -1;                               // channel read; -1 = all channels
    TileGrid grid;                                  // computeGrid (map, channel, compensation)

    /** Stores the three and, when the comparison has a difference map, fills
        grid with computeGrid of that map, the channel and the compensation;
        otherwise the grid stays empty (no frames). A channel outside 0 to the
        map's channel count - 1, or any channel without a map, is stored as -1
        (all channels), so that no reader indexes a channel that is not there.
        The grid also has no frames when the map has none or memory ran out;
        such a grid must not be scored.

        Never null. Pure: reads only its arguments, touches no component and no
        session, so any thread may call it. It costs one full computeGrid
        (hundreds of milliseconds for ten minutes of stereo): the caller
        decides where it runs. */
    static std::shared_ptr<Readings> build (std::shared_ptr<const Comparison> comparison,
                                            const Compensation& compensation, int channel);
};

} // namespace kvr
