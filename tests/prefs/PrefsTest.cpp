/*
 * Checks the preferences store end to end through its real file under a temporary home: each
 * reader's default and clamp, the round trip of every writer after the file is reopened, how live
 * instances share changes, and how saving and loading behave when the file cannot be written, is
 * malformed or too large, or is not a regular file. Each test builds a kvr::test::TempHome first,
 * so Prefs::file() resolves inside it. The helpers write and read the file as JUCE property XML
 * and count matching lines in the log at kvr::ProToolsLink::logFile(). The checks read the file
 * right after a Prefs is destroyed, so they expect destruction to save.
 */
#include "ui/prefs/Prefs.h"

#include "tests/support/StorageFixture.h"
#include "ui/link/ProToolsLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using kvr::Prefs;

/** Writes the preferences file as JUCE stores it: one VALUE per key. */
void writeStored (const std::map<juce::String, juce::String>& values)
{
    // Builds a PROPERTIES root with one VALUE child per entry; an empty map yields a file with no
    // values, which is how an absent key is staged.
    juce::XmlElement doc ("PROPERTIES");
    for (const auto& [key, text] : values)
    {
        auto* e = doc.createNewChildElement ("VALUE");
        e->setAttribute ("name", key);
        e->setAttribute ("val", text);
    }
    // A fresh temporary home may lack the config folder. ASSERT_TRUE inside a void helper only
    // returns from this helper, so the caller keeps running after a failed write.
    Prefs::file().getParentDirectory().createDirectory();
    ASSERT_TRUE (doc.writeTo (Prefs::file()));
}

/** The text the file holds for a key; nothing when the key or the file is
    absent. */
std::optional<juce::String> storedText (const juce::String& key)
{
    // A missing or unparsable file gives nullptr and so nothing, the same result as an absent key.
    const auto doc = juce::XmlDocument::parse (Prefs::file());
    if (doc == nullptr)
        return std::nullopt;
    // The first VALUE whose name matches wins; later duplicates are not looked at.
    for (auto* e : doc->getChildWithTagNameIterator ("VALUE"))
        if (e->getStringAttribute ("name") == key)
            return e->getStringAttribute ("val");
    return std::nullopt;
}

// Counts the log lines that contain part, so a message logged twice counts twice; a missing log
// loads as empty text and gives 0.
int logLinesWith (const juce::String& part)
{
    int n = 0;
    for (const auto& line : juce::StringArray::fromLines (kvr::ProToolsLink::logFile().loadFileAsString()))
        n += line.contains (part) ? 1 : 0;
    return n;
}

// The tests below rely on Prefs::file() following each new TempHome rather than being fixed once.
TEST (PrefsFile, LivesInTheConfigHomeUnderOrvanel)
{
    kvr::test::TempHome home;
    EXPECT_EQ (Prefs::file().getFullPathName(),
               home.base().getChildFile ("config/orvanel/KELVARO.prefs").getFullPathName());
}

