#pragma once

// Hand-made material for the change map: a tile grid whose scores are chosen
// tile by tile, and a spectrogram whose magnitudes are.

#include "engine/overview/Spectrogram.h"
#include "engine/regions/TileGrid.h"

#include <functional>

namespace kvr::test
{

/** What one tile of a hand-scored grid reads. */
struct ScoredTile
{
    float score = -40.0f;      // TileGrid::score at the grid's sensitivity
    float diffDb = 0.0f;       // B against A
    float refDb = -20.0f;      // the tile's level
    bool measured = true;      // false: residual below -96 dB, score -100 ("identical")
};

/** A grid of frames x bands whose score (f, b, sensitivityDb) is exactly the
    tile's score (-100 where not measured), whose diffDb and refDb are the
    tile's, and whose audibleDb is score + sensitivityDb. Built so that only
    the audibility term of the score counts: no band statistics, no loud
    frames, no broadband or mid-band term, level differences drowned by a
    huge band wander. */
TileGrid scoredGrid (int frames, int bands, float sensitivityDb,
                     const std::function<ScoredTile (int frame, int band)>& tileAt);

/** A spectrogram at the rate and hop with the bands of handMadeMap (a sixth
    of an octave each from 100 Hz up) and the given magnitudes in dB. */
Spectrogram handMadeSpectrogram (int frames, int bands, int hop, double sampleRate,
                                 const std::function<float (int frame, int band)>& magnitudeAt);

} // namespace kvr::test
