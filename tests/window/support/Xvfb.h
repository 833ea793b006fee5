#pragma once

// A virtual X server for tests that put windows on a screen: Xvfb started as a
// child process on a free display number well away from :0, which it writes
// to a pipe once it accepts clients (-displayfd), so no test waits for a
// socket to appear. Stopped (SIGTERM, then reaped) when the object goes, and
// with the thread that started it however the process ends.
//
// Without its shared-memory extension the server takes each of JUCE's paints
// as a plain request, in order with everything else JUCE asks, so a picture
// taken once a paint is asked for shows it. With shared memory JUCE holds a
// window's next paint until the server confirms the one before, and a
// picture can fall in between.

#include <string>
#include <sys/types.h>

namespace kvr::test
{

class Xvfb
{
public:
    /** Starts the server with one screen of width x height at 24 bits, with
        or without its shared-memory extension; waits at most 20 s for it to
        be ready. */
    explicit Xvfb (int width = 1920, int height = 1200, bool sharedMemory = true);
    ~Xvfb();
    Xvfb (const Xvfb&) = delete;
    Xvfb& operator= (const Xvfb&) = delete;

    /** ":N" once ready; empty when the server did not start (see error). */
    const std::string& display() const { return name; }
    const std::string& error() const { return problem; }

private:
    void startOn (int n, int width, int height, bool sharedMemory);
    void stop();

    pid_t pid = -1;
    std::string name;
    std::string problem;
};

} // namespace kvr::test