TEST (PrefsReaders, StoredTextReadsWithItsDefaultAndClamp)
{
    using Reader = std::function<double (const Prefs&)>;
    // Each reader is widened to double so one table can hold every key; the two booleans read as 1
    // or 0.
    const Reader ceiling = [] (const Prefs& p) { return p.truePeakCeiling(); };
    const Reader level = [] (const Prefs& p) { return p.playbackDb(); };
    const Reader preRoll = [] (const Prefs& p) { return p.preRoll(); };
    const Reader postRoll = [] (const Prefs& p) { return p.postRoll(); };
    const Reader mode = [] (const Prefs& p) { return p.compareMode(); };
    const Reader groups = [] (const Prefs& p) { return p.flagGroups(); };
    const Reader width = [] (const Prefs& p) { return p.uiWidth(); };
    const Reader height = [] (const Prefs& p) { return p.uiHeight(); };
    const Reader tooltips = [] (const Prefs& p) { return p.showTooltips() ? 1 : 0; };
    const Reader follow = [] (const Prefs& p) { return p.followProTools() ? 1 : 0; };

    struct Case
    {
        const char* key;
        std::optional<juce::String> stored;   // nothing: the key is absent
        Reader read;
        double expected;
    };
    // Out-of-range numbers clamp to the key's range, while absent, non-numeric, NaN or infinite
    // text falls back to the default. truePeakCeiling clamps -10 to -6 and 0.5 to 0, and defaults
    // to -1. playbackDb spans -36 to 10, with 0 as its default. A width of 0 or a height of -4
    // counts as unset. flagGroups keeps the low three bits, so 12 reads as 4, and " 1.25 " shows
    // that surrounding spaces are ignored.
    const Case cases[] = {
        { "truePeakCeiling", "-10", ceiling, -6.0 },
        { "truePeakCeiling", "0.5", ceiling, 0.0 },
        { "truePeakCeiling", "-2.5", ceiling, -2.5 },
        { "truePeakCeiling", std::nullopt, ceiling, -1.0 },
        { "truePeakCeiling", "nan", ceiling, -1.0 },
        { "truePeakCeiling", "abc", ceiling, -1.0 },
        { "playbackDb", "20", level, 10.0 },
        { "playbackDb", "-50", level, -36.0 },
        { "playbackDb", "nan", level, 0.0 },
        { "playbackDb", "-inf", level, 0.0 },
        { "preRoll", "8", preRoll, 5.0 },
        { "preRoll", "-1", preRoll, 0.0 },
        { "preRoll", "NaN", preRoll, 0.5 },
        { "postRoll", "abc", postRoll, 0.5 },
        { "postRoll", " 1.25 ", postRoll, 1.25 },
        { "compareMode", "-3", mode, Prefs::autoMode },
        { "compareMode", "1", mode, Prefs::overall },
        { "compareMode", "7", mode, Prefs::detail },
        { "compareMode", "nan", mode, Prefs::autoMode },
        { "flagGroups", "12", groups, 4 },
        { "flagGroups", std::nullopt, groups, 7 },
        { "flagGroups", "abc", groups, 7 },
        { "uiWidth", "0", width, 1120 },
        { "uiWidth", "3000", width, 2560 },
        { "uiWidth", "500", width, 1000 },
        { "uiWidth", "1e12", width, 2560 },
        { "uiHeight", "3000", height, 1600 },
        { "uiHeight", "500", height, 680 },
        { "uiHeight", "-4", height, 780 },
        { "uiHeight", "nan", height, 780 },
        { "showTooltips", "0", tooltips, 0 },
        { "showTooltips", "abc", tooltips, 1 },
        { "followProTools", std::nullopt, follow, 1 },
    };

    // One home serves every case: writeStored replaces the whole file, so each case starts with
    // only its own key.
    kvr::test::TempHome home;
    for (const auto& c : cases)
    {
        std::map<juce::String, juce::String> stored;
        if (c.stored)
            stored[c.key] = *c.stored;
        writeStored (stored);
        // A fresh Prefs is built after each write, so it reads that case's file.
        const Prefs prefs;
        EXPECT_FLOAT_EQ (c.read (prefs), c.expected) << c.key << " = " << c.stored.value_or ("(absent)");
    }
}

TEST (PrefsReaders, ViewSizeNeedsBothKeys)
{
    struct Case
    {
        const char* width;
        const char* height;
        juce::Point<int> expected;
    };
    // Both keys must be usable for the stored size to count. 1300 by 0 falls back to the default
    // 1120 by 780 for both values, while 3000 by 500 keeps both and clamps each, giving 2560 by
    // 680.
    const Case cases[] = {
        { "1300", "900", { 1300, 900 } },
        { "3000", "500", { 2560, 680 } },
        { "1300", "0", { 1120, 780 } },
        { "nan", "900", { 1120, 780 } },
    };
    kvr::test::TempHome home;
    for (const auto& c : cases)
    {
        writeStored ({ { "uiWidth", c.width }, { "uiHeight", c.height } });
        const Prefs prefs;
        EXPECT_EQ (prefs.viewSize(), c.expected) << c.width << " x " << c.height;
    }
}

