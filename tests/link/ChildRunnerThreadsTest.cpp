// The child runner: what starts and what does not, what the child inherits,
// what it printed and how it ended, the deadline, overlapping runs and the
// process's exit. Every test ends with no child of this process left.

#include "platform/ChildRunner.h"
#include "tests/link/LinkSupport.h"
#include "tests/support/StorageFixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{
using kvr::platform::ChildRequest;
using kvr::platform::ChildResult;
using kvr::platform::runChild;
using namespace std::chrono_literals;

class ChildRunnerThreads : public ::testing::Test
{
protected:
    void TearDown() override
    {
        EXPECT_TRUE (kvr::test::childrenOfThisProcess().empty());
    }

    kvr::test::TempHome home;
    juce::File scripts = home.base().getChildFile ("scripts");
};

ChildRequest shell (const std::string& script, std::vector<std::string> args = {}, std::chrono::milliseconds timeout = 5s)
{
    ChildRequest request { "/bin/sh", { "-c", script, "sh" }, timeout };
    request.args.insert (request.args.end(), args.begin(), args.end());
    return request;
}

struct RunCase
{
    const char* name;
    ChildRequest request;
    bool started;
    int startError;
    std::string output;
    bool timedOut;
    int exitCode;
    int signal;
    // A file the child makes once what it prints before the deadline is
    // written: the start is held until it is there, so that the output is in
    // the pipe by the deadline however late a loaded machine runs the child.
    std::string printed = {};
};

