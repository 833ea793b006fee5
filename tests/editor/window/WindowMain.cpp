// The window test's main: a virtual X display of its own (Xvfb, which tells
// its display number through -displayfd), then JUCE on it. Without Xvfb the
// tests run without a display and skip.
//
// A bare X server has no window manager, and JUCE 7 looks up the window
// manager's atoms (WM_PROTOCOLS, _NET_WM_STATE, ...) only where they exist:
// on a server where nobody made them it sets properties named by atom 0 and
// X ends the process. The main makes them first, as a window manager would.

#include "tests/editor/window/Display.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <X11/Xlib.h>
#include <unistd.h>

namespace kvr::test
{
namespace
{
    bool displayUp = false;

    /** Starts Xvfb on display number n and returns its pid, once it says it
        is ready through its pipe; -1 when it cannot be started there or says
        nothing in 10 s. */
    pid_t startXvfbOn (int n)
    {
        int fds[2];
        if (::pipe (fds) != 0)
            return -1;
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            // The display goes with the test, however the test ends.
            ::prctl (PR_SET_PDEATHSIG, SIGTERM);
            ::close (fds[0]);
            const std::string display = std::string (1, ':').append (std::to_string (n));
            const std::string fd = std::to_string (fds[1]);
            ::execlp ("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1920x1200x24",
                      "-nolisten", "tcp", "-noreset", (char*) nullptr);
            ::_exit (127);
        }
        ::close (fds[1]);
        if (pid < 0)
        {
            ::close (fds[0]);
            return -1;
        }
        std::string number;
        pollfd p { fds[0], POLLIN, 0 };
        char c = 0;
        while (::poll (&p, 1, 10000) > 0 && ::read (fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close (fds[0]);
        if (number != std::to_string (n))
        {
            ::kill (pid, SIGTERM);
            ::waitpid (pid, nullptr, 0);
            return -1;
        }
        return pid;
    }

    /** Xvfb on a display of its own, well away from :0: JUCE falls back to
        :0.0 when DISPLAY is unset, so a server there would draw the headless
        tests running beside this one onto it. */
    pid_t startXvfb (std::string& display)
    {
        const int first = 300 + (int) (::getpid() % 500);
        for (int n = first; n < first + 10; ++n)
            if (const pid_t pid = startXvfbOn (n); pid > 0)
            {
                display = std::string (1, ':').append (std::to_string (n));
                return pid;
            }
        return -1;
    }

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
    std::string display;
    // Listing the tests (as the build does) needs no display.
    const pid_t xvfb = ::testing::GTEST_FLAG (list_tests) ? -1 : kvr::test::startXvfb (display);
    kvr::test::displayUp = xvfb > 0 && kvr::test::makeWindowManagerAtoms (display);
    if (kvr::test::displayUp)
        ::setenv ("DISPLAY", display.c_str(), 1);
    else
        ::setenv ("DISPLAY", ":65535", 1);   // not unset: JUCE would take that for ":0.0"

    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    if (xvfb > 0)
    {
        ::kill (xvfb, SIGTERM);
        ::waitpid (xvfb, nullptr, 0);
    }
    return result;
}
