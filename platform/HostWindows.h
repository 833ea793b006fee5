#pragma once

// The host application's windows and the document each one represents: what
// the application object of the host process lists on macOS. Here the host
// program registers its windows itself; the plug-in only reads the list.

#include <juce_core/juce_core.h>

#include <vector>

namespace kvr::platform
{

class HostWindows
{
public:
    /** Registers a window that represents the document at documentPath (an
        absolute path; empty for a window without a document) and returns its
        id. Windows are listed in the order they were opened. */
    static int open (const juce::String& documentPath);

    /** Removes the window; an unknown id is ignored. */
    static void close (int id);

    /** The document paths of the open windows, in the order they are listed
        (empty for a window without a document). Safe on any thread. */
    static std::vector<juce::String> documents();
};

} // namespace kvr::platform
