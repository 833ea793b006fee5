/*
 * Draws two waveform lanes, A above B, against a shared view of the timeline, which is B's while
 * comparing. Between the lanes it shows the alignment's spans, and below them a scroll bar with a
 * whole-timeline overview, a thumb and zoom buttons. setData builds each capture's peak levels (a
 * base level plus coarser merged ones), the scroll bar's peaks and one gain that fits the loudest
 * peak of either capture to the lane height. paint reads view, playhead, flags and anchor state
 * that the editor writes. Mouse input never moves the view itself: it calls onSeek, onZoom or
 * onViewChange.
 */
#include "ui/views/OverviewStrip.h"

#include "ui/link/ProToolsLink.h"
#include "ui/look/Theme.h"
#include "ui/views/ClickList.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    constexpr float labelColumn = 44.0f;   // left of the lanes: the A and B labels, the zoom buttons
    constexpr float rightMargin = 8.0f;
    constexpr float topMargin = 6.0f;
    constexpr float bottomRoom = 26.0f;    // the scroll bar and the gaps around it
    constexpr float barGap = 5.0f;
    // paint, drawScrollBar and mouseDown all put the bar at the lanes' bottom plus barGap with
    // this height, so the hit tests follow any change. The zoom buttons are 16-pixel squares at x
    // 8 and 26, inside labelColumn.
    constexpr float barHeight = 16.0f;
    constexpr float laneShare = 0.36f;     // of the lanes' height, each lane; the band takes the rest
    constexpr float tintReach = 3.0f;      // lane tints, flags and the playhead reach past the lane

    // Coarser lane levels are merged by this factor until one has at most
    // levelStop buckets: a column then never reads more than 2 x 64 buckets,
    // and the levels add a sixtieth to the memory of the base level (fresh
    // memory is what a new capture's setData mostly waits for).
    constexpr int levelFactor = 64;
    // For example, a base of 1,000,000 buckets merges to roughly 15,625 and then to roughly 245,
    // and the loop stops there.
    constexpr size_t levelStop = 4096;

    // JUCE's rasteriser holds coordinates as 24.8 fixed-point integers, so a
    // point millions of pixels away (a close zoom into hours of audio) would
    // wrap around. Every shape is cut to a window a few pixels wider than the
    // lanes first, which changes nothing that can be seen.
    struct Window
    {
        // Pixel x bounds of the drawable strip.
        double lo, hi;

        // Clamping happens in double before the float conversion, so no huge coordinate ever
        // reaches the rasteriser.
        float clamp (double x) const { return float (std::clamp (x, lo, hi)); }
    };

    using Point = juce::Point<double>;

    // One step of Sutherland-Hodgman: keeps the part of the polygon on one
    // side of the vertical line x = edge.
    std::vector<Point> cutAt (const std::vector<Point>& polygon, double edge, bool keepRight)
    {
        // Points exactly on the edge count as inside, so they are kept without adding a crossing.
        const auto inside = [&] (const Point& p) { return keepRight ? p.x >= edge : p.x <= edge; };
        // This is only called with one point inside and one outside, so their x values differ and
        // the division is never by zero.
        const auto crossing = [&] (const Point& p, const Point& q)
        { return Point { edge, p.y + (q.y - p.y) * (edge - p.x) / (q.x - p.x) }; };

        std::vector<Point> out;
        for (size_t i = 0; i < polygon.size(); ++i)
        {
            const auto& cur = polygon[i];
            // For i = 0 the previous vertex wraps to the last one, which closes the polygon. An
            // empty polygon never enters the loop, so the modulo is never by zero.
            const auto& prev = polygon[(i + polygon.size() - 1) % polygon.size()];
            // Four cases follow: both inside keeps cur; entering adds the crossing, then cur;
            // leaving adds only the crossing; both outside adds nothing.
            if (inside (cur))
            {
                if (! inside (prev))
                    out.push_back (crossing (prev, cur));
                out.push_back (cur);
            }
            else if (inside (prev))
            {
                out.push_back (crossing (prev, cur));
            }
        }
        return out;
    }

    void fillPolygon (juce::Graphics& g, const std::vector<Point>& polygon, const Window& window)
    {
        // The first cut keeps the part right of lo, the second the part left of hi. Fewer than
        // three vertices left means the shape lay wholly outside the window.
        const auto cut = cutAt (cutAt (polygon, window.lo, true), window.hi, false);
        if (cut.size() < 3)
            return;
        juce::Path path;
        path.startNewSubPath (cut[0].toFloat());
        for (size_t i = 1; i < cut.size(); ++i)
            path.lineTo (cut[i].toFloat());
        path.closeSubPath();
        g.fillPath (path);
    }

    void drawSegment (juce::Graphics& g, Point p, Point q, const Window& window)
    {
        // Ordering by x lets the tests below treat p as the left end.
        if (p.x > q.x)
            std::swap (p, q);
        // If the segment is vertical and outside, it returns here. So the interpolation below
        // never divides by a zero x difference.
        if (q.x < window.lo || p.x > window.hi)
            return;
        const auto at = [&] (double x) { return Point { x, p.y + (q.y - p.y) * (x - p.x) / (q.x - p.x) }; };
        if (p.x < window.lo)
            p = at (window.lo);
        if (q.x > window.hi)
            q = at (window.hi);
        g.drawLine ((float) p.x, (float) p.y, (float) q.x, (float) q.y, 1.0f);
    }

    // A fill from x0 to x1, at least one pixel wide, within the window.
    void fillColumns (juce::Graphics& g, double x0, double x1, float top, float height, const Window& window)
    {
        // A span narrower than a pixel, say 0.3 pixels, still draws one pixel starting at x0.
        if (x1 - x0 < 1.0)
            x1 = x0 + 1.0;
        // A span wholly outside the window clamps both ends to the same edge, and nothing is
        // drawn.
        const float left = window.clamp (x0), right = window.clamp (x1);
        if (right > left)
            g.fillRect (left, top, right - left, height);
    }

    // The samples an overview of the channel reads from the capture.
    int64_t samplesRead (const CapturedAudio& capture, int channel)
    {
        const int64_t n = capture.audio.getNumSamples();
        // A negative channel reads every channel, so the count is samples times channels. For
        // example, 10 s of stereo at 48 kHz gives 960,000. A capture with no channels still counts
        // once.
        return channel < 0 ? n * std::max (1, capture.audio.getNumChannels()) : n;
    }
} // namespace

