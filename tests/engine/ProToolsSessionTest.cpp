/*
 * Tests the two ways of finding the current Pro Tools session: proToolsSessionFileFromPrefs parses
 * a prefs file written under a temporary home, and proToolsSessionFileFromWindows asks the
 * registered host windows for their documents. makeSession creates real files so that existence
 * checks pass. utf8 and colonPath give the two spellings of a path that the prefs may hold. The
 * window tests need a JUCE message thread, created before each block and deleted after it.
 */
#include "engine/capture/ProToolsSession.h"
#include "platform/HostWindows.h"
#include "tests/support/StorageFixture.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <thread>

using namespace kvr;

namespace
{
    juce::File makeSession (const juce::File& folder, const juce::String& name)
    {
        const auto file = folder.getChildFile (name);
        // Creates the parent folders, so nested names such as "x/Old.ptx" work.
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("session");
        return file;
    }

    std::string utf8 (const juce::File& file)
    {
        return file.getFullPathName().toStdString();
    }

    // The old-style form of an absolute path: volume name first, colons
    // between the folders.
    std::string colonPath (const juce::File& file)
    {
        // "/Users/k/Mix.ptx" becomes "Macintosh HD:Users:k:Mix.ptx".
        return "Macintosh HD" + file.getFullPathName().replaceCharacter ('/', ':').toStdString();
    }

    // Keeps the windows it opens registered for its lifetime only.
    struct Windows
    {
        std::vector<int> ids;
        void open (const juce::String& document) { ids.push_back (platform::HostWindows::open (document)); }
        // Closing on destruction keeps a failed assertion from leaving windows registered for
        // later tests.
        ~Windows() { for (int id : ids) platform::HostWindows::close (id); }
    };
}

TEST (SessionFromPrefs, ReadsTheLastExistingPathBetweenDelimiters)
{
    test::TempHome temp;
    const auto old = makeSession (temp.base(), "x/Old.ptx");
    const auto fresh = makeSession (temp.base(), "z/New.ptx");
    const auto other = makeSession (temp.base(), "p/Other.pts");
    const auto accented = makeSession (temp.base(), juce::String::fromUTF8 ("m/M\xc3\xafx.ptx"));
    const auto gone = temp.base().getChildFile ("y/Gone.pts");
    // The file exists on disk, so only the extension's case can reject it.
    makeSession (temp.base(), "u/Upper.PTX");

    using namespace std::string_literals;
    struct Case { const char* what; std::string bytes; juce::File expected; };
    // Bytes below 0x20 split the data into candidates. In the first case, gone does not exist and
    // is skipped, and fresh is the last existing path, so it wins over old.
    const Case cases[] = {
        { "control bytes delimit; an old-style path; the last existing one wins",
          "\x02"s + utf8 (old) + "\x00\x07"s + colonPath (gone) + "\x1f"s + colonPath (fresh) + "\x00\x00"s, fresh },
        { "a later path that does not exist leaves the earlier one",
          "\x00"s + utf8 (old) + "\x01"s + utf8 (gone) + "\x00"s, old },
        { ".pts as well as .ptx", "\x00\x10"s + utf8 (other) + "\x00"s, other },
        { "bytes of 0x80 and above are text", "\x00\x09"s + utf8 (accented) + "\x00"s, accented },
        { "a printable length byte joins the path, which then no longer begins with /",
          "\x00\x41"s + utf8 (old) + "\x00"s, {} },
        { "a printable length byte before an old-style path is dropped with the volume name",
          "\x00\x4d"s + colonPath (fresh) + "\x00"s, fresh },
        { "without a control byte the path starts at offset 1, so a path at offset 0 loses its /",
          utf8 (old) + "\x00"s, {} },
        { "without a control byte the path starts at offset 1", " "s + utf8 (old), old },
        { "upper-case extensions in the file do not match", "\x00"s + utf8 (temp.base()) + "/u/Upper.PTX\x00"s, {} },
        { "a path that is not UTF-8 is passed over", "\x00\xff"s + colonPath (fresh) + "\x00"s, {} },
        { "an extension and nothing else", ".ptx"s, {} },
        { "fewer than 4 bytes", "\x00/a"s, {} },
        { "an empty file", ""s, {} },
    };
    for (const auto& c : cases)
    {
        // Each case overwrites the same prefs file.
        temp.writeProToolsPrefs (c.bytes);
        EXPECT_EQ (proToolsSessionFileFromPrefs(), c.expected) << c.what;
    }

    // With the prefs file deleted, the result is an empty File.
    temp.home().getChildFile ("Library/Preferences/Avid/Pro Tools/Pro Tools Prefs").deleteFile();
    EXPECT_EQ (proToolsSessionFileFromPrefs(), juce::File()) << "a missing file";
}

TEST (SessionFromWindows, FirstExistingSessionWindowWinsOnTheMessageThread)
{
    test::TempHome temp;
    const auto two = makeSession (temp.base(), "b/Two.PTS");
    const auto three = makeSession (temp.base(), "c/Three.ptx");
    const auto notes = makeSession (temp.base(), "d/Notes.txt");

    juce::MessageManager::getInstance();   // this thread becomes the message thread
    {
        Windows windows;
        EXPECT_EQ (proToolsSessionFileFromWindows(), juce::File()) << "no windows";
        // Only existing files count: this path was never created.
        windows.open (temp.base().getChildFile ("a/One.ptx").getFullPathName());   // deleted since
        windows.open ({});                                                         // no document
        windows.open (notes.getFullPathName());
        EXPECT_EQ (proToolsSessionFileFromWindows(), juce::File()) << "no session window";
        windows.open (two.getFullPathName());
        windows.open (three.getFullPathName());
        // Two was opened before three, so the first existing session window wins; unlike in the
        // prefs, the upper-case .PTS extension matches here.
        EXPECT_EQ (proToolsSessionFileFromWindows(), two);
    }
    // Once windows is destroyed, nothing is registered any more.
    EXPECT_EQ (proToolsSessionFileFromWindows(), juce::File()) << "windows closed";
    juce::MessageManager::deleteInstance();
}

TEST (SessionFromWindowsThreads, EmptyOffTheMessageThread)
{
    test::TempHome temp;
    const auto session = makeSession (temp.base(), "s/Mix.ptx");
    juce::MessageManager::getInstance();
    {
        Windows windows;
        windows.open (session.getFullPathName());
        ASSERT_EQ (proToolsSessionFileFromWindows(), session);

        // Starting from session means an empty result proves that the worker really assigned it.
        juce::File fromWorker = session;
        std::thread worker ([&] { fromWorker = proToolsSessionFileFromWindows(); });
        worker.join();
        EXPECT_EQ (fromWorker, juce::File());
    }
    // After the instance is deleted there is no message thread, so the window opened below is not
    // reported.
    juce::MessageManager::deleteInstance();

    // Without a message thread at all there is nobody to ask.
    Windows windows;
    windows.open (session.getFullPathName());
    EXPECT_EQ (proToolsSessionFileFromWindows(), juce::File());
}
