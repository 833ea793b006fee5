// The comparison worker (align, compare, regions) and the regions found
// again after a settings change.

#include "session/SessionWorkers.h"

#include <cmath>

namespace kvr
{
namespace
{
    using CapturePtr = std::shared_ptr<const CapturedAudio>;
    using RegionsPtr = std::shared_ptr<const std::vector<ChangeRegion>>;

    const juce::String noMemoryToCompareText ("Not enough memory to compare A and B.");
    const juce::String noMemoryForRegionsText ("Not enough memory to list the changes.");

    // The list as it is published; null when memory ran out.
    RegionsPtr regionsFrom (std::optional<std::vector<ChangeRegion>> found)
    {
        if (! found)
            return nullptr;
        return std::make_shared<const std::vector<ChangeRegion>> (std::move (*found));
    }
}

// Takes A and B from their slots under the lock, then checks that they can be compared. It then
// waits for any earlier worker and starts a new one. That worker gets its own shared owners of
// both captures, so changes to the slots later cannot free what it reads.
void Session::startComparison()
{
    CapturePtr a, b;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        a = captures[A];
        b = captures[B];
    }
    const uint64_t generation = ++analysisGeneration;   // cancels the running comparison in every case
    // The generation was raised before these early returns, so a worker still running sees
    // current() turn false and clears analysisRunning itself when it stops.
    if (a == nullptr || b == nullptr)
        return;

    // Rates within half a hertz count as equal: 44100 and 44100.4 pass, 44100 and 48000 do not.
    if (std::abs (a->sampleRate - b->sampleRate) > 0.5)
    {
        const std::lock_guard<std::mutex> hold (mutex);
        lastError = "A and B have different sample rates.";
        return;
    }
    const int aChannels = a->audio.getNumChannels(), bChannels = b->audio.getNumChannels();
    // A mono side is accepted against any layout; otherwise the counts must match. So 1 against 6
    // passes, 2 against 2 passes, and 2 against 6 is refused.
    if (aChannels != 1 && bChannels != 1 && aChannels != bChannels)
    {
        const auto text = "A is " + a->layout.name + ", B is " + b->layout.name
                          + ": capture the same channel layout for both.";
        const std::lock_guard<std::mutex> hold (mutex);
        lastError = text;
        return;
    }

    // analysisLock is also taken by waitForAnalysis, so only one caller at a time joins
    // comparisonThread or assigns it a new thread.
    const std::lock_guard<std::mutex> serial (analysisLock);
    if (comparisonThread.joinable())
        comparisonThread.join();   // the cancelled comparison stops at its next check
    // Set before the thread starts so observers see the run at once; a failed start clears it
    // again below.
    analysisRunning.exchange (true);
    analysisProgress.exchange (0.0f);

    std::shared_ptr<const Alignment> reuse;
    DiffSettings settings;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        // The stored alignment is reused only if it was made from these exact capture objects,
        // compared by pointer.
        if (alignedFrom[A] == a && alignedFrom[B] == b)
            reuse = alignment;
        settings = diffSettings;
    }
    if (! startThread (comparisonThread, WorkerPoint::startComparisonThread, -1, "comparison",
                       [this, a, b, generation, reuse, settings] { comparisonWorker (a, b, generation, reuse, settings); }))
        analysisRunning.exchange (false);
}

