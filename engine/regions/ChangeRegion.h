#pragma once

// One entry of the list of changes the user works through: a stretch of B
// that differs from A, material new in B, a part of A that B lacks, a stretch
// that moved in time, or a touched spot of one voice or instrument.

#include <cstdint>

namespace kvr
{

/** A plain value. Every region starts from these defaults before a step fills
    it: all zero except peakAudibleDb -100 and channel -1.

    Which channels a region concerns: those whose bits are set in channelBits
    when it is not zero; otherwise channel, or every channel when channel is
    negative. */
struct ChangeRegion
{
    enum class Kind : uint32_t
    {
        Level = 0,      // B differs in level or content over a stretch and a band range
        NewInB = 1,     // B holds material that A does not have
        Removed = 2,    // A holds material that B lacks: a point on B's timeline
        Pitch = 3,      // a pitch change; shown by the views, never found by the region finder
        Timing = 4,     // a stretch sits earlier or later against A than its neighbours
        Edited = 5      // B was touched here (one voice or instrument)
    };

    Kind kind = Kind::Level;
    int64_t bStart = 0;             // first sample on B's timeline
    int64_t bEnd = 0;               // end on B's timeline, exclusive; equals bStart for Removed
    int64_t aStart = 0;             // on A's timeline; 0 when no matched stretch holds the region
    int64_t aEnd = 0;
    float lowHz = 0.0f;             // frequency range; 0 when the kind has none
    float highHz = 0.0f;
    float levelDb = 0.0f;           // B against A, positive when B is louder (Level only)
    float peakAudibleDb = -100.0f;  // highest audible difference among the tiles of a Level region
    int32_t channel = -1;           // the one channel concerned; -1 for several or all
    uint32_t channelBits = 0;       // bit c for channel c (0 to 31); 0 when not attributed
    float channelShare = 0.0f;      // share of the difference energy in the strongest channel (Level only)
    float strength = 0.0f;          // accumulated evidence in dB·s (Level only)
    bool part = false;              // a Level region found mostly by the slow envelopes
    float pitchCents = 0.0f;        // pitch change of B against A
    float peakCents = 0.0f;         // largest pitch deviation within the region
    float timingMs = 0.0f;          // shift of B against A, positive when B is late (Timing only)
    float change = 0.0f;            // mean edit-track change over the region (Level and Edited)
};

} // namespace kvr
