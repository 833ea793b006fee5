#pragma once

// Fixtures for the tests of the cache folders and cache files: a home of the
// test's own, and what the process still holds of cache files.

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace kvr::test
{

/** A fresh folder under the temporary folder, named for this process and
    numbered, set as HOME and as the XDG cache, config and state homes while
    the fixture lives, and deleted afterwards. The cache-folder roots and the
    disk-space answers are reset before and after. Keeps tests away from the
    user's own folders, and tests of parallel processes away from each other.
    Environment changes: construct it before starting any thread. */
class TempHome
{
public:
    TempHome();
    ~TempHome();
    TempHome (const TempHome&) = delete;
    TempHome& operator= (const TempHome&) = delete;

    /** The fixture's own folder, holding home/, cache/, config/ and state/. */
    const juce::File& base() const { return folder; }
    juce::File home() const { return folder.getChildFile ("home"); }
    juce::File cacheHome() const { return folder.getChildFile ("cache"); }
    /** Where the cache folders go when no other root is known. */
    juce::File defaultRoot() const { return cacheHome().getChildFile ("orvanel/KELVARO"); }

    /** Writes bytes as Pro Tools' preferences file under this home. */
    void writeProToolsPrefs (const std::string& bytes) const;

private:
    juce::File folder;
    std::vector<std::pair<std::string, std::string>> saved;   // variable, value ("\0" when unset)
};

/** Makes a small file at path (with its parents), replacing whatever was
    there, to stand where a folder should be. Tests run as root, so permissions cannot make a folder
    unwritable; a file in the way can. */
void putFileInTheWay (const juce::File& path);

/** The targets of this process's open descriptors whose names contain part
    (cache files show as ".../<name>.f32 (deleted)"). */
std::vector<std::string> openFilesNamed (const std::string& part);

/** The lines of this process's memory map that name a file containing part. */
std::vector<std::string> mappingsNamed (const std::string& part);

} // namespace kvr::test
