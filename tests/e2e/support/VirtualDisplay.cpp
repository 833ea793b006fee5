/*
 * Runs Xvfb as a child process on a display number it can take, and stops it along with the
 * object. The constructor tries up to ten numbers, calling startOn until one yields a pid. startOn
 * forks, passes a pipe as descriptor 3 for -displayfd, and keeps the server only if it writes back
 * the number it was asked for. A positive pid is the only mark of success, and the destructor
 * reads it.
 */
#include "tests/e2e/support/VirtualDisplay.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvr::test
{
namespace
{
    constexpr int readyTimeoutMs = 10000;

    /** Xvfb on display n, once it says it is ready; -1 when it cannot take
        that number or says nothing in time. */
    pid_t startOn (int n)
    {
        int fds[2];
        if (::pipe2 (fds, O_CLOEXEC) != 0)
            return -1;
        const std::string display = std::string (1, ':').append (std::to_string (n));
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::prctl (PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl ran, no death signal would ever come, so the child
            // leaves at once.
            if (::getppid() != parent)
                ::_exit (127);
            ::dup2 (fds[1], 3);   // dup2 clears close-on-exec
            const int devNull = ::open ("/dev/null", O_RDWR);
            ::dup2 (devNull, 0);
            ::dup2 (devNull, 1);
            ::dup2 (devNull, 2);
            ::execlp ("Xvfb", "Xvfb", display.c_str(), "-displayfd", "3", "-screen", "0", "1920x1200x24",
                      "-nolisten", "tcp", "-noreset", "-extension", "MIT-SHM", (char*) nullptr);
            ::_exit (127);
        }
        ::close (fds[1]);
        if (pid < 0)
        {
            ::close (fds[0]);
            return -1;
        }
        std::string number;
        pollfd p { fds[0], POLLIN, 0 };
        char c = 0;
        while (::poll (&p, 1, readyTimeoutMs) > 0 && ::read (fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close (fds[0]);
        // A timeout, end of file when Xvfb quits, or a different number all count as failure, and
        // the child is reaped.
        if (number != std::to_string (n))
        {
            ::kill (pid, SIGTERM);
            ::waitpid (pid, nullptr, 0);
            return -1;
        }
        return pid;
    }
} // namespace

VirtualDisplay::VirtualDisplay()
{
    // Example: pid 12345 gives 700 + 345 = 1045, so :1045 to :1054 are tried.
    const int first = 700 + int (::getpid() % 500);
    for (int n = first; n < first + 10 && pid < 0; ++n)
        if ((pid = startOn (n)) > 0)
            display = std::string (1, ':').append (std::to_string (n));
}

VirtualDisplay::~VirtualDisplay()
{
    if (pid <= 0)
        return;
    ::kill (pid, SIGTERM);
    ::waitpid (pid, nullptr, 0);
}

} // namespace kvr::test
