/*
 * Places capture A on B's timeline sample by sample. The constructor turns each span's offset into
 * a kernel stored at the span's own index. read finds the spans overlapping the requested B range
 * and, for each, asks gather for A's samples at the shifted position. It either copies them
 * directly or filters them through the span's 48 taps, then applies the overall gain times the
 * span's gain.
 */
#include "engine/alignment/AlignedReader.h"

#include "engine/toolkit/DspUtil.h"

#include <algorithm>
#include <cmath>

namespace kvr
{

AlignedReader::AlignedReader (std::shared_ptr<const CapturedAudio> capture, int numChannels,
                              std::shared_ptr<const Alignment> alignmentToUse, float gainToApply)
    : a (std::move (capture)), channels (std::max (1, numChannels)), alignment (std::move (alignmentToUse)),
      gain (gainToApply)
{
    if (alignment == nullptr)
        return;
    kernels.reserve (alignment->spans.size());
    for (const auto& span : alignment->spans)
    {
        Kernel k;
        if (span.matched)
        {
            // Floor rather than truncation keeps frac in [0, 1) for negative offsets too: an
            // offset of -2.3 gives whole -3 and frac 0.7.
            const double whole = std::floor (span.offset);
            k.whole = int64_t (whole);
            const double frac = span.offset - whole;
            k.integer = frac < 1e-6;
            if (! k.integer)
                k.taps = dsputil::fractionalKernel (frac);
        }
        kernels.push_back (std::move (k));
    }
}

void AlignedReader::gather (int ch, int64_t aPos, int n, float* out) const
{
    if (n < 1)
        return;
    // Zeroing first leaves positions before 0 or past A's end silent once the copy is clipped to
    // A's range.
    std::fill (out, out + n, 0.0f);
    if (a == nullptr)
        return;

    const int numA = a->audio.getNumChannels();
    const int64_t aLength = a->audio.getNumSamples();
    if (numA < 1)
        return;

    const int64_t from = std::max<int64_t> (aPos, 0);
    const int64_t to = std::min<int64_t> (aPos + n, aLength);
    if (to <= from)
        return;
    float* dst = out + (from - aPos);
    const auto count = size_t (to - from);

    // Downmixes only when the reader has fewer channels than A: a stereo A read by a mono reader
    // is the average of both; a mono A is always copied as is.
    if (numA > channels && numA > 1)
    {
        for (int c = 0; c < numA; ++c)
        {
            const float* src = a->audio.getReadPointer (c) + from;
            for (size_t i = 0; i < count; ++i)
                dst[i] += src[i];
        }
        const float scale = 1.0f / float (numA);
        for (size_t i = 0; i < count; ++i)
            dst[i] *= scale;
    }
    else
    {
        const float* src = a->audio.getReadPointer (numA == 1 ? 0 : std::min (ch, numA - 1)) + from;
        std::copy (src, src + count, dst);
    }
}

void AlignedReader::read (int64_t bPos, int n, float* const* dst, int nCh, std::vector<float>& work) const
{
    for (int c = 0; c < nCh; ++c)
        if (dst[c] != nullptr && n > 0)
            std::fill (dst[c], dst[c] + n, 0.0f);
    if (a == nullptr || alignment == nullptr || n < 1)
        return;
    // The fractional path gathers m + 47 samples, and m is at most n.
    if (work.size() < size_t (n) + 48)
        work.resize (size_t (n) + 48);

    const auto& spans = alignment->spans;
    const int outChannels = std::min (channels, nCh);
    const int64_t end = bPos + n;
    // This is the first span ending after bPos; the loop then walks spans while they start before
    // the end of the request, and gaps or unmatched spans stay as cleared above.
    auto it = std::upper_bound (spans.begin(), spans.end(), bPos,
                                [] (int64_t pos, const Span& s) { return pos < s.bEnd; });
    for (; it != spans.end() && it->bStart < end; ++it)
    {
        const Span& span = *it;
        if (! span.matched)
            continue;
        // This is the span's overlap with [bPos, bPos + n), written at its own place in the
        // output.
        const int64_t s = std::max (bPos, span.bStart);
        const int m = int (std::min (span.bEnd, end) - s);
        if (m <= 0)
            continue;
        const float g = gain * span.gain;
        const Kernel& k = kernels[size_t (it - spans.begin())];
        for (int c = 0; c < outChannels; ++c)
        {
            if (dst[c] == nullptr)
                continue;
            float* out = dst[c] + (s - bPos);
            if (k.integer)
            {
                gather (c, k.whole + s, m, out);
                for (int i = 0; i < m; ++i)
                    out[i] *= g;
            }
            else
            {
                // work[i + t] is A at whole + s + i - 23 + t: tap t weighs the
                // sample 23 - t before the fractional position.
                gather (c, k.whole + s - 23, m + 47, work.data());
                // With whole 10 and s 1000, work[0] is A at 987, and output i is the dot of the 48
                // samples from A at 987 + i onward.
                for (int i = 0; i < m; ++i)
                    out[i] = float (dsputil::dot (work.data() + i, k.taps.data(), 48)) * g;
            }
        }
    }
}

} // namespace kvr