OverviewStrip::OverviewStrip() = default;
OverviewStrip::~OverviewStrip() = default;

//==============================================================================
std::shared_ptr<Peaks> OverviewStrip::overviewOf (const CapturedAudio& capture) const
{
    // Small captures are scanned now at the base bucket. Larger ones use the cached base, which
    // may be null while it is not built yet. The lane then stays empty, and the next setData tries
    // again because peaksA or peaksB is null.
    if (samplesRead (capture, channel) <= onTheSpotLimit)
        return Peaks::withBucket (capture, Peaks::baseBucket, channel);
    return Peaks::cachedBase (capture, channel);
}

std::shared_ptr<Peaks> OverviewStrip::timelineOverviewOf (const CapturedAudio& capture) const
{
    // Past 4096 base buckets, of () merges the cached base level; before that
    // it reads at most 4096 x 64 samples a channel.
    if (samplesRead (capture, channel) <= onTheSpotLimit || Peaks::cachedBase (capture, channel) != nullptr)
        return Peaks::of (capture, 4096, channel);
    // This stays null until the base cache exists. setData retries while timelinePeaks is null.
    return nullptr;
}

OverviewStrip::Levels OverviewStrip::levelsOf (const std::shared_ptr<Peaks>& base)
{
    Levels levels;
    if (base == nullptr)
        return levels;
    // levels runs from finest to coarsest. drawWave depends on that order when it picks the last
    // level that fits.
    levels.push_back (base);
    while (levels.back()->mins.size() > levelStop)
    {
        auto coarser = Peaks::merged (*levels.back(), levelFactor);
        if (coarser == nullptr)
            break;   // out of memory: far zooms read more buckets, nothing else changes
        levels.push_back (std::move (coarser));
    }
    return levels;
}

