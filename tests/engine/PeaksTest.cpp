/*
 * Checks Peaks against a sample-by-sample definition: each bucket holds the minimum and maximum of
 * its samples over the chosen channels, with 0 always included. noiseCapture builds repeatable
 * noise, bruteForce recomputes the buckets directly, and expectSame compares bucket size and both
 * vectors exactly. The tests cover withBucket, the bucket that of picks from a width, the
 * per-channel cache that precompute fills at the 64-sample base level, cachedBase lookups, merged
 * coarsening, range clipping, a capped address space and precompute running beside a reader.
 */
#include "engine/overview/Peaks.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <thread>

using namespace kvr;

// Peaks are minima and maxima of the samples themselves: every comparison
// here is exact.

namespace
{
    // Seeded noise in [lo, hi), a different stretch on every channel.
    std::shared_ptr<const CapturedAudio> noiseCapture (int64_t numSamples, int channels, float lo = -1.0f,
                                                       float hi = 1.0f, uint64_t seed = 7)
    {
        // Seeded afresh on each call, so two captures built with the same arguments hold the same
        // samples.
        test::Rng rng (seed);
        juce::AudioBuffer<float> audio (channels, (int) numSamples);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < (int) numSamples; ++i)
                audio.setSample (ch, i, (float) rng.uniform (lo, hi));
        return test::makeCapture (std::move (audio));
    }

    // The definition, sample by sample.
    Peaks bruteForce (const CapturedAudio& capture, int bucket, int channel)
    {
        const int n = capture.audio.getNumSamples(), channels = capture.audio.getNumChannels();
        // A negative channel means all channels, and a channel past the last reads the last one:
        // channel 5 of 3 channels reads channel 2.
        const int first = channel < 0 ? 0 : std::min (channel, channels - 1);
        const int last = channel < 0 ? channels - 1 : first;
        Peaks p;
        p.bucket = bucket;
        // The last bucket may be partial: 1001 samples in buckets of 64 give 16 buckets, the last
        // holding 41 samples, and a bucket of 2000 gives just one.
        for (int start = 0; start < n; start += bucket)
        {
            // Starting from 0 rather than from the first sample keeps 0 inside every bucket, so
            // all-positive audio yields minima of 0.
            float lo = 0.0f, hi = 0.0f;
            for (int ch = first; ch <= last; ++ch)
                for (int i = start; i < std::min (n, start + bucket); ++i)
                {
                    lo = std::min (lo, capture.audio.getSample (ch, i));
                    hi = std::max (hi, capture.audio.getSample (ch, i));
                }
            p.mins.push_back (lo);
            p.maxs.push_back (hi);
        }
        return p;
    }

    void expectSame (const Peaks& got, const Peaks& expected, const std::string& what)
    {
        EXPECT_EQ (got.bucket, expected.bucket) << what;
        // Float vectors compared with ==, so each value must match bit for bit.
        EXPECT_EQ (got.mins, expected.mins) << what;
        EXPECT_EQ (got.maxs, expected.maxs) << what;
    }
}

TEST (Peaks, WithBucketIsMinAndMaxOfEachBucketAndZero)
{
    struct Fixture { const char* name; float lo, hi; };
    for (auto f : { Fixture { "mixed", -1.0f, 1.0f }, Fixture { "positive", 0.1f, 0.9f },
                    Fixture { "negative", -0.9f, -0.1f } })
    {
        const auto capture = noiseCapture (1001, 3, f.lo, f.hi);
        // Bucket 1 is one sample each and 2000 is longer than the capture; channel -1 is all
        // channels, 2 is the last and 5 lies past it.
        for (int bucket : { 1, 7, 64, 100, 2000 })
            for (int channel : { -1, 0, 2, 5 })
            {
                const auto what = std::string (f.name) + " bucket " + std::to_string (bucket) + " channel "
                                + std::to_string (channel);
                const auto got = Peaks::withBucket (*capture, bucket, channel);
                ASSERT_NE (got, nullptr) << what;
                expectSame (*got, bruteForce (*capture, bucket, channel), what);
            }
    }

    // All-positive audio leaves every minimum at 0, all-negative every maximum.
    const auto positive = Peaks::withBucket (*noiseCapture (500, 1, 0.1f, 0.9f), 10, 0);
    const auto negative = Peaks::withBucket (*noiseCapture (500, 1, -0.9f, -0.1f), 10, 0);
    // 500 samples in buckets of 10 give 50 buckets.
    EXPECT_EQ (positive->mins, std::vector<float> (50, 0.0f));
    EXPECT_EQ (negative->maxs, std::vector<float> (50, 0.0f));
}

