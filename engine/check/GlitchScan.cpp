// The glitch scan's driver: runs the cut search and the click detector over
// all channels, merges what they found, pairs cuts and clicks, and widens the
// cuts to the channels that show them.

#include "engine/check/GlitchStages.h"
#include "engine/toolkit/UsableRate.h"

#include "engine/check/SampleLevels.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvr
{
namespace
{
    // Read once per process: the scan is too hot a path to ask the
    // environment on every call, and a variable set later changes nothing.
    bool stageTimingWanted()
    {
        static const bool wanted = std::getenv ("KVR_PROFILE") != nullptr;
        return wanted;
    }

}

namespace glitch
{
    bool byKindThenPosition (const Click& a, const Click& b) noexcept
    {
        if (a.kind != b.kind)
            return int32_t (a.kind) < int32_t (b.kind);
        if (a.position != b.position)
            return a.position < b.position;
        return a.channel < b.channel;
    }

    bool byPosition (const Click& a, const Click& b) noexcept
    {
        if (a.position != b.position)
            return a.position < b.position;
        if (a.kind != b.kind)
            return int32_t (a.kind) < int32_t (b.kind);
        return a.channel < b.channel;
    }

    std::vector<Click> mergeCandidates (std::vector<Click> candidates, double rate)
    {
        std::sort (candidates.begin(), candidates.end(), byKindThenPosition);

        // A click is one event even when the detector marks both of its edges;
        // a cut is one event on however many channels it shows.
        const int64_t clickGap = levels::truncatedSamples (0.02 * rate);
        const int64_t cutGap = levels::truncatedSamples (0.005 * rate);

        std::vector<Click> merged;
        merged.reserve (candidates.size());
        for (const auto& c : candidates)
        {
            if (! merged.empty())
            {
                auto& kept = merged.back();
                const int64_t gap = c.kind == Click::Kind::Click ? clickGap : cutGap;
                if (kept.kind == c.kind && c.position - kept.position < gap)
                {
                    const uint32_t mask = kept.channelMask | c.channelMask;
                    if (c.jumpDb > kept.jumpDb)
                        kept = c;
                    kept.channelMask = mask;
                    continue;
                }
            }
            merged.push_back (c);
        }
        std::sort (merged.begin(), merged.end(), byPosition);
        return merged;
    }
}

std::optional<std::vector<Click>> findClicks (const CapturedAudio& capture, const ProgressFn& callerProgress)
{
    const int numChannels = capture.audio.getNumChannels();
    const int64_t length = capture.audio.getNumSamples();
    const double rate = capture.sampleRate;
    if (numChannels < 1 || length < 4096 || ! usableRate (rate))
        return std::vector<Click> {};

    // A threaded stage ends the same way whether a report was refused or a
    // worker ran out of memory (either cancels its Workers); the refusals,
    // noted here, tell a stop from a failure.
    std::atomic<bool> refused { false };
    const auto ended = [&refused]() -> std::optional<std::vector<Click>>
    {
        if (refused.load())
            return std::vector<Click> {};
        return std::nullopt;
    };

    try
    {
        // The cut search reports its own fraction before the fixed ones that
        // follow it: shown through this, the caller's progress never goes
        // backwards.
        const ProgressFn progress = monotonic ([&callerProgress, &refused] (float fraction)
        {
            if (report (callerProgress, fraction))
                return true;
            refused.store (true);
            return false;
        });

        const bool timing = stageTimingWanted();
        const double started = juce::Time::getMillisecondCounterHiRes();
        size_t collected = 0;
        const auto stageDone = [&] (const char* stage)
        {
            if (timing)
                std::fprintf (stderr, "      findClicks: %-12s at %6.0f ms (%d candidates)\n", stage,
                              juce::Time::getMillisecondCounterHiRes() - started, int (collected));
        };

        // A cut search that stopped or ran out of memory ends the scan: what it
        // found so far would be a partial list.
        std::vector<Click> candidates;
        if (! glitch::findCuts (capture, candidates, progress))
            return ended();
        collected = candidates.size();
        stageDone ("cuts");

        if (! report (progress, 0.1f))
            return ended();

        const int numWorkers = glitch::spliceWorkerCount (std::getenv ("KVR_CLICK_THREADS"), numChannels);
        std::vector<std::vector<Click>> found ((size_t) numWorkers);
        Workers workers (numWorkers);
        workers.run ([&] (int worker)
        {
            workers.deal (worker, numChannels, [&] (int64_t ch)
            {
                glitch::findChannelClicks (capture.audio.getReadPointer (int (ch)), length, int (ch), numChannels,
                                           rate, workers, worker, progress, timing, found[size_t (worker)]);
            });
        }, Workers::Qos::followCaller);
        if (workers.stopped())
            return ended();

        for (const auto& list : found)
            candidates.insert (candidates.end(), list.begin(), list.end());
        collected = candidates.size();
        found.clear();
        stageDone ("splices");

        if (! report (progress, 0.97f))
            return ended();
        auto flags = glitch::mergeCandidates (std::move (candidates), rate);
        stageDone ("merged");

        if (! glitch::applyOpeningRule (flags, rate, progress))
            return ended();
        stageDone ("opened");

        std::vector<Click> partners;
        if (! glitch::findPartners (capture, flags, partners, progress))
            return ended();
        flags.insert (flags.end(), partners.begin(), partners.end());
        std::sort (flags.begin(), flags.end(), glitch::byPosition);
        glitch::pairDefinite (flags, rate);
        stageDone ("partners");

        widenChannels (capture, flags);
        stageDone ("widened");

        report (progress, 1.0f);   // the work is done: a refusal now changes nothing
        return flags;
    }
    catch (...)
    {
        return std::nullopt;
    }
}

} // namespace kvr
