// The link's requests run against helpers the tests write: what each caller
// receives, the two log lines of every run, overlapping runs, the poster
// closed, and no child left after any of it.

#include "ui/link/ProToolsLink.h"

#include "tests/link/LinkSupport.h"
#include "tests/support/StorageFixture.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <memory>
#include <optional>

namespace
{
using kvr::ProToolsLink;
using Outcome = kvr::ProToolsLink::Outcome;

const juce::String noAnswer = "Pro Tools did not answer.";
const juce::String cannotRead = "Pro Tools sent a selection KELVARO cannot read.";
const juce::String reported = "Pro Tools reported an error.";
// The helper's selection line, whose track ends in a two-byte UTF-8 letter; "selected" is what
// readSelection must make of it.
const std::string selection = R"({"in":480000,"out":960000,"session":"Review","track":"Gesang )" "\xC3\xBC" R"("})";
const Outcome selected { 480000, 960000, "Review", juce::String::fromUTF8 ("Gesang \xC3\xBC"), "", false };
// The outcome of a run that yields no object: no selection, the no-answer text, and unavailable
// set.
const Outcome unanswered { -1, -1, "", "", noAnswer, true };

class ProToolsLinkThreads : public ::testing::Test
{
protected:
    void TearDown() override
    {
        ProToolsLink::setHelperForTests ({});
        // Checked after each test, so a child left running or unreaped fails the test that made
        // it.
        EXPECT_TRUE (kvr::test::childrenOfThisProcess().empty());
    }

    static Outcome query() { return kvr::test::queryAndWait(); }

    static juce::String select (juce::int64 in, juce::int64 out, const juce::String& track)
    {
        return kvr::test::selectAndWait (in, out, track);
    }

    /** A helper printing pieces (with a pause between them, so that they
        arrive in reads of their own), then running end. */
    juce::File helperPrinting (const std::vector<std::string>& pieces, const std::string& end)
    {
        std::string body;
        for (std::size_t i = 0; i < pieces.size(); ++i)
        {
            const auto piece = folder.getChildFile ("piece" + juce::String ((int) i));
            // Each piece is kept in a file and printed with cat, so its bytes reach the output
            // exactly, even invalid UTF-8.
            piece.replaceWithData (pieces[i].data(), pieces[i].size());
            // The 50 ms sleep before each later piece makes the pieces separate writes, so the
            // link must join them across reads.
            body += (i > 0 ? "sleep 0.05; cat '" : "cat '") + piece.getFullPathName().toStdString() + "'\n";
        }
        // "end" runs after the last piece, for example exit 1, kill -SEGV $$ or exec sleep.
        return kvr::test::writeScript (folder, "kvr-ptsl", body + end);
    }

    kvr::test::TempHome home;
    juce::File folder = home.base().getChildFile ("fake helpers");   // a blank in every path
};

void expectOutcome (const Outcome& got, const Outcome& expected)
{
    EXPECT_EQ (got.in, expected.in);
    EXPECT_EQ (got.out, expected.out);
    EXPECT_EQ (got.session, expected.session);
    EXPECT_EQ (got.track, expected.track);
    EXPECT_EQ (got.error, expected.error);
    EXPECT_EQ (got.unavailable, expected.unavailable);
}

// How a case lays out the helper's path: a printing script, nothing at all, a folder of that name,
// or a script without execute permission.
enum class Helper
{
    Printing,
    Missing,
    Folder,
    NotExecutable
};

struct FakeHelperCase
{
    const char* name;
    Helper helper;
    std::vector<std::string> pieces;   // what it prints
    std::string end;                   // what it does then
    Outcome outcome;
    juce::String selectError;
    juce::String runEnd;               // after the command line
    juce::String output;               // the second log line; empty: none
};

std::string repeated (char c, std::size_t n)
{
    return std::string (n, c);
}

TEST_F (ProToolsLinkThreads, FakeHelpersGiveTheirOutcomeErrorAndLogLines)
{
    const auto fffd = juce::String::fromUTF8 ("\xEF\xBF\xBD");
    // Each case runs querySelection and then select 10 20 with no track, so the log must hold two
    // runs. A missing path or a folder logs "[helper missing]", and a non-executable file logs
    // "[start failed]". None of these three writes an output line. A killed helper logs "[timed
    // out]"; the others log their exit code or signal. A character split across writes is decoded
    // whole. With 1 MiB of x before the object, only "..." and the object appear after the arrow,
    // and the object is still read.
    const FakeHelperCase cases[] = {
        { "missing", Helper::Missing, {}, "", unanswered, noAnswer, "  [helper missing]", "" },
        { "a folder", Helper::Folder, {}, "", unanswered, noAnswer, "  [helper missing]", "" },
        { "not executable", Helper::NotExecutable, {}, "", unanswered, noAnswer, "  [start failed]", "" },
        { "silent forever: killed", Helper::Printing, {}, "exec sleep 1000", unanswered, noAnswer, "",
          "  -> (no output)  [timed out]" },
        { "text, then an object", Helper::Printing, { "Connecting\n" + selection + "\n" }, "", selected, "", "",
          "  -> Connecting | " + juce::String::fromUTF8 (selection.c_str()) + "  exit 0" },
        { "two objects: the second", Helper::Printing, { "{\"error\":\"first\"}\n" + selection + "\n" }, "", selected, "", "",
          "  -> {\"error\":\"first\"} | " + juce::String::fromUTF8 (selection.c_str()) + "  exit 0" },
        { "an object, then garbage", Helper::Printing, { selection + "\nnot json\n" }, "exit 1", selected, "", "",
          "  -> " + juce::String::fromUTF8 (selection.c_str()) + " | not json  exit 1" },
        { "an object, then a crash", Helper::Printing, { selection + "\n" }, "kill -SEGV $$", selected, "", "",
          "  -> " + juce::String::fromUTF8 (selection.c_str()) + "  signal 11" },
        { "a character split over two writes", Helper::Printing,
          { "{\"in\":1,\"out\":2,\"session\":\"\xE2\x82", "\xAC\",\"track\":\"\"}\n" }, "",
          { 1, 2, juce::String::fromUTF8 ("\xE2\x82\xAC"), "", "", false }, "", "",
          juce::String::fromUTF8 ("  -> {\"in\":1,\"out\":2,\"session\":\"\xE2\x82\xAC\",\"track\":\"\"}  exit 0") },
        { "invalid UTF-8", Helper::Printing, { "{\"in\":1,\"out\":2,\"session\":\"a\xFF" "b\",\"track\":\"\xC3\"}\n" }, "",
          { 1, 2, "a" + fffd + "b", fffd, "", false }, "", "",
          "  -> {\"in\":1,\"out\":2,\"session\":\"a" + fffd + "b\",\"track\":\"" + fffd + "\"}  exit 0" },
        { "1 MiB, then an object", Helper::Printing, { repeated ('x', 1 << 20) + "\n" + selection + "\n" }, "", selected, "", "",
          "  -> ..." + juce::String::fromUTF8 (selection.c_str()) + "  exit 0" },
        { "30,000 brackets", Helper::Printing, { "{\"a\":" + repeated ('[', 30000) }, "", unanswered, noAnswer, "",
          "  -> ..." + juce::String::repeatedString ("[", 997) + "  exit 0" },
        { "a position of 1e300", Helper::Printing, { "{\"in\":1e300,\"out\":2}\n" }, "",
          { -1, -1, "", "", cannotRead, false }, "", "", "  -> {\"in\":1e300,\"out\":2}  exit 0" },
        { "an error of null", Helper::Printing, { "{\"error\":null}\n" }, "exit 1", { -1, -1, "", "", reported, false },
          reported, "", "  -> {\"error\":null}  exit 1" },
        { "silent, exit 0", Helper::Printing, {}, "exit 0", unanswered, noAnswer, "", "  -> (no output)  exit 0" },
        { "silent, exit 3", Helper::Printing, {}, "exit 3", unanswered, noAnswer, "", "  -> (no output)  exit 3" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh folder and log for each case, so the log comparison covers only this case's two
        // runs.
        folder.deleteRecursively();
        folder.createDirectory();
        ProToolsLink::logFile().deleteFile();

        juce::File helper;
        switch (c.helper)
        {
            case Helper::Printing:      helper = helperPrinting (c.pieces, c.end); break;
            case Helper::Missing:       helper = folder.getChildFile ("kvr-ptsl"); break;
            case Helper::Folder:        helper = folder.getChildFile ("kvr-ptsl"); helper.createDirectory(); break;
            case Helper::NotExecutable: helper = kvr::test::writeScript (folder, "kvr-ptsl", "echo '{}'", 0644); break;
        }
        // The deadline only matters to the helper that never ends; the others
        // end by themselves, however slowly a loaded machine starts them.
        ProToolsLink::setHelperForTests (helper, c.output.endsWith ("[timed out]") ? 300 : 20000);

        // The same helper serves both calls. An error of null counts as a select failure, while
        // every selection reply gives select an empty text.
        expectOutcome (query(), c.outcome);
        EXPECT_EQ (select (10, 20, {}), c.selectError);

        juce::StringArray expected;
        // The command lines of the two calls; each adds a run line, plus an output line when the
        // case has one.
        for (const juce::String args : { " --selection", " --select 10 20" })
        {
            expected.add ("run " + helper.getFullPathName() + args + c.runEnd);
            if (c.output.isNotEmpty())
                expected.add (c.output);
        }
        EXPECT_EQ (kvr::test::logEntries().joinIntoString ("\n"), expected.joinIntoString ("\n"));
        // Checked after each case rather than only at teardown, so a leaked child is tied to the
        // case that left it.
        EXPECT_TRUE (kvr::test::childrenOfThisProcess().empty());
    }
}

TEST_F (ProToolsLinkThreads, SilentHelperIsKilledAtTheRealTimeLimit)
{
    // Unlike the table's 300 ms case, no deadline is given here, so the kill comes at the limit
    // the link applies when none is set.
    ProToolsLink::setHelperForTests (kvr::test::writeScript (folder, "kvr-ptsl", "exec sleep 1000"));
    expectOutcome (query(), unanswered);
    const auto entries = kvr::test::logEntries();
    // Only the query ran, so there is one run line and one output line.
    ASSERT_EQ (entries.size(), 2);
    EXPECT_EQ (entries[1], "  -> (no output)  [timed out]");
}

TEST_F (ProToolsLinkThreads, SelectPassesItsArgumentsAsTheyAre)
{
    // The helper answers with the arguments it got, as an error text.
    ProToolsLink::setHelperForTests (kvr::test::writeScript (folder, "kvr-ptsl", R"(printf '{"error":"%s"}\n' "$#:$*")"), 20000);
    // "$#" counts the arguments and "$*" joins them with blanks. The call with no track gives
    // three arguments.
    EXPECT_EQ (select (10, 20, {}), "3:--select 10 20");
    // A track with a blank and a leading dash stays one argument, and 9007199254740993, past 2^53,
    // is passed as the exact integer.
    EXPECT_EQ (select (0, 9007199254740993, "-x Gesang"), "4:--select 0 9007199254740993 -x Gesang");
    EXPECT_EQ (select (5, 6, juce::String::fromUTF8 ("Gesang \xC3\xBC")), juce::String::fromUTF8 ("4:--select 5 6 Gesang \xC3\xBC"));
}

TEST_F (ProToolsLinkThreads, LogLinesEscapeWhatTheHelperAndTheCallerSent)
{
    // The script prints a bare CR inside its first line and a CR LF after the object.
    ProToolsLink::setHelperForTests (kvr::test::writeScript (folder, "kvr-ptsl", R"(printf 'a\rb\n{"done":true}\r\n')"), 20000);
    // {"done":true} holds no error, so select reports success as an empty text.
    EXPECT_EQ (select (1, 2, "two\rlines"), "");
    const auto entries = kvr::test::logEntries();
    ASSERT_EQ (entries.size(), 2);
    // The CR in the caller's track argument is escaped in the run line too.
    EXPECT_EQ (entries[0], "run " + ProToolsLink::findHelper().getFullPathName() + " --select 1 2 two\\x0dlines");
    // The trailing CR LF goes with the rest of the trailing white space, so only the inner CR
    // shows as \x0d.
    EXPECT_EQ (entries[1], "  -> a\\x0db | {\"done\":true}  exit 0");
}

TEST_F (ProToolsLinkThreads, OverlappingRunsAreNotSerialised)
{
    // Seven runs wait until a file appears; the eighth answers at once. Its
    // reply must come while all seven still wait.
    const auto gate = folder.getChildFile ("gate");
    ProToolsLink::setHelperForTests (kvr::test::writeScript (folder, "kvr-ptsl",
                                                            "if [ \"$1\" = slow ]; then while [ ! -e '"
                                                                + gate.getFullPathName().toStdString() + "' ]; do sleep 0.01; done; fi\n"
                                                                + R"(printf '{"who":"%s"}\n' "$1")"));

    // A counter gains 1 for a reply from the run it belongs to and 100 for any other, so a reply
    // delivered to the wrong caller shows in the count.
    auto slow = std::make_shared<int> (0);
    auto quick = std::make_shared<int> (0);
    // The seven slow runs start first. If runs were queued one after another, the quick reply
    // would wait behind them and the first pump would fail after a minute.
    for (int i = 0; i < 7; ++i)
        ProToolsLink::run ({ "slow" }, 60000, [slow] (juce::var reply) { *slow += reply["who"] == "slow" ? 1 : 100; });
    ProToolsLink::run ({ "quick" }, 60000, [quick] (juce::var reply) { *quick += reply["who"] == "quick" ? 1 : 100; });

    EXPECT_TRUE (kvr::test::pumpUntil ([quick] { return *quick != 0; }));
    EXPECT_EQ (*quick, 1);
    // The quick reply came while no slow run had finished.
    EXPECT_EQ (*slow, 0);

    // Creating the gate lets all seven scripts leave their wait loop and answer.
    gate.create();
    EXPECT_TRUE (kvr::test::pumpUntil ([slow] { return *slow >= 7; }));
    EXPECT_EQ (*slow, 7);
}

TEST_F (ProToolsLinkThreads, RepliesPostedWhileThePosterIsClosedAreDropped)
{
    ProToolsLink::setHelperForTests (kvr::test::writeScript (folder, "kvr-ptsl", "echo '{\"done\":true}'"), 20000);
    // With the poster closed, the helper still runs and logs, but its reply must never reach the
    // callback.
    ProToolsLink::closeReplies();
    auto dropped = std::make_shared<bool> (false);
    ProToolsLink::select (1, 2, {}, [dropped] (juce::String) { *dropped = true; });
    // The run's second log line is written just before its reply is posted.
    EXPECT_TRUE (kvr::test::pumpUntil ([] { return kvr::test::logEntries().size() == 2; }));
    // A further 200 ms of the loop gives a posted reply time to arrive, if one had been posted.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    EXPECT_FALSE (*dropped);

    // After reopening, a new run's reply is delivered again, and the reply dropped earlier does
    // not arrive late.
    ProToolsLink::openReplies();
    EXPECT_EQ (select (1, 2, {}), "");
    EXPECT_FALSE (*dropped);
}

} // namespace
