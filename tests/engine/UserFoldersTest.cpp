/*
 * Checks that platform::homeChild sends paths under Library to XDG folders: Caches goes under the
 * cache base, Application Support under config and Logs under state, each keeping the rest of its
 * path. Other Library folders, and names that only begin like a moved folder, stay under home.
 * test::TempHome gives the home and base folders the first cases expect. The last checks change
 * the XDG variables in this process, so they run after the table.
 */
#include "platform/UserFolders.h"
#include "tests/support/StorageFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kvr;

TEST (HomeChild, LibraryFoldersMoveToTheirXdgHomes)
{
    test::TempHome temp;
    const auto home = temp.home();
    const auto base = temp.base();

    struct Case { const char* path; juce::File expected; };
    for (const auto& c : { Case { "Library/Caches/orvanel/KELVARO", base.getChildFile ("cache/orvanel/KELVARO") },
                           Case { "Library/Caches", base.getChildFile ("cache") },
                           Case { "Library/Application Support/orvanel/KELVARO.prefs",
                                  base.getChildFile ("config/orvanel/KELVARO.prefs") },
                           Case { "Library/Logs/KELVARO/ptsl.log", base.getChildFile ("state/KELVARO/ptsl.log") },
                           // Another application's file stays where that application keeps it.
                           Case { "Library/Preferences/Avid/Pro Tools/Pro Tools Prefs",
                                  home.getChildFile ("Library/Preferences/Avid/Pro Tools/Pro Tools Prefs") },
                           // Only whole folder names move.
                           Case { "Library/CachesOld/x", home.getChildFile ("Library/CachesOld/x") } })
        EXPECT_EQ (platform::homeChild (c.path), c.expected) << c.path;

    // Unset, empty or relative variables fall back to the defaults under $HOME.
    ::unsetenv ("XDG_CACHE_HOME");
    ::setenv ("XDG_CONFIG_HOME", "", 1);
    ::setenv ("XDG_STATE_HOME", "relative/state", 1);
    // XDG_CACHE_HOME is unset here, so Caches falls back to .cache under home rather than to the
    // base.
    EXPECT_EQ (platform::homeChild ("Library/Caches/orvanel/KELVARO"), home.getChildFile (".cache/orvanel/KELVARO"));
    EXPECT_EQ (platform::homeChild ("Library/Application Support/orvanel"), home.getChildFile (".config/orvanel"));
    // A relative XDG_STATE_HOME is not resolved against anything: Logs lands in .local/state under
    // home.
    EXPECT_EQ (platform::homeChild ("Library/Logs/KELVARO"), home.getChildFile (".local/state/KELVARO"));
}
