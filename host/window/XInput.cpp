/*
 * Keeps a private Xlib connection for the console. prepareXlib sets up threading and the error
 * handler. open connects to DISPLAY and records whether XTest is present. The remaining methods
 * either ask the server about window geometry and the pointer, or send XTest motion, button and
 * key events, each flushed at once. sync waits until the server has processed what was sent.
 */
#include "host/window/XInput.h"

#include <cstdlib>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kvr::host
{
namespace
{
    // Returning instead of exiting makes Xlib ignore the failed request. The default handler would
    // end the process.
    int keepGoing (Display*, XErrorEvent*)
    {
        return 0;
    }

    std::optional<KeySym> keySymOf (const juce::String& name)
    {
        // Tries the name as given, then with its first letter upper-cased, so "escape" finds
        // Escape and "return" finds Return. A single character such as "a" is found as given.
        for (const auto& candidate : { name, name.substring (0, 1).toUpperCase() + name.substring (1) })
            if (const auto sym = XStringToKeysym (candidate.toRawUTF8()); sym != NoSymbol)
                return sym;
        return std::nullopt;
    }
} // namespace

void XInput::prepareXlib()
{
    // XInitThreads only takes effect when it is the first Xlib call in the process.
    XInitThreads();
    XSetErrorHandler (keepGoing);
}

std::unique_ptr<XInput> XInput::open (juce::String& error)
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
    {
        const auto* named = std::getenv ("DISPLAY");
        // Says whether DISPLAY was unset, empty or named, so the error shows which of the three it
        // was.
        const auto shown = named == nullptr ? juce::String ("unset")
                           : *named == 0    ? juce::String ("empty")
                                            : juce::String (juce::CharPointer_UTF8 (named));
        error = "no X display (DISPLAY is " + shown + ")";
        return nullptr;
    }
    int event = 0, failure = 0, major = 0, minor = 0;
    // Only the extension's presence is kept. open succeeds without it, and canPress reports the
    // lack.
    const bool xtest = XTestQueryExtension (display, &event, &failure, &major, &minor);
    return std::unique_ptr<XInput> (new XInput (display, xtest));
}

XInput::~XInput()
{
    XCloseDisplay (display);
}

std::optional<juce::Point<int>> XInput::toScreen (unsigned long window, juce::Point<int> p)
{
    int x = 0, y = 0;
    Window child = 0;
    // Translating into the root window gives screen coordinates. A failed translation, as for a
    // window that is gone, gives none.
    if (! XTranslateCoordinates (display, window, DefaultRootWindow (display), p.x, p.y, &x, &y, &child))
        return std::nullopt;
    return juce::Point<int> { x, y };
}

juce::Point<int> XInput::pointer()
{
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer (display, DefaultRootWindow (display), &root, &child, &x, &y, &wx, &wy, &mask);
    return { x, y };
}

juce::Rectangle<int> XInput::screenBounds (unsigned long window)
{
    XWindowAttributes attributes {};
    // The attributes' x and y are relative to the parent, so the top left is translated to the
    // screen separately.
    if (! XGetWindowAttributes (display, window, &attributes))
        return {};
    const auto topLeft = toScreen (window, { 0, 0 });
    return topLeft ? juce::Rectangle<int> (topLeft->x, topLeft->y, attributes.width, attributes.height)
                   : juce::Rectangle<int>();
}

juce::Rectangle<int> XInput::screenArea()
{
    // The root window's bounds are the whole screen.
    return screenBounds (DefaultRootWindow (display));
}

unsigned long XInput::parentOf (unsigned long window)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (! XQueryTree (display, window, &root, &parent, &children, &count))
        return 0;
    // XQueryTree allocates the child list, and the caller must free it.
    if (children != nullptr)
        XFree (children);
    return parent;
}

std::optional<juce::Rectangle<int>> XInput::viewableChild (unsigned long window)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (! XQueryTree (display, window, &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<juce::Rectangle<int>> found;
    // XQueryTree lists children bottom-most first. The rectangle is relative to window, not to the
    // screen.
    for (unsigned int i = 0; i < count && ! found; ++i)
    {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes (display, children[i], &attributes) && attributes.map_state == IsViewable)
            found = juce::Rectangle<int> (attributes.x, attributes.y, attributes.width, attributes.height);
    }
    if (children != nullptr)
        XFree (children);
    return found;
}

void XInput::move (juce::Point<int> p)
{
    // Coordinates are absolute on the default screen. CurrentTime sends the event without delay.
    XTestFakeMotionEvent (display, DefaultScreen (display), p.x, p.y, CurrentTime);
    XFlush (display);
}

void XInput::click (juce::Point<int> p)
{
    move (p);
    // Button 1 is the left button. Press and release go with no pause between them.
    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XTestFakeButtonEvent (display, 1, False, CurrentTime);
    XFlush (display);
}

bool XInput::key (const juce::String& name, juce::String& error)
{
    const auto sym = keySymOf (name);
    if (! sym)
    {
        error = "no key is called " + name;
        return false;
    }
    const auto code = XKeysymToKeycode (display, *sym);
    if (code == 0)
    {
        error = "the keyboard has no key for " + name;
        return false;
    }
    // A character on the key's second level needs shift.
    const bool shifted = XkbKeycodeToKeysym (display, code, 0, 0) != *sym
                         && XkbKeycodeToKeysym (display, code, 0, 1) == *sym;
    const auto shift = XKeysymToKeycode (display, XK_Shift_L);
    if (shifted)
        XTestFakeKeyEvent (display, shift, True, CurrentTime);
    XTestFakeKeyEvent (display, code, True, CurrentTime);
    XTestFakeKeyEvent (display, code, False, CurrentTime);
    if (shifted)
        XTestFakeKeyEvent (display, shift, False, CurrentTime);
    XFlush (display);
    return true;
}

void XInput::sync()
{
    // False leaves queued events in place while waiting for the server's replies.
    XSync (display, False);
}

} // namespace kvr::host
