/*
 * Draws a time-frequency map of either a comparison, with its readings and change regions, or a
 * lone capture with its spectrogram and flags, used only while no comparison is held. setData and
 * setSolo take the data, drop the rendered image and reset or clamp the view, a range of samples
 * that every pixel conversion maps onto the map rectangle from layout through xOf and sampleAt.
 * Gestures go through changeView, which clamps and reports through onViewChange. A sideways drag
 * reports a loop range, and a release reports a region or flag hit or else a seek.
 */
#include "ui/views/map/CompareView.h"

#include "ui/views/map/MapData.h"
#include "ui/views/map/MapGeometry.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    namespace geo = mapgeometry;

    // Margins of the map inside the view, in pixels.
    constexpr int leftMargin = 44;
    constexpr int rightMargin = 8;
    constexpr int bottomMargin = 6;
    constexpr int rulerHeight = 18;

    // A drag starts once the pointer moved this far sideways (squared).
    constexpr float dragStartSquared = 36.0f;

    // REMOVED regions are hit this close to their line; flags this close.
    constexpr float removedReach = 5.0f;
    constexpr float flagReach = 6.0f;

    // Regions with a box are hit this far around it.
    constexpr float boxReach = 3.0f;

    // The double-click shows a region with this much of B each side.
    constexpr double contextSeconds = 0.5;

    // A rectangle from corners, a negative size counting as 0.
    juce::Rectangle<float> box (float x, float y, float w, float h)
    {
        return { x, y, std::max (0.0f, w), std::max (0.0f, h) };
    }
} // namespace

// renderClock defaults to JUCE's high-resolution millisecond counter.
CompareView::CompareView()
    : renderClock ([] { return juce::Time::getMillisecondCounterHiRes(); })
{
}

// Members go in reverse order of declaration: the image and the held
// results last to first.
CompareView::~CompareView() = default;

//==============================================================================
void CompareView::setData (std::shared_ptr<const Comparison> newComparison, std::shared_ptr<const Readings> newReadings,
                           std::shared_ptr<const std::vector<ChangeRegion>> newRegions, float newSensitivityDb)
{
    // True only when a comparison arrives whose B differs from the held one's, or none was held.
    // Only then does the view reset to the whole extent and the selected region clear; a null
    // comparison keeps both.
    const bool bChanged = newComparison != nullptr && (comparison == nullptr || comparison->b != newComparison->b);
    // A comparison replaces the lone-capture data, so its capture, spectrogram, flags and level
    // cache are released here.
    if (newComparison != nullptr)
    {
        soloAudio.reset();
        soloSpectrogram.reset();
        soloFlags.reset();
        levelCache = {};
    }
    if (newReadings != readings)
        scoreCache.source = nullptr;   // let go of the old readings; the memory stays for the new
    comparison = std::move (newComparison);
    readings = std::move (newReadings);
    regions = std::move (newRegions);
    sensitivityDb = newSensitivityDb;
    // The image is dropped on every call, whatever changed.
    dropImage();
    if (bChanged)
    {
        view = extent();
        selectedRegion = -1;
    }
    clampView();
    repaint();
}

void CompareView::setSolo (std::shared_ptr<const CapturedAudio> audio, std::shared_ptr<const Spectrogram> spectrogram,
                           std::shared_ptr<const std::vector<Click>> flags, Slot slot)
{
    // Compared by pointer: a new capture object, null included, resets the view to its whole
    // length (at least 1) and clears the selected flag, while the same object keeps the view.
    const bool captureChanged = audio != soloAudio;
    soloAudio = std::move (audio);
    soloSpectrogram = std::move (spectrogram);
    soloFlags = std::move (flags);
    soloSlot = slot;
    if (captureChanged)
    {
        dropImage();
        view = { 0, std::max<int64_t> (1, mapdata::lengthOf (soloAudio.get())) };
        selectedFlag = -1;
    }
    // Any non-null spectrogram drops the image, whether or not it is a new one.
    if (soloSpectrogram != nullptr)
        dropImage();
    if (levelCache.source != soloSpectrogram)
        levelCache = {};   // not kept alive by a cache that can no longer be used
    clampView();
    repaint();
}

