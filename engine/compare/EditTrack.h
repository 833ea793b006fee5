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

/** The marks of every frame of an edit track, frame f standing for B
    position f × hop. */
struct EditMarks
{
    std::vector<float> change;      // mean absolute dB difference over the frame's active 50-cent bands
    std::vector<uint8_t> edited;    // 1: the frame has evidence or lies in a stretch
    std::vector<int8_t> channel;    // the channel holding over 70 % of the difference; -1 = spread (or mono)
    std::vector<uint8_t> evidence;  // EditTrack::Evidence bits
};

/** Per-frame edit evidence; every vector has floor (B length / hop) + 1
    entries. Its own marks compare B with A-on-B as rendered (Match Level off);
    levelMatched holds the same marks with A-on-B first brought to B's overall
    level by levelGain, the gain of the one compensation rule with Match Level
    on (compensationFor), so that a whole-clip gain is no edit there. Pitch,
    timing and stretch evidence read the same in both; which frames differ at
    all, their change, channel and level and degree evidence follow the
    level. Keeping both lets a change of Match Level re-run the region finding
    alone. */
struct EditTrack : EditMarks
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
    float nullShare = 0.0f;         // audible frames whose difference lies 90 dB below the louder signal
    EditMarks levelMatched;         // the marks against A-on-B × levelGain
    float levelGain = 1.0f;

    /** The marks that hold under the Match Level setting. */
    const EditMarks& marks (bool matchLevel) const noexcept { return matchLevel ? levelMatched : *this; }
};

/** The edit track's frame step at a sample rate: 10 ms, at least 1 sample. */
int editHop (double rate);

/** The edit track's FFT size at a sample rate: 43 ms rounded up to a power of
    two (2048 at 44.1 kHz, 4096 at 48 kHz). */
int editWindowSize (double rate);

/** Measures the edit track of B against aOnB, and its levelMatched marks
    against aOnB × levelGain (the gain Match Level applies to A, which compare
    takes from compensationFor). Frames outside every matched span never get
    evidence. pitch and timing may be null or empty: that evidence
    (and, without timing, every stretch) is then never found. The channels
    compared are the first min (channels of b, channels of aOnB); samples beyond
    the shorter buffer are never read. The spectra are taken of both signals
    times signalScale, a power of two (the comparison passes its
    DiffMap::signalScale, which keeps loud captures' band powers within
    float). A rate that is not a
    positive number gives a track of defaults.

    Returns null when the progress callback asked to stop (it is called with 0
    as a stop check) or when memory ran out; never otherwise. */
std::shared_ptr<EditTrack> measureEdit (const juce::AudioBuffer<float>& b,
                                        const juce::AudioBuffer<float>& aOnB,
                                        const Alignment& alignment,
                                        double rate,
                                        const PitchTrack* pitch,
                                        const TimingTrack* timing,
                                        float levelGain,
                                        const ProgressFn& progress,
                                        float signalScale = 1.0f);

} // namespace kvr
