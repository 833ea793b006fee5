// The change map painted in one pass: frame, picture, frequency grid, the lane
// under the map, regions or flags, loop, playhead, ruler and readout; or the
// placeholder. Painting reads the view's members and its two caches (the
// image and the level of each frame of a lone spectrogram) and nothing else.

#include "ui/views/map/CompareView.h"

#include "session/FormatTime.h"
#include "ui/link/ProToolsLink.h"
#include "ui/look/Text.h"
#include "ui/look/Theme.h"
#include "engine/compare/EditTrack.h"
#include "ui/views/ChangeList.h"
#include "ui/views/ClickList.h"
#include "ui/views/map/MapData.h"
#include "ui/views/map/MapGeometry.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace kvr
{
namespace
{
    namespace geo = mapgeometry;

    // A comparison render slower than this is logged.
    constexpr double slowRenderMs = 100.0;

    // The frequency grid's lines from the bottom up; their labels at least
    // gridLabelGap px apart.
    constexpr std::array<float, 8> gridHz { 50.0f, 100.0f, 200.0f, 500.0f, 1000.0f, 2000.0f, 5000.0f, 10000.0f };
    constexpr float gridLabelGap = 18.0f;

    // The CHANGE lane's scale: an edit's change of 10 fills the lane, and the
    // guide lines sit where 1 and 3 land (ln 2 / ln 11 and ln 4 / ln 11).
    constexpr float changeOfFullLane = 10.0f;
    constexpr float guideOne = 0.28906482f;
    constexpr float guideThree = 0.57812965f;

    // The LEVEL lane spans -90 dB (bottom) to +6 dB (top).
    constexpr float levelLaneFloorDb = -90.0f;
    constexpr float levelLaneRangeDb = 96.0f;

    // Ticks never outnumber this, whatever the rate and view.
    constexpr int mostTicks = 1000;

    bool positiveFinite (double x)
    {
        return std::isfinite (x) && x > 0.0;
    }

    // 10^(db / 10), a band's power, to within 3e-6 of itself: x = db / (10
    // log10 2) + 126, taken into 1 to 251, whose whole part is placed
    // straight into the float's exponent and whose fraction goes through a
    // polynomial, so that the compiler runs a frame's bands several at a time
    // (built without floating-point traps for that, see ui/CMakeLists.txt).
    constexpr float log2PerDb = 0.33219280948873623f;

    float powerOfExponent (float x)
    {
        const int32_t whole = int32_t (x);
        const float f = x - float (whole);
        // 2^f on [0, 1), least squares of the relative error: within 3e-6.
        const float p = 1.0f + f * (0.693044008f + f * (0.241282688f + f * (0.052240897f + f * 0.013426551f)));
        return p * std::bit_cast<float> (uint32_t (whole + 1) << 23);   // 2^(whole - 126)
    }

    // The clamp keeps every conversion defined, infinities included; a NaN
    // reads as the bottom of the range.
    float powerOfDb (float db)
    {
        float x = db * log2PerDb;
        x = x > -125.0f ? x : -125.0f;
        x = x < 125.0f ? x : 125.0f;
        return powerOfExponent (x + 126.0f);
    }

    // Magnitudes within this many dB of 0 never reach powerOfDb's clamp;
    // every magnitude a spectrogram measures lies there (its floor is -200).
    constexpr float unclampedDb = 370.0f;

    // powers[i] = powerOfDb (m[i]) for n magnitudes when each lies within
    // unclampedDb; false, and powers unfinished, when one does not (or is no
    // number). Without the clamp's selections the loop takes about two
    // thirds of the time.
    bool powersWithinRange (const float* m, size_t n, float* powers)
    {
        int within = 1;
        for (size_t i = 0; i < n; ++i)
        {
            const int inside = std::abs (m[i]) < unclampedDb;
            within &= inside;
            powers[i] = inside ? powerOfExponent (m[i] * log2PerDb + 126.0f) : 0.0f;
        }
        return within != 0;
    }

    juce::String gridLabel (float hz)
    {
        return hz < 1000.0f ? juce::String (int (hz)) : juce::String (int (hz / 1000.0f)) + "k";
    }

    // A whole number of dB, ties to even; JUCE's own spelling for what is no
    // finite number.
    juce::String wholeDb (float db)
    {
        const double rounded = std::nearbyint (double (db));
        if (! std::isfinite (rounded))
            return juce::String (rounded);
        return juce::String (int64_t (rounded));
    }

    bool overlaps (const ChangeRegion& r, int64_t s0, int64_t s1)
    {
        return r.bStart <= s1 && r.bEnd >= s0;
    }

    /** The dashes of a line as one path, dash and gap long (in pixels), from
        its start with a dash: the segments Graphics::drawDashedLine fills one
        by one, to the last bit. Filled one by one, each costs JUCE a pass over
        every row of the clip, and a list of many removed parts took seconds;
        dashes a gap apart share no row of pixels, and an edge table is filled
        row by row, so one fill paints the same pixels. */
    juce::Path dashedLine (juce::Line<float> line, double dash, double gap, float thickness)
    {
        juce::Path path;
        const juce::Point<double> delta ((line.getEnd() - line.getStart()).toDouble());
        const double totalLength = delta.getDistanceFromOrigin();
        if (totalLength < 0.1)
            return path;
        const double onePixel = 1.0 / totalLength;
        for (double alpha = 0.0; alpha < 1.0;)
        {
            const double start = alpha;
            alpha += dash * onePixel;
            path.addLineSegment ({ line.getStart() + (delta * start).toFloat(),
                                   line.getStart() + (delta * std::min (1.0, alpha)).toFloat() },
                                 thickness);
            alpha += gap * onePixel;
        }
        return path;
    }

    /** The hatching of a NEW IN B part: lines up at 45 degrees, 9 px apart,
        inside clip (the part's rectangle, area). */
    void paintHatching (juce::Graphics& g, juce::Rectangle<float> area, const juce::Path& clip, juce::Colour colour)
    {
        // Each line meets the part's columns over a few rows only, yet filled
        // under the part's clip alone it costs JUCE a pass over every row from
        // the clip's top (the path clip keeps its bounds): a narrow part crosses
        // height / 9 lines, and a list of many took seconds. A whole-pixel
        // rectangle first bounds the clip to the rows where the line can reach
        // the part's pixels (with a column and 2 rows to spare for its width and
        // smoothing); the edge tables are filled row by row, so the part's pixels
        // come out as before.
        const float left = std::floor (area.getX()) - 1.0f, right = std::ceil (area.getRight()) + 1.0f;
        g.setColour (colour);
        for (float x = area.getX() - area.getHeight(); x < area.getRight(); x += 9.0f)
        {
            // The line runs up at 45 degrees from (x, bottom): it is at column u
            // on row bottom - (u - x).
            const float top = std::floor (area.getBottom() + x - right - 2.0f);
            const float bottom = std::ceil (area.getBottom() + x - left + 2.0f);
            const juce::Graphics::ScopedSaveState line (g);
            g.reduceClipRegion (juce::Rectangle<float> (left, top, right - left, bottom - top).toNearestInt());
            g.reduceClipRegion (clip);
            g.drawLine (x, area.getBottom(), x + area.getHeight(), area.getY(), 1.0f);
        }
    }
} // namespace

//==============================================================================
void CompareView::paint (juce::Graphics& g)
{
    const auto b = getLocalBounds().toFloat();
    const float w = std::max (0.0f, b.getWidth() - 1.0f), h = std::max (0.0f, b.getHeight() - 1.0f);
    g.setColour (Theme::well);
    g.fillRoundedRectangle (b.getX(), b.getY(), w, h, 10.0f);
    g.setColour (Theme::line);
    g.drawRoundedRectangle (b.getX() + 0.5f, b.getY() + 0.5f, w, h, 10.0f, 1.0f);

    const auto shown = mode();
    if (shown == Mode::placeholder)
    {
        paintPlaceholder (g);
        return;
    }

    const auto l = layout();
    renderIfNeeded (shown, l);
    paintPicture (g, l);
    paintFrequencyGrid (g, l);
    if (shown == Mode::compare)
    {
        if (showTimeLane())
            paintChangeLane (g, l);
        paintRegions (g, l);
    }
    else
    {
        paintLevelLane (g, l);
        paintFlags (g, l);
    }
    paintSelectionAndPlayhead (g, l);

    // Times need a rate: at none the ruler would never reach the view's end.
    const double rate = shown == Mode::compare ? comparison->diffMap->sampleRate : soloAudio->sampleRate;
    if (positiveFinite (rate))
        paintRuler (g, l, rate);
    if (shown == Mode::compare)
        paintReadout (g, l);
    else
        paintSlotLetter (g, l);
}

void CompareView::renderIfNeeded (Mode shown, const Layout& l)
{
    ImageKey key;
    key.viewStart = view.start;
    key.viewEnd = view.end;
    key.width = int (l.map.getWidth());
    key.height = int (l.map.getHeight());
    if (shown == Mode::compare)
    {
        key.source = readings;
        key.sensitivity = sensitivityDb;
        key.background = backgroundSlot == 0 ? spectrogramA : spectrogramB;
    }
    else
        key.source = soloSpectrogram;

    const bool same = image.isValid() && key.viewStart == imageKey.viewStart && key.viewEnd == imageKey.viewEnd
                      && key.width == imageKey.width && key.height == imageKey.height
                      && key.source == imageKey.source && key.sensitivity == imageKey.sensitivity
                      && key.background == imageKey.background;
    if (same)
        return;

    const auto area = l.map.toNearestInt();
    if (shown == Mode::compare)
    {
        const auto now = [this] { return renderClock ? renderClock() : juce::Time::getMillisecondCounterHiRes(); };
        const double start = now();
        renderMap (area);
        const double elapsed = now() - start;
        if (elapsed > slowRenderMs)
            ProToolsLink::log ("map rendered in " + juce::String (int64_t (elapsed)) + " ms");
    }
    else
        renderSolo (area);
    imageKey = std::move (key);
}

void CompareView::paintPicture (juce::Graphics& g, const Layout& l)
{
    const juce::Graphics::ScopedSaveState saved (g);
    g.reduceClipRegion (l.map.toNearestInt());
    g.setImageResamplingQuality (juce::Graphics::mediumResamplingQuality);
    g.setOpacity (1.0f);
    g.drawImage (image, l.map);
}

void CompareView::paintFrequencyGrid (juce::Graphics& g, const Layout& l)
{
    const auto& m = l.map;
    g.setFont (Theme::mono (9.5f, false));
    float last = 1.0e9f;
    for (const float hz : gridHz)
    {
        const float y = yForHz (hz, m);
        if (! (m.getY() + 6.0f <= y && y <= m.getBottom() - 12.0f && last - y >= gridLabelGap))
            continue;
        g.setColour (Theme::ink.withAlpha (0.06f));
        g.drawHorizontalLine (int (y), m.getX(), m.getRight());
        g.setColour (Theme::faint);
        g.drawText (gridLabel (hz), juce::Rectangle<float> (4.0f, y - 7.0f, 34.0f, 14.0f),
                    juce::Justification::centredRight, false);
        last = y;
    }
}

void CompareView::paintChangeLane (juce::Graphics& g, const Layout& l)
{
    const auto& lane = l.timeLane;
    const auto& edit = *comparison->edit;
    g.setColour (Theme::ink.withAlpha (0.035f));
    g.fillRect (lane);
    g.setColour (Theme::ink.withAlpha (0.05f));
    for (const float guide : { guideOne, guideThree })
        g.drawHorizontalLine (int (lane.getBottom() - guide * lane.getHeight()), lane.getX(), lane.getRight());

    const int width = int (lane.getWidth());
    const int64_t bLength = mapdata::lengthOf (comparison->b.get());
    const float fullLane = std::log (1.0f + changeOfFullLane);
    for (int i = 0; i < width; ++i)
    {
        const auto column = geo::columnSamples (view, i, width);
        if (column.s1 <= 0 || column.s0 >= bLength)
            continue;
        const auto frames = geo::framesOf (column.s0, column.s1, edit.hop, int64_t (edit.change.size()));
        float m = 0.0f;
        for (int64_t f = frames.first; f < frames.end; ++f)
            m = std::max (m, edit.change[size_t (f)]);
        if (! (m > 0.0f))
            continue;

        bool marked = false;
        if (regions != nullptr)
            for (const auto& r : *regions)
                if ((r.kind == ChangeRegion::Kind::Level || r.kind == ChangeRegion::Kind::Edited)
                    && overlaps (r, column.s0, column.s1))
                {
                    marked = true;
                    break;
                }
        g.setColour (marked ? Palette::changed.interpolatedWith (Palette::flagGlitch,
                                                                 std::clamp ((m - 1.0f) / 6.0f, 0.0f, 1.0f))
                                  .withAlpha (0.85f)
                            : Theme::ink.withAlpha (0.12f));
        const float v = std::log (1.0f + m) / fullLane;
        const float height = std::max (1.0f, std::clamp (v, 0.0f, 1.0f) * lane.getHeight());
        g.fillRect (lane.getX() + float (i), lane.getBottom() - height, 1.0f, height);
    }

    g.setColour (Theme::faint);
    g.setFont (Theme::mono (9.0f, true).withExtraKerningFactor (0.1f));
    g.drawText ("CHANGE", juce::Rectangle<float> (2.0f, lane.getY(), 36.0f, 12.0f), juce::Justification::centredRight,
                false);
    g.setFont (Theme::mono (8.5f, false));
    g.drawText ("1  3", juce::Rectangle<float> (4.0f, lane.getY() + 13.0f, 34.0f, 10.0f),
                juce::Justification::centredRight, false);
}

std::vector<float> CompareView::frameLevels (const Spectrogram& s)
{
    const auto e = mapdata::extentOf (s);
    const size_t frames = size_t (e.frames), bands = size_t (e.bands);
    std::vector<float> levels (frames, -200.0f);

    // The powers of a block of frames in one pass over their magnitudes (one
    // loop the compiler runs several at a time; again with the clamp for a
    // block that holds a magnitude outside its range), then each frame's sum
    // in eight partial sums (one running sum must be added in order). The
    // block stays in the first-level cache between the two.
    constexpr size_t framesPerBlock = 8, lanes = 8;
    std::vector<float> powers (framesPerBlock * bands);
    const size_t whole = bands - bands % lanes;
    for (size_t first = 0; first < frames; first += framesPerBlock)
    {
        const size_t count = std::min (framesPerBlock, frames - first);
        const float* m = s.magnitudes.data() + first * bands;
        if (! powersWithinRange (m, count * bands, powers.data()))
            for (size_t i = 0; i < count * bands; ++i)
                powers[i] = powerOfDb (m[i]);
        for (size_t f = 0; f < count; ++f)
        {
            const float* p = powers.data() + f * bands;
            std::array<float, lanes> partial {};
            for (size_t k = 0; k < whole; k += lanes)
                for (size_t j = 0; j < lanes; ++j)
                    partial[j] += p[k + j];
            float sum = 0.0f;
            for (size_t k = whole; k < bands; ++k)
                sum += p[k];
            for (const float q : partial)
                sum += q;
            levels[first + f] = 10.0f * std::log10 (sum + 1e-30f);
        }
    }
    return levels;
}

const std::vector<float>& CompareView::levels()
{
    if (levelCache.source != soloSpectrogram)
    {
        levelCache.source = soloSpectrogram;
        levelCache.levels = soloSpectrogram != nullptr ? frameLevels (*soloSpectrogram) : std::vector<float> {};
    }
    return levelCache.levels;
}

void CompareView::paintLevelLane (juce::Graphics& g, const Layout& l)
{
    const auto& lane = l.levelLane;
    g.setColour (Theme::ink.withAlpha (0.035f));
    g.fillRect (lane);

    // Without frames there is no level to draw: the lane stays empty.
    const auto& frameLevels = levels();
    if (! frameLevels.empty())
    {
        juce::Path outline;
        outline.startNewSubPath (lane.getX(), lane.getBottom());
        const int width = int (lane.getWidth());
        for (int i = 0; i < width; ++i)
        {
            const auto column = geo::columnSamples (view, i, width);
            const auto frames = geo::framesOf (column.s0, column.s1, soloSpectrogram->hop,
                                               int64_t (frameLevels.size()));
            float m = -200.0f;
            for (int64_t f = frames.first; f < frames.end; ++f)
                m = std::max (m, frameLevels[size_t (f)]);
            const float v = std::clamp ((m - levelLaneFloorDb) / levelLaneRangeDb, 0.0f, 1.0f);
            outline.lineTo (lane.getX() + float (i), lane.getBottom() - v * lane.getHeight());
        }
        outline.lineTo (lane.getRight(), lane.getBottom());
        outline.closeSubPath();
        g.setColour ((soloSlot == Slot::A ? Palette::laneA : Palette::laneB).withAlpha (0.35f));
        g.fillPath (outline);
    }

    g.setColour (Theme::faint);
    g.setFont (Theme::mono (9.0f, true).withExtraKerningFactor (0.1f));
    g.drawText ("LEVEL", juce::Rectangle<float> (4.0f, lane.getY() - 14.0f, 34.0f, 12.0f),
                juce::Justification::centredRight, false);
}

void CompareView::paintRegions (juce::Graphics& g, const Layout& l)
{
    if (regions == nullptr)
        return;
    const auto& content = l.content;
    const auto& m = l.map;
    const double rate = comparison->diffMap->sampleRate;

    const juce::Graphics::ScopedSaveState saved (g);
    g.reduceClipRegion (juce::Rectangle<float> (content.getX() - 2.0f, content.getY(),
                                                std::max (0.0f, content.getWidth() + 4.0f),
                                                std::max (0.0f, content.getHeight()))
                            .getSmallestIntegerContainer());
    const auto font = Theme::mono (10.0f, true);
    g.setFont (font);

    for (size_t index = 0; index < regions->size(); ++index)
    {
        const auto& r = (*regions)[index];
        const auto c = ChangeList::kindColour (r);
        const bool sel = int (index) == selectedRegion;
        const juce::String n (int (index) + 1);
        const float x0 = float (xOf (double (r.bStart))), x1 = float (xOf (double (r.bEnd)));

        if (r.kind == ChangeRegion::Kind::NewInB)
        {
            if (x1 < content.getX() || x0 > content.getRight())
                continue;
            const float left = std::max (content.getX(), x0);
            const juce::Rectangle<float> area (left, content.getY(), std::min (content.getRight(), x1) - left,
                                               content.getHeight());
            if (area.getWidth() <= 0.0f)
                continue;
            juce::Path clip;
            clip.addRectangle (area);
            {
                const juce::Graphics::ScopedSaveState inside (g);
                g.reduceClipRegion (clip);
                g.setColour (c.withAlpha (0.1f));
                g.fillRect (area);
            }
            paintHatching (g, area, clip, c.withAlpha (sel ? 0.45f : 0.22f));

            const juce::Graphics::ScopedSaveState inside (g);
            g.reduceClipRegion (clip);
            g.setColour (c);
            g.drawText (n + "  NEW IN B",
                        juce::Rectangle<float> (area.getX() + 6.0f, area.getY() + 4.0f,
                                                std::max (0.0f, area.getWidth() - 12.0f),
                                                std::max (0.0f, area.getHeight() - 8.0f)),
                        juce::Justification::topLeft, false);
        }
        else if (r.kind == ChangeRegion::Kind::Removed)
        {
            if (x0 < content.getX() - 1.0f || x0 > content.getRight() + 1.0f)
                continue;
            g.setColour (c.withAlpha (sel ? 1.0f : 0.8f));
            g.fillPath (dashedLine ({ x0, content.getY(), x0, content.getBottom() }, 4.0, 3.0, sel ? 2.0f : 1.2f));

            // How much of A is missing.
            const double seconds = positiveFinite (rate) ? double (r.aEnd - r.aStart) / rate : 0.0;
            const auto label = n + "  " + glyphText (glyph::minus) + juce::String (seconds, 2) + " s";
            const float width = std::ceil (textWidth (font, label)) + 12.0f;
            float x = x0 + 3.0f;
            if (x + width > content.getRight())
                x = x0 - 3.0f - width;
            const juce::Rectangle<float> badge (x, content.getY() + 4.0f, width, 16.0f);
            g.setColour (Theme::well.withAlpha (0.85f));
            g.fillRoundedRectangle (badge, 8.0f);
            g.setColour (c);
            g.drawRoundedRectangle (badge, 8.0f, 1.0f);
            g.drawText (label, badge, juce::Justification::centred, false);
        }
        else
        {
            if (x1 < m.getX() || x0 > m.getRight())
                continue;
            const float yHi = yForHz (r.highHz, m), yLo = yForHz (r.lowHz, m);
            const juce::Rectangle<float> frame (x0 - 1.5f, yHi - 1.5f, std::max (0.0f, x1 - x0 + 3.0f),
                                                std::max (0.0f, yLo - yHi + 3.0f));
            if (sel)
            {
                g.setColour (c.withAlpha (0.1f));
                g.fillRoundedRectangle (frame, 3.0f);
                g.setColour (c.withAlpha (0.22f));
                g.drawRoundedRectangle (frame.expanded (3.0f), 5.0f, 4.0f);
            }
            g.setColour (c.withAlpha (sel ? 1.0f : 0.75f));
            g.drawRoundedRectangle (frame, 3.0f, sel ? 2.5f : 1.0f);
            if (r.kind != ChangeRegion::Kind::Pitch && ! l.timeLane.isEmpty())
            {
                g.setColour (c.withAlpha (sel ? 0.3f : 0.12f));
                g.fillRect (x0, l.timeLane.getY(), std::max (1.0f, x1 - x0), l.timeLane.getHeight());
            }
            // The number above the box, or inside it at the top of the map.
            const float badgeY = frame.getY() - 16.0f < m.getY() + 1.0f ? frame.getY() + 2.0f : frame.getY() - 16.0f;
            const juce::Rectangle<float> badge (std::max (x0, m.getX() + 2.0f), badgeY, 18.0f, 14.0f);
            g.setColour (c);
            g.fillRoundedRectangle (badge, 7.0f);
            g.setColour (Theme::well);
            g.drawText (n, badge, juce::Justification::centred, false);
        }
    }
}

void CompareView::paintFlags (juce::Graphics& g, const Layout& l)
{
    if (soloFlags == nullptr)
        return;
    const auto& content = l.content;
    const auto& m = l.map;
    const auto& lane = l.levelLane;
    g.setFont (Theme::mono (10.0f, true));
    for (size_t index = 0; index < soloFlags->size(); ++index)
    {
        const auto& flag = (*soloFlags)[index];
        const float x = float (xOf (double (flag.position)));
        if (x < content.getX() - 1.0f || x > content.getRight() + 1.0f)
            continue;
        const auto c = ClickList::groupColour (flag.kind);
        const bool sel = int (index) == selectedFlag;

        juce::Colour lineColour;
        float left = 0.0f, width = 0.0f;
        if (sel)
        {
            juce::Path triangle;
            triangle.addTriangle (x - 5.0f, m.getY(), x + 5.0f, m.getY(), x, m.getY() + 9.0f);
            g.setColour (Theme::ink);
            g.fillPath (triangle);
            lineColour = Theme::ink;
            left = x - 1.0f;
            width = 2.0f;
        }
        else
        {
            g.setColour (c.withAlpha (0.9f));
            g.fillRect (x - 0.5f, m.getY(), 1.0f, 8.0f);
            lineColour = c.withAlpha (0.85f);
            left = x - 0.5f;
            width = 1.0f;
        }
        // Through the LEVEL lane, not through the spectrogram.
        g.setColour (lineColour);
        g.fillRect (left, lane.getY() - 3.0f, width, lane.getHeight() + 3.0f);

        const float badgeX = x + 21.0f > content.getRight() ? x - 21.0f : x + 3.0f;
        const juce::Rectangle<float> badge (badgeX, m.getY() + 4.0f, 18.0f, 14.0f);
        g.setColour (sel ? Theme::ink : c);
        g.fillRoundedRectangle (badge, 7.0f);
        g.setColour (Theme::well);
        g.drawText (juce::String (int (index) + 1), badge, juce::Justification::centred, false);
    }
}

void CompareView::paintSelectionAndPlayhead (juce::Graphics& g, const Layout& l)
{
    const auto b = getLocalBounds().toFloat();
    const auto& content = l.content;
    if (selection.end > selection.start)
    {
        const float a = std::max (content.getX(), float (xOf (double (selection.start))));
        const float z = std::min (content.getRight(), float (xOf (double (selection.end))));
        if (z > a)
        {
            g.setColour (Theme::accent.withAlpha (0.07f));
            g.fillRect (a, b.getY(), z - a, content.getBottom() - b.getY());
            g.setColour (Theme::accent.withAlpha (0.6f));
            g.fillRect (a, b.getY(), z - a, 3.0f);
        }
    }
    if (playhead != -1 && view.start <= playhead && playhead <= view.end)
    {
        g.setColour (Theme::accentBright);
        g.fillRect (float (xOf (double (playhead))) - 0.5f, b.getY(), 1.5f, content.getBottom() - b.getY());
    }
}

void CompareView::paintRuler (juce::Graphics& g, const Layout&, double rate)
{
    const auto b = getLocalBounds().toFloat();
    const double step = geo::rulerStep (double (view.length()) / rate, double (rulerArea().getWidth()));
    const double origin = double (timeOrigin) / rate;
    const double first = std::ceil ((double (view.start) / rate + origin) / step);
    g.setFont (Theme::mono (9.5f, false));
    for (int i = 0; i < mostTicks; ++i)
    {
        const double t = (first + i) * step;
        if ((t - origin) * rate > double (view.end))
            break;
        const float x = float (xOf (std::round ((t - origin) * rate)));
        g.setColour (Theme::ink.withAlpha (0.18f));
        g.drawVerticalLine (int (x), b.getY() + 14.0f, b.getY() + 18.0f);
        g.setColour (Theme::faint);
        g.drawText (formatTime (t, step < 1.0), juce::Rectangle<float> (x + 3.0f, b.getY() + 2.0f, 80.0f, 12.0f),
                    juce::Justification::centredLeft, false);
    }
}

juce::String CompareView::readoutText (juce::Point<float> p) const
{
    const auto m = layout().map;
    if (mode() != Mode::compare || ! m.contains (p) || ! positiveFinite (comparison->diffMap->sampleRate))
        return {};
    const auto& map = *comparison->diffMap;
    const auto& grid = readings->grid;
    const auto tiles = mapdata::extentOf (map);
    const int64_t s = sampleAt (p.x);
    const float hz = hzForY (p.y, m);

    auto text = formatTime (double (s + timeOrigin) / map.sampleRate, true) + "   " + hzText (hz);
    const auto frames = geo::framesOf (s, s, map.hop, tiles.frames);
    if (frames.empty())
        return text;
    int band = tiles.bands - 1;
    for (int k = 0; k < tiles.bands - 1; ++k)
        if (hz <= map.bandHighHz[size_t (k)])
        {
            band = k;
            break;
        }
    const size_t i = size_t (frames.first) * size_t (tiles.bands) + size_t (band);
    if (map.frameState[size_t (frames.first)] == 0)
        return text + "   only in B";
    if (grid.residualDb[i] <= -96.0f)
        return text + "   identical";
    return text + "   B " + dbText (grid.diffDb[i]) + "   diff " + wholeDb (grid.audibleDb[i]) + " dB";
}

void CompareView::paintReadout (juce::Graphics& g, const Layout& l)
{
    const auto text = readoutText (hoverPos);
    if (text.isEmpty())
        return;
    const auto font = Theme::mono (10.5f, false);
    const float width = std::ceil (textWidth (font, text)) + 16.0f;
    const auto& m = l.map;
    const juce::Rectangle<float> box (m.getRight() - width - 6.0f, m.getY() + 6.0f, width, 20.0f);
    g.setColour (Theme::overlay.withAlpha (0.8f));
    g.fillRoundedRectangle (box, 5.0f);
    g.setColour (Theme::ink);
    g.setFont (font);
    g.drawText (text, box, juce::Justification::centred, false);
}

void CompareView::paintSlotLetter (juce::Graphics& g, const Layout& l)
{
    const bool isA = soloSlot == Slot::A;
    g.setColour (isA ? Palette::laneA : Palette::laneB);
    g.setFont (Theme::mono (10.0f, true).withExtraKerningFactor (0.1f));
    g.drawText (isA ? "A" : "B", juce::Rectangle<float> (l.map.getRight() - 30.0f, l.map.getY() + 6.0f, 24.0f, 16.0f),
                juce::Justification::centredRight, false);
}

void CompareView::paintPlaceholder (juce::Graphics& g)
{
    const auto b = getLocalBounds().toFloat();
    g.setColour (Theme::muted);
    g.setFont (Theme::sans (14.0f, false));
    g.drawFittedText (placeholder,
                      juce::Rectangle<float> (b.getX() + 40.0f, b.getY() + 40.0f, std::max (0.0f, b.getWidth() - 80.0f),
                                              std::max (0.0f, b.getHeight() - 80.0f))
                          .toNearestInt(),
                      juce::Justification::centred, 3);
    if (! (progress >= 0.0f))
        return;
    const juce::Rectangle<float> track (b.getX() + (b.getWidth() - 280.0f) / 2.0f,
                                        b.getY() + (b.getHeight() - 4.0f) / 2.0f + 34.0f, 280.0f, 4.0f);
    g.setColour (Theme::faint.withAlpha (0.5f));
    g.fillRoundedRectangle (track, 2.0f);
    g.setColour (Theme::accent);
    g.fillRoundedRectangle (track.withWidth (std::clamp (progress, 0.0f, 1.0f) * 280.0f), 2.0f);
}

} // namespace kvr
