#pragma once

// Runs a program as a child process, collects what it writes to its standard
// output and ends it at a deadline: how the plug-in runs its helper inside
// the host's process.
//
// Why not juce::ChildProcess. It forks the whole host and builds the argument
// list in the child, where an allocator lock held by another thread at the
// fork never comes free; it hands the child every descriptor the host has
// open; it drops empty arguments; it reports an exec that failed as a start;
// its readProcessOutput blocks until 512 bytes or end of file, so no deadline
// can hold; and it never reaps the child, leaving a zombie per run. Here:
//
//   - posix_spawn of an absolute path with an argument array (never a command
//     line: install paths hold blanks), arguments passed as they are, empty
//     ones included; glibc spawns without copying the host's memory and
//     reports a failed exec as a failed start;
//   - the child in a process group of its own, so that whatever it starts
//     goes with it; standard input and standard error on /dev/null; the pipe
//     made close-on-exec and every other descriptor closed in the child; the
//     default signal mask and default handlers, whatever the calling thread
//     blocks or the host ignores;
//   - poll until end of file and the child's end, or the deadline on the
//     monotonic clock, where output and an end already there when a late
//     thread looks still count; SIGKILL to the whole group at the deadline;
//     the child always reaped;
//   - every running child registered: at the process's exit the ones still
//     running are killed and reaped, and no run starts after that.
//
// Threads: any thread, any number of runs at once; runChild blocks its caller
// for at most the timeout (plus the moment a killed child takes to go).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvr::platform
{

struct ChildRequest
{
    std::string path;                                 // absolute path of the program
    std::vector<std::string> args;                    // its arguments after its own name
    std::chrono::milliseconds timeout { 5000 };       // from the start to the kill
    std::size_t keepBytes = 64 * 1024;                // output kept: at most this much of its end
};

struct ChildResult
{
    bool started = false;      // the program is running (or ran)
    int startError = 0;        // why it did not start (an errno value); 0 when it started
    /** The end of the standard output as written, bytes untouched: all of it
        when it fits in keepBytes, else at most keepBytes from the start of a
        line (the piece of a line cut in front is dropped too), the rest read
        and dropped so the child is never blocked on a full pipe. */
    std::string output;
    std::uint64_t droppedBytes = 0;   // bytes dropped in front of output
    bool timedOut = false;     // the deadline came before end of file and the child's end: the group was killed
    int exitCode = -1;         // the child's exit status when it exited, else -1
    int signal = 0;            // the signal that ended it, else 0
};

/** Runs the program and waits for end of file on its output and for its end,
    at most until the timeout; returns once the child is reaped. A path that
    is not absolute, a program that cannot be executed, a run asked for after
    the process began to exit, or no pipe or process to be had: not started,
    with startError set, and nothing else happens.

    started, when set, is called on the calling thread once the outcome of the
    start is known (true: the child is running), before any output is read. */
ChildResult runChild (const ChildRequest& request, const std::function<void (bool started)>& started = {});

} // namespace kvr::platform