TEST (PrefsStore, EveryWriterIsReadBackAfterTheFileIsReopened)
{
    kvr::test::TempHome home;
    const auto folder = home.base().getChildFile ("my cache");
    {
        // Every writer runs on one instance, and its destruction writes the file that the readers
        // below reopen.
        Prefs prefs;
        prefs.setUiSize (1400, 900);
        prefs.setCompareMode (2);
        prefs.setTruePeakCeiling (-2.0);
        prefs.setPlaybackDb (-7.5);
        prefs.setShowTooltips (false);
        prefs.setProToolsLink (false);
        prefs.setFollowProTools (false);
        prefs.setPreRoll (1.5);
        prefs.setPostRoll (2.5);
        prefs.setScratchFolder (folder);
        prefs.setFlagGroups (13);
    }
    // 13 is stored as 5, so the low-bit masking happens on write, not only on read.
    EXPECT_EQ (storedText ("flagGroups"), juce::String ("5"));

    const Prefs prefs;
    EXPECT_EQ (prefs.viewSize(), juce::Point<int> (1400, 900));
    EXPECT_EQ (prefs.compareMode(), Prefs::detail);
    EXPECT_FLOAT_EQ (prefs.truePeakCeiling(), -2.0f);
    EXPECT_FLOAT_EQ (prefs.playbackDb(), -7.5f);
    EXPECT_FALSE (prefs.showTooltips());
    EXPECT_FALSE (prefs.proToolsLink());
    EXPECT_FALSE (prefs.followProTools());
    EXPECT_FLOAT_EQ (prefs.preRoll(), 1.5f);
    EXPECT_FLOAT_EQ (prefs.postRoll(), 2.5f);
    EXPECT_EQ (prefs.scratchFolder(), folder);
    EXPECT_EQ (prefs.flagGroups(), 5);

    // A second live instance clearing the scratch folder is seen at once through the first, so
    // instances share one set of values.
    Prefs other;
    other.setScratchFolder ({});
    EXPECT_EQ (prefs.scratchFolder(), juce::File());
}

TEST (PrefsStore, TwoWindowsChangeDifferentKeysAndBothReachTheFile)
{
    kvr::test::TempHome home;
    auto first = std::make_unique<Prefs>();
    auto second = std::make_unique<Prefs>();
    first->setUiSize (1300, 900);
    // Each window changes a different key, so the check below shows changes are not kept per
    // instance.
    second->setCompareMode (1);
    // The second window sees the first one's change before any save.
    EXPECT_EQ (second->uiWidth(), 1300);

    first.reset();   // the first window closes: its save holds both changes
    EXPECT_EQ (storedText ("uiWidth"), juce::String ("1300"));
    EXPECT_EQ (storedText ("compareMode"), juce::String ("1"));

    second->setPlaybackDb (-6.0);
    second.reset();
    // The second save still holds the width the first window wrote, so a later save does not drop
    // keys. The -6.0 text shows that reals are written with one decimal.
    EXPECT_EQ (storedText ("uiWidth"), juce::String ("1300"));
    EXPECT_EQ (storedText ("compareMode"), juce::String ("1"));
    EXPECT_EQ (storedText ("playbackDb"), juce::String ("-6.0"));
}

