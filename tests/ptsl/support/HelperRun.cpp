/*
 * Runs the helper built at `KVR_PTSL_HELPER` through `posix_spawn`, with standard input from
 * /dev/null and standard output and error on two pipes. Both pipes are drained with `poll` until
 * each reaches end of file, and only then does it wait for the exit status. Reading both streams
 * before `waitpid` keeps a child that fills one pipe from blocking while the parent waits.
 */
#include "tests/ptsl/support/HelperRun.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kvr::test
{

const char* helperPath()
{
    return KVR_PTSL_HELPER;
}

HelperRun runHelper (const std::vector<std::string>& args)
{
    int out[2];
    int err[2];
    // `O_CLOEXEC` keeps the pipe ends out of the child except as the dup2'd descriptors 1 and 2,
    // whose close-on-exec flag dup2 clears.
    if (::pipe2 (out, O_CLOEXEC) != 0 || ::pipe2 (err, O_CLOEXEC) != 0)
        throw std::runtime_error ("no pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, err[1], 2);

    std::vector<char*> argv { const_cast<char*> (helperPath()) };
    for (const auto& arg : args)
        argv.push_back (const_cast<char*> (arg.c_str()));
    argv.push_back (nullptr);

    pid_t child = 0;
    const int spawned = ::posix_spawn (&child, helperPath(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    ::close (out[1]);
    ::close (err[1]);
    if (spawned != 0)
    {
        ::close (out[0]);
        ::close (err[0]);
        throw std::runtime_error ("the helper did not start");
    }

    HelperRun run;
    pollfd streams[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
    std::string* into[2] = { &run.out, &run.err };
    int open = 2;
    while (open > 0)
    {
        // An interrupted `poll` simply loops again; any other failure stops reading with what was
        // captured so far.
        if (::poll (streams, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i)
        {
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            char chunk[4096];
            const auto n = ::read (streams[i].fd, chunk, sizeof chunk);
            if (n > 0)
                into[i]->append (chunk, (std::size_t) n);
            else if (n == 0 || errno != EINTR)
            {
                ::close (streams[i].fd);
                streams[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
    {
    }
    // A child ended by a signal reports -1.
    run.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return run;
}

} // namespace kvr::test
