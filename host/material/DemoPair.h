#pragma once

// Two versions of the same music with changes planted in the second: the
// pair kvr-host compares when it is given no files, and the tests' pair with
// known answers.
//
// B is made from A by, in B's order: cutting a stretch of A out, raising a
// band around 3 kHz by 4 dB over a stretch, inserting new material (at least
// about 3 s: a shorter insert is absorbed by the alignment's path costs) and
// adding a click. Every join is crossfaded over 5 ms, so the edits themselves
// click nowhere.

#include "host/material/Material.h"

#include <vector>

namespace kvr::material
{

/** Where the changes go, in seconds. */
struct DemoPlan
{
    double aSeconds = 60.0;        // A's length
    double cutAt = 8.0;            // on A's timeline: [cutAt, cutAt + cutSeconds) is removed
    double cutSeconds = 1.0;
    double boostFrom = 20.0;       // on B's timeline: +boostDb around boostHz
    double boostTo = 30.0;
    double boostHz = 3000.0;
    double boostDb = 4.0;
    double insertAt = 40.0;        // on B's timeline: insertSeconds of new material start here
    double insertSeconds = 4.0;
    double clickAt = 52.05;        // on B's timeline: one sample on the first channel, where the music lets
                                   // the single-clip check call it a sure click
    float clickSize = 0.3f;     // how far the sample is knocked, towards the other side of zero
    int channels = 2;
    double sampleRate = 48000.0;
    uint64_t seed = 1;
};

/** One planted change, as positions in samples on B's timeline (and, where it
    has one, on A's). */
struct PlantedChange
{
    enum class Kind
    {
        removed,     // A's [aStart, aEnd) is missing from B at bStart
        bandBoost,   // B louder over [bStart, bEnd) in a band
        newInB,      // [bStart, bEnd) of B is nowhere in A
        click        // one sample at bStart
    };

    Kind kind;
    int64_t bStart = 0, bEnd = 0;
    int64_t aStart = 0, aEnd = 0;
};

struct DemoPair
{
    juce::AudioBuffer<float> a, b;
    double sampleRate = 48000.0;
    std::vector<PlantedChange> planted;   // in B's order
};

/** The pair for a plan. The plan's times must be in order and inside the
    material (cut before the boost, the boost before the insert, the insert
    before the click, the click inside B). */
DemoPair makeDemoPair (const DemoPlan& plan = DemoPlan());

} // namespace kvr::material
