#pragma once

// Capture A read on B's timeline.

#include "engine/alignment/Alignment.h"
#include "engine/capture/CapturedAudio.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kvr
{

/** Reads A as it sits on B's timeline: for each B position, A at that position
    plus its span's offset (fractional offsets through the 48-tap kernel), times
    the span's polarity and an overall gain; silence where B has material A
    lacks, and outside A. Built once, then only read: any number of threads may
    call read and gather at once, each with its own work buffer and its own
    part of the output. Keeps A and the alignment alive. */
class AlignedReader
{
public:
    /** How one span is resampled. */
    struct Kernel
    {
        int64_t whole = 0;          // floor of the span's offset
        bool integer = true;        // fraction below 1e-6: samples are copied
        std::vector<float> taps;    // the fractional-delay kernel; empty when integer
    };

    /** channels is raised to at least 1. Without a capture or an alignment
        every read is silence. */
    AlignedReader (std::shared_ptr<const CapturedAudio> a, int channels,
                   std::shared_ptr<const Alignment> alignment, float gain);

    /** n samples of A from aPos for output channel ch: A's channel ch (the last
        one beyond A's count, channel 0 of a mono A), or the average of all of
        A's channels when A has more channels than the reader and is not mono.
        Positions outside A read as 0. */
    void gather (int ch, int64_t aPos, int n, float* out) const;

    /** Fills dst[c][0, n) for c < nCh with A on B's timeline from bPos; null
        channels are skipped, channels from the reader's count on stay silent.
        work is the caller's scratch, grown to n + 48 samples when shorter (an
        allocation that may throw std::bad_alloc, the only failure). */
    void read (int64_t bPos, int n, float* const* dst, int nCh, std::vector<float>& work) const;

    int getNumChannels() const noexcept { return channels; }

private:
    std::shared_ptr<const CapturedAudio> a;
    int channels;
    std::shared_ptr<const Alignment> alignment;
    float gain;
    std::vector<Kernel> kernels;    // one per span, same index
};

} // namespace kvr
