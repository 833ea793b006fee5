// Where the host's render block lies inside capture B: checked in place at
// the last offset found, else searched for. Searches run on a thread of their
// own. Beside them, once the first search of slot B's capture has answered, a
// second thread indexes the keys of each of its channels; until the index is
// whole every block is scanned for, and a scan that sees it become whole asks
// it instead. Once it is, a block is looked up on the caller's thread among
// the few places of B that can hold it, in turns with a scan, and only a
// block that needs more than the render thread's share goes on on the
// search thread.

#include "session/PlacementSearch.h"
#include "session/SessionWorkers.h"

#include "engine/toolkit/Workers.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
struct Session::PlacementIndex
{
    std::weak_ptr<const CapturedAudio> of;
    std::vector<std::shared_ptr<const placement::KeyIndex>> channels;
};

namespace
{
    using placement::Found;

    // Whether weak was taken from strong: asked for every block, by the
    // pointers' shared owner, not by a lock() that takes and drops a
    // reference. An owner kept by weak is never another capture's, so the
    // answer is lock()'s.
    template <typename T>
    bool isOf (const std::weak_ptr<T>& weak, const std::shared_ptr<T>& strong)
    {
        return ! weak.owner_before (strong) && ! strong.owner_before (weak);
    }

    struct Loudest
    {
        int channel = -1;            // -1: every channel is null or quieter than usable
        placement::Peak peak;        // channel's loudest magnitude, and where it lies
        bool preferredUsable = false;
    };

    // The loudest non-null input channel, the first on a tie (silence cannot
    // be placed), and whether the preferred one carries usable sound: one
    // read of each channel on the render thread's path.
    Loudest loudestChannel (const float* const* inputs, int numInputs, int numSamples, int preferred)
    {
        Loudest result;
        float loudest = -1.0f;
        for (int i = 0; i < numInputs; ++i)
        {
            if (inputs[i] == nullptr)
                continue;
            const auto peak = placement::peakOf (inputs[i], numSamples);
            if (i == preferred)
                result.preferredUsable = peak.magnitude >= placement::usable;
            if (peak.magnitude > loudest)
            {
                loudest = peak.magnitude;
                result.channel = i;
                result.peak = peak;
            }
        }
        if (! (loudest >= placement::usable))
            result.channel = -1;
        return result;
    }
}

