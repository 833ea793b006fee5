/*
 * Implements the view test helpers: rendering a component or a painter into a software image at
 * scale 1 or 2 and reading pixels back with a per-channel tolerance, counting repaints through a
 * cached component image, writing snapshots, and sending synthetic mouse events straight to a
 * component's handlers. Pixel reads take component coordinates and scale them into the image, so
 * tests need not know the scale. The mouse helpers hold a SafePointer, so a handler that deletes
 * its component ends the sequence.
 */
#include "tests/views/support/ViewTesting.h"

#include <cstdlib>

namespace kvr::viewtest
{
namespace
{
    // JUCE's 8-bit blending, measured against the exact composite.
    constexpr int tolerancePerLayer = 2;

    juce::String hex (juce::Colour c)
    {
        return c.toDisplayString (true);
    }

    // Largest per-channel gap over alpha, red, green and blue, e.g. 0x0A against 0x0D gives 3.
    int largestDifference (juce::Colour a, juce::Colour b)
    {
        return juce::jmax (std::abs ((int) a.getAlpha() - (int) b.getAlpha()),
                           std::abs ((int) a.getRed() - (int) b.getRed()),
                           std::abs ((int) a.getGreen() - (int) b.getGreen()),
                           std::abs ((int) a.getBlue() - (int) b.getBlue()));
    }

    // The image pixels that cover a box in component coordinates.
    juce::Rectangle<int> pixelsOf (const Render& r, juce::Rectangle<float> box)
    {
        // A box that cuts through pixels is widened to whole pixels and then clipped to the image,
        // so reads never leave it.
        return (box * (float) r.scale).getSmallestIntegerContainer().getIntersection (r.image.getBounds());
    }

    juce::ModifierKeys withButton (juce::ModifierKeys mods)
    {
        // Adds the left button only when no button is held, so a press from empty modifiers reads
        // as a left click.
        return mods.isAnyMouseButtonDown() ? mods : mods.withFlags (juce::ModifierKeys::leftButtonModifier);
    }
} // namespace

juce::Colour Render::at (float x, float y) const
{
    // Floor of the scaled coordinates: at scale 2, (29.5, 9.5) reads pixel (59, 19).
    return image.getPixelAt ((int) std::floor (x * (float) scale), (int) std::floor (y * (float) scale));
}

Render render (juce::Component& component, int scale, juce::Colour background)
{
    // true is paintEntireComponent's ignoreAlphaLevel, so the component's own alpha is not
    // applied.
    return draw (component.getWidth(), component.getHeight(),
                 [&component] (juce::Graphics& g) { component.paintEntireComponent (g, true); }, scale, background);
}

Render draw (int width, int height, const std::function<void (juce::Graphics&)>& painter, int scale,
             juce::Colour background)
{
    jassert (scale == 1 || scale == 2);
    Render r;
    r.scale = scale;
    r.background = background;
    // At least one pixel each way, so a zero-sized component still yields an image; the image
    // starts cleared.
    r.image = juce::Image (juce::Image::ARGB, juce::jmax (1, width * scale), juce::jmax (1, height * scale), true,
                           juce::SoftwareImageType());
    juce::Graphics g (r.image);
    // The background is filled before the transform, and the painter then draws in component
    // coordinates scaled by it.
    g.fillAll (background);
    g.addTransform (juce::AffineTransform::scale ((float) scale));
    painter (g);
    return r;
}

juce::Colour blend (juce::Colour background, std::initializer_list<juce::Colour> layers)
{
    auto c = background;
    // Layers are composited in order, each over the result so far.
    for (const auto& layer : layers)
        c = c.overlaidWith (layer);
    return c;
}

::testing::AssertionResult near (juce::Colour actual, juce::Colour expected, int layers)
{
    const int difference = largestDifference (actual, expected);
    // Zero or negative layers count as one, so the tolerance is never below 2.
    if (difference <= tolerancePerLayer * juce::jmax (1, layers))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << hex (actual) << " differs from " << hex (expected) << " by "
                                         << difference << " (allowed " << tolerancePerLayer * layers << ")";
}

::testing::AssertionResult pixelIs (const Render& r, float x, float y, juce::Colour expected, int layers)
{
    auto result = near (r.at (x, y), expected, layers);
    if (! result)
        result << " at (" << x << ", " << y << ") x" << r.scale;
    return result;
}

int inkCount (const Render& r, juce::Rectangle<float> box, int threshold)
{
    const auto area = pixelsOf (r, box);
    const juce::Image::BitmapData pixels (r.image, juce::Image::BitmapData::readOnly);
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (largestDifference (pixels.getPixelColour (x, y), r.background) > threshold)
                ++count;
    return count;
}

juce::Rectangle<float> inkBounds (const Render& r, juce::Rectangle<float> box, int threshold)
{
    const auto area = pixelsOf (r, box);
    const juce::Image::BitmapData pixels (r.image, juce::Image::BitmapData::readOnly);
    juce::Rectangle<int> found;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (largestDifference (pixels.getPixelColour (x, y), r.background) > threshold)
                found = found.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1)
                                        : found.getUnion ({ x, y, 1, 1 });
    // Back in component coordinates; with no ink the empty rectangle is returned.
    return found.toFloat() / (float) r.scale;
}