void OverviewStrip::updateGain()
{
    // Merging keeps the extremes, so the coarsest level holds the same peak.
    float peak = 0.0f;
    for (const auto* levels : { &levelsA, &levelsB })
        if (! levels->empty())
        {
            const auto& coarsest = *levels->back();
            for (float v : coarsest.maxs)
                peak = std::max (peak, v);
            for (float v : coarsest.mins)
                peak = std::max (peak, -v);
        }
    // A peak of 0.25 gives a gain of 4. Near-silence keeps a gain of 1, so noise is not blown up
    // to full height.
    gain = peak > 0.0001f ? 1.0f / peak : 1.0f;
}

void OverviewStrip::setData (std::shared_ptr<const CapturedAudio> newA, std::shared_ptr<const CapturedAudio> newB,
                             std::shared_ptr<const Comparison> newComparison)
{
    const double started = clock != nullptr ? clock() : 0.0;

    // The captures are compared by pointer identity. A comparison made for other captures is
    // dropped, so its spans never draw over unrelated audio.
    if (newComparison != nullptr && (newComparison->a != newA || newComparison->b != newB))
        newComparison = nullptr;

    bool lanesChanged = false;
    // A lane is rebuilt when its capture changed or its overview was unavailable last time.
    // Unchanged captures keep their peaks, levels and gain.
    if (newA != a || peaksA == nullptr)
    {
        peaksA = newA != nullptr ? overviewOf (*newA) : nullptr;
        levelsA = levelsOf (peaksA);
        lanesChanged = true;
    }
    if (newB != b || peaksB == nullptr)
    {
        peaksB = newB != nullptr ? overviewOf (*newB) : nullptr;
        levelsB = levelsOf (peaksB);
        lanesChanged = true;
    }

    // The members are replaced only after the checks above, which compare against the old a and b.
    a = std::move (newA);
    b = std::move (newB);
    comparison = std::move (newComparison);

    // timelineCapture reads the new comparison, a and b, so it must run after the assignments.
    const auto* timeline = timelineCapture();
    if (timeline != timelineFrom.get() || channel != timelineChannel || timelinePeaks == nullptr)
    {
        timelinePeaks = timeline != nullptr ? timelineOverviewOf (*timeline) : nullptr;
        // Holding the owning pointer keeps the capture alive, so the raw-pointer test above always
        // compares against a live object. Because of the check at 297, a comparison's b is always
        // b.
        timelineFrom = timeline == nullptr ? nullptr : timeline == b.get() ? b : a;
        timelineChannel = channel;
    }

    const double elapsed = clock != nullptr ? clock() - started : 0.0;
    // Only builds slower than 50 ms are logged. Without a clock the elapsed time is 0.
    if (elapsed > 50.0)
        ProToolsLink::log ("overview peaks in " + juce::String ((juce::int64) elapsed) + " ms");

    // The timeline peaks alone never change the gain, so it is recomputed only when a lane
    // changed.
    if (lanesChanged)
        updateGain();
    repaint();
}

void OverviewStrip::setChannel (int newChannel)
{
    if (newChannel == channel)
        return;
    // channel must be set before setData, because overviewOf and samplesRead read it.
    channel = newChannel;
    auto keptA = a, keptB = b;
    auto keptComparison = comparison;
    // Clearing a and b makes setData see both captures as new and rebuild their peaks for this
    // channel. The timeline peaks are rebuilt because channel no longer equals timelineChannel.
    a = nullptr;
    b = nullptr;
    setData (std::move (keptA), std::move (keptB), std::move (keptComparison));
}

//==============================================================================
juce::Rectangle<float> OverviewStrip::lanes() const
{
    const auto bounds = getLocalBounds().toFloat();
    // Each step clamps at zero, so a tiny component gets empty lanes rather than negative ones.
    // For example, a 300 x 120 component gives lanes at x 44 and y 6, 248 wide and 88 high.
    const float w = std::max (0.0f, std::max (0.0f, bounds.getWidth() - labelColumn) - rightMargin);
    const float h = std::max (0.0f, std::max (0.0f, bounds.getHeight() - topMargin) - bottomRoom);
    return { bounds.getX() + labelColumn, bounds.getY() + topMargin, w, h };
}

