// Where the host's render block lies inside capture B: checked in place at
// the last offset found, else searched for. The first search of B runs on a
// thread of its own and leaves behind an index of the peaks of each of B's
// channels; with it, a block is looked up on the caller's thread among the
// few places of B that can hold it, and only a block the index cannot answer
// cheaply goes back to the search thread.

#include "session/PlacementSearch.h"
#include "session/SessionWorkers.h"

#include "engine/toolkit/Workers.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    using placement::Found;

    // Places of B that a lookup on the render thread may compare with the
    // block: well under a millisecond. A block whose value more places share
    // (rare outside long stretches of one level) is searched on the thread.
    constexpr size_t lookupBudget = 4096;

    // The loudest non-null input channel, the first on a tie; -1 when every
    // channel is null or quieter than usable (silence cannot be placed).
    int loudestChannel (const float* const* inputs, int numInputs, int numSamples)
    {
        int channel = -1;
        float loudest = -1.0f;
        for (int i = 0; i < numInputs; ++i)
        {
            if (inputs[i] == nullptr)
                continue;
            const float* x = inputs[i];
            const float peak = std::abs (x[placement::loudestIndex (x, numSamples)]);
            if (peak > loudest)
            {
                loudest = peak;
                channel = i;
            }
        }
        return loudest >= placement::usable ? channel : -1;
    }
}

int64_t Session::previewOffsetFor (const std::shared_ptr<const CapturedAudio>& b, const float* const* inputs,
                                   int numInputs, int numSamples, int64_t location)
{
    constexpr int64_t none = INT64_MIN;
    if (numSamples < 1 || numInputs < 1 || inputs == nullptr || b == nullptr || b->audio.getNumChannels() < 1
        || b->audio.getNumSamples() < 1 || searching.load())
        return none;

    if (searchThread.joinable())
        searchThread.join();   // it has ended: searching is clear

    const int bChannels = b->audio.getNumChannels();
    const int64_t bLength = b->audio.getNumSamples();
    if (searchTarget.lock() != b)
    {
        searchTarget = b;
        probe.clear();
        probeLocation = -1;
        searchResult.exchange (none);
        knownOffset.exchange (none);
        searchOutcome.exchange (SearchOutcome::none);
        peakIndexes.assign (size_t (bChannels), nullptr);
        peakIndexesMade = false;
    }

    // A block that continues the last placed one is placed in place.
    const int c = std::min (numInputs - 1, probeChannel);
    const int d = std::min (bChannels - 1, c);
    if (const int64_t known = knownOffset.load(); known != none && inputs[c] != nullptr)
    {
        int64_t p = 0, end = 0;
        if (! __builtin_add_overflow (location, known, &p) && ! __builtin_add_overflow (p, (int64_t) numSamples, &end)
            && p >= 0 && end <= bLength
            && placement::sameBlock (inputs[c], b->audio.getReadPointer (d) + p, numSamples))
            return known;
    }

    // The block its search was for: that search's answer, no new search.
    if (probeLocation == location && (size_t) numSamples == probe.size() && inputs[c] != nullptr
        && placement::sameBlock (inputs[c], probe.data(), numSamples))
        return searchResult.load();

    // A new probe: the loudest input channel.
    const int channel = loudestChannel (inputs, numInputs, numSamples);
    if (channel < 0)
        return none;   // silence cannot be placed
    const int searched = std::min (bChannels - 1, channel);

    try
    {
        probe.assign (inputs[channel], inputs[channel] + numSamples);
        probeLocation = location;
        probeChannel = channel;

        // Looked up at once where the channel's index answers within budget.
        if (const auto& index = peakIndexes[size_t (searched)])
            if (const auto found = index->find (b->audio.getReadPointer (searched), bLength, probe.data(),
                                                numSamples, lookupBudget))
                return settleSearch (*found, location);

        std::vector<float> copy (probe);
        searchResult.exchange (none);
        searchOutcome.exchange (SearchOutcome::none);
        searching.exchange (true);
        if (startThread (searchThread, WorkerPoint::startSearchThread, -1, "placement search",
                         [this, b, copy = std::move (copy), searched, location]() mutable
                         { searchWorker (b, std::move (copy), searched, location); }))
            return none;
    }
    catch (...)
    {
    }
    // No search runs: the block can be asked about again.
    probe.clear();
    probeLocation = -1;
    searchOutcome.exchange (SearchOutcome::notStarted);
    searching.exchange (false);
    return none;
}

int64_t Session::settleSearch (const placement::Found& found, int64_t location)
{
    int64_t offset = INT64_MIN;
    auto outcome = found.count == 2 ? SearchOutcome::repeated : SearchOutcome::notFound;
    if (found.count == 1 && ! __builtin_sub_overflow (found.start, location, &offset) && offset != INT64_MIN)
        outcome = SearchOutcome::placed;
    else
        offset = INT64_MIN;

    searchResult.exchange (offset);
    if (outcome == SearchOutcome::placed)
        knownOffset.exchange (offset);
    searchOutcome.exchange (outcome);
    return offset;
}

void Session::searchWorker (std::shared_ptr<const CapturedAudio> b, std::vector<float> probeCopy, int channel,
                            int64_t location)
{
    at (WorkerPoint::searchBegins);
    const float* x = b->audio.getReadPointer (channel);
    const int64_t n = b->audio.getNumSamples();
    const auto length = (int64_t) probeCopy.size();

    // The first search of b indexes its channels' peaks, once: a pass over
    // each like the scan's, and the lookups of every later block, whichever
    // channel is loudest in it, are then cheap. A channel whose index cannot
    // be had (memory, one level throughout) leaves its searches to the scan.
    if (! peakIndexesMade)
    {
        makePeakIndexes (*b);
        peakIndexesMade = ! closing.load();
    }
    const auto& index = peakIndexes[size_t (channel)];

    std::optional<Found> found;
    if (index != nullptr)
        found = index->find (x, n, probeCopy.data(), length, SIZE_MAX);
    if (! found)
        found = placement::scanFor (x, n, probeCopy.data(), length, closing);

    settleSearch (*found, location);
    searching.exchange (false);   // whoever sees it clear sees the answer
    {
        // A waiter checks `searching` under this lock: taking it here, after
        // the store, keeps the wake-up below from falling between its check
        // and its wait.
        const std::lock_guard<std::mutex> hold (searchEndLock);
    }
    searchEnded.notify_all();
}

// The channels side by side, as many at once as the engine's stages use.
void Session::makePeakIndexes (const CapturedAudio& b)
{
    const int channels = b.audio.getNumChannels();
    const int64_t n = b.audio.getNumSamples();
    Workers workers (workerCount (channels));
    workers.run ([&] (int worker)
    {
        workers.deal (worker, channels, [&] (int64_t c)
        {
            peakIndexes[size_t (c)] = placement::PeakIndex::build (b.audio.getReadPointer (int (c)), n, closing);
        });
    });
}

void Session::waitForSearch (std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold (searchEndLock);
    searchEnded.wait_for (hold, limit, [this] { return ! searching.load(); });
}

} // namespace kvr
