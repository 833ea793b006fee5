/*
 * Builds the window around one Content component that stacks the host strip above an embedded X
 * window for the plug-in's view, and sizes itself from that view. The window owns Content and
 * keeps a pointer to reach the strip and the view.
 */
#include "host/window/HostWindow.h"

namespace kvr::host
{
namespace
{
    constexpr int minimumWidth = 640;
}

class HostWindow::Content final : public juce::Component
{
public:
    Content (HostTimeline& timeline, const juce::String& sessionName, juce::Point<int> viewSize)
        : strip (timeline, sessionName), view (false, false), viewWidth (viewSize.x), viewHeight (viewSize.y)
    {
        addAndMakeVisible (strip);
        addAndMakeVisible (view);
        // The content is at least minimumWidth (640) wide, so a 400-wide view still gets a
        // 640-wide strip, with the view at the left.
        setSize (std::max (minimumWidth, viewWidth), stripHeight() + viewHeight);
    }

    int stripHeight() const { return HostStrip::heightFor (int (strip.lanesShown())); }

    void setViewSize (int width, int height)
    {
        viewWidth = width;
        viewHeight = height;
        setSize (std::max (minimumWidth, viewWidth), stripHeight() + viewHeight);
        // setSize does not call resized when the size stays the same: a view going from 400 to 500
        // wide leaves the content at 640, yet the view must still grow.
        resized();
    }

    void resized() override
    {
        strip.setBounds (0, 0, getWidth(), stripHeight());
        // The view keeps its own size instead of stretching to the content's width.
        view.setBounds (0, stripHeight(), viewWidth, viewHeight);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff1d2024)); }

    HostStrip strip;
    juce::XEmbedComponent view;
    int viewWidth, viewHeight;
};

HostWindow::HostWindow (HostTimeline& timeline, const juce::String& sessionName, juce::Point<int> viewSize)
    : juce::DocumentWindow ("kvr-host - " + sessionName, juce::Colour (0xff1d2024),
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, false)
{
    setUsingNativeTitleBar (true);
    content = new Content (timeline, sessionName, viewSize);
    setContentOwned (content, true);
    setResizable (false, false);
    centreWithSize (getWidth(), getHeight());
    addToDesktop (getDesktopWindowStyleFlags());
    setVisible (true);
}

HostWindow::~HostWindow()
{
    clearContentComponent();
}

HostStrip& HostWindow::strip()
{
    return content->strip;
}

unsigned long HostWindow::viewWindow()
{
    return content->view.getHostWindowID();
}

unsigned long HostWindow::topWindow()
{
    auto* peer = getPeer();
    // Gives 0 while the window has no peer on the desktop.
    return peer != nullptr ? (unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle() : 0;
}

void HostWindow::setViewSize (int width, int height)
{
    content->setViewSize (width, height);
}

void HostWindow::closeButtonPressed()
{
    if (onClose)
        onClose();
}

void HostWindow::broughtToFront()
{
    juce::DocumentWindow::broughtToFront();
    if (onBroughtToFront)
        onBroughtToFront();
}

} // namespace kvr::host
