#pragma once

// The pointer and the keyboard of the window's console: XTest events sent
// through a connection of kvr-host's own to the X server, so that a click or
// a key reaches the plug-in's view as a person's would, through the server,
// the plug-in's own window and JUCE's event handling, with nothing of the
// plug-in called directly. Also the few questions about windows the console
// needs answered (where a window is on the screen, whether the plug-in's
// window is up inside the host's).
//
// Why Xlib here and not JUCE: JUCE sends no synthetic input and keeps its X
// connection to itself.
//
// Message thread only.

#include <juce_graphics/juce_graphics.h>

#include <memory>
#include <optional>

struct _XDisplay;

namespace kvr::host
{

class XInput
{
public:
    /** Makes Xlib safe for JUCE's threads and keeps the process going on X
        protocol errors: on a server without a window manager JUCE sets
        properties whose atoms nobody made, which Xlib's own handler ends the
        process for. Before JUCE first talks to the server. */
    static void prepareXlib();

    /** A connection to the display in DISPLAY; null, with the reason in
        error, when there is none. */
    static std::unique_ptr<XInput> open (juce::String& error);

    /** The server has the XTest extension: move, click and key work. */
    bool canPress() const { return xtest; }
    ~XInput();

    XInput (const XInput&) = delete;
    XInput& operator= (const XInput&) = delete;

    /** The screen position of point p of window; none when the window is
        gone. */
    std::optional<juce::Point<int>> toScreen (unsigned long window, juce::Point<int> p);

    /** Where the pointer is on the screen. */
    juce::Point<int> pointer();

    /** The window's area on the screen; empty when it is gone. */
    juce::Rectangle<int> screenBounds (unsigned long window);

    /** The screen's whole area: where the pointer can go. */
    juce::Rectangle<int> screenArea();

    /** The window's parent; 0 when it is gone. */
    unsigned long parentOf (unsigned long window);

    /** The size of the first child of window that is viewable; none while
        there is none. */
    std::optional<juce::Rectangle<int>> viewableChild (unsigned long window);

    /** Moves the pointer to p (screen). */
    void move (juce::Point<int> p);

    /** A left click at p (screen): move, press, release. */
    void click (juce::Point<int> p);

    /** Presses and releases the key of an X key name ("space", "Escape",
        "Down") or a character ("3"), with shift when the character needs
        it; false, with the reason in error, for a name X does not know or a
        key the keyboard lacks. */
    bool key (const juce::String& name, juce::String& error);

    /** Waits until the server has taken every event sent. */
    void sync();

private:
    XInput (_XDisplay* display, bool xtest) : display (display), xtest (xtest) {}

    _XDisplay* display;
    bool xtest;
};

} // namespace kvr::host
