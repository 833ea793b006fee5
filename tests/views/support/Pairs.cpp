/*
 * Builds captures that hold only a length and a sample rate, and comparisons that wrap the given
 * captures, alignment and map without aligning or measuring anything.
 */
#include "tests/views/support/Pairs.h"

namespace kvr::viewtest
{

std::shared_ptr<const CapturedAudio> lengthOnly (int64_t numSamples, double sampleRate)
{
    auto capture = std::make_shared<CapturedAudio>();
    capture->sampleRate = sampleRate;
    capture->audio.setSize (0, int (numSamples));   // no channels: nothing is allocated per sample
    return capture;
}

std::shared_ptr<Comparison> pairOf (std::shared_ptr<const CapturedAudio> a, std::shared_ptr<const CapturedAudio> b,
                                    Alignment alignment, std::shared_ptr<DiffMap> map)
{
    auto c = std::make_shared<Comparison>();
    c->a = std::move (a);
    c->b = std::move (b);
    // The alignment is moved into a shared const copy the comparison holds.
    c->alignment = std::make_shared<const Alignment> (std::move (alignment));
    c->diffMap = std::move (map);
    return c;
}

} // namespace kvr::viewtest
