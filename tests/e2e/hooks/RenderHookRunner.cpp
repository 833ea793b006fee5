// kvr-host window with the render file's test hooks set: the program runs the
// window as kvr-host does, after setting what its options ask. Linked as
// kvr-host is and placed beside it, so it loads the same bundle and shares
// the plug-in's one copy of the code.
//
//     kvr_render_hooks [--named-render-files] [--hold-render FIFO] [--no-memory-to-put-in-place]
//                      window [options]
//
// --named-render-files  renders go to the hidden named file, as on a file
//                       system that makes no unnamed files;
// --hold-render FIFO    each render, once written out and before its target
//                       is checked again and it is put in place, opens FIFO
//                       for reading and waits for a byte: a test that opens
//                       the FIFO for writing knows the render is there, does
//                       what it wants done meanwhile, and lets it go on;
// --no-memory-to-put-in-place  each render, once written out, is refused
//                       memory on the message thread there (std::bad_alloc).

#include "host/compare/RenderFile.h"
#include "host/window/WindowCommand.h"

#include <juce_events/juce_events.h>

#include <fcntl.h>
#include <iostream>
#include <new>
#include <unistd.h>

int main (int argc, char* argv[])
{
    std::vector<std::string> args (argv + std::min (argc, 1), argv + argc);
    std::string fifo;
    bool named = false, noMemory = false;
    while (! args.empty() && args[0].rfind ("--", 0) == 0)
    {
        if (args[0] == "--named-render-files")
            named = true;
        else if (args[0] == "--no-memory-to-put-in-place")
            noMemory = true;
        else if (args[0] == "--hold-render" && args.size() > 1)
            fifo = args[1], args.erase (args.begin());
        else
            break;
        args.erase (args.begin());
    }
    if (args.empty() || args[0] != "window")
    {
        std::cerr << "usage: kvr_render_hooks [--named-render-files] [--hold-render FIFO] [--no-memory-to-put-in-place] "
                     "window [options]\n";
        return 2;
    }
    kvr::host::RenderFile::allowUnnamedFiles (! named);
    kvr::host::RenderFile::callBeforePuttingInPlace ([fifo, noMemory] {
        if (! fifo.empty())
        {
            const int fd = ::open (fifo.c_str(), O_RDONLY | O_CLOEXEC);
            char byte = 0;
            while (fd >= 0 && ::read (fd, &byte, 1) < 0 && errno == EINTR)
                continue;
            if (fd >= 0)
                ::close (fd);
        }
        if (noMemory)
            throw std::bad_alloc();
    });
    const juce::ScopedJuceInitialiser_GUI juce;
    return kvr::host::runWindow ({ args.begin() + 1, args.end() });
}