/** Spins until ready() holds; false when it still does not after a minute. */
bool spinUntil (const std::function<bool()>& ready)
{
    for (const auto until = std::chrono::steady_clock::now() + 1min; ! ready();)
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

bool exists (const std::string& path)
{
    return std::ifstream (path).good();
}


TEST_F (ChildRunnerThreads, StartsOutputAndEndingsAsTheyHappened)
{
    const auto notExecutable = kvr::test::writeScript (scripts, "plain", "echo never", 0644).getFullPathName().toStdString();
    const auto printed = home.base().getChildFile ("printed").getFullPathName().toStdString();
    const RunCase cases[] = {
        { "arguments as they are: empty, with blanks, like options", shell (R"(printf '[%s]' "$@")", { "", "a b", "-x" }),
          true, 0, "[][a b][-x]", false, 0, 0 },
        { "exit code", shell ("echo out; exit 3"), true, 0, "out\n", false, 3, 0 },
        { "ended by a signal", shell ("printf 'half'; kill -TERM $$"), true, 0, "half", false, -1, SIGTERM },
        { "output ends, the child ends later", shell ("echo early; exec >&-; sleep 0.2; exit 4"), true, 0, "early\n", false, 4, 0 },
        { "silent forever: killed at the deadline",
          shell ("printf 'started'; : > '" + printed + "'; exec sleep 1000", {}, 300ms), true, 0, "started", true, -1,
          SIGKILL, printed },
        { "standard input is empty", { "/bin/cat", {}, 5s }, true, 0, "", false, 0, 0 },
        { "a relative path", { "bin/sh", { "-c", "echo never" }, 5s }, false, EINVAL, "", false, -1, 0 },
        { "a missing program", { "/nonexistent/kvr-ptsl", {}, 5s }, false, ENOENT, "", false, -1, 0 },
        { "a file without execute permission", { notExecutable, {}, 5s }, false, EACCES, "", false, -1, 0 },
        { "a folder", { "/tmp", {}, 5s }, false, EACCES, "", false, -1, 0 },
        { "a NUL inside an argument", { "/bin/echo", { std::string ("a\0b", 3) }, 5s }, false, EINVAL, "", false, -1, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        int startedCalls = 0;
        bool reported = false;
        const auto result = runChild (c.request, [&] (bool started)
                                      {
                                          ++startedCalls;
                                          reported = started;
                                          if (started && ! c.printed.empty())
                                          {
                                              EXPECT_TRUE (spinUntil ([&] { return exists (c.printed); }));
                                          }
                                      });
        EXPECT_EQ (startedCalls, 1);
        EXPECT_EQ (reported, c.started);
        EXPECT_EQ (result.started, c.started);
        EXPECT_EQ (result.startError, c.startError);
        EXPECT_EQ (result.output, c.output);
        EXPECT_EQ (result.droppedBytes, 0u);
        EXPECT_EQ (result.timedOut, c.timedOut);
        EXPECT_EQ (result.exitCode, c.exitCode);
        EXPECT_EQ (result.signal, c.signal);
        EXPECT_TRUE (kvr::test::childrenOfThisProcess().empty());
    }
}

TEST_F (ChildRunnerThreads, KeepsTheLastBytesFromALineStartWhileDrainingTheRest)
{
    struct Case
    {
        const char* name;
        std::string script;
        std::size_t keep;
        std::string output;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        { "a 1 MiB line, then a reply", "head -c 1048576 /dev/zero | tr '\\000' x; echo; echo '{\"k\":1}'", 65536,
          "{\"k\":1}\n", 1048577 },
        // 28890 bytes of 10-byte lines at the end: the last 10 fit exactly.
        { "many short lines: the last whole ones", "i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done", 100,
          "line 2990\nline 2991\nline 2992\nline 2993\nline 2994\nline 2995\nline 2996\nline 2997\nline 2998\nline 2999\n",
          28790 },
        { "no line start within the limit: the piece is dropped", "printf 'abc\\n'; head -c 20 /dev/zero | tr '\\000' z; echo; echo end",
          16, "end\n", 25 },
        { "an endless last line keeps nothing", "echo first; head -c 300000 /dev/zero | tr '\\000' y", 65536, "", 300006 },
        { "exactly the limit is kept whole", "printf '12345\\n6789'", 10, "12345\n6789", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto request = shell (c.script);
        request.keepBytes = c.keep;
        const auto result = runChild (request);
        EXPECT_EQ (result.exitCode, 0);
        EXPECT_EQ (result.output, c.output);
        EXPECT_EQ (result.droppedBytes, c.dropped);
    }
}

TEST_F (ChildRunnerThreads, ChildHoldsOnlyItsThreeStreams)
{
    // A descriptor of the host opened without close-on-exec, as plug-ins and
    // libraries leave them.
    const auto leaked = ::open ("/dev/zero", O_RDONLY);
    ASSERT_GE (leaked, 3);
    const auto result = runChild ({ "/bin/ls", { "-l", "/proc/self/fd" }, 5s });
    ::close (leaked);
    ASSERT_EQ (result.exitCode, 0) << result.output;

    std::map<int, std::string> targets;
    std::istringstream lines (result.output);
    for (std::string line; std::getline (lines, line);)
    {
        const auto arrow = line.find (" -> ");
        if (arrow == std::string::npos)
            continue;
        const auto number = line.rfind (' ', arrow - 1);
        targets[std::stoi (line.substr (number + 1, arrow - number - 1))] = line.substr (arrow + 4);
    }
    // 3 is the folder ls itself opened to list.
    ASSERT_EQ (targets.size(), 4u) << result.output;
    EXPECT_EQ (targets[0], "/dev/null");
    EXPECT_EQ (targets[1].rfind ("pipe:", 0), 0u) << targets[1];
    EXPECT_EQ (targets[2], "/dev/null");
    EXPECT_NE (targets[3].find ("/fd"), std::string::npos) << targets[3];
}

TEST_F (ChildRunnerThreads, ChildLeadsItsOwnGroupWithDefaultSignals)
{
    // Whatever the calling thread blocks and the process ignores.
    sigset_t blocked;
    sigset_t before;
    sigemptyset (&blocked);
    sigaddset (&blocked, SIGUSR1);
    ::pthread_sigmask (SIG_BLOCK, &blocked, &before);
    const auto oldHandler = std::signal (SIGUSR2, SIG_IGN);

    const auto result = runChild ({ "/bin/cat", { "/proc/self/stat", "/proc/self/status" }, 5s });

    std::signal (SIGUSR2, oldHandler);
    ::pthread_sigmask (SIG_SETMASK, &before, nullptr);
    ASSERT_EQ (result.exitCode, 0);

    std::istringstream text (result.output);
    std::string stat;
    std::getline (text, stat);
    std::istringstream fields (stat.substr (stat.rfind (')') + 2));
    std::string state;
    std::string parent;
    std::string group;
    fields >> state >> parent >> group;
    EXPECT_EQ (group, stat.substr (0, stat.find (' '))) << "the child's group is its own";
    EXPECT_EQ (parent, std::to_string (::getpid()));

    std::map<std::string, std::string> status;
    for (std::string line; std::getline (text, line);)
        if (const auto colon = line.find (':'); colon != std::string::npos)
            status[line.substr (0, colon)] = line.substr (std::min (line.size(), line.find_first_not_of (" \t", colon + 1)));
    EXPECT_EQ (status["SigBlk"], "0000000000000000");
    // Signals 32 and 33 are the C library's own, which its spawn leaves
    // ignored for the new program's C library to take over.
    EXPECT_EQ (std::stoull (status["SigIgn"], nullptr, 16) & ~0x180000000ull, 0u) << status["SigIgn"];
}

TEST_F (ChildRunnerThreads, GrandchildHoldingTheOutputDiesAtTheDeadlineWithItsParent)
{
    // The start is held until the grandchild's number is written, which the
    // deadline then cannot come before.
    const auto printed = home.base().getChildFile ("printed").getFullPathName().toStdString();
    const auto result = runChild (shell ("sleep 1000 & echo $!; : > '" + printed + "'; wait", {}, 300ms),
                                  [&] (bool started)
                                  {
                                      if (started)
                                      {
                                          EXPECT_TRUE (spinUntil ([&] { return exists (printed); }));
                                      }
                                  });
    EXPECT_TRUE (result.timedOut);
    EXPECT_EQ (result.signal, SIGKILL);
    ASSERT_FALSE (result.output.empty());
    const int grandchild = std::stoi (result.output);
    // Killed with the group, but not ours to reap: it goes in its own time,
    // and nothing of ours is left to see it gone.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (kvr::test::isRunning (grandchild) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_FALSE (kvr::test::isRunning (grandchild));
}

// The reader comes to the child's output only after the deadline, as on a
// loaded machine, when the child had printed its reply and ended before it:
// the run ended as the child did, with its reply, and nothing is killed. The
// start is held until the child has ended and the deadline has passed.
TEST_F (ChildRunnerThreads, AnEndBeforeTheDeadlineCountsWhenTheReaderLooksAfterIt)
{
    const auto pidFile = home.base().getChildFile ("child.pid").getFullPathName().toStdString();
    const auto request = shell ("echo '{\"k\":1}'; echo $$ > '" + pidFile + ".part'; mv '" + pidFile + ".part' '"
                                    + pidFile + "'; exit 3",
                                {}, 300ms);
    const auto result = runChild (request, [&] (bool started)
                                  {
                                      ASSERT_TRUE (started);
                                      const auto pastTheDeadline = std::chrono::steady_clock::now() + request.timeout;
                                      ASSERT_TRUE (spinUntil ([&] { return exists (pidFile); }));
                                      const int child = std::stoi (juce::File (pidFile).loadFileAsString().toStdString());
                                      ASSERT_TRUE (spinUntil ([&] { return ! kvr::test::isRunning (child); }));
                                      std::this_thread::sleep_until (pastTheDeadline);
                                  });
    EXPECT_FALSE (result.timedOut);
    EXPECT_EQ (result.output, "{\"k\":1}\n");
    EXPECT_EQ (result.exitCode, 3);
    EXPECT_EQ (result.signal, 0);
}

TEST_F (ChildRunnerThreads, OverlappingRunsEachGetTheirOwnOutput)
{
    constexpr int runs = 8;
    std::vector<ChildResult> results (runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i)
        threads.emplace_back ([&results, i]
                              { results[(std::size_t) i] = runChild (shell ("echo run $1; exit $1", { std::to_string (i) })); });
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < runs; ++i)
    {
        EXPECT_EQ (results[(std::size_t) i].output, "run " + std::to_string (i) + "\n");
        EXPECT_EQ (results[(std::size_t) i].exitCode, i);
    }
}

TEST_F (ChildRunnerThreads, ChildrenStillRunningAreKilledAndReapedAtExit)
{
    // The death test runs this test again in a new process, with a home of
    // its own: the file's name comes from this process through the
    // environment, which an existing value keeps.
    ::setenv ("KVR_TEST_CHILD_PID_FILE", home.base().getChildFile ("child.pid").getFullPathName().toRawUTF8(), 0);
    const juce::File pidFile (std::getenv ("KVR_TEST_CHILD_PID_FILE"));
    const auto path = pidFile.getFullPathName().toStdString();
    EXPECT_EXIT (
        {
            std::thread ([path] { runChild (shell ("echo $$ > '" + path + ".part'; mv '" + path + ".part' '" + path + "'; exec sleep 1000", {}, 60s)); })
                .detach();
            while (! std::ifstream (path).good())
                std::this_thread::yield();
            std::exit (0);
        },
        ::testing::ExitedWithCode (0), "");
    ::unsetenv ("KVR_TEST_CHILD_PID_FILE");
    const int child = std::stoi (pidFile.loadFileAsString().toStdString());
    // Reaped by the exiting process itself, so not even a zombie is left.
    EXPECT_FALSE (juce::File ("/proc/" + juce::String (child)).exists());
}

} // namespace
