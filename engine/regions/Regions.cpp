/*
 * Builds the change-region list of one comparison. findRegions checks for the map, alignment and
 * B, then takes the DETAIL edit regions or the OVERALL path. OVERALL flags frames and hands them
 * to overallRegions, which appends Level regions and the alignment's regions, sorts them by start,
 * merges neighbouring Levels and sets their edit-track change. Any exception becomes an empty
 * list.
 */
#include "engine/regions/Regions.h"

#include "engine/regions/AlignmentRegions.h"
#include "engine/compare/Comparison.h"
#include "engine/compare/DiffMap.h"
#include "engine/regions/EditRegions.h"
#include "engine/regions/FlaggedFrames.h"
#include "engine/regions/LevelRegions.h"

#include <algorithm>

namespace kvr
{
namespace
{
    void sortByStart (std::vector<ChangeRegion>& regions)
    {
        // The stable sort keeps creation order among equal starts.
        std::stable_sort (regions.begin(), regions.end(),
                          [] (const ChangeRegion& x, const ChangeRegion& y) { return x.bStart < y.bStart; });
    }

    std::vector<ChangeRegion> overall (const Comparison& comparison, const DiffSettings& settings)
    {
        const auto frames = flagFrames (*comparison.diffMap, settings, juce::Time::getMillisecondCounterHiRes());
        // An empty result from flagFrames gives an empty list.
        if (! frames)
            return {};
        return overallRegions (comparison, *frames, settings.sensitivityDb);
    }
}

std::vector<ChangeRegion> overallRegions (const Comparison& comparison, const FlaggedFrames& frames,
                                          float sensitivityDb)
{
    const DiffMap& map = *comparison.diffMap;
    std::vector<ChangeRegion> regions;
    appendLevelRegions (comparison, frames, sensitivityDb, regions);
    appendNewInB (*comparison.alignment, map.sampleRate, regions);
    appendRemoved (*comparison.alignment, regions);
    appendMoved (comparison, regions);
    sortByStart (regions);

    // Merging reads only each region's predecessor, so it needs the sort first.
    auto merged = mergeLevelRegions (regions, map.sampleRate);
    setLevelChanges (comparison.edit.get(), merged);
    return merged;
}

std::vector<ChangeRegion> findRegions (const Comparison& comparison, const DiffSettings& settings)
{
    if (comparison.diffMap == nullptr || comparison.alignment == nullptr || comparison.b == nullptr)
        return {};
    try
    {
        return settings.detail ? findEditRegions (comparison, settings.matchLevel) : overall (comparison, settings);
    }
    catch (...)
    {
        // Memory ran out: no list rather than a partial one.
        return {};
    }
}

} // namespace kvr
