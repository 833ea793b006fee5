// kvr-host: the host stand-in. Loads the KELVARO plug-in from the bundle built
// beside it and plays the host's part for it: a timeline of clips, analysis
// and render passes on threads of its own, parameter automation and the
// preview state. The main thread is JUCE's message thread.

#include "host/compare/CompareCommand.h"
#include "host/compare/Printable.h"
#include "host/serve/ServeCommand.h"
#include "host/window/WindowCommand.h"

#include <juce_events/juce_events.h>

#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
const char* const usage =
    "usage: kvr-host <command> [arguments]\n"
    "  compare [A B] [options]   compares B against A through the plug-in (kvr-host compare --help)\n"
    "  serve [A B]               serves the timeline to the kvr-ptsl helper until standard input ends\n"
    "  window [options]          opens the plug-in's window on a timeline of clips (kvr-host window --help)\n";

/** A standard output or error that was closed keeps its number taken, by
    /dev/null opened for reading only: the next file opened (the message
    queue's socket, a log, an audio file) would otherwise become it and get
    the report, and a write there now fails, as it should. */
void holdClosedOutputs()
{
    for (const int fd : { STDOUT_FILENO, STDERR_FILENO })
        if (::fcntl (fd, F_GETFD) < 0)
        {
            const int held = ::open ("/dev/null", O_RDONLY);
            if (held >= 0 && held != fd)
            {
                ::dup2 (held, fd);
                ::close (held);
            }
        }
}
}

int main (int argc, char* argv[])
{
    holdClosedOutputs();
    const std::vector<std::string> args (argv + std::min (argc, 1), argv + argc);
    if (args.empty())
    {
        std::cerr << usage;
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h")
    {
        std::cout << usage;
        return 0;
    }

    // Makes this thread JUCE's message thread, before the plug-in is loaded.
    const juce::ScopedJuceInitialiser_GUI juce;
    const std::vector<std::string> rest (args.begin() + 1, args.end());
    if (args[0] == "compare")
        return kvr::host::runCompare (rest);
    if (args[0] == "serve")
        return kvr::host::runServe (rest);
    if (args[0] == "window")
        return kvr::host::runWindow (rest);
    std::cerr << "kvr-host: unknown command " << kvr::host::printable (args[0]) << "\n" << usage;
    return 2;
}
