/*
 * Finds and keeps the folder where this process writes its scratch files, and sets the RAM budget
 * for samples. processFolder picks a root in a fixed order: the override alone if set, else the
 * chosen root, the session folder, the folder of the session named in Pro Tools' prefs, then the
 * default. Under that root it makes "KELVARO Cache/<computer tag>-<pid>" and proves it writable.
 * The first use of each root sweeps leftover folders of dead processes. Roots and sets sit in a
 * never-destroyed State guarded by stateLock; every change on disk also holds the recursive
 * folderLock, because processFolder calls sweep, which takes it again.
 */
#include "engine/capture/Scratch.h"

#include "engine/capture/ProToolsSession.h"
#include "platform/DiskSpace.h"
#include "platform/UserFolders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <set>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace kvr
{
namespace
{
    struct State
    {
        std::mutex stateLock;   // guards the roots and the two sets
        juce::File sessionFolderF;
        juce::File chosenRootF;
        juce::File overrideRootF;
        // Full paths of roots this process has already swept, so processFolder sweeps each root
        // only once.
        std::set<juce::String> sweptRoots;
        // Process folders this process made and proved writable. sweep never deletes them;
        // dropEmptyFolders removes and forgets them once they are empty.
        std::set<juce::String> madeFolders;

        // Read only through nextFileSerial's pre-increment, so the first serial is 1.
        std::atomic<int64_t> fileSerial { 0 };

        // Held across every change to the folders on disk (see holdFolders).
        std::recursive_mutex folderLock;
    };

    // Never destroyed: cache files may be released by static destructors of
    // their owners at exit, after this file's statics would be gone.
    State& state()
    {
        static auto* s = new State();
        return *s;
    }

    // Set by overrideRamBudgetFloats, which clamps negatives to 0.
    std::atomic<int64_t> budgetOverride { 0 };   // 0: the machine's budget

    // A snapshot copied under stateLock, so callers can check the disk without holding the mutex.
    struct Roots
    {
        juce::File override, chosen, session;
    };

    Roots copyRoots()
    {
        auto& s = state();
        const std::lock_guard<std::mutex> hold (s.stateLock);
        return { s.overrideRootF, s.chosenRootF, s.sessionFolderF };
    }

    // Returned by value so that dropEmptyFolders can erase from the real set while it walks this
    // copy.
    std::set<juce::String> copyMadeFolders()
    {
        auto& s = state();
        const std::lock_guard<std::mutex> hold (s.stateLock);
        return s.madeFolders;
    }

    juce::File defaultRoot()
    {
        return platform::homeChild ("Library/Caches/orvanel/KELVARO");
    }

    juce::File cacheFolderOf (const juce::File& root)
    {
        return root.getChildFile ("KELVARO Cache");
    }

    // The tag holds no "-", so the last "-" of a process folder's name always
    // separates tag and process number.
    juce::String computerTag()
    {
        const auto tag = juce::File::createLegalFileName (juce::SystemStats::getComputerName().removeCharacters ("-"));
        return tag.isEmpty() ? juce::String ("mac") : tag;
    }

    // The process number a folder name ends in: decimal digits only, 0 for
    // anything else (and for numbers no process can have), so that a stray
    // name never reaches kill() as a process group or a wrapped number.
    pid_t processNumberOf (const juce::String& digits)
    {
        // At most 10 digits, and the value must fit an int: "4294967296" passes the length check
        // but exceeds INT_MAX, so it gives 0.
        if (digits.isEmpty() || digits.length() > 10 || ! digits.containsOnly ("0123456789"))
            return 0;
        const auto n = digits.getLargeIntValue();
        return n <= INT_MAX ? pid_t (n) : 0;
    }

    // Signal 0 only tests whether the process exists. ESRCH means there is no such process; EPERM
    // means it exists under another user.
    bool processIsGone (pid_t pid)
    {
        // Any other failure (a process of another user) leaves it standing.
        return ::kill (pid, 0) != 0 && errno == ESRCH;
    }

    // True only when the folder itself was removed. A .DS_Store is deleted first when every other
    // entry is hidden; hidden entries stay, so such a folder still survives.
    bool dropIfEmpty (const juce::File& folder)
    {
        if (! folder.isDirectory())
            return false;

        const auto dsStore = folder.getChildFile (".DS_Store");
        if (dsStore.existsAsFile())
        {
            bool othersHidden = true;
            for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                            juce::File::FollowSymlinks::no))
                othersHidden = othersHidden && (entry == dsStore || entry.isHidden());
            if (othersHidden)
                dsStore.deleteFile();
        }
        // Deleting a folder succeeds only when it is empty.
        return folder.deleteFile() && ! folder.exists();
    }
}

