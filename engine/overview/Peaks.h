#pragma once

// The waveform overview of a capture: the lowest and highest sample of each
// bucket of samples, so that hours of audio can be drawn one bar per pixel
// column without touching every sample.

#include "engine/capture/CapturedAudio.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kvr
{

/** Minimum and maximum per bucket of one channel, or of all channels together.
    Shared as std::shared_ptr<Peaks> and never changed once built.

    Bucket i covers samples i·bucket to (i + 1)·bucket - 1 (the last one stops
    at the end of the capture); there are ceil(n / bucket) of them. 0 takes part
    in every minimum and maximum, so min <= 0 <= max in every bucket.

    Every operation takes a channel index, or a negative channel for all
    channels together; an index at or past the channel count reads the last
    channel. The 64-sample level is the base: it is kept in the capture's cache
    (under the key asked for, -1 for all channels), coarser levels are merged
    from it, finer ones are read from the samples.

    None of these throws. A null pointer means memory ran out; nothing is
    cached then. */
struct Peaks
{
    static constexpr int baseBucket = 64;

    int bucket = 1;              // samples per bucket, at least 1
    std::vector<float> mins;     // per bucket, min (lowest sample, 0)
    std::vector<float> maxs;     // per bucket, max (highest sample, 0)

    /** About width buckets over the whole capture: one sample per bucket when
        the capture is shorter than width; above 64 samples a bucket, a multiple
        of 64 merged from the cached base level. A width below 1 counts as 1. */
    static std::shared_ptr<Peaks> of (const CapturedAudio& capture, int width, int channel);

    /** Exactly bucketSize samples a bucket (at least 1). At 64 the result is the
        cached object, computed and cached on a miss. A capture without samples
        gives bucket 1 and no buckets, uncached. */
    static std::shared_ptr<Peaks> withBucket (const CapturedAudio& capture, int bucketSize, int channel);

    /** The cached 64-sample level of the channel (negative: all channels) when
        precompute or withBucket has stored it, else null. Never computes, so
        that a caller on the message thread can wait for the background scan
        instead of reading hours of samples; a channel at or past the channel
        count also finds the last channel's entry. */
    static std::shared_ptr<Peaks> cachedBase (const CapturedAudio& capture, int channel);

    /** A coarser level: every factor buckets of finer merged into one of
        factor · finer.bucket samples (factor taken into 1 to what keeps that
        an int). Null when memory ran out. */
    static std::shared_ptr<Peaks> merged (const Peaks& finer, int factor);

    /** (min, max) over the buckets covering samples from to to - 1. At least one
        bucket is always read: a range before the start reads the first bucket,
        one past the end the last, and to <= from still reads the bucket of from.
        (0, 0) without buckets. */
    std::pair<float, float> range (int64_t from, int64_t to) const;

    /** Fills the capture's cache with the base level of every channel and of all
        channels together, in one pass over the samples. Does the work once: the
        all-channel entry, inserted last, marks a capture as done. Nothing happens
        for a capture without channels or samples, or when memory runs out. */
    static void precompute (const CapturedAudio& capture);
};

} // namespace kvr
