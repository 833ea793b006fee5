#pragma once

// Where B was touched, every 10 ms: which frames differ from A rendered on B's
// timeline, by how much, on which channel, and what evidence backs each frame.

#include "engine/alignment/Alignment.h"
#include "engine/compare/PitchTrack.h"
#include "engine/compare/TimingTrack.h"
#include "engine/toolkit/Workers.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kvr
{

/** Per-frame edit evidence; every vector has floor (B length / hop) + 1
    entries, frame f standing for B position f × hop. */
struct EditTrack
{
    /** The evidence bits of an edited frame. */
    enum Evidence : uint8_t
    {
        pitch = 1,      // the pitch track reads at least 3 cents
        timing = 2,     // the timing track reads at least 0.5 ms
        level = 4,      // an octave of a channel differs by at least 1 dB over ±50 ms
        degree = 8,     // the mean change of the five frames around is at least 4 dB
        stretch = 16    // inside two close runs of similar timing offsets
    };

    int hop = 1;                    // max (1, lround (0.01 × rate))
    std::vector<float> change;      // mean absolute dB difference over the frame's active 50-cent bands
    std::vector<uint8_t> edited;    // 1: the frame has evidence or lies in a stretch
    std::vector<int8_t> channel;    // the channel holding over 70 % of the difference; -1 = spread (or mono)
    std::vector<uint8_t> evidence;  // Evidence bits
    float nullShare = 0.0f;         // audible frames whose difference lies 90 dB below the louder signal
};

/** The edit track's frame step at a sample rate: 10 ms, at least 1 sample. */
int editHop (double rate);

/** The edit track's FFT size at a sample rate: 43 ms rounded up to a power of
    two (2048 at 44.1 kHz, 4096 at 48 kHz). */
int editWindowSize (double rate);

/** Measures the edit track of B against aOnB. Frames outside every matched span
    never get evidence. pitch and timing may be null or empty: that evidence
    (and, without timing, every stretch) is then never found. The channels
    compared are the first min (channels of b, channels of aOnB); samples beyond
    the shorter buffer are never read. A rate that is not a positive number gives
    a track of defaults.

    Returns null when the progress callback asked to stop (it is called with 0
    as a stop check) or when memory ran out; never otherwise. */
std::shared_ptr<EditTrack> measureEdit (const juce::AudioBuffer<float>& b,
                                        const juce::AudioBuffer<float>& aOnB,
                                        const Alignment& alignment,
                                        double rate,
                                        const PitchTrack* pitch,
                                        const TimingTrack* timing,
                                        const ProgressFn& progress);

} // namespace kvr
