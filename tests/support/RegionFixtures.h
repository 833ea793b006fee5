#pragma once

// Material for the region finder: comparisons assembled from A-on-B and B
// without kvr::compare, grids and envelopes written tile by tile so that a
// test states the scores and deviations it means, and two renders of the same
// mix that differ only by what a bounce leaves to chance.

#include "tests/support/DiffFixtures.h"
#include "engine/compare/Comparison.h"
#include "engine/regions/EnvelopeGrid.h"
#include "engine/regions/TileGrid.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace kvr::test
{

/** A comparison of B against A-on-B as given (B's rate and channel count, A-on-B
    already on B's timeline under the alignment): the difference map measured
    over B's channels with its level, tone and dynamics estimates, A-on-B left
    uncorrected, and, with tracks, the pitch, timing and edit tracks. A is B's
    capture. */
std::shared_ptr<Comparison> comparisonOfPair (const juce::AudioBuffer<float>& aOnB, const juce::AudioBuffer<float>& b,
                                              Alignment alignment, double rate = 48000.0, bool tracks = true);

/** The same with a hand-made map and no tracks: B silent, (frames - 1) × hop
    + hop / 4 samples long (what gives the map's frame count), mono unless the
    map has more channels. */
std::shared_ptr<Comparison> comparisonOfMap (DiffMap map, Alignment alignment);

/** A grid of frames × bands whose tile (f, k) scores exactly scoreAt (f, k) at
    a sensitivity of -30 dB through its audibility term alone (every other term
    out of reach), with refDb at -20 dB. */
TileGrid gridOfScores (int frames, int bands, const std::function<float (int frame, int band)>& scoreAt);

/** Envelopes of frames × bands in which every tile is valid, each band's
    median is 0 and its spread 0.1 dB, and deltaDb is deltaAt (f, k). */
EnvelopeGrid envelopeOf (int frames, int bands, const std::function<float (int frame, int band)>& deltaAt);

/** x rendered to 16 bits with its own triangular (TPDF, ±1 LSB) dither: two
    seeds make two bounces of the same mix. */
juce::AudioBuffer<float> bounced16 (const juce::AudioBuffer<float>& x, uint64_t seed);

/** x plus a reverb-like tail that differs with the seed: x convolved with
    decaying noise (1.2 s to -60 dB), independent per channel, whose energy
    sits levelDb under x's. */
juce::AudioBuffer<float> withRoomTail (const juce::AudioBuffer<float>& x, double rate, uint64_t seed, double levelDb);

} // namespace kvr::test