TEST (PrefsSave, UnwritableFileIsLoggedOnceKeepsTheValuesAndALaterSaveSucceeds)
{
    // Tests run as root, so permissions cannot make the file unwritable: a
    // folder where the file belongs, or a file where its folder belongs, can.
    struct Case
    {
        const char* name;
        std::function<juce::File (const kvr::test::TempHome&)> blocker;
        bool asFolder;
    };
    const Case cases[] = {
        { "the file is a folder", [] (const auto&) { return Prefs::file(); }, true },
        { "orvanel is a file", [] (const auto&) { return Prefs::file().getParentDirectory(); }, false },
    };
    const juce::String failure = "prefs: cannot save";

    for (const auto& c : cases)
    {
        kvr::test::TempHome home;
        const auto blocker = c.blocker (home);
        if (c.asFolder)
            ASSERT_TRUE (blocker.createDirectory());
        else
            kvr::test::putFileInTheWay (blocker);

        // window stays alive across the failing saves, so its in-memory values must survive them;
        // each short-lived instance triggers another save attempt.
        Prefs window;
        window.setPlaybackDb (-12.0);
        { Prefs closing; }  // another window closes: its save fails
        window.setCompareMode (1);
        { Prefs closing; }  // the next close fails again, silently

        // Two failed saves give one log line: the failure is reported once, not at every attempt.
        EXPECT_EQ (logLinesWith (failure), 1) << c.name;
        EXPECT_FLOAT_EQ (window.playbackDb(), -12.0f) << c.name;
        EXPECT_EQ (window.compareMode(), Prefs::overall) << c.name;

        // Once the obstacle is gone, the next save writes the values set while saving was failing,
        // and no further failure line is added.
        blocker.deleteRecursively();
        { Prefs closing; }
        EXPECT_EQ (storedText ("playbackDb"), juce::String ("-12.0")) << c.name;
        EXPECT_EQ (storedText ("compareMode"), juce::String ("1")) << c.name;
        EXPECT_EQ (logLinesWith (failure), 1) << c.name;
    }
}

TEST (PrefsLoad, UnreadableOrOversizeFileIsKeptAsBadAndDefaultsApply)
{
    // Builds a valid file holding playbackDb = -3, padded with trailing spaces to exactly size
    // bytes of UTF-8, so only the size decides whether it loads.
    const auto padded = [] (juce::int64 size) {
        const juce::String head = "<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"playbackDb\" val=\"-3\"/></PROPERTIES>\n";
        return head + juce::String::repeatedString (" ", (int) (size - head.getNumBytesAsUTF8()));
    };
    struct Case
    {
        const char* name;
        juce::String bytes;
        bool setAside;
    };
    // Malformed text, truncated XML, a root other than PROPERTIES, and a file one byte over 1 MiB
    // are set aside; a file of exactly 1 MiB still loads.
    const Case cases[] = {
        { "not a preferences file", "garbage, not XML", true },
        { "cut short", "<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"playbackDb\" val=\"-3\"", true },
        { "another document", "<?xml version=\"1.0\"?>\n<SETTINGS/>", true },
        { "1 MiB exactly", padded (1024 * 1024), false },
        { "over 1 MiB", padded (1024 * 1024 + 1), true },
    };

    for (const auto& c : cases)
    {
        kvr::test::TempHome home;
        const auto file = Prefs::file();
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE (file.replaceWithText (c.bytes, false, false, nullptr));
        // The rejected file is kept beside the prefs file under this name.
        const auto bad = file.getSiblingFile ("KELVARO.prefs.bad");
        {
            Prefs prefs;
            // A set-aside file gives the default 0; a loaded one gives the stored -3.
            EXPECT_FLOAT_EQ (prefs.playbackDb(), c.setAside ? 0.0f : -3.0f) << c.name;
            prefs.setPreRoll (2.0);
        }
        EXPECT_EQ (logLinesWith ("kept as KELVARO.prefs.bad, defaults apply"), c.setAside ? 1 : 0) << c.name;
        EXPECT_EQ (bad.existsAsFile(), c.setAside) << c.name;
        if (c.setAside)
        {
            // The kept copy holds the rejected bytes unchanged.
            EXPECT_EQ (bad.loadFileAsString(), c.bytes) << c.name;
        }
        // The later save writes a new file at the usual path, whether the old file was set aside
        // or loaded.
        EXPECT_EQ (storedText ("preRoll"), juce::String ("2.0")) << c.name;
    }
}

