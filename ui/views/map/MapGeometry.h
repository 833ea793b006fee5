#pragma once

// The change map's arithmetic, apart from any component: which samples a pixel
// column covers and which frames of a track those samples fall in, where a
// sample lies on the map and which sample lies under a point, how the visible
// range is kept inside the timeline, zoomed and moved to a change, the ruler's
// tick step and the frequency axis.
//
// Positions, lengths, columns and frames are 64-bit or double throughout: at
// three hours of 192 kHz a column times the view length is far past what an
// int holds. Every function is pure, so the views, the benchmarks and the
// tests call them alike.

#include "ui/views/Timeline.h"

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <optional>

namespace kvr::mapgeometry
{

/** Frames first to end - 1 of a track; empty when end <= first. */
struct FrameSpan
{
    int64_t first = 0;
    int64_t end = 0;

    bool empty() const { return end <= first; }
};

/** The frames of a track (hop samples per frame, frames frames, frame f
    centred on sample f x hop) that the samples s0 to s1 fall in: from
    a = clamp ((s0 + hop / 2) / hop, 0, frames - 1) to
    max (a + 1, clamp ((s1 + hop / 2) / hop, 0, frames - 1)), divisions
    truncating towards zero. Samples before the start or past the end repeat
    the edge frames. The one frame scan of the map: the tiles, both
    spectrograms, the edit track, the level lane and the readout. Empty when
    the track has no frames or the hop is below 1, so that nothing reads frame
    0 of an empty list. */
FrameSpan framesOf (int64_t s0, int64_t s1, int hop, int64_t frames);

/** The samples pixel column `column` of `columns` covers over the view:
    s0 = start + trunc (column x length / columns), s1 the same for
    column + 1; length = view.length (). */
struct ColumnSpan
{
    int64_t s0 = 0;
    int64_t s1 = 0;
};

ColumnSpan columnSamples (TimeRange view, int64_t column, int64_t columns);

/** The x of sample s over an area from left, width wide showing the view:
    left + width x (s - view.start) / view.length (). */
double xOfSample (TimeRange view, double left, double width, double sample);

/** The sample under x: view.start + round (length x (x - left) / max (1,
    width)), rounded half away from zero. view.start for an x that is not a
    finite number. */
int64_t sampleAtX (TimeRange view, double left, double width, double x);

/** s held inside the extent: below its start gives the start, above its end
    the end. */
int64_t clampToExtent (int64_t sample, TimeRange extent);

/** The smallest view: 50 ms of the rate (at least one sample; one sample for
    a rate that is no positive finite number). */
int64_t minimumViewLength (double sampleRate);

/** The view kept valid inside the extent: shorter than the minimum (or than
    the whole extent, when that is shorter) it widens to the minimum, then it
    shrinks to the extent, then it slides back inside (its start at the
    extent's start when it began before it). */
TimeRange clampView (TimeRange view, TimeRange extent, double sampleRate);

/** The view of newLength samples around centre, centre staying where it is
    on the map: start = round (centre - (centre - view.start) / length x
    newLength). The length is taken into 1 to the extent's length before it
    becomes an integer; empty (no change) when newLength is not a positive
    finite number. */
std::optional<TimeRange> zoomedView (TimeRange view, double centre, double newLength, TimeRange extent);

/** The view moved by trunc (length x delta x -0.6) samples: a positive delta
    moves it earlier. Empty when delta is not a finite number. */
std::optional<TimeRange> scrolledView (TimeRange view, double delta);

/** Where showRange puts the view for a change from start to end: with
    margin = max ((end - start) / 6, trunc (0.25 x rate)) and span =
    max (trunc (10 x rate), end - start + 2 x margin), empty (the view stays)
    when the change with half its margin is visible and the view is not longer
    than twice span, else span samples centred on the change. */
std::optional<TimeRange> shownView (TimeRange view, int64_t start, int64_t end, double sampleRate);

/** The ruler's tick step in seconds for visibleSeconds over a ruler width
    pixels wide: the first of 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15,
    30, 60, 120 that leaves at most width / 90 ticks, else 300. */
double rulerStep (double visibleSeconds, double width);

/** A range limited to +-2^61, so that no end minus start, nor a sum of two
    ends, can overflow. */
TimeRange sane (TimeRange range);

/** The map's frequency axis, linear in ERB rate between two band edges. */
class FrequencyAxis
{
public:
    /** No edges: yFor gives the area's bottom, hzFor 0. */
    FrequencyAxis() = default;

    /** From the lowest band's lower edge to the highest band's upper edge;
        edges whose ERB rates are equal (or not finite) count as no edges. */
    FrequencyAxis (float lowHz, float highHz);

    /** 21.4 x log10 (1 + 0.00437 x max (hz, 1)). */
    static double erb (double hz);

    bool hasEdges() const { return valid; }

    /** bottom - height x (erb (hz) - erb (low)) / (erb (high) - erb (low)),
        not clamped: frequencies outside the bands land outside the area. */
    double yFor (double hz, double top, double height) const;

    /** The inverse of yFor: hz = (10^((erb (low) + (bottom - y) /
        max (height, 1) x (erb (high) - erb (low))) / 21.4) - 1) / 0.00437. */
    double hzFor (double y, double top, double height) const;

private:
    double erbLow = 0.0;
    double erbHigh = 0.0;
    bool valid = false;
};

} // namespace kvr::mapgeometry
