/*
 * Gives each test a home of its own. TempHome points the home and XDG variables at a fresh
 * numbered folder, clears the scratch roots and disk-space overrides on the way in and out, and
 * restores the environment afterwards. The free functions put a plain file where a folder is
 * expected, and list what the process still has open or mapped, read from /proc/self.
 */
#include "tests/support/StorageFixture.h"

#include "engine/capture/Scratch.h"
#include "platform/DiskSpace.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace kvr::test
{
namespace
{
    const char* const variables[] = { "HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME" };

    // Empty values clear every override, so no root or disk-space answer from an earlier test
    // carries over.
    void resetScratch()
    {
        Scratch::setOverrideRoot ({});
        Scratch::setChosenRoot ({});
        Scratch::setSessionFolder ({});
        platform::overrideDiskSpace ({}, {});
    }
}

TempHome::TempHome()
{
    // A number of its own for each fixture of the process: the cache-folder
    // state remembers which roots were swept, so no two tests may share one.
    static std::atomic<int> counter { 0 };
    // The pid and the counter make the name unique across processes and across fixtures of one
    // process.
    folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                 .getNonexistentChildFile ("kvr-home-" + juce::String ((int) ::getpid()) + "-"
                                               + juce::String (++counter),
                                           {}, false);
    folder.createDirectory();
    home().createDirectory();

    for (const char* name : variables)
    {
        const char* value = std::getenv (name);
        // A lone NUL marks an unset variable. No environment value can hold one, so it cannot
        // clash with a real value, empty ones included.
        saved.emplace_back (name, value != nullptr ? std::string (value) : std::string (1, '\0'));
    }
    ::setenv ("HOME", home().getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CACHE_HOME", cacheHome().getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CONFIG_HOME", folder.getChildFile ("config").getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_STATE_HOME", folder.getChildFile ("state").getFullPathName().toRawUTF8(), 1);
    // The reset comes after the variables change, so the scratch roots are chosen afresh under the
    // new home.
    resetScratch();
}

TempHome::~TempHome()
{
    resetScratch();
    for (const auto& [name, value] : saved)
    {
        if (value == std::string (1, '\0'))
            ::unsetenv (name.c_str());
        else
            ::setenv (name.c_str(), value.c_str(), 1);
    }
    // The folder is deleted only after the environment has been restored.
    folder.deleteRecursively (false);
}

void TempHome::writeProToolsPrefs (const std::string& bytes) const
{
    // The file goes at a fixed path under the fixture's home, with its parent folders created
    // first.
    const auto prefs = home().getChildFile ("Library/Preferences/Avid/Pro Tools/Pro Tools Prefs");
    prefs.getParentDirectory().createDirectory();
    prefs.replaceWithData (bytes.data(), bytes.size());
}

void putFileInTheWay (const juce::File& path)
{
    // Any folder standing at path is removed first, so the file can take its place.
    path.deleteRecursively();
    path.getParentDirectory().createDirectory();
    path.replaceWithText ("in the way");
}

std::vector<std::string> openFilesNamed (const std::string& part)
{
    std::vector<std::string> found;
    std::error_code failed;
    // The error_code overloads make an unreadable /proc/self/fd yield an empty list instead of
    // throwing. An entry whose link cannot be read is skipped.
    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd", failed))
    {
        const auto link = std::filesystem::read_symlink (entry.path(), failed).string();
        if (! failed && link.find (part) != std::string::npos)
            found.push_back (link);
    }
    return found;
}

std::vector<std::string> mappingsNamed (const std::string& part)
{
    std::vector<std::string> found;
    std::ifstream maps ("/proc/self/maps");
    // A plain substring match is run on each whole line, path column included.
    for (std::string line; std::getline (maps, line);)
        if (line.find (part) != std::string::npos)
            found.push_back (line);
    return found;
}

} // namespace kvr::test
