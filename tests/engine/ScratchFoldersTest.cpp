/*
 * Tests how Scratch picks a root for scratch files and keeps its folders there. A process folder
 * lives at <root>/KELVARO Cache/<computer tag>-<number>. Roots are tried in order: an override
 * alone, or else a chosen root, a session folder, the folder of the session named in the Pro Tools
 * preferences, and last the default root. The error lists each root tried with its reason. The
 * first use of a root sweeps stale process folders, dropEmptyFolders removes empty process and
 * cache folders again, and free space is asked of the process folder's volume through the disk
 * query that tests can override.
 */
#include "engine/capture/Scratch.h"
#include "platform/DiskSpace.h"
#include "tests/support/StorageFixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace kvr;
using test::putFileInTheWay;

namespace
{
    juce::String ownFolderName (const juce::File& root)
    {
        // processFolderName only builds the path <root>/KELVARO Cache/<tag>-<number>; nothing is
        // created.
        return Scratch::processFolderName (root).getFileName();
    }

    juce::String computerTag()
    {
        // With "/" as a throwaway root, the name ends in "-<number>". Cutting at the last "-"
        // leaves the computer's tag, which the default-root test checks has no "-" of its own.
        const auto name = ownFolderName (juce::File ("/"));
        return name.upToLastOccurrenceOf ("-", false, false);
    }

    // The number of a process that has just ended.
    pid_t deadProcess()
    {
        // The child exits at once and waitpid reaps it, so the returned number names a process
        // that has ended.
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit (0);
        int status = 0;
        ::waitpid (child, &status, 0);
        return child;
    }

    // A folder last modified ageHours ago (now when 0).
    juce::File makeFolder (const juce::File& folder, double ageHours = 0)
    {
        folder.createDirectory();
        // An age of 0 keeps the fresh time that createDirectory gave.
        if (ageHours > 0)
            folder.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (ageHours));
        return folder;
    }
}

TEST (ScratchFolders, DefaultRootServesWhenNothingElseIsKnown)
{
    test::TempHome temp;
    // Without an override, chosen root, session or preferences, root is the default root, which
    // need not exist yet.
    EXPECT_EQ (Scratch::root(), temp.defaultRoot());
    EXPECT_FALSE (temp.defaultRoot().exists());

    juce::String error;
    // processFolder makes the root, the cache folder and the process folder, and tests writing
    // with a probe that it removes again.
    const auto folder = Scratch::processFolder (&error);
    EXPECT_EQ (folder, temp.defaultRoot().getChildFile ("KELVARO Cache").getChildFile (ownFolderName (temp.defaultRoot())));
    EXPECT_TRUE (folder.isDirectory());
    EXPECT_TRUE (error.isEmpty());
    EXPECT_FALSE (computerTag().containsChar ('-'));
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0) << "the probe is gone";

    // Dropping removes the empty process folder and the cache folder it emptied, but not the root
    // itself.
    Scratch::dropEmptyFolders();
    EXPECT_FALSE (folder.exists());
    EXPECT_FALSE (folder.getParentDirectory().exists()) << "the emptied cache folder goes too";
    EXPECT_TRUE (temp.defaultRoot().isDirectory());
}

TEST (ScratchFolders, RootsInOrderOfPreference)
{
    test::TempHome temp;
    const auto chosen = temp.base().getChildFile ("chosen");
    const auto session = temp.base().getChildFile ("session");
    const auto prefsSession = temp.base().getChildFile ("prefs/Song.ptx");
    prefsSession.create();
    // The preferences hold the session path after a single zero byte, and writeProToolsPrefs puts
    // them where Scratch reads them.
    std::string prefs (1, '\0');
    prefs += prefsSession.getFullPathName().toStdString();
    temp.writeProToolsPrefs (prefs);

    auto processRoot = []
    {
        // The grandparent of the process folder is the root actually used. Dropping afterwards
        // removes the folders made inside that root, so each call is checked on its own.
        const auto folder = Scratch::processFolder();
        Scratch::dropEmptyFolders();
        return folder.getParentDirectory().getParentDirectory();
    };

    // Only the preferences name a session: its folder.
    EXPECT_EQ (Scratch::root(), prefsSession.getParentDirectory());
    EXPECT_EQ (processRoot(), prefsSession.getParentDirectory());

    // A session folder that is gone is made again, though root looks past it.
    Scratch::setSessionFolder (session);
    EXPECT_EQ (Scratch::sessionFolder(), session);
    // root still gives the preferences' folder because the session folder does not exist yet.
    // processFolder creates it, and root returns it from then on.
    EXPECT_EQ (Scratch::root(), prefsSession.getParentDirectory());
    EXPECT_EQ (processRoot(), session);
    EXPECT_EQ (Scratch::root(), session);

    // The chosen root comes before the session; a chosen root that no longer
    // exists is made again by processFolder and skipped by root.
    Scratch::setChosenRoot (chosen);
    EXPECT_EQ (Scratch::chosenRoot(), chosen);
    // Likewise root passes over the chosen root until processFolder has made it.
    EXPECT_EQ (Scratch::root(), session);
    EXPECT_EQ (processRoot(), chosen);
    EXPECT_EQ (Scratch::root(), chosen);

    // An override replaces all of them, whether or not it exists.
    const auto override = temp.base().getChildFile ("override");
    Scratch::setOverrideRoot (override);
    EXPECT_EQ (Scratch::root(), override);
    EXPECT_EQ (processRoot(), override);

    // Without any: the default root.
    Scratch::setOverrideRoot ({});
    Scratch::setChosenRoot ({});
    Scratch::setSessionFolder ({});
    // Empty preferences name no session.
    temp.writeProToolsPrefs ({});
    EXPECT_EQ (Scratch::root(), temp.defaultRoot());
    EXPECT_EQ (processRoot(), temp.defaultRoot());
}

