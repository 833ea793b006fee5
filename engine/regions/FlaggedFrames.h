#pragma once

// The first half of OVERALL mode, for versions of a mix: which frames of the
// difference map carry a difference that stands out of bounce-to-bounce
// randomness. A frame counts when its tiles score as changed on the grid of
// all channels, or when it lies in a stretch of seconds where some band's slow
// level envelope leaves its usual range on one side. Short gaps between
// flagged frames are bridged. The grids, envelopes and levels built on the
// way are kept for the level regions made from the flagged runs.

#include "engine/compare/DiffMap.h"
#include "engine/regions/EnvelopeGrid.h"
#include "engine/regions/TileGrid.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kvr
{

struct DiffSettings;

/** Everything one OVERALL region search knows about the frames of a map. */
struct FlaggedFrames
{
    Compensation compensation;            // A-on-B's level gain wherever tiles are read
    TileGrid overall;                     // all channels together
    std::vector<TileGrid> channelGrids;   // one per channel when the map has two or more, else empty
    float medianNullDb = -120.0f;
    std::vector<float> frameLevelDb;      // per frame: the louder of A and B per band, summed over the bands
    float referenceDb = -200.0f;          // median level of the matched frames above -70 dB; -200 without any
    int lastLoudFrame = 0;                // one past the last frame within 40 dB of the reference
    std::vector<EnvelopeGrid> envelopes;  // entry 0 all channels; entry c + 1 channel c when two or more
    std::vector<uint8_t> flags;           // per frame: 1 = carries a difference worth a region
    std::vector<uint8_t> envelopeFlags;   // per frame: 1 = inside a long one-sided slow level change
};

/** How far an envelope's running median at a tile lies from its band's usual
    value, in dB. */
inline float envelopeDeviation (const EnvelopeGrid& env, int frame, int band)
{
    return env.deltaDb[size_t (frame) * size_t (env.bands) + size_t (band)] - env.bandMedian[size_t (band)];
}

/** Whether such a deviation stands out of the band's wander: at least half a
    dB and at least four times the band's spread, which is never taken below
    0.1 dB so that a band that never moved does not make every hair a change. */
inline bool standsOut (const EnvelopeGrid& env, int band, float deviation)
{
    const float size = deviation < 0.0f ? -deviation : deviation;
    const float spread = env.bandSpread[size_t (band)];
    return size >= 0.5f && size / (spread > 0.1f ? spread : 0.1f) >= 4.0f;
}

/** Builds the compensation (from the settings' matchLevel), the grids and
    envelopes of all channels and of each channel, the median null, the frame
    levels and the flags of the map at the settings' sensitivity. The grids and
    envelopes are made together, spread over up to 8 workers. When the log
    hook is set it receives "regions: grid at N ms" and "regions: envelopes at
    N ms" once both are made, and "regions: frames at N ms" once the frames
    are flagged from the grid, timed from startMs (a
    juce::Time::getMillisecondCounterHiRes reading).

    Empty (nullopt) when memory ran out. A map without frames gives frames
    without flags. */
std::optional<FlaggedFrames> flagFrames (const DiffMap& map, const DiffSettings& settings, double startMs);

/** The decision part of flagFrames, on frames whose compensation, overall
    grid, envelopes and median null are in place: fills frameLevelDb,
    referenceDb, lastLoudFrame, flags and envelopeFlags. The envelopes have the
    map's frames and bands; the overall grid too. Spreads its frames and bands
    over up to 8 workers; throws std::bad_alloc when memory runs out. */
void flagFramesOf (const DiffMap& map, float sensitivityDb, FlaggedFrames& frames);

/** The decisions of flagFramesOf that read the sensitivity, on frames that
    flagFrames or flagFramesOf made for this map: the flags from the grid at
    sensitivityDb, the gaps bridged, the envelope flags added. The frame
    levels and the envelope flags, which do not depend on the sensitivity,
    are read as they are, so the flags are those flagFramesOf would give.
    Throws std::bad_alloc when memory runs out. */
void reflagFrames (const DiffMap& map, float sensitivityDb, FlaggedFrames& frames);

} // namespace kvr