void CompareView::setSpectrograms (std::shared_ptr<const Spectrogram> a, std::shared_ptr<const Spectrogram> b)
{
    // Equal pointers return early and keep the rendered image.
    if (a == spectrogramA && b == spectrogramB)
        return;
    spectrogramA = std::move (a);
    spectrogramB = std::move (b);
    dropImage();
    repaint();
}

void CompareView::setView (TimeRange range)
{
    // Unlike changeView, this does not report through onViewChange.
    view = range;
    clampView();
    repaint();
}

void CompareView::setPlayhead (int64_t position)
{
    if (position == playhead)
        return;
    playhead = position;
    repaint();
}

void CompareView::zoomAround (int64_t centre, double factor)
{
    // NaN, infinite, zero and negative factors are ignored. The factor scales the current length,
    // so 2 on a 1000-sample view asks zoomedView for 2000 samples around centre; when zoomedView
    // gives no range nothing changes.
    if (! hasData() || ! std::isfinite (factor) || factor <= 0.0)
        return;
    if (const auto zoomed = geo::zoomedView (view, double (centre), factor * double (view.length()), extent()))
        changeView (*zoomed);
}

void CompareView::setViewRange (int64_t start, int64_t end)
{
    if (! hasData())
        return;
    // The end is pushed to at least one past the start, so an empty range becomes one sample
    // before changeView clamps it.
    const auto range = geo::sane ({ start, end });
    changeView ({ range.start, std::max (range.start + 1, range.end) });
}

void CompareView::showRange (int64_t start, int64_t end)
{
    if (! hasData())
        return;
    if (const auto shown = geo::shownView (view, start, end, sampleRate()))
        changeView (*shown);
}

// Without data there is no extent or rate to clamp against, so the view is left as set.
void CompareView::clampView()
{
    if (! hasData())
        return;
    view = geo::clampView (view, extent(), sampleRate());
}

void CompareView::resized()
{
    // A resize invalidates the image rendered for the old size.
    dropImage();
}

//==============================================================================
CompareView::Layout CompareView::layout() const
{
    // Lays out from the bottom up: a 54-pixel time lane when showTimeLane holds, else a 48-pixel
    // level lane for a lone capture, each with 6 pixels above it. The map fills the rest below the
    // ruler but is at least 20 pixels high. Example: height 200 with a time lane gives the lane
    // 140 to 194 and the map 18 to 134.
    const auto b = getLocalBounds();
    const int left = b.getX() + leftMargin;
    // Clamped twice so that a component narrower than its margins gets width 0, never a negative
    // one.
    const int width = std::max (0, std::max (0, b.getRight() - left) - rightMargin);
    int bottom = b.getBottom() - bottomMargin;

    Layout l;
    if (showTimeLane())
    {
        l.timeLane = juce::Rectangle<int> (left, bottom - 54, width, 54).toFloat();
        bottom -= 60;
    }
    else if (comparison == nullptr && soloAudio != nullptr)
    {
        l.levelLane = juce::Rectangle<int> (left, bottom - 48, width, 48).toFloat();
        bottom -= 54;
    }
    const int top = b.getY() + rulerHeight;
    l.map = juce::Rectangle<int> (left, top, width, std::max (bottom, b.getY() + 38) - top).toFloat();
    // content is the map plus whichever lane is laid out: the area in which region and flag hits
    // count.
    l.content = l.map;
    if (! l.timeLane.isEmpty())
        l.content = l.content.getUnion (l.timeLane);
    if (! l.levelLane.isEmpty())
        l.content = l.content.getUnion (l.levelLane);
    return l;
}

juce::Rectangle<float> CompareView::rulerArea() const
{
    const auto b = getLocalBounds();
    const int left = b.getX() + leftMargin;
    const int width = std::max (0, std::max (0, b.getRight() - left) - rightMargin);
    return juce::Rectangle<int> (left, b.getY(), width, rulerHeight).toFloat();
}