TEST (ScratchFolders, UnusableRootsAreNamedInTheError)
{
    test::TempHome temp;
    const auto base = temp.base();
    const auto chosen = base.getChildFile ("chosen");          // a file where the root should be
    const auto session = base.getChildFile ("session");        // its cache folder is a file
    const auto busy = base.getChildFile ("busy");              // its process folder is a file
    putFileInTheWay (chosen);
    putFileInTheWay (session.getChildFile ("KELVARO Cache"));
    putFileInTheWay (Scratch::processFolderName (busy));
    putFileInTheWay (temp.cacheHome());                        // the default root cannot be made

    struct Case { const char* what; juce::File override, chosen, session; juce::String expected; };
    // A file where a root should be reads "(not there)", and a root whose cache or process folder
    // is blocked by a file reads "(not writable)". Entries are separated by two spaces, an
    // override is tried alone, and otherwise the default comes last.
    const Case cases[] = {
        { "an override alone", chosen, {}, {},
          "No folder for the scratch files: tried " + chosen.getFullPathName() + " (not there)" },
        { "each root tried, the default last",
          {}, chosen, session,
          "No folder for the scratch files: tried " + chosen.getFullPathName() + " (not there)  "
              + session.getFullPathName() + " (not writable)  " + temp.defaultRoot().getFullPathName()
              + " (not there)" },
        { "a process folder that cannot be made", busy, {}, {},
          "No folder for the scratch files: tried " + busy.getFullPathName() + " (not writable)" },
    };
    for (const auto& c : cases)
    {
        // Each case sets all three roots, so one case's roots do not carry into the next.
        Scratch::setOverrideRoot (c.override);
        Scratch::setChosenRoot (c.chosen);
        Scratch::setSessionFolder (c.session);
        juce::String error;
        EXPECT_EQ (Scratch::processFolder (&error), juce::File()) << c.what;
        EXPECT_EQ (error, c.expected) << c.what;
        // A null error pointer still gives the empty File, with no text to fill.
        EXPECT_EQ (Scratch::processFolder (nullptr), juce::File()) << c.what;
    }

    // Once the default root can be made, it serves after the others failed.
    temp.cacheHome().deleteFile();
    Scratch::setOverrideRoot ({});
    juce::String error;
    const auto folder = Scratch::processFolder (&error);
    EXPECT_TRUE (error.isEmpty());
    EXPECT_TRUE (folder.isAChildOf (temp.defaultRoot()));
    Scratch::dropEmptyFolders();
}

