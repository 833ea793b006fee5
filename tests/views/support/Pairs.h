#pragma once

// Comparisons put together by hand for the views: two captures, an alignment
// of chosen spans and, when a test needs one, a difference map. Nothing is
// aligned or measured; the views read only what is given.

#include "engine/compare/Comparison.h"
#include "engine/compare/DiffMap.h"
#include "ui/views/Timeline.h"

#include <cstdint>
#include <memory>
#include <ostream>

namespace kvr::viewtest
{

/** A capture of the given length and rate without channels: for the timeline
    maths, which read only lengths, at sizes no test could hold in memory. */
std::shared_ptr<const CapturedAudio> lengthOnly (int64_t numSamples, double sampleRate = 48000.0);

/** A comparison of a and b (either may be null) with the alignment and map. */
std::shared_ptr<Comparison> pairOf (std::shared_ptr<const CapturedAudio> a, std::shared_ptr<const CapturedAudio> b,
                                    Alignment alignment, std::shared_ptr<DiffMap> map = nullptr);

} // namespace kvr::viewtest

namespace kvr
{
/** Ranges in test messages as {start, end}. */
inline void PrintTo (const TimeRange& range, std::ostream* os)
{
    *os << "{" << range.start << ", " << range.end << "}";
}
} // namespace kvr
