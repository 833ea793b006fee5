/*
 * Checks engine results before the change map scans them. Each extentOf returns the frame and band
 * counts only when every per-frame and per-band list it checks is long enough, and a zero extent
 * otherwise. gridFits compares a tile grid against that extent and the lengths of the grid's own
 * lists.
 */
#include "ui/views/map/MapData.h"

namespace kvr::mapdata
{
namespace
{
    // Multiplies in size_t so that a count such as 100000 frames by 40000 bands does not overflow
    // int.
    size_t tiles (int frames, int bands)
    {
        return size_t (frames) * size_t (bands);
    }
} // namespace

Extent extentOf (const DiffMap& map)
{
    if (map.frames <= 0 || map.bands <= 0 || map.frameState.size() < size_t (map.frames)
        || map.bandLowHz.size() < size_t (map.bands) || map.bandHighHz.size() < size_t (map.bands))
        return {};
    return { map.frames, map.bands };
}

Extent extentOf (const Spectrogram& s)
{
    if (s.frames <= 0 || s.bands <= 0 || s.magnitudes.size() < tiles (s.frames, s.bands)
        || s.bandLow.size() < size_t (s.bands) || s.bandHigh.size() < size_t (s.bands))
        return {};
    return { s.frames, s.bands };
}

bool gridFits (const TileGrid& grid, const DiffMap& map)
{
    const auto e = extentOf (map);
    // A zero extent stands both for a map without frames and for one whose lists are short.
    if (e.frames == 0)
        return grid.frames == 0 || grid.bands == 0;
    if (grid.frames != e.frames || grid.bands != e.bands)
        return false;

    const size_t n = tiles (e.frames, e.bands);
    const size_t frames = size_t (e.frames), bands = size_t (e.bands);
    // frameDelta and midContrast may be empty; when present they must cover every frame, and
    // midBand is checked only together with midContrast.
    return grid.audibleDb.size() >= n && grid.diffDb.size() >= n && grid.refDb.size() >= n
           && grid.residualDb.size() >= n && grid.bandFloor.size() >= bands && grid.bandSigma.size() >= bands
           && (grid.frameDelta.empty() || grid.frameDelta.size() >= frames)
           && (grid.midContrast.empty() || (grid.midContrast.size() >= frames && grid.midBand.size() >= bands));
}

int64_t lengthOf (const CapturedAudio* capture)
{
    return capture != nullptr ? int64_t (capture->audio.getNumSamples()) : 0;
}

} // namespace kvr::mapdata
