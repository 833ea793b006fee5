/*
 * Starts the host program as a child, with its standard input and output on pipes and its standard
 * error in a file, then drives it line by line. send writes a command and returns how many lines
 * had been printed by then. waitFor and waitForPrefix scan the printed vector from that index,
 * calling readSome to poll the pipe and split its bytes into whole lines, until a line matches,
 * the deadline passes or the output ends. command pairs a send with a wait for its answer.
 * waitForExit reaps the child while it keeps draining the output.
 */
#include "tests/e2e/support/HostConsole.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kvr::test
{

const char* hostProgram()
{
    return KVR_HOST_PROGRAM;
}

const char* renderHooksProgram()
{
    return KVR_RENDER_HOOKS_PROGRAM;
}

HostConsole::HostConsole (const std::vector<std::string>& args, const std::string& display,
                          const std::string& errorFile, const std::vector<std::string>& environment,
                          const std::vector<std::string>& launcher, const std::string& program)
{
    // Both pipes are O_CLOEXEC, so the child keeps only the ends copied onto 0 and 1. If either
    // pipe fails, pid stays -1 and started() reports false.
    int in[2], out[2];
    if (::pipe2 (in, O_CLOEXEC) != 0)
        return;
    if (::pipe2 (out, O_CLOEXEC) != 0)
    {
        ::close (in[0]);
        ::close (in[1]);
        return;
    }

    // argv is the launcher's words, then the program, then args. With an empty launcher, the
    // program itself is argv[0].
    std::vector<std::string> argStrings (launcher);
    argStrings.push_back (program.empty() ? std::string (hostProgram()) : program);
    argStrings.insert (argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    std::vector<std::string> settings (environment);
    settings.push_back ("DISPLAY=" + display);
    // An inherited entry counts as replaced when it starts with a setting's "NAME=" part, so each
    // setting, DISPLAY included, drops the inherited value it overrides.
    const auto replaced = [&settings] (const char* entry) {
        for (const auto& s : settings)
            if (const auto name = s.substr (0, s.find ('=') + 1); std::strncmp (entry, name.c_str(), name.size()) == 0)
                return true;
        return false;
    };

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e)
        if (! replaced (*e))
            envStrings.emplace_back (*e);
    // The settings follow the inherited entries. "DISPLAY=" alone is skipped, so an empty display
    // leaves DISPLAY out of the child's environment.
    for (const auto& setting : settings)
        if (setting != "DISPLAY=")   // an empty display: DISPLAY is left out
            envStrings.push_back (setting);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
    posix_spawn_file_actions_addopen (&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn uses argv[0] as a path, with no PATH search. The parent then closes its copies
    // of the child's ends, so the output pipe reaches its end once the child's standard output
    // closes.
    const int failed = ::posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    ::close (in[0]);
    ::close (out[1]);
    if (failed != 0)
    {
        pid = -1;
        ::close (in[1]);
        ::close (out[0]);
        return;
    }
    input = in[1];
    output = out[0];
    // A child that has gone must not take this process with it.
    ::signal (SIGPIPE, SIG_IGN);
}

HostConsole::~HostConsole()
{
    // Closing the input first lets a child that reads its console see the end of its input and
    // exit by itself within the 20 s wait.
    endInput();
    if (pid > 0 && ! waitForExit (std::chrono::seconds (20)))
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }
    if (output >= 0)
        ::close (output);
}

size_t HostConsole::send (const std::string& line)
{
    // What was printed before the command is taken first, so that the index
    // returned is where the command's own lines begin.
    readSome (Clock::now());
    const auto text = line + "\n";
    if (input >= 0)
        (void) ::write (input, text.data(), text.size());
    return printed.size();
}

void HostConsole::endInput()
{
    if (input >= 0)
        ::close (input);
    input = -1;
}

void HostConsole::signal (int number)
{
    if (pid > 0 && ! exitStatus)
        ::kill (pid, number);
}

bool HostConsole::readSome (Clock::time_point deadline)
{
    if (outputEnded || output < 0)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
    pollfd p { output, POLLIN, 0 };
    // The wait left is clamped at 0. A timeout or EINTR returns true, so callers keep looping
    // until their own deadline; any other poll error returns false.
    const int ready = ::poll (&p, 1, int (std::max<long long> (0, left)));
    if (ready <= 0)
        return ready == 0 || errno == EINTR;
    char buffer[4096];
    const auto n = ::read (output, buffer, sizeof (buffer));
    // At the end of output or on a read error, a last line with no newline is still kept in
    // printed, and later calls return false at once.
    if (n <= 0)
    {
        outputEnded = true;
        if (! partial.empty())
            printed.push_back (partial);
        partial.clear();
        return false;
    }
    partial.append (buffer, size_t (n));
    // Each complete line moves into printed without its newline. For example, "ok a\nok" adds "ok
    // a" and leaves "ok" in partial for the next read.
    for (auto end = partial.find ('\n'); end != std::string::npos; end = partial.find ('\n'))
    {
        printed.push_back (partial.substr (0, end));
        partial.erase (0, end + 1);
    }
    return true;
}

std::optional<std::string> HostConsole::waitFor (size_t from, const std::function<bool (const std::string&)>& match,
                                                 std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (size_t i = from;;)
    {
        for (; i < printed.size(); ++i)
            if (match (printed[i]))
                return printed[i];
        // After the deadline or the end of output, the lines readSome added in its last call are
        // checked once more before giving up.
        if (Clock::now() >= deadline || ! readSome (deadline))
        {
            for (; i < printed.size(); ++i)
                if (match (printed[i]))
                    return printed[i];
            return std::nullopt;
        }
    }
}

std::optional<std::string> HostConsole::waitForPrefix (size_t from, const std::string& prefix,
                                                       std::chrono::milliseconds timeout)
{
    return waitFor (from, [&] (const std::string& line) { return line.rfind (prefix, 0) == 0; }, timeout);
}

bool HostConsole::command (const std::string& line, std::chrono::milliseconds timeout)
{
    const auto from = send (line);
    const auto answer = waitFor (from, [&] (const std::string& l) {
        // The answer has to echo the whole line: exactly "ok select 0 1", or a line that begins
        // "error: select 0 1:".
        return l == "ok " + line || l.rfind ("error: " + line + ":", 0) == 0;
    }, timeout);
    return answer && *answer == "ok " + line;
}

std::optional<int> HostConsole::waitForExit (std::chrono::milliseconds timeout)
{
    if (exitStatus || pid <= 0)
        return exitStatus;
    const auto deadline = Clock::now() + timeout;
    // The process's own descriptor turns readable when it ends.
    const int ended = int (::syscall (SYS_pidfd_open, pid, 0));
    for (;;)
    {
        int status = 0;
        if (::waitpid (pid, &status, WNOHANG) == pid)
        {
            // A child ended by SIGKILL (signal 9) reports 137.
            exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        if (left <= 0)
            break;
        // Reading keeps a child that still prints from blocking on the pipe.
        pollfd p[2] = { { ended, POLLIN, 0 }, { outputEnded ? -1 : output, POLLIN, 0 } };
        if (::poll (p, 2, int (left)) > 0 && (p[1].revents & (POLLIN | POLLHUP)) != 0)
            readSome (Clock::now());
    }
    if (ended >= 0)
        ::close (ended);
    return exitStatus;
}

std::string HostConsole::transcript() const
{
    std::string all;
    for (const auto& line : printed)
        all += line + "\n";
    // The unfinished partial line comes last, with no newline after it.
    return all + partial;
}

} // namespace kvr::test
