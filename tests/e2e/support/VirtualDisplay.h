#pragma once

// A virtual X display for the end-to-end tests: Xvfb started as a child
// process on a display number well away from :0 (JUCE falls back to :0.0
// when DISPLAY is unset, so a server there would collect the windows of
// headless tests running beside this one), ready once it writes its number
// to the pipe given with -displayfd. Stopped when the object goes, and with
// the process that started it, however that ends.
//
// The server runs without its shared-memory extension: JUCE then sends each
// paint as a plain request, in order with everything else it asks, so a
// picture taken once a paint is asked for shows it. With shared memory JUCE
// holds a window's next paint until the server confirms the one before, and
// a picture can fall in between.

#include <string>
#include <sys/types.h>

namespace kvr::test
{

class VirtualDisplay
{
public:
    /** One screen of 1920 x 1200 at 24 bits; waits at most 10 s per display
        number tried. */
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay (const VirtualDisplay&) = delete;
    VirtualDisplay& operator= (const VirtualDisplay&) = delete;

    /** ":N"; empty when no server could be started. */
    const std::string& name() const { return display; }

private:
    pid_t pid = -1;
    std::string display;
};

} // namespace kvr::test
