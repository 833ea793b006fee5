#pragma once

// A virtual X display for the end-to-end tests: Xvfb started as a child
// process on a display number well away from :0 (JUCE falls back to :0.0
// when DISPLAY is unset, so a server there would collect the windows of
// headless tests running beside this one), ready once it writes its number
// to the pipe given with -displayfd. Stopped when the object goes, and with
// the process that started it, however that ends.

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
