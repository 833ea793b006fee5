#pragma once

// Edited versions of test material for the alignment: stretches joined from
// several sources (cuts, inserts, excerpts, silence) and a fractional delay made
// with a long windowed sinc that is independent of the engine's own kernel.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvr
{
struct Alignment;
}

namespace kvr::test
{

/** A stretch of a source buffer, or of silence when source is null. */
struct Piece
{
    const juce::AudioBuffer<float>* source = nullptr;
    int64_t start = 0;
    int64_t length = 0;
};

/** The pieces one after the other, with the given channel count (each piece's
    channel c, or its last channel beyond its count). */
juce::AudioBuffer<float> join (const std::vector<Piece>& pieces, int numChannels);

/** The pieces one after the other, stereo, crossfaded over fade samples
    centred on each joint: the outgoing piece plays on and the incoming one
    starts early (samples beyond a source's ends read as 0). */
juce::AudioBuffer<float> crossfaded (const std::vector<Piece>& pieces, int64_t fade);

/** x delayed by delay samples (B(n) = x(n - delay)) through a 256-tap
    Blackman-windowed sinc; samples before x's start read as 0. */
juce::AudioBuffer<float> fractionalDelay (const juce::AudioBuffer<float>& x, double delay);

/** B for the benchmark: a with three edits at fixed fractions of its length:
    2 s cut at a quarter, 4 s of other material inserted at the half, 2 s cut at
    three quarters. */
juce::AudioBuffer<float> withFewEdits (const juce::AudioBuffer<float>& a, double sampleRate, uint64_t seed);

/** The alignment's spans (seconds at rate, offset and quality, or new) and
    removed parts of A, a line each: what a failing test prints. */
std::string describe (const Alignment& result, double rate);

} // namespace kvr::test
