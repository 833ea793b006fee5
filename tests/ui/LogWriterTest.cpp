/*
 * Tests ProToolsLink's log writer inside a temporary home from TempHome. It checks where the file
 * lives, the time stamp before each entry, and CR LF endings inside and after entries. It also
 * checks that the file restarts once it grows past a size limit, that an entry is dropped silently
 * when its folder cannot be made, and that entries from concurrent threads stay whole. logText
 * reads the whole file back, and startsWithTimeStamp checks only the shape of the stamp, not its
 * values.
 */
#include "ui/link/ProToolsLink.h"

#include "tests/support/StorageFixture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
using kvr::ProToolsLink;

juce::String logText()
{
    return ProToolsLink::logFile().loadFileAsString();
}

// "YYYY-MM-DD HH:MM:SS  " in front of every entry.
bool startsWithTimeStamp (const juce::String& line)
{
    // The stamp is 21 characters: a 19-character date and time, then two spaces.
    if (line.length() < 21)
        return false;
    const auto stamp = line.substring (0, 21);
    // Only the separators are checked: dashes at 4 and 7, the space at 10, colons at 13 and 16.
    // The digits are not checked.
    for (int i : { 4, 7 })
        if (stamp[i] != '-')
            return false;
    return stamp[10] == ' ' && stamp[13] == ':' && stamp[16] == ':' && stamp.endsWith ("  ");
}

TEST (LogWriter, EntryIsTimeStampedAndEndsInCrLfInMissingFolders)
{
    kvr::test::TempHome home;
    const auto file = ProToolsLink::logFile();
    EXPECT_EQ (file.getFullPathName(), home.base().getChildFile ("state/KELVARO/ptsl.log").getFullPathName());
    // The folder must not exist yet, so the log call itself has to create it.
    ASSERT_FALSE (file.getParentDirectory().exists());

    ProToolsLink::log ("capture: 48000 Hz");
    const auto text = logText();
    EXPECT_TRUE (startsWithTimeStamp (text)) << text;
    EXPECT_TRUE (text.endsWith ("  capture: 48000 Hz\r\n")) << text;
    // The only CR LF is the final one, so a one-line message yields exactly one line.
    EXPECT_EQ (text.indexOf ("\r\n"), text.length() - 2);
}

TEST (LogWriter, LineBreaksInsideAMessageBecomeCrLfWithoutASecondStamp)
{
    kvr::test::TempHome home;
    ProToolsLink::log ("first line\nsecond line");
    ProToolsLink::log ("windows\r\nline");
    // Splitting on LF alone leaves each CR at the end of its line, so the expectations can see the
    // CR LF pairs.
    const auto lines = juce::StringArray::fromTokens (logText(), "\n", "");
    ASSERT_EQ (lines.size(), 5);   // four lines, then the empty rest after the last CR LF
    EXPECT_TRUE (startsWithTimeStamp (lines[0]));
    EXPECT_TRUE (lines[0].endsWith ("first line\r"));
    EXPECT_EQ (lines[1], "second line\r");
    EXPECT_TRUE (lines[2].endsWith ("windows\r"));
    EXPECT_EQ (lines[3], "line\r");
    EXPECT_TRUE (lines[4].isEmpty());
    // A CR LF already in the message must not gain a second CR.
    EXPECT_FALSE (logText().contains ("\r\r"));
}

TEST (LogWriter, FileAtTheLimitIsStartedAfresh)
{
    struct Case
    {
        juce::int64 size;
        bool kept;
    };
    // A file of 262144 bytes is kept and appended to. One byte more restarts the file, which then
    // holds only the new entry, well under 100 bytes.
    for (const auto c : { Case { 262144, true }, Case { 262145, false } })
    {
        kvr::test::TempHome home;
        const auto file = ProToolsLink::logFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        {
            juce::FileOutputStream out (file);
            ASSERT_TRUE (out.openedOk());
            out.writeRepeatedByte ('x', (size_t) c.size);
        }
        ProToolsLink::log ("next");
        const auto size = file.getSize();
        if (c.kept)
            EXPECT_GT (size, c.size) << c.size;
        else
            EXPECT_LT (size, 100) << c.size;
        EXPECT_TRUE (logText().endsWith ("  next\r\n"));
    }
}

TEST (LogWriter, UnwritableFolderLosesTheEntrySilently)
{
    kvr::test::TempHome home;
    // A file where the folder belongs makes creating the folder fail.
    kvr::test::putFileInTheWay (home.base().getChildFile ("state/KELVARO"));
    ProToolsLink::log ("lost");
    EXPECT_FALSE (ProToolsLink::logFile().existsAsFile());
}

TEST (LogWriterThreads, EntriesOfEightThreadsStayWhole)
{
    kvr::test::TempHome home;
    constexpr int threads = 8, perThread = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back ([t] {
            for (int i = 0; i < perThread; ++i)
                ProToolsLink::log ("writer " + juce::String (t) + " entry " + juce::String (i) + " " + juce::String::repeatedString ("z", 40));
        });
    for (auto& w : writers)
        w.join();

    const auto lines = juce::StringArray::fromTokens (logText(), "\n", "");
    // The extra token is the empty rest after the last CR LF. Interleaved writes would break this
    // count or the shape of a line.
    ASSERT_EQ (lines.size(), threads * perThread + 1);
    for (int i = 0; i < threads * perThread; ++i)
    {
        ASSERT_TRUE (startsWithTimeStamp (lines[i])) << lines[i];
        ASSERT_TRUE (lines[i].endsWith (juce::String::repeatedString ("z", 40) + "\r")) << lines[i];
    }
}
} // namespace
