// Where the host's render block lies inside capture B: checked in place
// after one search has placed a block, else searched for on a thread of its
// own by an exact sample search; or, when the caller knows the few offsets it
// can lie at, compared with B there on the caller's thread.

#include "session/SessionWorkers.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    // Every sample comparison allows this much (single precision); a probe
    // quieter than usable is silence and cannot be placed.
    constexpr float tolerance = 0.0001f;
    constexpr float usable = 0.001f;
    // Positions screened for the probe's loudest value at a time. Small
    // enough that a chunk with a chance match is rare even in noise, where
    // the loudest value turns up about every 5000 samples: the second look
    // at a chunk then costs next to nothing, and the search runs at the
    // speed of a plain pass over B.
    constexpr int64_t screenChunk = 256;

    bool sameBlock (const float* x, const float* y, int64_t n)
    {
        for (int64_t i = 0; i < n; ++i)
            if (! (std::abs (x[i] - y[i]) <= tolerance))
                return false;
        return true;
    }

    // Index of the largest magnitude, the first one on a tie; NaN never wins.
    int64_t loudestIndex (const float* x, int64_t n)
    {
        int64_t best = 0;
        float bestMagnitude = -1.0f;
        for (int64_t i = 0; i < n; ++i)
            if (std::abs (x[i]) > bestMagnitude)
            {
                bestMagnitude = std::abs (x[i]);
                best = i;
            }
        return best;
    }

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
            const float peak = std::abs (x[loudestIndex (x, numSamples)]);
            if (peak > loudest)
            {
                loudest = peak;
                channel = i;
            }
        }
        return loudest >= usable ? channel : -1;
    }

    int64_t saturatedAdd (int64_t a, int64_t b)
    {
        int64_t sum = 0;
        if (__builtin_add_overflow (a, b, &sum))
            return b > 0 ? INT64_MAX : INT64_MIN;
        return sum;
    }

    struct Found
    {
        int count = 0;       // 0, 1, or 2 for "more than once"
        int64_t start = 0;   // of the first match
    };

    // Every start s with the probe at s, up to the second one. Each position
    // is first screened by the probe's loudest sample alone, a chunk at a
    // time in a loop the compiler vectorises, so the search costs about one
    // comparison per sample of B; the whole probe is compared only where the
    // loudest sample matches.
    Found findProbe (const float* x, int64_t n, const std::vector<float>& probe, const std::atomic<bool>& closing)
    {
        Found found;
        const auto length = (int64_t) probe.size();
        if (length < 1 || length > n)
            return found;
        const int64_t k = loudestIndex (probe.data(), length);
        const float t = probe[(size_t) k];
        const float* y = x + k;   // y[s] = x[s + k]
        const int64_t last = n - length;

        for (int64_t from = 0; from <= last; from += screenChunk)
        {
            if (closing.load (std::memory_order_relaxed))
                return {};
            const int64_t to = std::min (last + 1, from + screenChunk);
            int hits = 0;
            for (int64_t s = from; s < to; ++s)
                hits += std::abs (y[s] - t) <= tolerance;
            if (hits == 0)
                continue;
            for (int64_t s = from; s < to; ++s)
            {
                if (! (std::abs (y[s] - t) <= tolerance) || ! sameBlock (x + s, probe.data(), length))
                    continue;
                if (++found.count == 2)
                    return found;
                found.start = s;
            }
        }
        return found;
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

    if (searchTarget.lock() != b)
    {
        searchTarget = b;
        probe.clear();
        probeLocation = -1;
        searchResult.exchange (none);
        knownOffset.exchange (none);
        searchOutcome.exchange (SearchOutcome::none);
    }

    const int bChannels = b->audio.getNumChannels();
    const int64_t bLength = b->audio.getNumSamples();

    // A block that continues the last placed one is placed in place.
    const int c = std::min (numInputs - 1, probeChannel);
    const int d = std::min (bChannels - 1, c);
    if (const int64_t known = knownOffset.load(); known != none && inputs[c] != nullptr)
    {
        int64_t p = 0, end = 0;
        if (! __builtin_add_overflow (location, known, &p) && ! __builtin_add_overflow (p, (int64_t) numSamples, &end)
            && p >= 0 && end <= bLength && sameBlock (inputs[c], b->audio.getReadPointer (d) + p, numSamples))
            return known;
    }

    // The block its search was for: that search's answer, no new search.
    if (probeLocation == location && (size_t) numSamples == probe.size() && inputs[c] != nullptr
        && sameBlock (inputs[c], probe.data(), numSamples))
        return searchResult.load();

    // A new probe: the loudest input channel.
    const int channel = loudestChannel (inputs, numInputs, numSamples);
    if (channel < 0)
        return none;   // silence cannot be placed

    try
    {
        probe.assign (inputs[channel], inputs[channel] + numSamples);
        std::vector<float> copy (probe);
        probeLocation = location;
        probeChannel = channel;
        searchResult.exchange (none);
        searchOutcome.exchange (SearchOutcome::none);
        searching.exchange (true);
        const int searched = std::min (bChannels - 1, channel);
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

bool Session::placeable (const float* const* inputs, int numInputs, int numSamples)
{
    return numSamples >= 1 && numInputs >= 1 && inputs != nullptr
           && loudestChannel (inputs, numInputs, numSamples) >= 0;
}

Session::Placement Session::placeAmong (const std::shared_ptr<const CapturedAudio>& b, const float* const* inputs,
                                        int numInputs, int numSamples, int64_t location, int64_t firstOffset,
                                        int64_t lastOffset)
{
    Placement answer;
    if (numSamples < 1 || numInputs < 1 || inputs == nullptr || b == nullptr || b->audio.getNumChannels() < 1
        || b->audio.getNumSamples() < 1)
        return answer;
    const int channel = loudestChannel (inputs, numInputs, numSamples);
    if (channel < 0)
        return answer;   // silence cannot be placed

    // The searched positions: the offsets' positions that hold the whole block.
    answer.outcome = SearchOutcome::notFound;
    const int64_t bLength = b->audio.getNumSamples();
    if (firstOffset > lastOffset || numSamples > bLength)
        return answer;
    const int64_t from = std::max<int64_t> (saturatedAdd (location, firstOffset), 0);
    const int64_t to = std::min<int64_t> (saturatedAdd (location, lastOffset), bLength - numSamples);

    const float* probe = inputs[channel];
    const float* x = b->audio.getReadPointer (std::min (b->audio.getNumChannels() - 1, channel));
    const int64_t k = loudestIndex (probe, numSamples);
    int count = 0;
    int64_t start = 0;
    for (int64_t s = from; s <= to; ++s)
    {
        if (! (std::abs (x[s + k] - probe[k]) <= tolerance) || ! sameBlock (x + s, probe, numSamples))
            continue;
        if (++count == 2)
        {
            answer.outcome = SearchOutcome::repeated;
            return answer;
        }
        start = s;
    }
    int64_t offset = INT64_MIN;
    if (count == 1 && ! __builtin_sub_overflow (start, location, &offset) && offset != INT64_MIN)
        answer = { offset, SearchOutcome::placed };
    return answer;
}

void Session::searchWorker (std::shared_ptr<const CapturedAudio> b, std::vector<float> probeCopy, int channel,
                            int64_t location)
{
    at (WorkerPoint::searchBegins);
    const Found found = findProbe (b->audio.getReadPointer (channel), b->audio.getNumSamples(), probeCopy, closing);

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
    searching.exchange (false);   // last: whoever sees it clear sees the answer
}

} // namespace kvr
