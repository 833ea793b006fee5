#pragma once

// kvr-host's window: the strip of the host's timeline over the area the
// plug-in's view goes into, a juce::XEmbedComponent whose own X window is
// the native view handed to the plug-in. The plug-in's editor makes its X
// window inside it; the component keeps that window at its own size. The
// window takes the size the plug-in asks for and is not resized by hand (the
// plug-in's view has its own corner for that).
//
// Message thread only.

#include "host/window/HostStrip.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

namespace kvr::host
{

class HostWindow final : public juce::DocumentWindow
{
public:
    /** On the desktop and visible, the view's area viewSize. */
    HostWindow (HostTimeline& timeline, const juce::String& sessionName, juce::Point<int> viewSize);
    ~HostWindow() override;

    /** The close button. */
    std::function<void()> onClose;

    /** After the window came to the front of JUCE's desktop (it was shown,
        or clicked). */
    std::function<void()> onBroughtToFront;

    HostStrip& strip();

    /** The X window the plug-in's view goes into. */
    unsigned long viewWindow();

    /** kvr-host's own X window, around everything. */
    unsigned long topWindow();

    /** The view's area becomes width x height, the window around it follows. */
    void setViewSize (int width, int height);

    void closeButtonPressed() override;
    void broughtToFront() override;

private:
    class Content;
    Content* content;   // owned by the window
};

} // namespace kvr::host