TEST (ScratchFolders, FirstUseOfARootSweepsStaleProcessFolders)
{
    test::TempHome temp;
    const auto root = temp.base().getChildFile ("root");
    const auto cache = root.getChildFile ("KELVARO Cache");
    const auto tag = computerTag();
    struct Case { const char* what; juce::String name; double ageHours; bool kept; };
    const Case cases[] = {
        { "another computer's, two days old", "OtherMac-4711", 48, false },
        { "another computer's, an hour old", "OtherMac-4712", 1, true },
        { "this computer's, its process gone", tag + "-" + juce::String ((int) deadProcess()), 0, false },
        { "this computer's, our own number but not made by us", ownFolderName (root), 0, false },
        { "this computer's, its process alive", tag + "-1", 0, true },
        { "this computer's, number 0", tag + "-0", 0, true },
        { "this computer's, no number", tag + "-abc", 0, true },
        { "a name without -", "Stray", 48, true },
        { "a name beginning with -", "-4713", 48, true },
    };
    // Folders of other computers go only when old: 48 hours is swept and one hour is kept. This
    // computer's go when their process has ended, or when they carry this process's number but
    // were not made by it. Process 1 exists, so its folder stays, as do number 0, a non-number, a
    // name without "-" and one starting with "-".
    for (const auto& c : cases)
    {
        const auto folder = cache.getChildFile (c.name);
        folder.getChildFile ("old.f32").create();
        // makeFolder sets the age after old.f32 was created inside, since creating that file
        // renews the folder's modification time.
        makeFolder (folder, c.ageHours);
    }
    const auto plainFile = cache.getChildFile ("OtherMac-4714");   // not a folder: left alone
    plainFile.create();
    // A plain file aged 48 hours, kept because sweeping only removes folders.
    plainFile.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (48));

    Scratch::setChosenRoot (root);
    // The first use of root sweeps before making the process folder, so the stale folder of our
    // own name loses old.f32 and is made afresh.
    const auto own = Scratch::processFolder();
    ASSERT_EQ (own, Scratch::processFolderName (root));
    for (const auto& c : cases)
    {
        // The own folder was remade, so its case is checked through old.f32 instead.
        if (c.name != own.getFileName())
        {
            EXPECT_EQ (cache.getChildFile (c.name).isDirectory(), c.kept) << c.what;
        }
    }
    EXPECT_TRUE (plainFile.existsAsFile());
    EXPECT_FALSE (own.getChildFile ("old.f32").exists()) << "the stale folder of our own number was swept";

    // A folder this process made is never swept, whatever its number says.
    own.getChildFile ("take.f32").create();
    // Explicit sweeps of this root and of every known root must spare the folder this process
    // made, although its name matches this computer.
    Scratch::sweep (root);
    Scratch::sweepKnownRoots();
    EXPECT_TRUE (own.getChildFile ("take.f32").existsAsFile());
    own.getChildFile ("take.f32").deleteFile();
    Scratch::dropEmptyFolders();
    EXPECT_FALSE (own.exists());
}

TEST (ScratchFolders, SweepRemovesTheCacheFolderItEmptied)
{
    test::TempHome temp;
    const auto root = temp.base().getChildFile ("root");
    const auto cache = root.getChildFile ("KELVARO Cache");
    // An old folder of another computer and one of an ended process on this computer, both due for
    // sweeping.
    makeFolder (cache.getChildFile ("OtherMac-9"), 72);
    makeFolder (cache.getChildFile (computerTag() + "-" + juce::String ((int) deadProcess())));

    Scratch::setSessionFolder (root);
    // The session folder counts as a known root. Once both folders go, the cache folder is empty
    // and is removed too, while the root stays.
    Scratch::sweepKnownRoots();
    EXPECT_FALSE (cache.exists());
    EXPECT_TRUE (root.isDirectory());
}

TEST (ScratchFolders, DropEmptyFoldersCountsALoneDsStoreAsEmpty)
{
    test::TempHome temp;
    struct Case { const char* what; const char* extra; bool kept; };
    // A lone .DS_Store counts as empty. Any other file, hidden or not, keeps both the process
    // folder and the cache folder.
    for (const auto& c : { Case { "only .DS_Store", nullptr, false }, Case { "a visible file too", "take.f32", true },
                           Case { "a hidden file too", ".hidden", true } })
    {
        const auto folder = Scratch::processFolder();
        folder.getChildFile (".DS_Store").create();
        if (c.extra != nullptr)
            folder.getChildFile (c.extra).create();
        Scratch::dropEmptyFolders();
        EXPECT_EQ (folder.isDirectory(), c.kept) << c.what;
        EXPECT_EQ (folder.getParentDirectory().isDirectory(), c.kept) << c.what;
        // Removing the cache folder lets the next case's processFolder start afresh.
        folder.getParentDirectory().deleteRecursively();
    }
}

TEST (ScratchFolders, BytesFreeOfTheProcessFolderVolume)
{
    test::TempHome temp;
    juce::File asked;
    // The override records which folder it was asked about.
    platform::overrideDiskSpace ([&] (const juce::File& f) { asked = f; return int64_t (123456789012); }, {});
    EXPECT_EQ (Scratch::bytesFree(), 123456789012);
    // bytesFree asks about the process folder itself, which is made for the query and dropped
    // after it.
    EXPECT_EQ (asked, Scratch::processFolderName (temp.defaultRoot()));
    EXPECT_FALSE (asked.exists()) << "the process folder is dropped again";

    // The nearest existing folder on a path answers for it.
    EXPECT_EQ (Scratch::freeOnVolume (temp.base().getChildFile ("not/there/yet")), 123456789012);
    // freeOnVolume climbed to temp.base, the nearest folder on the path that exists.
    EXPECT_EQ (asked, temp.base());

    putFileInTheWay (temp.cacheHome());
    EXPECT_EQ (Scratch::bytesFree(), 0) << "no process folder";

    // Empty functions restore the platform's own query, which for a real folder reports more than
    // zero.
    platform::overrideDiskSpace ({}, {});
    EXPECT_GT (Scratch::freeOnVolume (temp.base()), 0);
}