const CapturedAudio* OverviewStrip::timelineCapture() const
{
    // While comparing, the timeline is B's. Otherwise it is A's if captured, else B's.
    if (comparison != nullptr)
        return comparison->b.get();
    return a != nullptr ? a.get() : b.get();
}

int64_t OverviewStrip::total() const
{
    const auto* timeline = timelineCapture();
    // At least 1, so lengths derived from it never divide by zero.
    return timeline != nullptr ? std::max<int64_t> (1, timeline->audio.getNumSamples()) : 1;
}

TimeRange OverviewStrip::extent() const
{
    return timelineExtent (comparison.get(), total(), fixedAnchor);
}

int64_t OverviewStrip::laneAnchor() const
{
    // Without an alignment, lane A is drawn unshifted.
    if (comparison == nullptr || comparison->alignment == nullptr)
        return 0;
    // A fixed anchor wins. Otherwise lane A follows the offset of the span under the view's
    // centre, and falls back to the main offset when no span covers the centre.
    if (fixedAnchor.has_value())
        return *fixedAnchor;
    const int64_t centre = view.start + view.length() / 2;
    if (const auto* span = comparison->alignment->spanAt (centre))
        return std::llround (span->offset);
    return std::llround (mainSpanOffset (comparison.get()));
}

double OverviewStrip::laneX (TimeRange range, juce::Rectangle<float> box, double position)
{
    // The position is rounded to a whole sample first. With a range of 0 to 48,000 and a box at x
    // 44 that is 480 wide, position 24,000 maps to 284.
    return box.getX() + box.getWidth() * (std::round (position) - double (range.start)) / double (range.length());
}

int64_t OverviewStrip::lanePosition (TimeRange range, juce::Rectangle<float> box, float px)
{
    // This is the inverse of laneX. The width floor of 1 avoids a division by zero when the lanes
    // are empty.
    return range.start + std::llround (double (range.length()) * (double (px) - box.getX())
                                       / std::max (1.0, double (box.getWidth())));
}

double OverviewStrip::barX (TimeRange range, juce::Rectangle<float> box, double position)
{
    // Unlike laneX, no rounding is done: the bar maps the whole extent, and sub-sample precision
    // keeps the thumb smooth.
    return box.getX() + box.getWidth() * (position - double (range.start)) / double (range.end - range.start);
}

int64_t OverviewStrip::barPosition (TimeRange range, juce::Rectangle<float> box, float px)
{
    return range.start + std::llround (double (range.end - range.start) * (double (px) - box.getX())
                                       / std::max (1.0, double (box.getWidth())));
}

int64_t OverviewStrip::seekPosition (float px) const
{
    const auto whole = extent();
    // A click past the ends of the timeline seeks to the nearest end.
    return std::clamp (lanePosition (view, lanes(), px), whole.start, whole.end);
}

//==============================================================================
void OverviewStrip::mouseDown (const juce::MouseEvent& e)
{
    if (timelineCapture() == nullptr)
        return;

    // drag is 0 for no drag, 1 for seeking on the lanes and 2 for moving the scroll bar thumb.
    drag = 0;
    const float px = e.position.x, py = e.position.y;
    const auto box = lanes();
    const float barTop = box.getBottom() + barGap;
    const int64_t length = view.length();
    // The zoom buttons zoom around the playhead while it is visible, and around the view's centre
    // otherwise.
    const int64_t centre = view.start <= playhead && playhead <= view.end ? playhead : view.start + length / 2;

    if (py >= barTop && py < barTop + barHeight)
    {
        // These hit zones match where paint draws "-" (x 8) and "+" (x 26).
        if (px >= 8.0f && px < 24.0f)
        {
            if (onZoom != nullptr)
                onZoom (centre, 1.5);
            return;
        }
        if (px >= 26.0f && px < 42.0f)
        {
            if (onZoom != nullptr)
                onZoom (centre, 2.0 / 3.0);
            return;
        }
    }

    // The bar's hit zone reaches 3 pixels above and below it.
    if (px >= box.getX() && px < box.getRight() && py >= barTop - 3.0f && py < barTop + barHeight + 3.0f)
    {
        const int64_t s = barPosition (extent(), box, px);
        if ((s < view.start || s > view.end) && onViewChange != nullptr)
            onViewChange ({ s - length / 2, s - length / 2 + length });   // the editor writes view back at once
        // grab keeps the clicked point under the pointer while dragging. With a view length of
        // 10,000, a click at 50,000 outside the view recentres it to 45,000 to 55,000 and sets
        // grab to 5,000. Dragging to 60,000 then asks for 55,000 to 65,000.
        grab = s - view.start;
        drag = 2;
        return;
    }

    // Clicks in the label column outside the zoom buttons do nothing.
    if (px < box.getX())
        return;

    drag = 1;
    if (onSeek != nullptr)
        onSeek (seekPosition (px));
}

