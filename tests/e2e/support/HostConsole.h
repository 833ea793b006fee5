#pragma once

// `kvr-host window` of this build as a child process driven through its
// console: commands written to its standard input, the lines it prints read
// from its standard output as they come, standard error into a file. Every
// wait is for a printed line or the process's end, with a deadline; none
// sleeps.
//
// Lines are kept in order from the start. A wait looks from a given line on
// (send returns where the lines after a command begin), so that a line
// printed before the one a test waited for is still there to find.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kvr::test
{

/** The kvr-host of this build. */
const char* hostProgram();

/** kvr-host window of this build with the render file's test hooks set
    (tests/e2e/hooks/RenderHookRunner.cpp): its options come before
    "window". */
const char* renderHooksProgram();

class HostConsole
{
public:
    using Clock = std::chrono::steady_clock;

    /** Starts kvr-host with args, in this process's environment with DISPLAY
        set to display (unset when empty) and the settings in environment
        ("NAME=value") added or replaced, standard error into errorFile;
        through launcher when given (its program's path, then its
        arguments: kvr-host's path and args follow them); program in place
        of kvr-host when given. */
    HostConsole (const std::vector<std::string>& args, const std::string& display, const std::string& errorFile,
                 const std::vector<std::string>& environment = {}, const std::vector<std::string>& launcher = {},
                 const std::string& program = {});
    /** Ends the input; a process still running after 20 s is killed. */
    ~HostConsole();

    HostConsole (const HostConsole&) = delete;
    HostConsole& operator= (const HostConsole&) = delete;

    bool started() const { return pid > 0; }

    /** Writes the line; the index of the first line printed after it. */
    size_t send (const std::string& line);

    /** Ends the input, as a script's end does. */
    void endInput();

    /** Sends the process the signal. */
    void signal (int number);

    /** The first line from index from on that matches, reading more for at
        most timeout; none when the time is up or the output ended. */
    std::optional<std::string> waitFor (size_t from, const std::function<bool (const std::string&)>& match,
                                        std::chrono::milliseconds timeout);

    /** The first line from index from on that starts with prefix. */
    std::optional<std::string> waitForPrefix (size_t from, const std::string& prefix,
                                              std::chrono::milliseconds timeout);

    /** Sends the command and waits for its "ok" or "error" line; true for ok.
        A deadline that passes counts as an error. */
    bool command (const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds (60));

    /** Waits for the process to end: its exit status, or 128 + the signal
        that ended it; none when it still runs after timeout. */
    std::optional<int> waitForExit (std::chrono::milliseconds timeout);

    /** Every line printed so far, one a line, for failure messages. */
    std::string transcript() const;

    const std::vector<std::string>& lines() const { return printed; }

private:
    /** Reads what is there, waiting at most until deadline for something;
        false once the output has ended. */
    bool readSome (Clock::time_point deadline);

    pid_t pid = -1;
    int input = -1, output = -1;
    std::string partial;
    std::vector<std::string> printed;
    bool outputEnded = false;
    std::optional<int> exitStatus;
};

} // namespace kvr::test