// The time lane appears only for a comparison that has an edit.
bool CompareView::showTimeLane() const
{
    return comparison != nullptr && comparison->edit != nullptr;
}

namespace
{
    // The axis of the comparison's map when it has band edges, else of the
    // lone spectrogram.
    geo::FrequencyAxis axisOf (const Comparison* comparison, const Spectrogram* solo)
    {
        if (comparison != nullptr && comparison->diffMap != nullptr)
        {
            const auto& map = *comparison->diffMap;
            if (mapdata::extentOf (map).bands > 0)
                return { map.bandLowHz.front(), map.bandHighHz[size_t (map.bands - 1)] };
        }
        // Both edge arrays are checked against bands before the last band is indexed; with neither
        // source the default axis is used.
        if (solo != nullptr && solo->bands > 0 && solo->bandLow.size() >= size_t (solo->bands)
            && solo->bandHigh.size() >= size_t (solo->bands))
            return { solo->bandLow.front(), solo->bandHigh[size_t (solo->bands - 1)] };
        return {};
    }
} // namespace

float CompareView::yForHz (float hz, juce::Rectangle<float> area) const
{
    return float (axisOf (comparison.get(), soloSpectrogram.get()).yFor (hz, area.getY(), area.getHeight()));
}

float CompareView::hzForY (float y, juce::Rectangle<float> area) const
{
    return float (axisOf (comparison.get(), soloSpectrogram.get()).hzFor (y, area.getY(), area.getHeight()));
}

// Walks the regions from last to first, so where they overlap the later one in the list wins.
// NewInB is hit anywhere across its span inside content, Removed only within removedReach of its
// start line, and every other kind inside its frequency box grown by boxReach or across its span
// in a laid-out lane.
int CompareView::regionAt (juce::Point<float> p) const
{
    if (regions == nullptr || regions->empty())
        return -1;
    const auto l = layout();
    for (int i = int (regions->size()) - 1; i >= 0; --i)
    {
        const auto& r = (*regions)[size_t (i)];
        const double x0 = xOf (double (r.bStart)), x1 = xOf (double (r.bEnd));
        const bool across = x0 <= p.x && p.x <= x1;
        switch (r.kind)
        {
            case ChangeRegion::Kind::NewInB:
                if (across && l.content.contains (p))
                    return i;
                break;
            case ChangeRegion::Kind::Removed:
                if (std::abs (double (p.x) - x0) < removedReach && l.content.contains (p))
                    return i;
                break;
            case ChangeRegion::Kind::Level:
            case ChangeRegion::Kind::Pitch:
            case ChangeRegion::Kind::Timing:
            case ChangeRegion::Kind::Edited:
            default:
            {
                // The box runs from the y of highHz down to the y of lowHz; box() turns a negative
                // width or height into 0.
                const float yHi = yForHz (r.highHz, l.map), yLo = yForHz (r.lowHz, l.map);
                const auto hit = box (float (x0) - boxReach, yHi - boxReach, float (x1 - x0) + 2 * boxReach,
                                      yLo - yHi + 2 * boxReach);
                // A lane that is not laid out is an empty rectangle and contains no point, so only
                // an existing lane counts.
                if (hit.contains (p) || (across && (l.timeLane.contains (p) || l.levelLane.contains (p))))
                    return i;
                break;
            }
        }
    }
    return -1;
}

int CompareView::clickAt (juce::Point<float> p) const
{
    // Flags are hit only in lone-capture mode. The nearest flag strictly closer than flagReach
    // pixels wins, the first one on equal distances.
    if (comparison != nullptr || soloAudio == nullptr || soloFlags == nullptr)
        return -1;
    if (! layout().content.contains (p))
        return -1;
    int best = -1;
    double nearest = flagReach;
    for (size_t i = 0; i < soloFlags->size(); ++i)
    {
        const double distance = std::abs (xOf (double ((*soloFlags)[i].position)) - double (p.x));
        if (distance < nearest)
        {
            nearest = distance;
            best = int (i);
        }
    }
    return best;
}