void OverviewStrip::mouseDrag (const juce::MouseEvent& e)
{
    if (drag == 2 && onViewChange != nullptr)
    {
        // The bar shares the lanes' x and width, so lanes() serves as its box.
        const int64_t s = barPosition (extent(), lanes(), e.position.x);
        onViewChange ({ s - grab, s - grab + view.length() });
    }
    else if (drag == 1 && onSeek != nullptr)
    {
        onSeek (seekPosition (e.position.x));
    }
}

void OverviewStrip::mouseUp (const juce::MouseEvent&)
{
    drag = 0;
}

void OverviewStrip::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (timelineCapture() == nullptr)
        return;

    if (e.mods.isCommandDown() || e.mods.isCtrlDown())
    {
        if (onZoom != nullptr)
            onZoom (lanePosition (view, lanes(), e.position.x), std::pow (0.8, 4.0 * wheel.deltaY));
        return;
    }
    if (onViewChange != nullptr)
    {
        // The larger axis wins. A delta of 0.1 on a view 10,000 long shifts it by -600. The shift
        // is truncated towards zero.
        const double d = std::abs (wheel.deltaX) > std::abs (wheel.deltaY) ? wheel.deltaX : wheel.deltaY;
        const auto shift = (int64_t) std::trunc (double (view.length()) * d * -0.6);
        onViewChange ({ view.start + shift, view.end + shift });
    }
}

void OverviewStrip::mouseMagnify (const juce::MouseEvent& e, float scale)
{
    if (timelineCapture() == nullptr)
        return;
    // A spreading pinch with a scale of 1.25 asks for a factor of 0.8. A non-positive scale is
    // ignored.
    if (scale > 0.0f && onZoom != nullptr)
        onZoom (lanePosition (view, lanes(), e.position.x), 1.0 / scale);
}

