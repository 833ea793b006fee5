#pragma once

// Small, seeded fixtures for the difference map and its estimates: a pair
// aligned sample for sample, a bell EQ and a compressor to put on B, a
// hand-made map for the estimate's boundaries, and an environment variable
// set for the length of a scope.

#include "tests/support/SpanFixtures.h"
#include "engine/compare/DiffMap.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <optional>
#include <string>

namespace kvr::test
{

/** A map for B's rate and channels, measured with measureTiles. */
DiffMap measured (const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB, double sampleRate,
                  const Alignment& alignment);

/** x through a zero-phase bell: gainDb at centreHz, falling as a Gaussian in
    octaves with the given width (standard deviation). Filtered as one piece in
    the frequency domain, with enough padding that nothing wraps around. */
juce::AudioBuffer<float> withBell (const juce::AudioBuffer<float>& x, double sampleRate, double centreHz,
                                   double widthOctaves, double gainDb);

/** x through a feed-forward compressor linked across channels: a mean-square
    detector (attack 5 ms, release 60 ms) and a static curve of the given
    ratio above thresholdDb. */
juce::AudioBuffer<float> compressed (const juce::AudioBuffer<float>& x, double sampleRate, double thresholdDb,
                                     double ratio);

/** One tile of a hand-made map: band powers and cross spectrum. */
struct Tile
{
    float a = 1.0f, b = 1.0f, re = 1.0f, im = 0.0f;
};

/** A one-channel map of the given frames and bands at 48 kHz (hop 512),
    every frame matched, every tile from tileAt (frame, band). */
DiffMap handMadeMap (int frames, int bands, const std::function<Tile (int frame, int band)>& tileAt);

/** Sets (or, with nullopt, removes) an environment variable until the end of
    the scope, then puts back what was there. */
class ScopedEnv
{
public:
    ScopedEnv (const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv (const ScopedEnv&) = delete;
    ScopedEnv& operator= (const ScopedEnv&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

/** Whether two buffers hold the same samples, bit for bit. */
bool identical (const juce::AudioBuffer<float>& x, const juce::AudioBuffer<float>& y);

} // namespace kvr::test
