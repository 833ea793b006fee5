/*
 * Builds small hand-made pieces for grid and region tests: tiles from their levels in dB, one-tile
 * grids, shifted spans and a minimal comparison. Levels become linear power with 10^(dB/10) before
 * they are stored in a tile.
 */
#include "tests/support/GridFixtures.h"

#include "tests/support/TestMaterial.h"

#include <cmath>

namespace kvr::test
{

Tile tileOfLevels (float refDb, float residualDb, float diffDb)
{
    // These are powers, not amplitudes: refDb -20 gives 0.01. With diffDb 0 both signals read
    // 0.01, and residualDb -40 then gives re = 0.5·(0.02 − 0.0001) = 0.00995.
    const double louder = std::pow (10.0, refDb / 10.0);
    const double quieter = louder * std::pow (10.0, -std::abs (diffDb) / 10.0);
    // A non-negative diffDb makes B the louder side, so A takes the quieter power.
    const double a = diffDb >= 0.0f ? quieter : louder;
    const double b = diffDb >= 0.0f ? louder : quieter;
    // residual = a + b - 2·re at unity compensation
    const double re = 0.5 * (a + b - std::pow (10.0, residualDb / 10.0));
    return Tile { float (a), float (b), float (re), 0.0f };
}

TileGrid oneTileGrid (const GridTile& t)
{
    TileGrid g;
    g.frames = 1;
    g.bands = 1;
    g.audibleDb = { t.audibleDb };
    g.diffDb = { t.diffDb };
    g.refDb = { t.refDb };
    g.residualDb = { t.residualDb };
    // The frame's null is its residual against its level: -40 and -20 give -20.
    g.frameNullDb = { t.residualDb - t.refDb };
    g.bandFloor = { t.bandFloor };
    g.bandSigma = { t.bandSigma };
    g.levelFloor = t.levelFloor;
    g.frameDelta = { t.frameDelta };
    g.frameDeltaSigma = t.frameDeltaSigma;
    g.midContrast = { t.midContrast };
    g.midBand = { uint8_t (t.midBand ? 1 : 0) };
    return g;
}

Span movedSpan (int64_t bStart, int64_t bEnd, double offset)
{
    auto s = matchedSpan (bStart, bEnd);
    s.offset = offset;
    return s;
}

std::shared_ptr<const Comparison> comparisonOf (Alignment alignment, double sampleRate)
{
    // The silent B reaches the last span's bEnd, or is one sample long when there are no spans.
    const int length = alignment.spans.empty() ? 1 : int (alignment.spans.back().bEnd);
    juce::AudioBuffer<float> silence (1, length);
    silence.clear();

    auto c = std::make_shared<Comparison>();
    c->b = makeCapture (std::move (silence), sampleRate);
    c->alignment = std::make_shared<const Alignment> (std::move (alignment));
    return c;
}

float liftedDiff (float d)
{
    // The lift is 25 dB down (10^-2.5). With d = 0 the ratio is 1 and the result 0 dB. With d = 10
    // it is 1.0032 / 0.1032, about 9.88 dB, so the lift pulls large differences in slightly.
    const double lift = std::pow (10.0, -2.5);
    return float (10.0 * std::log10 ((1.0 + lift) / (std::pow (10.0, -d / 10.0) + lift)));
}

DiffMap column (int frames, const std::function<Tile (int)>& tileAt)
{
    // The band index is dropped: each frame has a single band, filled with tileAt (f).
    return handMadeMap (frames, 1, [&] (int f, int) { return tileAt (f); });
}

} // namespace kvr::test