//==============================================================================
void OverviewStrip::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour (Theme::well);
    g.fillRoundedRectangle (bounds, 10.0f);
    g.setColour (Theme::line);
    g.drawRoundedRectangle (bounds.reduced (0.5f), 10.0f, 1.0f);

    const auto box = lanes();
    const auto laneA = box.withHeight (laneShare * box.getHeight());
    // Each lane takes 36% of the height, lane A at the top and B at the bottom. The middle 28%
    // holds the span shapes.
    const auto laneB = laneA.withY (box.getY() + (1.0f - laneShare) * box.getHeight());

    g.setFont (Theme::mono (11.0f, true));
    g.setColour (Palette::laneA);
    g.drawText ("A", juce::Rectangle<float> (8.0f, laneA.getY(), 16.0f, laneA.getHeight()), juce::Justification::centred);
    g.setColour (Palette::laneB);
    g.drawText ("B", juce::Rectangle<float> (8.0f, laneB.getY(), 16.0f, laneB.getHeight()), juce::Justification::centred);

    for (const auto& [lane, colour] : { std::pair { laneA, Palette::laneA }, std::pair { laneB, Palette::laneB } })
    {
        g.setColour (colour.withAlpha (0.045f));
        g.fillRoundedRectangle (lane.expanded (0.0f, tintReach), 3.0f);
    }

    {
        juce::Graphics::ScopedSaveState saved (g);
        // The clip runs 4 pixels past the lanes above and below, room for the 3-pixel tint reach
        // of flags and the playhead.
        g.reduceClipRegion (juce::Rectangle<int> ((int) box.getX(), (int) box.getY() - 4, (int) box.getWidth(),
                                                  (int) box.getHeight() + 8));
        // The anchor is computed once, so spans, lane A, flags and the playhead all use the same
        // shift.
        const int64_t anchor = laneAnchor();
        drawSpans (g, anchor);
        if (a != nullptr && ! levelsA.empty())
            drawWave (g, *a, levelsA, laneA, anchor, Palette::laneA);
        // B is the timeline, so its lane is never shifted.
        if (b != nullptr && ! levelsB.empty())
            drawWave (g, *b, levelsB, laneB, 0, Palette::laneB);
        drawFlags (g, anchor);
        drawPlayhead (g, anchor);
    }

    g.setFont (Theme::mono (10.0f, false));
    g.setColour (Theme::faint);
    if (a == nullptr)
        g.drawText ("not captured", laneA, juce::Justification::centredLeft);
    if (b == nullptr)
        g.drawText ("not captured", laneB, juce::Justification::centredLeft);

    drawScrollBar (g);

    const float barTop = box.getBottom() + barGap;
    g.setFont (Theme::mono (12.0f, true));
    for (const auto& [left, text] : { std::pair { 8.0f, "-" }, std::pair { 26.0f, "+" } })
    {
        const juce::Rectangle<float> button (left, barTop, 16.0f, 16.0f);
        g.setColour (Theme::ink.withAlpha (0.06f));
        g.fillRoundedRectangle (button, 3.0f);
        // Dimmed without a timeline, when mouseDown ignores clicks anyway.
        g.setColour (timelineCapture() != nullptr ? Theme::ink.withAlpha (0.7f) : Theme::faint);
        g.drawText (text, button, juce::Justification::centred);
    }
}

void OverviewStrip::drawSpans (juce::Graphics& g, int64_t anchor) const
{
    if (comparison == nullptr || comparison->alignment == nullptr)
        return;

    const auto box = lanes();
    const Window window { box.getX() - 4.0, box.getRight() + 4.0 };
    const float laneHeight = laneShare * box.getHeight();
    const float bottomOfA = box.getY() + laneHeight;
    const float topOfB = box.getY() + (1.0f - laneShare) * box.getHeight();
    const auto x = [&] (double p) { return laneX (view, box, p); };
    // Within half a pixel of lane A's placement counts as aligned.
    const double halfPixel = 0.5 * double (view.length()) / std::max (1.0, double (box.getWidth()));

    for (const auto& span : comparison->alignment->spans)
    {
        // Spans entirely outside the view are skipped.
        if (span.bEnd < view.start || span.bStart > view.end)
            continue;
        if (! span.matched)
        {
            g.setColour (Palette::louder.withAlpha (0.22f));
            fillColumns (g, x (double (span.bStart)), x (double (span.bEnd)), topOfB, laneHeight, window);
            continue;
        }

        const bool aligned = std::abs (span.offset - double (anchor)) < halfPixel;
        // Top corners sit at the span's A positions (B plus offset), shifted by the anchor like
        // lane A. Bottom corners sit at its B positions. A span aligned with lane A's placement
        // therefore draws as an upright band and is drawn fainter.
        const Point topLeft { x (double (span.bStart) + span.offset - double (anchor)), bottomOfA };
        const Point topRight { x (double (span.bEnd) + span.offset - double (anchor)), bottomOfA };
        const Point bottomRight { x (double (span.bEnd)), topOfB };
        const Point bottomLeft { x (double (span.bStart)), topOfB };
        g.setColour (Theme::ink.withAlpha (aligned ? 0.06f : 0.13f));
        fillPolygon (g, { topLeft, topRight, bottomRight, bottomLeft }, window);
        g.setColour (Theme::ink.withAlpha (aligned ? 0.20f : 0.45f));
        drawSegment (g, topLeft, bottomLeft, window);
        drawSegment (g, topRight, bottomRight, window);
    }

    for (const auto& removed : comparison->alignment->removed)
    {
        g.setColour (Palette::quieter.withAlpha (removed.atEdge ? 0.10f : 0.28f));
        fillColumns (g, x (double (removed.aStart - anchor)), x (double (removed.aEnd - anchor)), box.getY(),
                     laneHeight, window);
    }
}

