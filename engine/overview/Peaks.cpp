/*
 * Builds the per-bucket minimum and maximum levels of a capture and keeps the 64-sample base level
 * in the capture's cache, keyed by channel and guarded by its cacheLock. Coarser levels are merged
 * from a base level instead of rereading samples, while finer ones are folded straight from the
 * samples and never cached. precompute stores every channel's base and the all-channel base in one
 * pass; withBucket stores a single entry on a miss; cachedBase only reads. Out-of-memory
 * exceptions are caught and become a null result or a missing cache entry.
 */
#include "engine/overview/Peaks.h"

#include <algorithm>
#include <limits>

namespace kvr
{
namespace
{
    // Every negative channel means all channels; they share one cache entry.
    int cacheKey (int channel)
    {
        return channel < 0 ? -1 : channel;
    }

    std::shared_ptr<Peaks> cached (const CapturedAudio& capture, int key)
    {
        std::lock_guard<std::mutex> lock (capture.cacheLock);
        const auto found = capture.cache.find (key);
        // The shared_ptr is copied while the lock is held, so the caller keeps the level alive
        // even if another thread replaces the entry afterwards.
        return found != capture.cache.end() ? found->second : nullptr;
    }

    std::shared_ptr<Peaks> emptyPeaks (int bucket, int64_t count)
    {
        auto peaks = std::make_shared<Peaks>();
        peaks->bucket = bucket;
        peaks->mins.assign ((size_t) count, 0.0f);
        peaks->maxs.assign ((size_t) count, 0.0f);
        return peaks;
    }

    int64_t bucketCount (int64_t numSamples, int64_t bucket)
    {
        // Ceiling division: 130 samples at 64 a bucket gives (130 + 63) / 64 = 3 buckets.
        return (numSamples + bucket - 1) / bucket;
    }