// For example, 16 GiB is 17179869184 / 48 = 357913941, below the floor, so 400000000; 32 GiB gives
// 715827882.
int64_t Scratch::ramBudgetFloatsFor (int64_t physicalBytes)
{
    // A twelfth of memory in 4-byte floats, but never less than 1.6 GB of samples.
    return std::max<int64_t> (physicalBytes / 48, 400000000);
}

int64_t Scratch::ramBudgetFloats()
{
    if (const int64_t forced = budgetOverride.load(); forced > 0)
        return forced;
    return ramBudgetFloatsFor (int64_t (juce::SystemStats::getMemorySizeInMegabytes()) * 1048576);
}

void Scratch::overrideRamBudgetFloats (int64_t floats)
{
    // Passing 0 or any negative value restores the machine's budget.
    budgetOverride.store (std::max<int64_t> (0, floats));
}

void Scratch::setSessionFolder (const juce::File& folder)
{
    auto& s = state();
    const std::lock_guard<std::mutex> hold (s.stateLock);
    s.sessionFolderF = folder;
}

juce::File Scratch::sessionFolder()
{
    return copyRoots().session;
}

void Scratch::setChosenRoot (const juce::File& folder)
{
    auto& s = state();
    const std::lock_guard<std::mutex> hold (s.stateLock);
    s.chosenRootF = folder;
}

juce::File Scratch::chosenRoot()
{
    return copyRoots().chosen;
}

void Scratch::setOverrideRoot (const juce::File& folder)
{
    auto& s = state();
    const std::lock_guard<std::mutex> hold (s.stateLock);
    s.overrideRootF = folder;
}

// Only reads the disk and creates nothing. The override wins even when it is not a directory; the
// other roots count only when they exist as directories.
juce::File Scratch::root()
{
    const auto roots = copyRoots();
    if (roots.override != juce::File())
        return roots.override;
    if (roots.chosen != juce::File() && roots.chosen.isDirectory())
        return roots.chosen;
    if (roots.session != juce::File() && roots.session.isDirectory())
        return roots.session;
    const auto session = proToolsSessionFileFromPrefs();
    if (session.existsAsFile() && session.getParentDirectory().isDirectory())
        return session.getParentDirectory();
    return defaultRoot();
}

juce::File Scratch::processFolderName (const juce::File& root)
{
    // For example, a tag of "Studio" and pid 512 give "<root>/KELVARO Cache/Studio-512".
    return cacheFolderOf (root).getChildFile (computerTag() + "-" + juce::String ((int) ::getpid()));
}

juce::File Scratch::processFolder (juce::String* error)
{
    const auto folders = holdFolders();
    const auto roots = copyRoots();

    std::vector<juce::File> candidates;
    // With an override set, no other root is tried. Otherwise the chosen and session roots are
    // tried even when missing, because the loop tries to create them.
    if (roots.override != juce::File())
    {
        candidates.push_back (roots.override);
    }
    else
    {
        if (roots.chosen != juce::File())
            candidates.push_back (roots.chosen);
        if (roots.session != juce::File())
            candidates.push_back (roots.session);
        const auto session = proToolsSessionFileFromPrefs();
        if (session != juce::File())
            candidates.push_back (session.getParentDirectory());
        candidates.push_back (defaultRoot());
    }

    auto& s = state();
    juce::String tried;
    for (const auto& root : candidates)
    {
        // Each root is created on demand. A root that cannot be created is noted as "not there"
        // and the next one is tried.
        if (! root.isDirectory() && (root.createDirectory().failed() || ! root.isDirectory()))
        {
            tried << root.getFullPathName() << " (not there)  ";
            continue;
        }

        bool firstUse = false;
        {
            const std::lock_guard<std::mutex> hold (s.stateLock);
            // The root is recorded before sweep runs. insert's second member is true only the
            // first time a root is seen.
            firstUse = s.sweptRoots.insert (root.getFullPathName()).second;
        }
        if (firstUse)
            sweep (root);

        const auto folder = processFolderName (root);
        if (folder.isDirectory() || (folder.createDirectory().wasOk() && folder.isDirectory()))
        {
            // Writing an empty file proves the folder takes writes. The probe is deleted whether
            // or not the write succeeded.
            const auto probe = folder.getChildFile (".probe-" + juce::String (juce::Time::currentTimeMillis()));
            const bool written = probe.replaceWithText ({}, false, false, "\r\n");
            probe.deleteFile();
            if (written)
            {
                const std::lock_guard<std::mutex> hold (s.stateLock);
                // Recorded before the folder is returned, so that any later sweep of this root
                // skips it.
                s.madeFolders.insert (folder.getFullPathName());
                return folder;
            }
        }
        tried << root.getFullPathName() << " (not writable)  ";
    }

    // tried lists each root with its reason, e.g. "/x (not there)  /y (not writable)", trimmed at
    // the end.
    if (error != nullptr)
        *error = "No folder for the scratch files: tried " + tried.trim();
    return {};
}