void OverviewStrip::drawWave (juce::Graphics& g, const CapturedAudio& capture, const Levels& levels,
                              juce::Rectangle<float> box, int64_t offset, juce::Colour colour) const
{
    g.setColour (colour.withAlpha (0.75f));
    const int n = (int) box.getWidth();
    if (n < 0)
        return;
    // spp is samples per pixel.
    const double spp = double (view.length()) / std::max (1.0, double (box.getWidth()));
    const float half = box.getHeight() / 2.0f;
    const float centre = box.getY() + half;
    const int64_t length = capture.audio.getNumSamples();
    const int channels = capture.audio.getNumChannels();
    // A negative channel combines every channel. A channel past the last one falls back to the
    // last one.
    const int firstChannel = channel < 0 ? 0 : std::min (channel, channels - 1);
    const int lastChannel = channel < 0 ? channels - 1 : firstChannel;

    // The coarsest level with at least two buckets a column; none at closer
    // zooms, which read the samples.
    const Peaks* level = nullptr;
    // Levels are ordered by increasing bucket, so the last one passing is the coarsest. With
    // hypothetical buckets of 16 and 1,024 samples, 1,500 samples a pixel would use 16, and 3,000
    // would use 1,024.
    for (const auto& l : levels)
        if (spp >= 2.0 * l->bucket)
            level = l.get();

    // Columns read the capture at view positions plus the lane's shift, so lane A reads A at view
    // + anchor.
    const int64_t first = view.start + offset;
    for (int i = 0; i <= n; ++i)
    {
        int64_t s0 = first + (int64_t) std::floor (i * spp);
        // Every column covers at least one sample, even when zoomed closer than a sample a pixel.
        int64_t s1 = std::max (first + (int64_t) std::floor ((i + 1) * spp), s0 + 1);
        // Columns wholly before or after the capture stay empty.
        if (s0 >= length || s1 <= 0)
            continue;
        s0 = std::max<int64_t> (s0, 0);
        s1 = std::min (s1, length);

        float lo = 0.0f, hi = 0.0f;
        if (level != nullptr)
        {
            std::tie (lo, hi) = level->range (s0, s1);
        }
        else if (channels > 0)
        {
            const int count = (int) std::max<int64_t> (1, s1 - s0);
            for (int ch = firstChannel; ch <= lastChannel; ++ch)
            {
                const auto r = juce::FloatVectorOperations::findMinAndMax (capture.audio.getReadPointer (ch) + s0, count);
                lo = std::min (lo, r.getStart());
                hi = std::max (hi, r.getEnd());
            }
        }

        // Scaled by the shared gain and clipped to the lane. A column is at least one pixel high,
        // so silence draws a line.
        const float low = std::max (-1.0f, lo * gain), high = std::min (1.0f, hi * gain);
        g.fillRect (box.getX() + (float) i, centre - high * half, 1.0f, std::max (1.0f, (high - low) * half));
    }
}

void OverviewStrip::drawFlags (juce::Graphics& g, int64_t anchor) const
{
    const auto box = lanes();
    const Window window { box.getX() - 4.0, box.getRight() + 4.0 };
    const float laneHeight = laneShare * box.getHeight();
    const float tops[] = { box.getY() - tintReach, box.getY() + (1.0f - laneShare) * box.getHeight() - tintReach };
    const std::shared_ptr<const std::vector<Click>>* lists[] = { &flagsA, &flagsB };
    // A's flags are in A positions and are shifted like lane A. B's are used as they stand.
    const int64_t shifts[] = { anchor, 0 };

    for (int lane = 0; lane < 2; ++lane)
    {
        if (*lists[lane] == nullptr)
            continue;
        for (const auto& flag : **lists[lane])
        {
            const double x = laneX (view, box, double (flag.position - shifts[lane]));
            if (x < window.lo || x > window.hi)
                continue;
            g.setColour (ClickList::groupColour (flag.kind));
            // A 2-pixel mark spanning the lane plus its tint reach.
            g.fillRect ((float) x - 1.0f, tops[lane], 2.0f, laneHeight + 2.0f * tintReach);
        }
    }
}

