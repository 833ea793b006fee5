/*
 * Turns a macOS-style path relative to home into a Linux one. homeChild checks the path against
 * each entry of homes, either exactly or as that folder followed by a slash, and baseOf resolves
 * the matching entry's base folder. A path that matches none stays under $HOME unchanged.
 */
#include "platform/UserFolders.h"

#include <cstdlib>

namespace kvr::platform
{
namespace
{
    struct Home
    {
        const char* macFolder;
        const char* variable;
        const char* fallback;   // under $HOME when the variable is unset
    };

    constexpr Home homes[] = {
        { "Library/Caches", "XDG_CACHE_HOME", ".cache" },
        { "Library/Application Support", "XDG_CONFIG_HOME", ".config" },
        { "Library/Logs", "XDG_STATE_HOME", ".local/state" },
    };

    juce::File userHome()
    {
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    }

    juce::File baseOf (const Home& home)
    {
        // The XDG base directory rules call relative values invalid, to be
        // ignored.
        if (const char* value = std::getenv (home.variable))
            if (value[0] == '/')
                return juce::File (juce::CharPointer_UTF8 (value));
        return userHome().getChildFile (home.fallback);
    }
}

juce::File homeChild (const juce::String& relativePath)
{
    for (const auto& home : homes)
    {
        const juce::String folder (home.macFolder);
        if (relativePath == folder)
            return baseOf (home);
        // The slash keeps "Library/CachesX" from matching. "Library/Caches/a" (folder length 14)
        // keeps substring(15), "a", so it becomes $XDG_CACHE_HOME/a.
        if (relativePath.startsWith (folder + "/"))
            return baseOf (home).getChildFile (relativePath.substring (folder.length() + 1));
    }
    return userHome().getChildFile (relativePath);
}

} // namespace kvr::platform