void Scratch::sweep (const juce::File& root)
{
    const auto folders = holdFolders();
    const auto cache = cacheFolderOf (root);
    if (! cache.isDirectory())
        return;

    const auto made = copyMadeFolders();
    const auto ownTag = computerTag();
    const auto ownNumber = ::getpid();
    const auto dayAgo = juce::Time::getCurrentTime() - juce::RelativeTime::hours (24);

    // A folder from another computer's tag, for example on a shared volume, goes only after 24 h
    // without changes. A folder with the own tag goes when its number is this process's and it is
    // not in made, or when that process is gone. A number of 0 is never tested, because of number
    // >= 1.
    for (const auto& folder : cache.findChildFiles (juce::File::findDirectories, false))
    {
        const auto name = folder.getFileName();
        const int dash = name.lastIndexOfChar ('-');
        // No dash, or a dash in first place, means the name is not tag-number.
        if (dash <= 0)
            continue;
        // A folder this process made holds files being made right now.
        if (made.count (folder.getFullPathName()) != 0)
            continue;

        const auto tag = name.substring (0, dash);
        const auto number = processNumberOf (name.substring (dash + 1));
        bool stale = false;
        if (tag != ownTag)
            stale = folder.getLastModificationTime() < dayAgo;
        else
            stale = number == ownNumber || (number >= 1 && processIsGone (number));

        if (stale)
            folder.deleteRecursively (false);
    }
    // The cache folder goes too once no process folders remain.
    dropIfEmpty (cache);
}

// Sweeps again without consulting or marking sweptRoots. It includes the default root, and skips
// roots that have no cache folder.
void Scratch::sweepKnownRoots()
{
    const auto folders = holdFolders();
    const auto roots = copyRoots();
    for (const auto& root : { roots.override, roots.chosen, roots.session, defaultRoot() })
        if (root != juce::File() && cacheFolderOf (root).isDirectory())
            sweep (root);
}

void Scratch::dropEmptyFolders()
{
    const auto folders = holdFolders();
    auto& s = state();
    for (const auto& path : copyMadeFolders())
    {
        const juce::File folder (path);
        // After a process folder goes, its parent cache folder is tried too. A folder that still
        // holds files stays recorded.
        const bool dropped = dropIfEmpty (folder);
        if (dropped)
            dropIfEmpty (folder.getParentDirectory());
        if (dropped || ! folder.isDirectory())
        {
            const std::lock_guard<std::mutex> hold (s.stateLock);
            s.madeFolders.erase (path);
        }
    }
}

int64_t Scratch::bytesFree()
{
    // Makes or reuses the process folder only to find its volume, then drops it again if empty.
    // Returns 0 when no root works.
    const auto folder = processFolder (nullptr);
    const int64_t free = folder == juce::File() ? 0 : freeOnVolume (folder);
    dropEmptyFolders();
    return free;
}

int64_t Scratch::freeOnVolume (const juce::File& path)
{
    auto existing = path;
    // Walks up to the nearest existing ancestor. Reaching the top without finding a directory
    // gives 0.
    while (existing != juce::File() && ! existing.isDirectory())
    {
        const auto parent = existing.getParentDirectory();
        if (parent == existing)
            return 0;
        existing = parent;
    }
    return existing == juce::File() ? 0 : platform::freeBytesOnVolume (existing);
}

int64_t Scratch::nextFileSerial()
{
    return ++state().fileSerial;
}

std::unique_lock<std::recursive_mutex> Scratch::holdFolders()
{
    // Callers keep the returned lock as the local folders for their whole body. Because the mutex
    // is recursive, nested calls on the same thread lock it again without blocking.
    return std::unique_lock<std::recursive_mutex> (state().folderLock);
}

} // namespace kvr