TEST (Peaks, OfChoosesTheBucketFromTheWidth)
{
    // For 1000000 samples at width 4096, 244.1 samples a pixel round up to 245 and then to 4 base
    // buckets of 64, so 256; 1000000 / 256 = 3906.25 gives 3907 buckets. At 40960 samples the 10 a
    // pixel is below 64 and is read straight from the samples. A width of 1 gives 1000 a pixel,
    // rounded up to 1024. An empty capture yields bucket 1 and no buckets.
    struct Case { int64_t samples; int width, bucket; size_t count; };
    for (auto c : { Case { 100, 4096, 1, 100 },             // shorter than the width: a sample a bucket
                    Case { 1000000, 4096, 256, 3907 },      // 245 rounded up to 4 base buckets
                    Case { 262144, 4096, 64, 4096 },        // exactly the base level
                    Case { 4096 * 10, 4096, 10, 4096 },     // finer than the base: from the samples
                    Case { 1000, 0, 1024, 1 },              // a width below 1 counts as 1
                    Case { 1000, -5, 1024, 1 },
                    Case { 0, 4096, 1, 0 } })
    {
        const auto capture = noiseCapture (c.samples, 2);
        const auto got = Peaks::of (*capture, c.width, -1);
        ASSERT_NE (got, nullptr) << c.samples;
        EXPECT_EQ (got->bucket, c.bucket) << c.samples << " at " << c.width;
        EXPECT_EQ (got->mins.size(), c.count) << c.samples << " at " << c.width;
        EXPECT_EQ (got->maxs.size(), c.count) << c.samples << " at " << c.width;
        if (c.samples > 0)
            expectSame (*got, bruteForce (*capture, c.bucket, -1), "of " + std::to_string (c.samples));
    }
}

TEST (Peaks, BaseLevelIsCachedAndServedAsTheSameObject)
{
    // 64 * 4096 samples put the base level at exactly 64 per bucket for a width of 4096.
    const auto capture = noiseCapture (64 * 4096, 2);
    Peaks::precompute (*capture);
    // One entry for all channels under key -1, plus one for each of the two channels.
    ASSERT_EQ (capture->cache.size(), 3u);
    const auto all = capture->cache.at (-1), left = capture->cache.at (0), right = capture->cache.at (1);
    expectSame (*all, bruteForce (*capture, 64, -1), "all channels");
    expectSame (*right, bruteForce (*capture, 64, 1), "right");

    // Served from the cache, never recomputed: the very objects come back.
    EXPECT_EQ (Peaks::withBucket (*capture, 64, -1), all);
    EXPECT_EQ (Peaks::withBucket (*capture, 64, 0), left);
    // 262144 samples at width 4096 give bucket 64, so of also returns the cached base.
    EXPECT_EQ (Peaks::of (*capture, 4096, 1), right);
    Peaks::precompute (*capture);
    EXPECT_EQ (capture->cache.at (-1), all);
    EXPECT_EQ (capture->cache.at (0), left);

    // A channel past the last reads the last and is kept under the index asked for.
    const auto beyond = Peaks::withBucket (*capture, 64, 5);
    expectSame (*beyond, *right, "channel 5");
    // The channel-5 entry is a fourth cache entry, separate from the channel-1 one it matches.
    EXPECT_EQ (capture->cache.at (5), beyond);
    EXPECT_EQ (Peaks::withBucket (*capture, 64, 5), beyond);

    // Other sizes are never kept.
    Peaks::withBucket (*capture, 128, 0);
    // Still four entries: the bucket-128 result was not stored.
    EXPECT_EQ (capture->cache.size(), 4u);
}

TEST (Peaks, CachedBaseLooksUpAndNeverComputes)
{
    const auto capture = noiseCapture (64 * 300 + 5, 2);
    for (int channel : { -1, -3, 0, 1, 4 })
        EXPECT_EQ (Peaks::cachedBase (*capture, channel), nullptr) << channel;
    EXPECT_TRUE (capture->cache.empty()) << "a miss computes nothing";

    const auto left = Peaks::withBucket (*capture, 64, 0);
    EXPECT_EQ (Peaks::cachedBase (*capture, 0), left);
    // A single channel's entry does not answer a query for all channels.
    EXPECT_EQ (Peaks::cachedBase (*capture, -1), nullptr);

    Peaks::precompute (*capture);
    EXPECT_EQ (Peaks::cachedBase (*capture, 0), capture->cache.at (0));
    // Any negative channel looks under -1.
    EXPECT_EQ (Peaks::cachedBase (*capture, -2), capture->cache.at (-1));
    // A channel past the last finds the last channel's entry, as withBucket
    // would read the last channel.
    EXPECT_EQ (Peaks::cachedBase (*capture, 4), capture->cache.at (1));
    // The lookups above added no entries.
    EXPECT_EQ (capture->cache.size(), 3u);

    const auto none = noiseCapture (0, 2);
    EXPECT_EQ (Peaks::cachedBase (*none, -1), nullptr);
}

