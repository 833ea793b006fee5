#include "platform/ChildRunner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kvr::platform
{
namespace
{
    using Clock = std::chrono::steady_clock;

    /** The children still running, so that the process's exit can end them.
        Spawning happens under the lock, so no child escapes the list, and
        whoever reaps a child (its run, or the exit) does it under the lock, so
        its process group is never signalled once its number may be reused. */
    struct Children
    {
        std::mutex lock;
        bool closed = false;            // the process is exiting: nothing starts any more
        struct Child
        {
            bool reapedAtExit = false;
            int status = -1;   // the wait status the exit reaped it with
        };
        std::map<pid_t, Child> running;
    };

    void endAllChildren();

    Children& children()
    {
        // Never destroyed: runs on detached threads may finish during the
        // exit, after static objects are gone.
        static auto* list = []
        {
            auto* made = new Children();
            std::atexit (endAllChildren);
            return made;
        }();
        return *list;
    }

    int waitFor (pid_t pid)
    {
        int status = 0;
        while (::waitpid (pid, &status, 0) < 0)
            if (errno != EINTR)
                return -1;   // reaped elsewhere (SIGCHLD ignored by the host): nothing known
        return status;
    }

    void killGroup (pid_t pid)
    {
        // The child may have left its group; it goes too.
        ::killpg (pid, SIGKILL);
        ::kill (pid, SIGKILL);
    }

    void endAllChildren()
    {
        auto& list = children();
        const std::lock_guard<std::mutex> hold (list.lock);
        list.closed = true;
        for (auto& [pid, child] : list.running)
        {
            if (child.reapedAtExit)
                continue;
            killGroup (pid);
            child.status = waitFor (pid);
            child.reapedAtExit = true;
        }
    }

    /** The end of a stream of lines in at most keep bytes, from a line start. */
    class Tail
    {
    public:
        explicit Tail (std::size_t keep) : keep (keep) {}

        void append (const char* data, std::size_t size)
        {
            if (skippingLine)
            {
                const auto* lineEnd = std::find (data, data + size, '\n');
                if (lineEnd == data + size)
                {
                    dropped += size;
                    return;
                }
                const auto skipped = (std::size_t) (lineEnd - data) + 1;
                dropped += skipped;
                data += skipped;
                size -= skipped;
                skippingLine = false;
            }
            text.append (data, size);
            if (text.size() > 2 * keep)   // trimmed only past twice the size: about one move per byte
                trim();
        }

        /** Brings the text within keep bytes. */
        void trim()
        {
            if (text.size() <= keep)
                return;
            auto cut = text.size() - keep;
            if (text[cut - 1] != '\n')
            {
                const auto lineEnd = text.find ('\n', cut);
                if (lineEnd == std::string::npos)
                {
                    dropped += text.size();
                    text.clear();
                    skippingLine = true;
                    return;
                }
                cut = lineEnd + 1;
            }
            dropped += cut;
            text.erase (0, cut);
        }

        std::string text;
        std::uint64_t dropped = 0;

    private:
        std::size_t keep;
        bool skippingLine = false;   // the line now arriving began in the part dropped
    };

    struct Pipe
    {
        int read = -1;
        int write = -1;

        ~Pipe()
        {
            closeWrite();
            if (read >= 0)
                ::close (read);
        }

        void closeWrite()
        {
            if (write >= 0)
                ::close (write);
            write = -1;
        }
    };

    bool holdsNul (const std::string& text)
    {
        return text.find ('\0') != std::string::npos;
    }

    /** Starts the child under the list's lock; its pid, or an errno value
        negated. */
    pid_t spawn (const ChildRequest& request, Pipe& pipe)
    {
        std::vector<char*> argv;
        argv.reserve (request.args.size() + 2);
        argv.push_back (const_cast<char*> (request.path.c_str()));
        for (const auto& arg : request.args)
            argv.push_back (const_cast<char*> (arg.c_str()));
        argv.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init (&actions);
        posix_spawnattr_init (&attributes);

        // The pipe first, in case the host's own standard streams are closed
        // and the pipe took descriptor 0 or 2.
        posix_spawn_file_actions_adddup2 (&actions, pipe.write, STDOUT_FILENO);
        posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1);

        sigset_t none;
        sigset_t all;
        sigemptyset (&none);
        sigfillset (&all);
        posix_spawnattr_setsigmask (&attributes, &none);
        posix_spawnattr_setsigdefault (&attributes, &all);
        posix_spawnattr_setpgroup (&attributes, 0);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        auto& list = children();
        pid_t pid = 0;
        int error = 0;
        {
            const std::lock_guard<std::mutex> hold (list.lock);
            if (list.closed)
                error = ECANCELED;
            else
                error = ::posix_spawn (&pid, request.path.c_str(), &actions, &attributes, argv.data(), environ);
            if (error == 0)
                list.running[pid] = {};
        }
        posix_spawnattr_destroy (&attributes);
        posix_spawn_file_actions_destroy (&actions);
        return error == 0 ? pid : -error;
    }

    bool hasEnded (pid_t pid)
    {
        siginfo_t info {};
        if (::waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno != EINTR;   // not ours to wait for any more: nothing to wait for
        return info.si_pid == pid;
    }

    /** Reads until end of file and the child's end, or the deadline. */
    void collect (pid_t pid, int output, Clock::time_point deadline, Tail& tail, bool& timedOut)
    {
        // Without a pidfd (kernels before 5.3) the child's end is looked for
        // every few milliseconds once its output has ended.
        const int exitFd = (int) ::syscall (SYS_pidfd_open, pid, 0);
        bool endOfFile = false;
        bool ended = false;
        char chunk[65536];
        // Past the deadline, what is there already still counts, for a few
        // looks that do not wait: a child that printed its reply and ended in
        // time has not timed out because this thread, on a loaded machine,
        // came to look only after the deadline. A pipe's worth of output, its
        // end of file and the child's end take three; a child that still
        // writes is not waited for.
        constexpr int looksPastTheDeadline = 4;
        int lateLooks = 0;
        while (! (endOfFile && ended))
        {
            const auto now = Clock::now();
            const bool late = now >= deadline;
            if (late && ++lateLooks > looksPastTheDeadline)
            {
                timedOut = true;
                break;
            }
            auto waitMs = late ? 0 : std::chrono::ceil<std::chrono::milliseconds> (deadline - now).count();
            pollfd watched[2];
            nfds_t count = 0;
            if (! endOfFile)
                watched[count++] = { output, POLLIN, 0 };
            if (! ended && exitFd >= 0)
                watched[count++] = { exitFd, POLLIN, 0 };
            if (! ended && exitFd < 0 && endOfFile)
                waitMs = std::min<decltype (waitMs)> (waitMs, 5);
            waitMs = std::min<decltype (waitMs)> (waitMs, 1000 * 1000);

            const int ready = ::poll (watched, count, (int) waitMs);
            if (ready < 0 && errno != EINTR)
            {
                timedOut = true;   // cannot wait: end it as at the deadline
                break;
            }
            for (nfds_t i = 0; ready > 0 && i < count; ++i)
            {
                if (watched[i].revents == 0)
                    continue;
                if (watched[i].fd == output)
                {
                    const auto n = ::read (output, chunk, sizeof chunk);
                    if (n > 0)
                        tail.append (chunk, (std::size_t) n);
                    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                        endOfFile = true;
                }
                else
                {
                    ended = hasEnded (pid);
                }
            }
            if (! ended && exitFd < 0 && endOfFile)
                ended = hasEnded (pid);
            if (late && ready == 0 && ! (endOfFile && ended))
            {
                timedOut = true;
                break;
            }
        }
        if (exitFd >= 0)
            ::close (exitFd);
    }

    /** Kills the group when the run timed out, and reaps the child, unless
        the exit got there first. Returns the wait status, -1 when unknown. */
    int finish (pid_t pid, bool kill)
    {
        auto& list = children();
        const std::lock_guard<std::mutex> hold (list.lock);
        const auto child = list.running[pid];
        list.running.erase (pid);
        if (child.reapedAtExit)
            return child.status;
        if (kill)
            killGroup (pid);
        return waitFor (pid);
    }
} // namespace

ChildResult runChild (const ChildRequest& request, const std::function<void (bool started)>& started)
{
    ChildResult result;
    const auto report = [&] (bool running)
    {
        if (started)
            started (running);
    };

    if (request.path.empty() || request.path.front() != '/' || holdsNul (request.path)
        || std::any_of (request.args.begin(), request.args.end(), holdsNul))
    {
        result.startError = EINVAL;
        report (false);
        return result;
    }

    Pipe pipe;
    int ends[2];
    if (::pipe2 (ends, O_CLOEXEC) != 0)
    {
        result.startError = errno;
        report (false);
        return result;
    }
    pipe.read = ends[0];
    pipe.write = ends[1];
    ::fcntl (pipe.read, F_SETFL, ::fcntl (pipe.read, F_GETFL) | O_NONBLOCK);

    const auto deadline = Clock::now() + request.timeout;
    const pid_t pid = spawn (request, pipe);
    pipe.closeWrite();   // the child's end only: end of file comes when it and its own children close it
    if (pid < 0)
    {
        result.startError = -pid;
        report (false);
        return result;
    }
    result.started = true;
    report (true);

    Tail tail (std::max<std::size_t> (request.keepBytes, 1));
    collect (pid, pipe.read, deadline, tail, result.timedOut);
    const int status = finish (pid, result.timedOut);

    tail.trim();
    result.output = std::move (tail.text);
    result.droppedBytes = tail.dropped;
    if (status >= 0 && WIFEXITED (status))
        result.exitCode = WEXITSTATUS (status);
    else if (status >= 0 && WIFSIGNALED (status))
        result.signal = WTERMSIG (status);
    return result;
}

} // namespace kvr::platform
