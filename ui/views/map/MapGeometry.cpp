/*
 * Pure arithmetic for the change map, with no component state. sane limits ranges to ±2^61, and
 * truncated and rounded clamp doubles to the same bound before converting them, so no difference
 * or conversion leaves int64. zoomedView, scrolledView and shownView return candidate views that
 * are limited only by sane, not held to the extent; clampView is the step that holds a view inside
 * it.
 */
#include "ui/views/map/MapGeometry.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kvr::mapgeometry
{
namespace
{
    // Two values within 2^61 add or subtract to at most 2^62, still inside int64; 2^61 is also
    // exact as a double.
    constexpr int64_t farthest = int64_t (1) << 61;

    bool positiveFinite (double x)
    {
        return std::isfinite (x) && x > 0.0;
    }

    // A double already held to a range an int64 can take, truncated.
    int64_t truncated (double x)
    {
        // Converting a double outside int64's range is undefined, hence the clamp before the cast.
        return int64_t (std::clamp (x, -double (farthest), double (farthest)));
    }

    int64_t rounded (double x)
    {
        // llround rounds half away from zero: -2.5 gives -3.
        return std::llround (std::clamp (x, -double (farthest), double (farthest)));
    }
} // namespace

FrameSpan framesOf (int64_t s0, int64_t s1, int hop, int64_t frames)
{
    if (hop < 1 || frames < 1)
        return {};
    const int64_t h = hop;
    const int64_t last = frames - 1;
    // With hop 512, s0 700 gives (700 + 256) / 512 = 1 and s1 1000 gives 1256 / 512 = 2, so the
    // span is frame 1 only; end is exclusive, and a + 1 keeps at least one frame.
    const int64_t a = std::clamp ((s0 + h / 2) / h, int64_t (0), last);
    const int64_t e = std::max (a + 1, std::clamp ((s1 + h / 2) / h, int64_t (0), last));
    return { a, e };
}

ColumnSpan columnSamples (TimeRange view, int64_t column, int64_t columns)
{
    // column x length in double holds exactly up to 2^53; the division then
    // rounds once, so whole multiples land on their sample.
    const double length = double (view.length());
    // At least one column, so the division never divides by zero.
    const double n = double (std::max<int64_t> (1, columns));
    // View 0 to 1000 over 3 columns gives 0-333, 333-666 and 666-1000: neighbouring columns share
    // an edge, so no sample falls between them.
    return { view.start + truncated (double (column) * length / n),
             view.start + truncated (double (column + 1) * length / n) };
}

double xOfSample (TimeRange view, double left, double width, double sample)
{
    return left + width * (sample - double (view.start)) / double (view.length());
}

int64_t sampleAtX (TimeRange view, double left, double width, double x)
{
    if (! std::isfinite (x))
        return view.start;
    // A width floor of 1 keeps a collapsed area from dividing by zero.
    return view.start + rounded (double (view.length()) * (x - left) / std::max (1.0, width));
}

int64_t clampToExtent (int64_t sample, TimeRange extent)
{
    // std::clamp requires lo <= hi, so an inverted extent is given an upper bound of its start.
    return std::clamp (sample, extent.start, std::max (extent.start, extent.end));
}

int64_t minimumViewLength (double sampleRate)
{
    if (! positiveFinite (sampleRate))
        return 1;
    // At 48 kHz this is 2400 samples.
    return std::max<int64_t> (1, truncated (0.05 * sampleRate));
}

TimeRange clampView (TimeRange view, TimeRange extent, double sampleRate)
{
    view = sane (view);
    const int64_t lo = extent.start;
    // An empty or inverted extent still has a span of one sample.
    const int64_t hi = std::max (extent.start + 1, extent.end);
    const int64_t span = hi - lo;
    const int64_t minimum = minimumViewLength (sampleRate);

    int64_t length = view.end - view.start;
    // Extent 0 to 1000 at 48 kHz: the minimum is 2400 and the threshold is min (2400, 1000) =
    // 1000; a 500-sample view widens to 2400, then shrinks to 1000.
    if (length < std::min (minimum, span))
        length = minimum;
    length = std::min (length, span);
    // A start past hi - length is pulled back so that the end stays at or before hi.
    const int64_t start = view.start < lo ? lo : std::min (view.start, hi - length);
    return { start, start + length };
}

std::optional<TimeRange> zoomedView (TimeRange view, double centre, double newLength, TimeRange extent)
{
    if (! positiveFinite (newLength) || ! std::isfinite (centre))
        return {};
    view = sane (view);
    const double span = double (std::max<int64_t> (1, extent.end - extent.start));
    const int64_t length = truncated (std::clamp (newLength, 1.0, span));
    // The centre's fraction across the old view is kept: view 0 to 1000, centre 250, newLength 500
    // gives start 250 - 0.25 x 500 = 125.
    const int64_t start = rounded (centre - (centre - double (view.start)) / double (view.length()) * double (length));
    return sane ({ start, start + length });
}

std::optional<TimeRange> scrolledView (TimeRange view, double delta)
{
    if (! std::isfinite (delta))
        return {};
    view = sane (view);
    // Length 1000 and delta 1 give a shift of -600.
    const int64_t shift = truncated (double (view.length()) * delta * -0.6);
    return sane ({ view.start + shift, view.end + shift });
}

std::optional<TimeRange> shownView (TimeRange view, int64_t start, int64_t end, double sampleRate)
{
    // A rate that is not positive and finite counts as 0, so the margin and span come from the
    // change's own length.
    const double rate = positiveFinite (sampleRate) ? sampleRate : 0.0;
    const auto change = sane ({ start, end });
    start = change.start;
    end = change.end;
    view = sane (view);

    // At 48 kHz, change 100000 to 160000: margin max (10000, 12000) = 12000, span max (480000,
    // 84000) = 480000.
    const int64_t margin = std::max ((end - start) / 6, truncated (0.25 * rate));
    const int64_t span = std::max (truncated (10.0 * rate), (end - start) + 2 * margin);
    if (view.start <= start - margin / 2 && end + margin / 2 <= view.end
        && double (view.length()) <= 2.0 * double (span))
        return {};
    const int64_t centre = (start + end) / 2;   // both within 2^61: no overflow
    // Continuing the example: centre 130000 gives -110000 to 370000, which can begin before the
    // timeline.
    return TimeRange { centre - span / 2, centre + span / 2 };
}

double rulerStep (double visibleSeconds, double width)
{
    static constexpr std::array<double, 14> steps { 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0,
                                                    2.0,  5.0,  10.0, 15.0, 30.0, 60.0, 120.0 };
    // One tick per 90 pixels: at width 900 and 25 s visible, 2 gives 12.5 ticks and 5 gives 5, so
    // the step is 5.
    const double maxTicks = width / 90.0;
    for (const double step : steps)
        if (visibleSeconds / step <= maxTicks)
            return step;
    return 300.0;
}

TimeRange sane (TimeRange range)
{
    // Each end is clamped on its own; an end before its start stays that way.
    return { std::clamp (range.start, -farthest, farthest), std::clamp (range.end, -farthest, farthest) };
}

//==============================================================================
FrequencyAxis::FrequencyAxis (float lowHz, float highHz)
    : erbLow (erb (lowHz)), erbHigh (erb (highHz))
{
    // Equal ERB rates would make yFor and hzFor divide by zero.
    valid = std::isfinite (erbLow) && std::isfinite (erbHigh) && erbHigh != erbLow;
}

double FrequencyAxis::erb (double hz)
{
    // The 1 Hz floor keeps the log argument above 1 for zero or negative frequencies.
    return 21.4 * std::log10 (1.0 + 0.00437 * std::max (hz, 1.0));
}

double FrequencyAxis::yFor (double hz, double top, double height) const
{
    const double bottom = top + height;
    if (! valid)
        return bottom;
    return bottom - height * (erb (hz) - erbLow) / (erbHigh - erbLow);
}

double FrequencyAxis::hzFor (double y, double top, double height) const
{
    if (! valid)
        return 0.0;
    const double bottom = top + height;
    // The ERB rate at y, read linearly between the two edges; the next line inverts erb to get
    // hertz.
    const double rate = erbLow + (bottom - y) / std::max (height, 1.0) * (erbHigh - erbLow);
    return (std::pow (10.0, rate / 21.4) - 1.0) / 0.00437;
}

} // namespace kvr::mapgeometry