TEST (Peaks, MergedIsTheCoarserLevel)
{
    // 64 * 1000 + 17 samples give a base of 1001 buckets, the last holding 17; factor 1000 then
    // gives two buckets of 64000 and factor 5000 gives one.
    const auto capture = noiseCapture (64 * 1000 + 17, 3);
    const auto base = Peaks::withBucket (*capture, 64, -1);
    for (int factor : { 1, 3, 16, 1000, 5000 })
    {
        const auto coarse = Peaks::merged (*base, factor);
        ASSERT_NE (coarse, nullptr);
        expectSame (*coarse, bruteForce (*capture, 64 * factor, -1), "factor " + std::to_string (factor));
    }
    expectSame (*Peaks::merged (*base, 0), *base, "a factor below 1 counts as 1");
    // 64 times INT_MAX would overflow an int, so the bucket stops at the largest multiple of 64
    // that fits: 2147483647 / 64 * 64 = 2147483584.
    EXPECT_EQ (Peaks::merged (*base, std::numeric_limits<int>::max())->bucket, std::numeric_limits<int>::max() / 64 * 64)
        << "the bucket stays an int";
    EXPECT_TRUE (Peaks::merged (Peaks {}, 16)->mins.empty());
}

TEST (Peaks, CaptureWithoutSamplesCachesNothing)
{
    const auto capture = noiseCapture (0, 2);
    Peaks::precompute (*capture);
    EXPECT_TRUE (capture->cache.empty());

    const auto base = Peaks::withBucket (*capture, 64, -1);
    ASSERT_NE (base, nullptr);
    // Even with no samples the result has a bucket size of 1 and is never cached.
    EXPECT_EQ (base->bucket, 1);
    EXPECT_TRUE (base->mins.empty());
    EXPECT_TRUE (capture->cache.empty());
    // A range over no buckets is (0, 0).
    EXPECT_EQ (base->range (0, 100), std::make_pair (0.0f, 0.0f));
}

TEST (Peaks, RangeClipsItsEnds)
{
    // Buckets of 10 samples: bucket i has min -(i + 1) and max i + 1, the
    // last bucket covering samples 30 to 34 of a 35-sample capture.
    Peaks p;
    p.bucket = 10;
    p.mins = { -1, -2, -3, -4 };
    p.maxs = { 1, 2, 3, 4 };

    constexpr int64_t huge = std::numeric_limits<int64_t>::max();
    struct Case { const char* name; int64_t from, to; float lo, hi; };
    // The ends round outwards to whole buckets: 9 .. 21 covers buckets 0 to 2, so (-3, 3). Ranges
    // wholly outside are clamped to the first or last bucket rather than left empty. When to is at
    // or before from, only from's bucket is read: 25 falls in bucket 2. The int64 extremes work
    // without overflow.
    for (auto c : { Case { "one bucket", 10, 20, -2, 2 },
                    Case { "rounds outwards", 9, 21, -3, 3 },
                    Case { "before the start", -50, 5, -1, 1 },
                    Case { "past the end", 25, 1000, -4, 4 },
                    Case { "wholly before", -30, -10, -1, 1 },
                    Case { "wholly after", 500, 600, -4, 4 },
                    Case { "to before from", 25, 3, -3, 3 },
                    Case { "empty at from", 20, 20, -3, 3 },
                    Case { "everything", std::numeric_limits<int64_t>::min(), huge, -4, 4 } })
        EXPECT_EQ (p.range (c.from, c.to), std::make_pair (c.lo, c.hi)) << c.name;
}

// The longest capture there can be, on address space alone, in a child whose
// address space is capped: the first bucket vector cannot be had.
TEST (PeaksDeathTest, OutOfMemoryGivesNullAndCachesNothing)
{
    // The sanitizers reserve so much address space that the cap would stop them first.
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    // The capture only claims its length and never touches its samples, so building it costs no
    // memory.
    const auto capture = test::makeUntouchedCapture (2, CapturedAudio::maxSamples);
    ASSERT_NE (capture, nullptr);
    // The body runs in a child process, so its cache changes never reach this process. The child
    // exits 0 only if precompute stored nothing and both lookups returned null. std::_Exit skips
    // destructors and atexit handlers.
    EXPECT_EXIT (
    {
        test::capAddressSpace();
        Peaks::precompute (*capture);
        const bool empty = capture->cache.empty() && Peaks::withBucket (*capture, 64, 0) == nullptr
                        && Peaks::of (*capture, 4096, -1) == nullptr && capture->cache.empty();
        std::_Exit (empty ? 0 : 1);
    }, ::testing::ExitedWithCode (0), "");
}

TEST (PeaksThreads, PrecomputeAlongsideAReader)
{
    const auto capture = noiseCapture (64 * 2000, 2);
    // The reader alternates channels 0 and 1 while precompute inserts the same keys; each result
    // has 64 * 2000 / 64 = 2000 buckets.
    std::thread reader ([&]
    {
        for (int i = 0; i < 20; ++i)
        {
            auto p = Peaks::withBucket (*capture, 64, i % 2);
            ASSERT_NE (p, nullptr);
            EXPECT_EQ (p->mins.size(), 2000u);
        }
    });
    Peaks::precompute (*capture);
    reader.join();

    // Whichever insertion won, the values are the same.
    ASSERT_EQ (capture->cache.size(), 3u);
    for (int channel : { -1, 0, 1 })
        expectSame (*capture->cache.at (channel), bruteForce (*capture, 64, channel), std::to_string (channel));
}