void OverviewStrip::drawPlayhead (juce::Graphics& g, int64_t anchor) const
{
    // A negative playhead means none is shown.
    if (playhead < 0)
        return;

    const auto box = lanes();
    const Window window { box.getX() - 4.0, box.getRight() + 4.0 };
    const float tintHeight = laneShare * box.getHeight() + 2.0f * tintReach;
    const auto bar = [&] (double x, float top)
    {
        if (x >= window.lo && x <= window.hi)
            g.fillRect ((float) x - 0.5f, top, 1.5f, tintHeight);
    };

    g.setColour (Theme::accentBright);
    // The playhead is a B timeline position, so lane B's mark needs no shift.
    bar (laneX (view, box, double (playhead)), box.getY() + (1.0f - laneShare) * box.getHeight() - tintReach);

    const float topOfA = box.getY() - tintReach;
    // Without a comparison, both lanes share one timeline. With an alignment, A's mark sits where
    // the playhead's span places it in A. A playhead outside any span draws no A mark.
    if (comparison == nullptr)
        bar (laneX (view, box, double (playhead)), topOfA);
    else if (comparison->alignment != nullptr)
        if (const auto* span = comparison->alignment->spanAt (playhead))
            bar (laneX (view, box, double (playhead) + span->offset - double (anchor)), topOfA);
}

void OverviewStrip::drawScrollBar (juce::Graphics& g) const
{
    const auto box = lanes();
    const juce::Rectangle<float> bar (box.getX(), box.getBottom() + barGap, box.getWidth(), barHeight);
    g.setColour (Theme::ink.withAlpha (0.04f));
    g.fillRoundedRectangle (bar, 3.0f);

    if (timelineCapture() == nullptr)
        return;

    const auto whole = extent();
    const int64_t length = total();
    if (timelinePeaks != nullptr)
    {
        g.setColour (Theme::ink.withAlpha (0.16f));
        const int n = (int) bar.getWidth();
        const double spp = double (whole.end - whole.start) / std::max (1.0, double (bar.getWidth()));
        for (int i = 0; i < n; ++i)
        {
            // The whole extent is spread over the bar's pixels. Columns outside the capture are
            // skipped.
            int64_t s1 = whole.start + (int64_t) std::trunc ((i + 1) * spp);
            int64_t s0 = whole.start + (int64_t) std::trunc (i * spp);
            if (s1 <= 0 || s0 >= length)
                continue;
            s0 = std::max<int64_t> (s0, 0);
            s1 = std::min (s1, length);
            const auto [lo, hi] = timelinePeaks->range (s0, s1);
            // v is at most 7 pixels, drawn both ways from the bar's middle (8 of its 16 pixels).
            const float v = 7.0f * std::min (1.0f, gain * std::max (-lo, hi));
            g.fillRect (bar.getX() + (float) i, bar.getY() + 8.0f - v, 1.0f, std::max (0.5f, 2.0f * v));
        }
    }

    // The thumb and the playhead need no overview: they stay while a long
    // capture's overview is still being scanned.
    const Window window { bar.getX() - 8.0, bar.getRight() + 8.0 };
    // box gives the same x and width as the bar.
    const float left = window.clamp (barX (whole, box, double (view.start)));
    const float right = window.clamp (barX (whole, box, double (view.end)));
    // The thumb is at least 6 pixels wide, so it stays visible at close zooms.
    const juce::Rectangle<float> thumb (left, bar.getY(), std::max (6.0f, right - left), barHeight);
    g.setColour (Theme::accent.withAlpha (0.16f));
    g.fillRoundedRectangle (thumb, 3.0f);
    g.setColour (Theme::accent.withAlpha (0.8f));
    g.drawRoundedRectangle (thumb.reduced (0.5f), 3.0f, 1.0f);

    if (playhead >= 0)
    {
        const double x = barX (whole, box, double (playhead));
        if (x >= window.lo && x <= window.hi)
        {
            g.setColour (Theme::accentBright);
            g.fillRect ((float) x - 0.5f, bar.getY(), 1.5f, barHeight);
        }
    }
}

} // namespace kvr