::testing::AssertionResult inkReaches (const Render& r, juce::Rectangle<float> box, juce::Colour expected,
                                       int layers)
{
    const auto area = pixelsOf (r, box);
    const juce::Image::BitmapData pixels (r.image, juce::Image::BitmapData::readOnly);
    // 256 is above any channel gap, so the first pixel examined always becomes the best; with an
    // empty area none is examined and the message names pixel (0, 0).
    int best = 256;
    juce::Point<int> bestAt;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (const int d = largestDifference (pixels.getPixelColour (x, y), expected); d < best)
            {
                best = d;
                bestAt = { x, y };
            }
    if (best <= tolerancePerLayer * juce::jmax (1, layers))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no pixel near " << hex (expected) << " in " << box.toString()
                                         << "; nearest " << hex (r.image.getPixelAt (bestAt.x, bestAt.y))
                                         << " at pixel (" << bestAt.x << ", " << bestAt.y << ") x" << r.scale;
}

juce::File writeSnapshot (const Render& r, const juce::String& view, const juce::String& state)
{
    // The folder comes from the KVR_VIEW_SNAPSHOT_DIR build definition and is created when
    // missing.
    const juce::File folder (KVR_VIEW_SNAPSHOT_DIR);
    folder.createDirectory();
    const auto file = folder.getChildFile (view + "-" + state + ".png");
    // An earlier snapshot is removed first, so a failed write leaves no stale image under the same
    // name.
    file.deleteFile();

    bool written = false;
    if (juce::FileOutputStream out (file); out.openedOk())
        written = juce::PNGImageFormat().writeImageToStream (r.image, out);
    // A failed write is a non-fatal test failure; the file is returned either way.
    EXPECT_TRUE (written) << "could not write " << file.getFullPathName();
    return file;
}

RepaintCounter::RepaintCounter (juce::Component& c) : owner (c)
{
}

void RepaintCounter::paint (juce::Graphics& g)
{
    owner.paintEntireComponent (g, false);
}

// Each repaint request reaches the cached image as an invalidation, whole or partial, and both
// kinds are counted.
bool RepaintCounter::invalidateAll()
{
    ++repaints;
    return true;
}

bool RepaintCounter::invalidate (const juce::Rectangle<int>&)
{
    ++repaints;
    return true;
}

void RepaintCounter::releaseResources()
{
}

