#pragma once

// One comparison of two captures: A rendered onto B's timeline, what was
// measured between them, and the verdicts the region finder and the views
// read. Built by kvr::compare, then shared read-only.

#include "engine/Alignment.h"
#include "engine/CapturedAudio.h"
#include "engine/Workers.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>

namespace kvr
{

class ScratchBuffer;
struct DiffMap;
struct PitchTrack;
struct TimingTrack;
struct EditTrack;

/** The user's comparison settings, copied wherever they go. compare reads only
    matchTone and matchDynamics; the other fields steer the region finding. */
struct DiffSettings
{
    float sensitivityDb = -30.0f;   // -50 to -10
    bool matchLevel = true;
    bool matchTone = true;
    bool matchDynamics = true;
    bool detail = false;            // DETAIL instead of OVERALL
};

/** Never changed once compare has returned it. Every pointer is set except
    scratch, which is null when A-on-B lives in memory. A holder of the
    comparison, or of any one of its pointers, keeps what that pointer reaches
    alive: aOnB co-owns the cache files its channels point into. */
struct Comparison
{
    std::shared_ptr<const CapturedAudio> a;
    std::shared_ptr<const CapturedAudio> b;
    std::shared_ptr<const Alignment> alignment;
    std::shared_ptr<DiffMap> diffMap;
    std::shared_ptr<ScratchBuffer> scratch;              // declared before aOnB: the buffer goes first
    std::shared_ptr<juce::AudioBuffer<float>> aOnB;      // B's channels (at least 1) by B's length
    std::shared_ptr<const PitchTrack> pitch;
    std::shared_ptr<const TimingTrack> timing;
    std::shared_ptr<const EditTrack> edit;
    bool singleSource = false;   // B is one voice or instrument
    bool suitsDetail = false;    // singleSource, or enough untouched material nulls exactly

    /** n samples of A-on-B from B position bPos, times gain, into the nCh
        channels of dst (null entries skipped); output channel c reads A-on-B's
        channel min(c, last). Positions outside A-on-B read 0. Never allocates,
        never locks, never fails: safe on real-time audio threads. */
    void readA (int64_t bPos, int n, float* const* dst, int nCh, float gain) const;
};

} // namespace kvr
