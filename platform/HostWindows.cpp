/*
 * Keeps one process-wide list of open windows and their document paths under one lock; documents
 * returns the paths in opening order.
 */
#include "platform/HostWindows.h"

#include <algorithm>
#include <mutex>

namespace kvr::platform
{
namespace
{
    struct Window
    {
        int id;
        juce::String document;
    };

    std::mutex windowsLock;
    std::vector<Window> windows;
    int lastId = 0;
}

int HostWindows::open (const juce::String& documentPath)
{
    const std::lock_guard<std::mutex> hold (windowsLock);
    // Ids start at 1 and only grow, so a closed window's id is never handed out again.
    windows.push_back ({ ++lastId, documentPath });
    return lastId;
}

void HostWindows::close (int id)
{
    const std::lock_guard<std::mutex> hold (windowsLock);
    // An unknown or already closed id matches nothing and changes nothing.
    windows.erase (std::remove_if (windows.begin(), windows.end(), [id] (const Window& w) { return w.id == id; }),
                   windows.end());
}

std::vector<juce::String> HostWindows::documents()
{
    const std::lock_guard<std::mutex> hold (windowsLock);
    std::vector<juce::String> paths;
    paths.reserve (windows.size());
    for (const auto& w : windows)
        paths.push_back (w.document);
    return paths;
}

} // namespace kvr::platform
