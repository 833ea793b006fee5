#include "engine/regions/RegionCache.h"

#include "engine/capture/Scratch.h"
#include "engine/compare/Comparison.h"
#include "engine/regions/EditRegions.h"
#include "engine/regions/Regions.h"

#include <new>
#include <utility>

namespace kvr
{
namespace
{
    template <typename T>
    int64_t floatsOf (const std::vector<T>& v)
    {
        return int64_t ((v.capacity() * sizeof (T) + 3) / 4);
    }

    int64_t floatsOf (const TileGrid& g)
    {
        return floatsOf (g.audibleDb) + floatsOf (g.diffDb) + floatsOf (g.refDb) + floatsOf (g.residualDb)
               + floatsOf (g.frameNullDb) + floatsOf (g.bandFloor) + floatsOf (g.bandSigma)
               + floatsOf (g.frameDelta) + floatsOf (g.midContrast) + floatsOf (g.midBand);
    }

    int64_t floatsOf (const EnvelopeGrid& e)
    {
        return floatsOf (e.deltaDb) + floatsOf (e.valid) + floatsOf (e.bandSpread) + floatsOf (e.bandMedian);
    }

    int64_t floatsOf (const FlaggedFrames& ff)
    {
        int64_t n = floatsOf (ff.overall) + floatsOf (ff.frameLevelDb) + floatsOf (ff.flags)
                    + floatsOf (ff.envelopeFlags);
        for (const auto& g : ff.channelGrids)
            n += floatsOf (g);
        for (const auto& e : ff.envelopes)
            n += floatsOf (e);
        return n;
    }

    bool complete (const Comparison& c)
    {
        return c.diffMap != nullptr && c.alignment != nullptr && c.b != nullptr;
    }
}

RegionCache::RegionCache (std::shared_ptr<const Comparison> comparison) : source (std::move (comparison))
{
}

std::optional<std::vector<ChangeRegion>> RegionCache::find (const DiffSettings& settings)
{
    if (source == nullptr || ! complete (*source))
        return std::vector<ChangeRegion> {};
    try
    {
        return settings.detail ? detail (settings.matchLevel) : overall (settings);
    }
    catch (...)
    {
        return std::nullopt;   // memory ran out: no list rather than a partial one
    }
}

std::vector<ChangeRegion> RegionCache::detail (bool matchLevel)
{
    const std::lock_guard<std::mutex> hold (lock);
    auto& regions = detailRegions[matchLevel ? 1 : 0];
    if (! regions)
        regions = findEditRegions (*source, matchLevel);
    return *regions;
}

std::vector<ChangeRegion> RegionCache::overall (const DiffSettings& settings)
{
    const std::lock_guard<std::mutex> hold (lock);
    if (frames && framesMatchLevel == settings.matchLevel)
    {
        // The grids, envelopes, median null, frame levels and envelope flags
        // are the ones flagFrames made for this map and level matching;
        // flagging again at the new sensitivity redoes every decision that
        // reads it, and nothing else.
        try
        {
            reflagFrames (*source->diffMap, settings.sensitivityDb, *frames);
        }
        catch (...)
        {
            frames.reset();   // the decisions may be half made
            throw;
        }
        return overallRegions (*source, *frames, settings.sensitivityDb);
    }

    frames.reset();   // let the other level matching's grids go before new ones are made
    auto made = flagFrames (*source->diffMap, settings, juce::Time::getMillisecondCounterHiRes());
    if (! made)
        throw std::bad_alloc();   // flagFrames' only failure
    auto regions = overallRegions (*source, *made, settings.sensitivityDb);
    if (floatsOf (*made) <= Scratch::ramBudgetFloats())
    {
        frames = std::move (made);
        framesMatchLevel = settings.matchLevel;
    }
    return regions;
}

int64_t RegionCache::heldFloats() const
{
    const std::lock_guard<std::mutex> hold (lock);
    int64_t n = frames ? floatsOf (*frames) : 0;
    for (const auto& regions : detailRegions)
        if (regions)
            n += floatsOf (*regions);
    return n;
}

} // namespace kvr
