// The window test's main: a virtual X display of its own, then JUCE on it. Without Xvfb the
// tests run without a display and skip.
//
// A bare X server has no window manager, and JUCE 7 looks up the window
// manager's atoms (WM_PROTOCOLS, _NET_WM_STATE, ...) only where they exist:
// on a server where nobody made them it sets properties named by atom 0 and
// X ends the process. The main makes them first, as a window manager would.

#include "tests/editor/window/Display.h"
#include "tests/window/support/Xvfb.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>


#include <X11/Xlib.h>

namespace kvr::test
{
namespace
{
    bool displayUp = false;

    /** Makes the atoms JUCE expects a window manager to have made. They
        outlive the connection that made them only on a server that does not
        reset when its last client leaves (-noreset). */
    bool makeWindowManagerAtoms (const std::string& display)
    {
        ::Display* d = ::XOpenDisplay (display.c_str());
        if (d == nullptr)
            return false;
        for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                  "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_USER_TIME", "_NET_ACTIVE_WINDOW",
                                  "_NET_WM_PID", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
                                  "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                                  "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE", "_NET_FRAME_EXTENTS",
                                  "_NET_WORKAREA", "_MOTIF_WM_HINTS" })
            ::XInternAtom (d, name, False);
        ::XSync (d, False);
        ::XCloseDisplay (d);
        return true;
    }
} // namespace

bool haveDisplay()
{
    return displayUp;
}
} // namespace kvr::test

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    // Listing the tests (as the build does) needs no display.
    std::unique_ptr<kvr::test::Xvfb> xvfb;
    if (! ::testing::GTEST_FLAG (list_tests))
        xvfb = std::make_unique<kvr::test::Xvfb>();
    const std::string display = xvfb != nullptr ? xvfb->display() : std::string();
    kvr::test::displayUp = ! display.empty() && kvr::test::makeWindowManagerAtoms (display);
    if (kvr::test::displayUp)
        ::setenv ("DISPLAY", display.c_str(), 1);
    else
        ::setenv ("DISPLAY", ":65535", 1);   // not unset: JUCE would take that for ":0.0"

    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    return result;
}
