#include "tests/window/support/Xvfb.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kvr::test
{
namespace
{
    constexpr int readyTimeoutMs = 20000;
    constexpr int displayFd = 3;

    long long nowMs()
    {
        timespec t {};
        clock_gettime (CLOCK_MONOTONIC, &t);
        return (long long) t.tv_sec * 1000 + t.tv_nsec / 1000000;
    }
} // namespace

Xvfb::Xvfb (int width, int height, bool sharedMemory)
{
    // A display number of its own, well away from :0: JUCE falls back to :0
    // when DISPLAY is unset, so a server there would take in the windows of
    // the headless tests running beside this one. A number another server
    // holds makes Xvfb end at once, and the next is tried.
    const int first = 300 + int (getpid() % 500);
    for (int n = first; n < first + 10 && name.empty(); ++n)
    {
        stop();
        problem.clear();
        startOn (n, width, height, sharedMemory);
    }
}

void Xvfb::startOn (int n, int width, int height, bool sharedMemory)
{
    int fds[2];
    if (pipe2 (fds, O_CLOEXEC) != 0)
    {
        problem = std::string ("no pipe: ") + std::strerror (errno);
        return;
    }

    const std::string screen = std::to_string (width) + "x" + std::to_string (height) + "x24";
    std::vector<std::string> args { "Xvfb", ":" + std::to_string (n), "-displayfd", std::to_string (displayFd), "-screen", "0", screen,
                                    "-nolisten", "tcp", "-noreset" };
    if (! sharedMemory)
        args.insert (args.end(), { "-extension", "MIT-SHM" });
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    // Forked rather than spawned so that the server dies with the thread that
    // started it, however the test process ends; only async-signal-safe
    // calls between fork and exec.
    const int devNull = open ("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0)
    {
        prctl (PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit (127);
        dup2 (fds[1], displayFd);   // dup2 clears close-on-exec
        dup2 (devNull, 0);
        dup2 (devNull, 1);
        dup2 (devNull, 2);
        execvp ("Xvfb", argv.data());
        _exit (127);
    }
    const int forkError = errno;
    close (fds[1]);
    if (devNull >= 0)
        close (devNull);
    if (pid < 0)
    {
        close (fds[0]);
        problem = std::string ("Xvfb did not start: ") + std::strerror (forkError);
        return;
    }

    std::string number;
    const auto deadline = nowMs() + readyTimeoutMs;
    for (;;)
    {
        const auto left = deadline - nowMs();
        pollfd p { fds[0], POLLIN, 0 };
        if (left <= 0 || poll (&p, 1, (int) left) <= 0)
        {
            problem = "Xvfb gave no display number in time";
            break;
        }
        char c = 0;
        const auto n = read (fds[0], &c, 1);
        if (n <= 0)
        {
            problem = "Xvfb ended before it gave a display number";
            break;
        }
        if (c == '\n')
        {
            name = ":" + number;
            break;
        }
        number += c;
    }
    close (fds[0]);
}

Xvfb::~Xvfb()
{
    stop();
}

void Xvfb::stop()
{
    if (pid <= 0)
        return;
    kill (pid, SIGTERM);
    int status = 0;
    while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    pid = -1;
}

} // namespace kvr::test
