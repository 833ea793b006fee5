#include "tests/support/MapFixtures.h"

#include <cmath>

namespace kvr::test
{

TileGrid scoredGrid (int frames, int bands, float sensitivityDb,
                     const std::function<ScoredTile (int, int)>& tileAt)
{
    TileGrid g;
    g.frames = frames;
    g.bands = bands;
    const size_t tiles = size_t (frames) * size_t (bands);
    g.audibleDb.resize (tiles);
    g.diffDb.resize (tiles);
    g.refDb.resize (tiles);
    g.residualDb.resize (tiles);
    for (int f = 0; f < frames; ++f)
        for (int k = 0; k < bands; ++k)
        {
            const auto t = tileAt (f, k);
            const size_t i = size_t (f) * size_t (bands) + size_t (k);
            g.audibleDb[i] = t.score + sensitivityDb;
            g.diffDb[i] = t.diffDb;
            g.refDb[i] = t.refDb;
            g.residualDb[i] = t.measured ? -40.0f : -120.0f;
        }
    // The threshold is the sensitivity itself (the band floor sits far under
    // it and no tile is loud), and a wander of 1e6 dB leaves the level term
    // far below every score a test asks for.
    g.bandFloor.assign (size_t (bands), -120.0f);
    g.bandSigma.assign (size_t (bands), 1.0e6f);
    g.levelFloor = 1.0e9f;
    g.frameNullDb.assign (size_t (frames), -40.0f);
    return g;
}

Spectrogram handMadeSpectrogram (int frames, int bands, int hop, double sampleRate,
                                 const std::function<float (int, int)>& magnitudeAt)
{
    Spectrogram s;
    s.sampleRate = sampleRate;
    s.hop = hop;
    s.frames = frames;
    s.bands = bands;
    for (int k = 0; k < bands; ++k)
    {
        s.bandLow.push_back (float (100.0 * std::pow (2.0, k / 6.0)));
        s.bandHigh.push_back (float (100.0 * std::pow (2.0, (k + 1) / 6.0)));
    }
    s.magnitudes.resize (size_t (frames) * size_t (bands));
    for (int f = 0; f < frames; ++f)
        for (int k = 0; k < bands; ++k)
            s.magnitudes[size_t (f) * size_t (bands) + size_t (k)] = magnitudeAt (f, k);
    return s;
}

} // namespace kvr::test
