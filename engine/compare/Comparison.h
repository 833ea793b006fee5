#pragma once

// One comparison of two captures: A rendered onto B's timeline, what was
// measured between them, and the verdicts the region finder and the views
// read. Built by kvr::compare, then shared read-only.

#include "engine/alignment/Alignment.h"
#include "engine/capture/CapturedAudio.h"
#include "engine/toolkit/Workers.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>

namespace kvr
{

class ScratchBuffer;
struct DiffMap;
struct EditTrack;
struct PitchTrack;
struct TimingTrack;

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
    alive: aOnB co-owns the cache files its channels point into, so a reader
    that kept only aOnB can still read it after the comparison is gone. */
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

/** Compares B with A rendered on B's timeline by the alignment (which maps B
    onto A): renders A-on-B, measures the difference map and its estimates,
    corrects A-on-B's tone and dynamics when the settings ask and a difference
    was found, and measures the pitch, timing and edit tracks. Reads only
    matchTone and matchDynamics of the settings: the edit track is marked both
    as rendered and at the level compensationFor gives with Match Level on,
    so that the region finding serves either setting. A-on-B goes into cache files
    when B lives in cache files or when B's channels times its length exceed
    the memory budget; when those cannot be made it is held in memory.

    After each stage, when kvr::diagLog is set, it logs "compare: <stage> at
    <ms since the start> ms", stages in this order whether or not they had
    work: "aOnB render", "tiles 1", "tone", "dynamics", "tiles 2", "pitch",
    "single source", "timing", "edit".

    progress gets the fraction 0 to 1 of the whole job, never lower than the
    one before; false stops the comparison. Every report comes from the
    calling thread.

    Returns null when a, b or alignment is null (nothing logged, nothing
    reported), when the callback asked to stop, and when memory ran out; the
    last is logged through kvr::diagLog as "compare: out of memory in <stage>"
    so that it never passes for a stop. */
std::shared_ptr<Comparison> compare (std::shared_ptr<const CapturedAudio> a,
                                     std::shared_ptr<const CapturedAudio> b,
                                     std::shared_ptr<const Alignment> alignment,
                                     const DiffSettings& settings,
                                     const ProgressFn& progress);

/** Whether B is one voice or instrument: its channels carry one signal (B mono
    with A mono too; or, over every fourth sample, the channels' deviation from
    their mean is below a thousandth of the mean's energy, or all but the
    loudest channel hold below a thousandth of its energy), and at least 60 %
    of the pitch track's loud frames (mean square over B's summed channels of
    at least 1e-5, wholly inside B) carry a pitch reading. Silence fails. */
bool isSingleSource (int aChannels, const juce::AudioBuffer<float>& b, const PitchTrack& pitch);

} // namespace kvr