// With a comparison: B's length widened by A placed at the anchor; otherwise the lone capture's
// length, at least 1.
TimeRange CompareView::extent() const
{
    if (comparison != nullptr)
        return timelineExtent (comparison.get(), mapdata::lengthOf (comparison->b.get()), fixedAnchor);
    return { 0, std::max<int64_t> (1, mapdata::lengthOf (soloAudio.get())) };
}

//==============================================================================
bool CompareView::hasData() const
{
    return comparison != nullptr || soloAudio != nullptr;
}

CompareView::Mode CompareView::mode() const
{
    if (comparison != nullptr)
    {
        const auto* map = comparison->diffMap.get();
        // Compare mode needs readings built from this very comparison whose grid fits its map;
        // readings left from an earlier comparison give the placeholder.
        if (map != nullptr && readings != nullptr && readings->comparison == comparison
            && mapdata::gridFits (readings->grid, *map))
            return Mode::compare;
        return Mode::placeholder;
    }
    if (soloAudio != nullptr && soloSpectrogram != nullptr)
        return Mode::check;
    return Mode::placeholder;
}

double CompareView::sampleRate() const
{
    if (comparison != nullptr)
    {
        // B's rate first, then the map's; 0 with neither. Callers that divide by or scale with it
        // check hasData first.
        if (comparison->b != nullptr)
            return comparison->b->sampleRate;
        return comparison->diffMap != nullptr ? comparison->diffMap->sampleRate : 0.0;
    }
    return soloAudio != nullptr ? soloAudio->sampleRate : 0.0;
}

double CompareView::xOf (double sample) const
{
    // layout is recomputed on each call, so conversions follow the current size.
    const auto m = layout().map;
    return geo::xOfSample (view, m.getX(), m.getWidth(), sample);
}

int64_t CompareView::sampleAt (float x) const
{
    const auto m = layout().map;
    return geo::sampleAtX (view, m.getX(), m.getWidth(), x);
}

void CompareView::dropImage()
{
    image = {};
    imageKey = {};   // lets go of the results it was rendered from
}

void CompareView::changeView (TimeRange newView)
{
    // Clamps first, so onViewChange always receives the clamped view.
    view = newView;
    clampView();
    if (onViewChange)
        onViewChange (view);
    repaint();
}

