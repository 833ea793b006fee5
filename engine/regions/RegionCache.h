#pragma once

// The change regions of one comparison for whatever settings the user moves
// through, without building again what does not depend on them. OVERALL spends
// nearly all of its time on the tile grids and slow envelopes of every
// channel, which depend on the difference map and the level matching alone;
// DETAIL reads nothing of the settings but the level matching. Kept beside
// the comparison by its owner, so that a change of sensitivity or mode costs
// only the decisions.

#include "engine/regions/ChangeRegion.h"
#include "engine/regions/FlaggedFrames.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kvr
{

struct Comparison;
struct DiffSettings;

/** findRegions for one comparison, with the settings-independent part kept
    between calls: the grids, envelopes and median null of the last level
    matching asked for (one at a time), and the DETAIL list of each level
    matching asked for. find gives the
    very list findRegions gives for the same comparison and settings, value
    for value, or says that memory ran out.

    What is kept stays within the memory budget of one capture
    (Scratch::ramBudgetFloats): grids larger than that are built for each call
    and let go, as findRegions does.

    Thread-safe: calls may come from any thread at once; they take the cache's
    own lock for as long as they read or rebuild it, so overlapping calls run
    one after another. Nothing here takes any other lock. */
class RegionCache
{
public:
    /** A null comparison finds no regions. */
    explicit RegionCache (std::shared_ptr<const Comparison> comparison);

    const std::shared_ptr<const Comparison>& comparison() const noexcept { return source; }

    /** The regions at these settings: the list findRegions gives (empty when
        nothing stands out or the comparison lacks its map, alignment or B).
        Unlike findRegions, memory that ran out is told apart: nullopt, and
        nothing of that call is kept. */
    std::optional<std::vector<ChangeRegion>> find (const DiffSettings& settings);

    /** What the cache holds now, in 4-byte units; for tests and benchmarks. */
    int64_t heldFloats() const;

private:
    std::vector<ChangeRegion> overall (const DiffSettings& settings);
    std::vector<ChangeRegion> detail (bool matchLevel);

    const std::shared_ptr<const Comparison> source;
    mutable std::mutex lock;
    std::optional<FlaggedFrames> frames;                       // lock: of framesMatchLevel
    bool framesMatchLevel = false;                             // lock
    std::optional<std::vector<ChangeRegion>> detailRegions[2];   // lock: by matchLevel
};

} // namespace kvr
