#pragma once

// Seeded material for the single-clip check: a clean clip (music that fades
// in and out, as a finished clip does) and the same clip with faults planted
// at known places, each with the flag the check must give for it.

#include "engine/check/ClickDetect.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvr::test
{

/** A planted fault and the flag it must give. */
struct PlantedFault
{
    const char* what;
    Click::Kind kind;
    int64_t position;        // where the flag must sit
    int64_t tolerance;       // how far from it, in samples
    uint32_t channelMask;    // the channels that must show it
    bool shownByDefault;     // whether filterClicks at default settings keeps it
};

/** Music of numSamples per channel with 20 ms raised-cosine fades at both
    ends: it starts and ends in silence. */
juce::AudioBuffer<float> makeCleanClip (int64_t numSamples, int numChannels, double sampleRate, uint64_t seed);

struct FaultyClip
{
    juce::AudioBuffer<float> audio;
    std::vector<PlantedFault> faults;
};

/** The clean clip of 12.5 s of stereo (the rate given) with, 1.5 s apart or
    more: single-sample clicks on each channel, a butt splice into other
    material, a hard cut to silence and back on both channels, a flat top at
    full scale, a sample at exactly 0 dBFS and a float over at 1.3. Positions
    are chosen near their nominal times where the music makes the fault
    plain (a cut where the wave is far from zero). */
FaultyClip makeFaultyClip (double sampleRate, uint64_t seed);

/** The clean material that makeFaultyClip plants its faults in. */
juce::AudioBuffer<float> makeFaultyClipBase (double sampleRate, uint64_t seed);

/** 12.5 s of dense stereo music (makeDenseMusic: tonal over short windows)
    with the 20 ms fades of makeCleanClip at both ends. */
juce::AudioBuffer<float> makeDenseClip (double sampleRate, uint64_t seed);

/** The dense clip with drop-outs to digital silence, each stop placed near a
    zero crossing (its step about 20 dB under the level before it): 50 ms to
    zeros on both channels at 2 s, 20 ms on the right channel at 4 s, an
    abrupt stop into 1 s of zeros at 6 s and a stop into 0.2 s of -130 dBFS
    noise at 9.5 s, the music coming back at once after each. Two faults per
    drop-out: the stop and its return, at the exact sample. */
FaultyClip makeDenseDropouts (double sampleRate, uint64_t seed);

/** A clip of at least 5 s (the dense clip, say) with nothing a user would call
    a cut planted: a 30 ms exponential fade into 2 s of zeros at 3 s and out
    of them at 5 s, and in the zeros a noise burst cut off after 120 ms of
    decay at 3.5 s and a gated snare with a 40 ms release at 4.2 s, on every
    channel. */
juce::AudioBuffer<float> withQuietEndings (juce::AudioBuffer<float> clip, double sampleRate, uint64_t seed);

/** A sine of the given frequency, peak amplitude and phase (radians at
    sample 0). */
juce::AudioBuffer<float> makeSine (int64_t numSamples, int numChannels, double sampleRate, double hz,
                                   double amplitude, double phase);

/** Pins, for its lifetime, the hardware thread count the scans see and the
    KVR_CLICK_THREADS variable (unset when clickThreads is null), and restores
    both afterwards. Tests outside the threaded suites pin one worker. */
class ScopedWorkers
{
public:
    explicit ScopedWorkers (int hardwareThreads, const char* clickThreads = nullptr);
    ~ScopedWorkers();
    ScopedWorkers (const ScopedWorkers&) = delete;
    ScopedWorkers& operator= (const ScopedWorkers&) = delete;

private:
    std::optional<std::string> savedClickThreads;
};

/** Every field of two flags, for comparing whole lists. */
bool sameFlag (const Click& a, const Click& b);

} // namespace kvr::test