//==============================================================================
void CompareView::mouseMove (const juce::MouseEvent& e)
{
    hoverPos = e.position;
    // Over a region or flag the cursor becomes a pointing hand; every move repaints for whatever
    // follows hoverPos.
    const bool onSomething = regionAt (e.position) >= 0 || clickAt (e.position) >= 0;
    setMouseCursor (onSomething ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    repaint();
}

void CompareView::mouseExit (const juce::MouseEvent&)
{
    hoverPos = {};
    repaint();
}

void CompareView::mouseDown (const juce::MouseEvent& e)
{
    // Each press starts as a click; only mouseDrag turns it into a drag.
    dragging = false;
    dragAnchor = sampleAt (e.position.x);
}

void CompareView::mouseDrag (const juce::MouseEvent& e)
{
    if (! hasData())
        return;
    hoverPos = e.position;
    if (! dragging)
    {
        // Only sideways travel counts: 6 pixels (36 squared) start the drag, and vertical movement
        // alone never does.
        const float dx = e.position.x - e.mouseDownPosition.x;
        if (dx * dx < dragStartSquared)
            return;
        dragging = true;
    }
    // Both ends inside the timeline: the anchor was taken where the press
    // fell, which may lie in the margin left of the map.
    const auto whole = extent();
    const int64_t s = geo::clampToExtent (sampleAt (e.position.x), whole);
    const int64_t anchor = geo::clampToExtent (dragAnchor, whole);
    // Ordered whichever way the pointer moves; onLoopRange hears every update while the drag
    // lasts.
    selection = { std::min (anchor, s), std::max (anchor, s) };
    if (onLoopRange)
        onLoopRange (selection.start, selection.end);
    repaint();
}

void CompareView::mouseUp (const juce::MouseEvent& e)
{
    if (! hasData())
    {
        dragging = false;
        return;
    }
    if (dragging)
    {
        dragging = false;
        // A selection of at least 50 ms, 2400 samples at 48 kHz, stays as the loop and ends the
        // gesture. A shorter one is cleared, reported as 0 to 0, and the release then counts as a
        // click.
        if (double (selection.end - selection.start) >= 0.05 * sampleRate())
            return;
        selection = { 0, 0 };
        if (onLoopRange)
            onLoopRange (0, 0);
        repaint();
    }
    clickReleased (e.position);
}

void CompareView::clickReleased (juce::Point<float> p)
{
    const bool compare = comparison != nullptr;
    // With a comparison, the result goes to onRegionClick even on a miss (-1); in lone mode only a
    // flag that was hit goes to onFlagClick.
    const int hit = compare ? regionAt (p) : clickAt (p);
    if (compare && onRegionClick)
        onRegionClick (hit);
    if (hit >= 0)
    {
        if (! compare && onFlagClick)
            onFlagClick (hit);
        return;
    }
    // A miss seeks to the sample under the pointer, clamped to the extent.
    if (onSeek)
        onSeek (geo::clampToExtent (sampleAt (p.x), extent()));
}

void CompareView::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (! hasData())
        return;
    // The whole extent by default; over a region, the region plus half a second of B on each side,
    // 24000 samples at 48 kHz.
    auto newView = extent();
    if (comparison != nullptr && regions != nullptr)
    {
        const int i = regionAt (e.position);
        if (i >= 0)
        {
            const auto& r = (*regions)[size_t (i)];
            const auto context = int64_t (contextSeconds * sampleRate());
            newView = geo::sane ({ r.bStart - context, r.bEnd + context });
        }
    }
    changeView (newView);
}

void CompareView::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (! hasData())
        return;
    std::optional<TimeRange> moved;
    // Command or Ctrl turns the wheel into zoom; otherwise the larger of the two wheel axes
    // scrolls.
    if (e.mods.isCommandDown() || e.mods.isCtrlDown())
    {
        // The sample under the pointer stays put; wheel up zooms in.
        const auto m = layout().map;
        const double length = double (view.length());
        // Offset of the pointer's sample from view.start, rounded: at 25% of a 1000-sample view, a
        // = 250. A deltaY of 0.25 gives factor 0.8^1 = 0.8, asking for 800 samples.
        const double a = double (std::llround (double (e.position.x - m.getX()) / std::max (1.0f, m.getWidth()) * length));
        const double factor = std::pow (0.8, 4.0 * double (wheel.deltaY));
        if (std::isfinite (factor) && factor > 0.0)
            moved = geo::zoomedView (view, double (view.start) + a, std::trunc (factor * length), extent());
    }
    else
    {
        const float d = std::abs (wheel.deltaX) > std::abs (wheel.deltaY) ? wheel.deltaX : wheel.deltaY;
        moved = geo::scrolledView (view, d);
    }
    if (moved)
        changeView (*moved);
}

void CompareView::mouseMagnify (const juce::MouseEvent& e, float scale)
{
    // A scale above 1 narrows the view: the new length is the current length divided by scale and
    // truncated, around the pointer's sample found as in mouseWheelMove.
    if (! hasData() || ! std::isfinite (scale) || scale <= 0.0f)
        return;
    const auto m = layout().map;
    const double length = double (view.length());
    const double a = double (std::llround (double (e.position.x - m.getX()) / std::max (1.0f, m.getWidth()) * length));
    if (const auto zoomed = geo::zoomedView (view, double (view.start) + a, std::trunc (length / double (scale)), extent()))
        changeView (*zoomed);
}

} // namespace kvr
