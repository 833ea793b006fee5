#pragma once

// Hand-made material for the tile grid, the difference envelopes and the
// regions taken from the alignment: tiles given by their levels, a grid of one
// tile with chosen statistics, matched spans at an offset and a comparison
// record holding only what those regions read.

#include "tests/support/DiffFixtures.h"
#include "engine/compare/Comparison.h"
#include "engine/regions/TileGrid.h"

#include <functional>
#include <memory>

namespace kvr::test
{

/** A tile of a hand-made map whose louder signal reads refDb, whose residual
    (at unity compensation) reads residualDb and whose B stands diffDb above A
    (below when negative). */
Tile tileOfLevels (float refDb, float residualDb, float diffDb = 0.0f);

/** B's masked difference when A and B are d dB apart and the masking threshold
    sits at B's level: both lifted by a floor 25 dB under it. */
float liftedDiff (float d);

/** A one-band map whose frames follow tileAt (frame); every frame matched. */
DiffMap column (int frames, const std::function<Tile (int frame)>& tileAt);

/** What one tile of a grid holds, with its band's statistics and its frame's
    series. */
struct GridTile
{
    float audibleDb = -20.0f;
    float diffDb = 0.0f;
    float refDb = -20.0f;
    float residualDb = -40.0f;
    float bandFloor = -120.0f;
    float bandSigma = 0.0f;
    float levelFloor = -200.0f;
    float frameDelta = 0.0f;
    float frameDeltaSigma = 0.0f;
    float midContrast = 0.0f;
    bool midBand = true;
};

/** A grid of one frame and one band holding the tile. */
TileGrid oneTileGrid (const GridTile& tile);

/** A matched span at the given offset (A position = B position + offset). */
Span movedSpan (int64_t bStart, int64_t bEnd, double offset);

/** A comparison holding only a silent mono B at the rate, as long as the
    alignment's last span reaches, and the alignment. */
std::shared_ptr<const Comparison> comparisonOf (Alignment alignment, double sampleRate = 48000.0);

} // namespace kvr::test