    // Folds each bucket's lowest and highest sample of x into mins and maxs,
    // which hold the running values (0 to begin with).
    void foldChannel (const float* x, int64_t numSamples, int bucket, float* mins, float* maxs)
    {
        const int64_t count = bucketCount (numSamples, bucket);
        for (int64_t i = 0; i < count; ++i)
        {
            const int64_t start = i * bucket;
            // Only the last bucket can be short: with 130 samples, bucket 2 starts at 128 and
            // reads 2 samples.
            const int len = (int) std::min<int64_t> (bucket, numSamples - start);
            const auto extremes = juce::FloatVectorOperations::findMinAndMax (x + start, len);
            mins[i] = std::min (mins[i], extremes.getStart());
            maxs[i] = std::max (maxs[i], extremes.getEnd());
        }
    }
}

std::shared_ptr<Peaks> Peaks::withBucket (const CapturedAudio& capture, int bucketSize, int channel)
{
    try
    {
        const int key = cacheKey (channel);
        const bool base = bucketSize == baseBucket;
        // Only the base size is looked up and stored; any other size is computed again on every
        // call.
        if (base)
            if (auto hit = cached (capture, key))
                return hit;

        const int64_t n = capture.audio.getNumSamples();
        if (n < 1)
            return emptyPeaks (1, 0);

        const int bucket = std::max (1, bucketSize);
        auto peaks = emptyPeaks (bucket, bucketCount (n, bucket));
        const int channels = capture.audio.getNumChannels();
        if (channels > 0)
        {
            // A negative channel folds every channel into the same buckets; an index past the end
            // reads the last channel.
            const int first = channel < 0 ? 0 : std::min (channel, channels - 1);
            const int last = channel < 0 ? channels - 1 : first;
            for (int ch = first; ch <= last; ++ch)
                foldChannel (capture.audio.getReadPointer (ch), n, bucket, peaks->mins.data(), peaks->maxs.data());
        }

        if (base)
        {
            std::lock_guard<std::mutex> lock (capture.cacheLock);
            // Two threads that miss together both compute, and the later store replaces the
            // earlier; each returns its own equal result.
            capture.cache[key] = peaks;
        }
        return peaks;
    }
    catch (...)
    {
        return nullptr;
    }
}

std::shared_ptr<Peaks> Peaks::of (const CapturedAudio& capture, int width, int channel)
{
    const int64_t n = capture.audio.getNumSamples();
    const int64_t columns = std::max<int64_t> (1, std::min<int64_t> (n, width));
    // For example, 100000 samples at width 500 gives wanted 200, which is above 64, so 1563 base
    // buckets merge 4 at a time into 391 buckets of 256 samples. For 300 samples, columns becomes
    // 300 and wanted becomes 1.
    const int64_t wanted = std::max<int64_t> (1, (n + columns - 1) / columns);
    if (wanted <= baseBucket)
        return withBucket (capture, (int) wanted, channel);

    const auto base = withBucket (capture, baseBucket, channel);
    if (base == nullptr)
        return nullptr;

    // Whole base buckets only, so the merged bucket is wanted rounded up to a
    // multiple of 64.
    const int64_t k = (wanted + baseBucket - 1) / baseBucket;
    return merged (*base, (int) k);
}

std::shared_ptr<Peaks> Peaks::cachedBase (const CapturedAudio& capture, int channel)
{
    const int key = cacheKey (channel);
    auto hit = cached (capture, key);
    const int channels = capture.audio.getNumChannels();
    // withBucket may have stored an out-of-range channel under its own key, so that key is tried
    // first; precompute only stores the real channels, so the last channel is the fallback.
    if (hit == nullptr && channels > 0 && key >= channels)
        hit = cached (capture, channels - 1);
    return hit;
}

std::shared_ptr<Peaks> Peaks::merged (const Peaks& finer, int factor)
{
    try
    {
        // The merged bucket must still count as an int.
        const int64_t k = std::clamp<int64_t> (factor, 1, std::numeric_limits<int>::max() / std::max (1, finer.bucket));
        const int64_t finerCount = (int64_t) finer.mins.size();
        auto coarse = emptyPeaks ((int) (k * finer.bucket), bucketCount (finerCount, k));
        for (size_t i = 0; i < coarse->mins.size(); ++i)
        {
            const int64_t from = (int64_t) i * k;
            const int len = (int) (std::min (from + k, finerCount) - from);
            coarse->mins[i] = std::min (0.0f, juce::FloatVectorOperations::findMinimum (finer.mins.data() + from, len));
            coarse->maxs[i] = std::max (0.0f, juce::FloatVectorOperations::findMaximum (finer.maxs.data() + from, len));
        }
        return coarse;
    }
    catch (...)
    {
        return nullptr;
    }
}

std::pair<float, float> Peaks::range (int64_t from, int64_t to) const
{
    if (mins.empty())
        return { 0.0f, 0.0f };

    const int64_t count = (int64_t) mins.size();
    const int64_t first = std::clamp<int64_t> (from / bucket, 0, count - 1);
    // Clamping to into 0..count·bucket keeps the rounding up from overflowing
    // and changes no result: an end below 1 or past the last bucket is
    // corrected either way.
    const int64_t last = std::clamp<int64_t> (to, 0, count * bucket);
    // With bucket 64, from 100 and to 200, first is 1 and end is ceil(200 / 64) = 4, so buckets 1
    // to 3 are read. With to 50, end becomes first + 1, so only bucket 1 is read.
    const int64_t end = std::max (std::min ((last + bucket - 1) / bucket, count), first + 1);

    float lo = 0.0f, hi = 0.0f;
    for (int64_t i = first; i < end; ++i)
    {
        lo = std::min (lo, mins[(size_t) i]);
        hi = std::max (hi, maxs[(size_t) i]);
    }
    return { lo, hi };
}

void Peaks::precompute (const CapturedAudio& capture)
{
    const int channels = capture.audio.getNumChannels();
    const int64_t n = capture.audio.getNumSamples();
    if (channels < 1 || n < 1)
        return;

    try
    {
        // Only the all-channel entry is checked, because it is stored after every channel's entry.
        if (cached (capture, -1) != nullptr)
            return;

        const int64_t count = bucketCount (n, baseBucket);
        auto all = emptyPeaks (baseBucket, count);
        std::vector<std::shared_ptr<Peaks>> perChannel;
        perChannel.reserve ((size_t) channels);

        for (int ch = 0; ch < channels; ++ch)
        {
            auto peaks = emptyPeaks (baseBucket, count);
            foldChannel (capture.audio.getReadPointer (ch), n, baseBucket, peaks->mins.data(), peaks->maxs.data());
            for (size_t i = 0; i < (size_t) count; ++i)
            {
                all->mins[i] = std::min (all->mins[i], peaks->mins[i]);
                all->maxs[i] = std::max (all->maxs[i], peaks->maxs[i]);
            }
            perChannel.push_back (std::move (peaks));
        }

        // The lock is taken only to publish, so cache readers never wait while the samples are
        // scanned.
        std::lock_guard<std::mutex> lock (capture.cacheLock);
        for (int ch = 0; ch < channels; ++ch)
            capture.cache[ch] = perChannel[(size_t) ch];
        capture.cache[-1] = all;   // last: its presence marks the capture as done
    }
    catch (...)
    {
        // Out of memory: the capture stays without its base level, which the
        // overview then computes on request.
    }
}

} // namespace kvr