int64_t Session::previewOffsetFor (const std::shared_ptr<const CapturedAudio>& b, const float* const* inputs,
                                   int numInputs, int numSamples, int64_t location, bool* answered)
{
    constexpr int64_t none = INT64_MIN;
    bool ownAnswer = true;
    if (answered == nullptr)
        answered = &ownAnswer;
    *answered = ! searching.load();
    if (numSamples < 1 || numInputs < 1 || inputs == nullptr || b == nullptr || b->audio.getNumChannels() < 1
        || b->audio.getNumSamples() < 1 || ! *answered)
        return none;

    if (searchThread.joinable())
        searchThread.join();   // it has ended: searching is clear
    if (searchAbandoned.exchange (false))
    {
        // Stopped before it could answer: its block is a new one again.
        probe.clear();
        probeLocation = -1;
    }
    if (indexThread.joinable() && ! indexing.load())
        indexThread.join();

    const int bChannels = b->audio.getNumChannels();
    const int64_t bLength = b->audio.getNumSamples();
    if (! isOf (searchTarget, b))
    {
        searchTarget = b;
        probe.clear();
        probeLocation = -1;
        searchResult.exchange (none);
        knownOffset.exchange (none);
        searchOutcome.exchange (SearchOutcome::none);
        targetSearched = false;
    }

    // The first search's answer is in: b's index is made beside the next
    // ones, if b is slot B's.
    if (targetSearched)
        startIndex (b);

    // Silence cannot be placed, by any path: B's silence would confirm it
    // anywhere, in place at the last offset too, and the pass would keep
    // that offset. A block that continues the last placed one is placed in
    // place by a channel that carries it: the probe's, unless that one is
    // silent here.
    const int probed = std::min (numInputs - 1, probeChannel);
    const auto loudest = loudestChannel (inputs, numInputs, numSamples, probed);
    const int channel = loudest.channel;
    if (channel < 0)
        return none;
    const int c = loudest.preferredUsable ? probed : channel;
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
    const int searched = std::min (bChannels - 1, channel);

    try
    {
        probe.assign (inputs[channel], inputs[channel] + numSamples);
        probeLocation = location;
        probeChannel = channel;

        // Looked up at once where b's index is whole, raced against a scan
        // within the work the render thread may do; what that cannot answer
        // (a block of which many samples lie near the edges of their cells,
        // one shaped as a great many places of B are) goes on on the search
        // thread where it left off.
        std::shared_ptr<const placement::KeyIndex> index;
        {
            const std::lock_guard<std::mutex> hold (indexLock);
            if (placementIndex != nullptr && isOf (placementIndex->of, b))
                index = placementIndex->channels[size_t (searched)];
        }
        // The probe is lent to the search, and copied only for a search
        // that goes on on its own thread: most blocks are answered here.
        const auto at = placement::placeOf (probe.data(), numSamples, loudest.peak);
        placement::BlockSearch search (index, std::move (probe), at);
        if (search.looksUp())
            if (const auto found = search.run (placement::Samples (b->audio.getReadPointer (searched), bLength),
                                               placement::renderWork, closing))
            {
                probe = std::move (search).block();
                return settleSearch (*found, location);
            }
        probe = search.block();

        searchResult.exchange (none);
        searchOutcome.exchange (SearchOutcome::none);
        searching.exchange (true);
        {
            // A search for slot B's capture stops when the slot lets it go
            // (once searching is set, which the slot's operations look at).
            const std::lock_guard<std::mutex> hold (mutex);
            searchOfSlotB = captures[B] == b;
            searchStop.exchange (closing.load());
        }
        *answered = false;
        if (startThread (searchThread, WorkerPoint::startSearchThread, -1, "placement search",
                         [this, b, search = std::move (search), searched, location]() mutable
                         { searchWorker (b, std::move (search), searched, location); }))
        {
            targetSearched = true;
            return none;
        }
    }
    catch (...)
    {
        *answered = false;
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

void Session::searchWorker (std::shared_ptr<const CapturedAudio> b, placement::BlockSearch search, int channel,
                            int64_t location)
{
    at (WorkerPoint::searchBegins);
    const placement::Samples samples (b->audio.getReadPointer (channel), b->audio.getNumSamples());

    // A block asked about before b's index was whole is scanned for; a scan
    // that sees the index become whole leaves off and takes it up, as the
    // render waits for this answer (the scan so far counts towards the
    // lookups' share).
    std::optional<Found> found;
    if (search.looksUp())
        found = search.run (samples, SIZE_MAX, searchStop);
    else
    {
        found = search.run (samples, SIZE_MAX, scanLeaves);
        if (! found && ! searchStop.load())
        {
            std::shared_ptr<const placement::KeyIndex> index;
            {
                const std::lock_guard<std::mutex> hold (indexLock);
                if (placementIndex != nullptr && placementIndex->of.lock() == b)
                    index = placementIndex->channels[size_t (channel)];
            }
            if (index != nullptr)
            {
                at (WorkerPoint::searchLeavesScan);
                search.adopt (std::move (index));
            }
            found = search.run (samples, SIZE_MAX, searchStop);
        }
    }

    // A search told to stop may have been cut short: it answers nothing.
    if (searchStop.load() || ! found)
        searchAbandoned.exchange (true);
    else
        settleSearch (*found, location);
    b.reset();   // the capture may go before the flag says the search is done
    searching.exchange (false);   // whoever sees it clear sees the answer
    {
        // A waiter checks `searching` under this lock: taking it here, after
        // the store, keeps the wake-up below from falling between its check
        // and its wait.
        const std::lock_guard<std::mutex> hold (searchEndLock);
    }
    searchEnded.notify_all();
}

// Once for each capture B and generation: a capture that is not slot B's
// (an old comparison's, still rendered) is only ever scanned, and an index
// that could not be made is not tried again for the same capture.
void Session::startIndex (const std::shared_ptr<const CapturedAudio>& b)
{
    // Started for b already: asked on every call, answered without the lock.
    if (indexStartedGeneration == indexGeneration.load() && isOf (indexStarted, b))
        return;
    if (indexing.load() || indexThread.joinable())
        return;   // the last one is still stopping: a later block starts it
    uint64_t generation = 0;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        generation = indexGeneration.load();
        if (captures[B] != b || (indexStarted.lock() == b && indexStartedGeneration == generation))
            return;
        // Under mutex: an operation that lets b go after this raises the
        // stop flag again.
        indexStop.exchange (false);
    }
    // No search runs (this thread starts them once the last has ended): the
    // next scan goes on until this index is whole.
    scanLeaves.exchange (closing.load());
    indexStarted = b;
    indexStartedGeneration = generation;
    indexing.exchange (true);
    if (! startThread (indexThread, WorkerPoint::startIndexThread, -1, "placement index",
                       [this, b, generation] { indexWorker (b, generation); }))
        indexing.exchange (false);
}

void Session::indexWorker (std::shared_ptr<const CapturedAudio> b, uint64_t generation)
{
    at (WorkerPoint::indexBegins);
    try
    {
        auto made = std::make_shared<PlacementIndex>();
        made->of = b;
        const int channels = b->audio.getNumChannels();
        const int64_t n = b->audio.getNumSamples();
        made->channels.resize (size_t (channels));
        // The channels over as many threads as the engine's stages use.
        Workers workers (std::min (workerCount(), channels));
        workers.run ([&] (int worker)
        {
            workers.deal (worker, channels, [&] (int64_t c)
            {
                made->channels[size_t (c)] = placement::KeyIndex::build (b->audio.getReadPointer (int (c)), n,
                                                                         indexStop);
            });
        });
        if (! indexStop.load() && ! closing.load())
        {
            std::shared_ptr<const PlacementIndex> replaced;
            const std::lock_guard<std::mutex> hold (indexLock);
            if (indexGeneration.load() == generation)
            {
                replaced = std::move (placementIndex);
                placementIndex = std::move (made);
                // After the store under the lock: a scan that leaves off
                // finds the index.
                scanLeaves.exchange (true);
            }
        }
    }
    catch (...)
    {
        // Memory ran out: the searches go on scanning.
    }
    b.reset();   // the capture may go before the flag says the worker is done
    indexing.exchange (false);
}

void Session::waitForSearch (std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold (searchEndLock);
    searchEnded.wait_for (hold, limit, [this] { return ! searching.load(); });
}

} // namespace kvr