void Session::comparisonWorker (std::shared_ptr<const CapturedAudio> a, std::shared_ptr<const CapturedAudio> b,
                                uint64_t generation, std::shared_ptr<const Alignment> reuse, DiffSettings settings)
{
    const uint32_t start = juce::Time::getMillisecondCounter();
    // current() needs no lock. stillTrue() reads the capture slots, so it must only be called with
    // mutex held.
    const auto current = [this, generation] { return analysisGeneration.load() == generation; };
    // Under mutex: what the worker made is still true of the slots.
    const auto stillTrue = [&] { return current() && captures[A] == a && captures[B] == b; };

    // The stages' fractions mapped onto the worker's part of 0 to 1, never
    // going backwards.
    float shown = 0.0f;
    // Each stage reports 0 to 1 and this maps it into its own band. Align with lo 0, span 0.3
    // turns 0.5 into 0.15; compare with lo 0.3, span 0.7 turns 0.5 into 0.65. A value below the
    // highest shown so far is not published. Returning current() lets a stage stop once the
    // generation moves on.
    const auto progressOver = [&] (float lo, float span) -> ProgressFn
    {
        return [&, lo, span] (float fraction)
        {
            const float p = lo + span * std::clamp (fraction, 0.0f, 1.0f);
            if (p > shown)
            {
                shown = p;
                analysisProgress.exchange (p);
            }
            at (WorkerPoint::comparisonProgress);
            return current();
        };
    };
    // No error and no change message: the newer request that caused the cancellation reports for
    // itself.
    const auto cancelled = [&] (const char* stage)
    {
        workers::log ("analysis cancelled in " + juce::String (stage) + " after " + workers::msSince (start) + " ms");
        analysisRunning.exchange (false);
    };
    // An empty alignment or a null comparison while current is memory that
    // ran out: said, never taken for "nothing in common".
    const auto outOfMemory = [&] (const char* stage)
    {
        {
            const std::lock_guard<std::mutex> hold (mutex);
            // The error is only reported while the slots still hold these captures; otherwise it
            // would describe a pair that is gone.
            if (stillTrue())
                lastError = noMemoryToCompareText;
        }
        analysisRunning.exchange (false);
        workers::log ("analysis out of memory in " + juce::String (stage) + " after " + workers::msSince (start) + " ms");
        sendChangeMessage();
    };

    const char* stage = "align";
    try
    {
        at (WorkerPoint::comparisonBegins);
        // With a reused alignment the align stage is skipped, and progress starts in the compare
        // band.
        std::shared_ptr<const Alignment> aligned = reuse;
        if (aligned == nullptr)
        {
            auto made = align (*a, *b, progressOver (0.0f, 0.3f));
            at (WorkerPoint::afterAlign);
            if (! current())
                return cancelled ("align");
            if (made.spans.empty())   // B has samples: only memory leaves no span
                return outOfMemory ("align");
            aligned = std::make_shared<const Alignment> (std::move (made));

            at (WorkerPoint::storeAlignment);
            // These are declared outside the locked block, so the old alignment and captures they
            // take over are released after the mutex is unlocked.
            std::array<CapturePtr, 2> replacedFrom;
            std::shared_ptr<const Alignment> replaced;
            {
                const std::lock_guard<std::mutex> hold (mutex);
                // If the slots changed, nothing is stored but the worker goes on; the stillTrue
                // check before publishing then drops the result.
                if (stillTrue())
                {
                    replacedFrom = std::exchange (alignedFrom, { a, b });
                    replaced = std::exchange (alignment, aligned);
                }
            }
        }

        stage = "compare";
        std::shared_ptr<const Comparison> comparison = compare (a, b, aligned, settings, progressOver (0.3f, 0.7f));
        if (! current())
            return cancelled ("compare");
        if (comparison == nullptr)
            return outOfMemory ("compare");

        stage = "regions";
        // The cache keeps the comparison, so recomputeRegions can find regions again for new
        // settings without comparing anew.
        const auto cache = std::make_shared<RegionCache> (comparison);
        DiffSettings used;
        {
            const std::lock_guard<std::mutex> hold (mutex);
            used = diffSettings;   // the settings now, not those the comparison started with
        }
        // Regions are found without holding the lock, then checked under it. If the settings
        // changed in between, the loop finds them again, so a published list always matches the
        // settings current at publish time.
        for (;;)
        {
            const RegionsPtr regions = regionsFrom (cache->find (used));

            at (WorkerPoint::storeComparison);
            // As above, whatever the exchanges push out is released after the lock is dropped.
            std::shared_ptr<const Comparison> replacedComparison;
            std::shared_ptr<RegionCache> replacedCache;
            RegionsPtr replacedRegions;
            {
                const std::lock_guard<std::mutex> hold (mutex);
                // The slots or the generation moved on: the result is dropped with no message.
                if (! stillTrue())
                {
                    analysisRunning.exchange (false);
                    return;
                }
                if (! workers::sameSettings (diffSettings, used))
                {
                    used = diffSettings;   // changed while the regions were found: find them again
                    continue;
                }
                replacedComparison = std::exchange (comparisonResult, comparison);
                replacedCache = std::exchange (regionCache, cache);
                replacedRegions = std::exchange (regionList, regions);
                // A null list still publishes the comparison and cache, so a later settings change
                // can try again through recomputeRegions.
                if (regions == nullptr)
                    lastError = noMemoryForRegionsText;
            }
            analysisProgress.exchange (1.0f);
            analysisRunning.exchange (false);
            workers::log ("analysis done in " + workers::msSince (start) + " ms ("
                          + juce::String ((juce::int64) b->audio.getNumSamples()) + " samples x "
                          + juce::String (b->audio.getNumChannels()) + " ch)");
            sendChangeMessage();
            return;
        }
    }
    catch (...)
    {
        // Memory ran out outside the engine's own guards.
        try
        {
            // Nested because outOfMemory builds strings and may itself throw; the fallback at
            // least clears the running flag.
            outOfMemory (stage);
        }
        catch (...)
        {
            analysisRunning.exchange (false);
        }
    }
}

//==============================================================================
void Session::recomputeRegions()
{
    // Runs on the caller's thread. It takes the current cache and settings, then uses the same
    // find-then-check loop as the worker.
    try
    {
        std::shared_ptr<RegionCache> cache;
        DiffSettings used;
        {
            const std::lock_guard<std::mutex> hold (mutex);
            cache = regionCache;
            used = diffSettings;
        }
        // A null cache means no comparison is published, and the loop is skipped.
        while (cache != nullptr)
        {
            const RegionsPtr regions = regionsFrom (cache->find (used));

            at (WorkerPoint::storeRegions);
            RegionsPtr replaced;
            {
                const std::lock_guard<std::mutex> hold (mutex);
                if (regionCache != cache)
                    break;   // the comparison went or was replaced, with regions of its own
                if (! workers::sameSettings (diffSettings, used))
                {
                    used = diffSettings;   // another change overtook this one: find them again
                    continue;
                }
                // replaced keeps the old list alive until after the unlock.
                replaced = std::exchange (regionList, regions);
                if (regions == nullptr)
                    lastError = noMemoryForRegionsText;   // the list of the old settings is gone: it was not theirs
            }
            break;
        }
    }
    catch (...)
    {
        workers::log ("regions: not enough memory to find them again");
        const std::lock_guard<std::mutex> hold (mutex);
        lastError = noMemoryForRegionsText;
    }
    // Sent on every path, including an early break and a failure to allocate.
    sendChangeMessage();
}

// Holding analysisLock keeps startComparison from assigning a new thread while this join runs.
void Session::waitForAnalysis()
{
    const std::lock_guard<std::mutex> serial (analysisLock);
    if (comparisonThread.joinable())
        comparisonThread.join();
}

} // namespace kvr