TEST (PrefsLoad, WhatIsNotARegularFileIsKeptAsBadUnopened)
{
    // Opening a FIFO waits for a writer: a window that did would wait for
    // ever. Should one wait here, the watchdog opens the FIFO for writing
    // after a while, as often as it is waited on, which lets it go on, and
    // the case fails.
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& prefs, const juce::File& fifo)> make;
        const char* kind;   // what the set-aside entry is
    };
    const Case cases[] = {
        { "a FIFO", [] (const juce::File& prefs, const juce::File&) { ::mkfifo (prefs.getFullPathName().toRawUTF8(), 0644); },
          "FIFO" },
        { "a link to a FIFO",
          [] (const juce::File& prefs, const juce::File& fifo) {
              ::mkfifo (fifo.getFullPathName().toRawUTF8(), 0644);
              // The prefs path becomes a symbolic link to a FIFO elsewhere in the home.
              std::filesystem::create_symlink (fifo.getFullPathName().toStdString(), prefs.getFullPathName().toStdString());
          },
          "link" },
    };

    for (const auto& c : cases)
    {
        kvr::test::TempHome home;
        const auto file = Prefs::file();
        const auto fifo = home.base().getChildFile ("pipe");
        file.getParentDirectory().createDirectory();
        c.make (file, fifo);
        const auto bad = file.getSiblingFile ("KELVARO.prefs.bad");

        // lock, changed and opened tell the watchdog that the Prefs constructor has returned;
        // waited records whether it ever had to release a blocked open.
        std::mutex lock;
        std::condition_variable changed;
        bool opened = false;
        std::atomic<bool> waited { false };
        std::thread watchdog ([&] {
            std::unique_lock<std::mutex> hold (lock);
            using std::chrono::milliseconds;
            // The first wait allows 5 seconds and each retry 50 ms. The predicate ends the loop as
            // soon as opened is set, including before the first wait.
            for (milliseconds patience (5000); ! changed.wait_for (hold, patience, [&] { return opened; });
                 patience = milliseconds (50))
            {
                waited = true;
                // On a FIFO, a non-blocking write open succeeds only while a reader is waiting,
                // and it releases that reader; failed opens are ignored and leave nothing open.
                for (const auto& path : { file, fifo })
                    if (const int fd = ::open (path.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK); fd >= 0)
                        ::close (fd);
            }
        });
        {
            Prefs prefs;
            {
                const std::lock_guard<std::mutex> hold (lock);
                opened = true;
            }
            changed.notify_all();
            // Joining before the checks makes waited final for this case.
            watchdog.join();
            EXPECT_FALSE (waited.load()) << c.name << ": opening the preferences waited for a writer";
            EXPECT_FLOAT_EQ (prefs.playbackDb(), 0.0f) << c.name;
            prefs.setPreRoll (2.0);
        }
        // Both cases expect the same message, so a link is judged by what it points at.
        EXPECT_EQ (logLinesWith ("is a FIFO, not a regular file; kept as KELVARO.prefs.bad, defaults apply"), 1)
            << c.name;
        // symlink_status does not follow links, so the link case expects the link itself to be
        // moved aside, not its FIFO.
        const auto kept = std::filesystem::symlink_status (bad.getFullPathName().toStdString()).type();
        EXPECT_EQ (kept, std::string (c.kind) == "FIFO" ? std::filesystem::file_type::fifo
                                                        : std::filesystem::file_type::symlink)
            << c.name;
        EXPECT_EQ (storedText ("preRoll"), juce::String ("2.0")) << c.name << ": saved into a regular file";
    }
}
} // namespace