RepaintCounter& countRepaints (juce::Component& component)
{
    auto* counter = new RepaintCounter (component);
    // The component takes ownership of the counter and deletes it, so the returned reference holds
    // only while the counter stays installed.
    component.setCachedComponentImage (counter);
    return *counter;
}

juce::MouseEvent mouseEvent (juce::Component& component, juce::Point<float> position, juce::ModifierKeys mods,
                             int clicks, std::optional<juce::Point<float>> downAt, bool dragged)
{
    const auto now = juce::Time::getCurrentTime();
    // Event component and originator are both the component; the down position defaults to the
    // current one, and both times are now.
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &component, &component, now,
                             downAt.value_or (position), now, clicks, dragged);
}

void click (juce::Component& component, juce::Point<float> position, juce::ModifierKeys mods, int clicks)
{
    const auto held = withButton (mods);
    const juce::Component::SafePointer<juce::Component> alive (&component);
    component.mouseDown (mouseEvent (component, position, held, clicks));
    // Stops when mouseDown deleted the component; mouseDoubleClick follows mouseUp only for two or
    // more clicks.
    if (alive == nullptr)
        return;
    component.mouseUp (mouseEvent (component, position, held, clicks));
    if (clicks >= 2 && alive != nullptr)
        component.mouseDoubleClick (mouseEvent (component, position, held, clicks));
}

void drag (juce::Component& component, juce::Point<float> from, juce::Point<float> to, juce::ModifierKeys mods,
           int steps)
{
    const auto held = withButton (mods);
    const juce::Component::SafePointer<juce::Component> alive (&component);
    component.mouseDown (mouseEvent (component, from, held, 1));
    for (int i = 1; i <= juce::jmax (1, steps) && alive != nullptr; ++i)
    {
        // Linear steps ending exactly at to, with steps below 1 counted as one: two steps from
        // (10, 10) to (30, 10) give (20, 10) then (30, 10).
        const auto at = from + (to - from) * ((float) i / (float) juce::jmax (1, steps));
        component.mouseDrag (mouseEvent (component, at, held, 1, from, true));
    }
    if (alive != nullptr)
        component.mouseUp (mouseEvent (component, to, held, 1, from, true));
}

void move (juce::Component& component, juce::Point<float> position, juce::ModifierKeys mods)
{
    component.mouseMove (mouseEvent (component, position, mods.withoutMouseButtons(), 0));
}

void wheel (juce::Component& component, juce::Point<float> position, float deltaX, float deltaY,
            juce::ModifierKeys mods, bool reversed, bool smooth)
{
    juce::MouseWheelDetails details {};
    details.deltaX = deltaX;
    details.deltaY = deltaY;
    details.isReversed = reversed;
    details.isSmooth = smooth;
    details.isInertial = false;
    component.mouseWheelMove (mouseEvent (component, position, mods.withoutMouseButtons(), 0), details);
}

juce::Component* clickRow (juce::ListBox& list, int row, juce::ModifierKeys mods, int clicks)
{
    // The range, model and visibility checks report a test failure and return null instead of
    // clicking.
    if (row < 0 || list.getModel() == nullptr || row >= list.getModel()->getNumRows())
    {
        ADD_FAILURE() << "row " << row << " is not in the list";
        return nullptr;
    }
    if (! list.isVisible())
    {
        ADD_FAILURE() << "the list is hidden: JUCE finds no row in it";
        return nullptr;
    }
    list.scrollToEnsureRowIsOnscreen (row);
    // true makes the row position relative to the list, so its centre can find the row component
    // under it.
    const auto centre = list.getRowPosition (row, true).getCentre();
    auto* target = list.getComponentAt (centre);
    if (target == nullptr || target == &list)
    {
        ADD_FAILURE() << "no row component under row " << row;
        return nullptr;
    }
    // The click lands at the row's centre in the row component's own coordinates.
    click (*target, target->getLocalPoint (&list, centre).toFloat(), mods, clicks);
    return target;
}

} // namespace kvr::viewtest
