#include "host/compare/RenderFile.h"

#include "host/app/FileArgument.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kvr::host
{
namespace
{
    //==========================================================================
    // The named file that a signal must not leave behind. The handler may do
    // only what is safe in a signal handler: the folder and the name wait for
    // it in fixed places, armed once they are whole. The name is taken in the
    // folder opened at the start, wherever that folder has gone since.
    char nameToRemove[NAME_MAX + 1];
    volatile std::sig_atomic_t folderToRemoveIn = -1;
    volatile std::sig_atomic_t removalArmed = 0;

    /** Every signal whose default action ends the process and that can come
        from outside it or from a limit it meets: a terminal (SIGINT, SIGQUIT,
        SIGHUP), kill (SIGTERM, SIGUSR1 ...), a timer (SIGALRM), a file-size
        limit (SIGXFSZ, as `ulimit -f` sets), a reader gone (SIGPIPE), abort,
        and the real-time signals, which removeOnSignals adds. The faults of
        the process's own code (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
        SIGSYS) are left to whoever handles them, as a debugger or a sanitizer
        does. */
    constexpr int endingSignals[] = { SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                      SIGPROF, SIGXCPU, SIGXFSZ,   SIGPIPE, SIGIO,   SIGPWR,  SIGSTKFLT, SIGABRT };

    struct Handled
    {
        int signal;
        struct sigaction before;
    };
    std::vector<Handled> handled;   // the signals whose handler is ours, with what it replaced

    extern "C" void removeAndEnd (int signal)
    {
        if (removalArmed != 0)
            ::unlinkat (folderToRemoveIn, nameToRemove, 0);
        // Installed to run once: the signal's default action ends the process
        // as the signal would have, so that the shell sees which.
        ::raise (signal);
    }

    void handle (int signal)
    {
        struct sigaction before {};
        // A signal ignored (nohup ignores SIGHUP) or handled by someone else
        // ends nothing: it stays as it is.
        if (::sigaction (signal, nullptr, &before) != 0 || before.sa_handler != SIG_DFL)
            return;
        struct sigaction handler {};
        handler.sa_handler = removeAndEnd;
        sigemptyset (&handler.sa_mask);
        handler.sa_flags = SA_RESETHAND;
        if (::sigaction (signal, &handler, nullptr) == 0)
            handled.push_back ({ signal, before });
    }

    void removeOnSignals (int folder, const std::string& name)
    {
        removalArmed = 0;
        std::atomic_signal_fence (std::memory_order_seq_cst);
        if (name.size() > NAME_MAX)
            return;
        std::memcpy (nameToRemove, name.c_str(), name.size() + 1);
        folderToRemoveIn = folder;
        std::atomic_signal_fence (std::memory_order_seq_cst);
        removalArmed = 1;
        if (! handled.empty())
            return;
        handled.reserve (std::size (endingSignals) + std::size_t (SIGRTMAX - SIGRTMIN + 1));
        for (const auto signal : endingSignals)
            handle (signal);
        for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
            handle (signal);
    }

    void nothingToRemoveOnSignals()
    {
        removalArmed = 0;
        std::atomic_signal_fence (std::memory_order_seq_cst);
        for (const auto& h : handled)
            ::sigaction (h.signal, &h.before, nullptr);
        handled.clear();
    }

    //==========================================================================
    std::string folderOf (const std::string& path)
    {
        const auto slash = path.rfind ('/');
        if (slash == std::string::npos)
            return ".";
        return slash == 0 ? "/" : path.substr (0, slash);
    }

    std::string nameOf (const std::string& path)
    {
        const auto slash = path.rfind ('/');
        return slash == std::string::npos ? path : path.substr (slash + 1);
    }

    /** A hidden name for the file that takes the place of the one named
        name in folder: named after it, cut short where the folder's longest
        name needs it (a target whose name is legal must not fail for its
        companion's), then a random part. */
    std::string hiddenNameBeside (int folder, const std::string& name)
    {
        auto longest = ::fpathconf (folder, _PC_NAME_MAX);
        if (longest <= 0)
            longest = NAME_MAX;
        auto kept = name;
        const auto tail = ("." + juce::String::toHexString (juce::Random::getSystemRandom().nextInt()).paddedLeft ('0', 8)
                           + ".part")
                              .toStdString();
        // Cut at a character's first byte, so that the name stays as
        // readable as the target's.
        while (! kept.empty() && 1 + kept.size() + tail.size() > std::size_t (longest))
        {
            kept.pop_back();
            while (! kept.empty() && ((unsigned char) kept.back() & 0xc0) == 0x80)
                kept.pop_back();
        }
        return "." + kept + tail;
    }

    /** Errors of an O_TMPFILE open that mean the folder's file system (or
        the kernel) makes no unnamed files, rather than that the folder
        refuses a file. */
    bool unnamedUnsupported (int error)
    {
        return error == EOPNOTSUPP || error == EISDIR || error == ENOENT || error == EINVAL;
    }

    std::atomic<bool> unnamedFilesAllowed { true };
    std::function<void()> beforePuttingInPlace;

    /** Gives the file the old one's owner and group where the process may,
        then its permission bits: the set-ID bits only with the owner and
        group they were set for. Nothing here can fail the render: a file
        system that keeps no permissions leaves them as they are. */
    void takePermissions (int fd, const struct stat& old)
    {
        if (::fchown (fd, old.st_uid, old.st_gid) != 0)
            ::fchown (fd, (uid_t) -1, old.st_gid);
        struct stat now {};
        const bool owned = ::fstat (fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid;
        ::fchmod (fd, old.st_mode & (owned ? 07777 : 01777));
    }

    /** Keeps the first failure of a write. */
    void noteFailure (std::atomic<int>& failure, int error)
    {
        int none = 0;
        failure.compare_exchange_strong (none, error != 0 ? error : EIO);
    }

    /** Links the unnamed file open as fd as name in folder, never in place
        of anything; the errno of the failure, 0 when it is there. */
    int link (int fd, int folder, const std::string& name)
    {
        const auto self = "/proc/self/fd/" + std::to_string (fd);
        if (::linkat (AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        const int error = errno;
        // Without /proc, the file itself, where the process may link by it.
        if (error == ENOENT && ::linkat (fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        return error;
    }

    /** What stands at a path that is not what a render may replace, as
        stat gives its type. */
    juce::String kindOfEntry (mode_t mode)
    {
        switch (mode & S_IFMT)
        {
            case S_IFREG:  return "a file";
            case S_IFDIR:  return "a folder";
            case S_IFLNK:  return "a symbolic link";
            case S_IFIFO:  return "a FIFO (named pipe)";
            case S_IFCHR:  return "a character device";
            case S_IFBLK:  return "a block device";
            case S_IFSOCK: return "a socket";
            default:       break;
        }
        return "not a regular file";
    }

    bool sameFile (const struct stat& a, const struct stat& b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    namespace filesystem = std::filesystem;

    constexpr int maxLinks = 40;   // as many as the system follows in a path

    /** What a render target is that is neither a regular file nor nothing. */
    juce::String kindOf (filesystem::file_type type)
    {
        switch (type)
        {
            case filesystem::file_type::directory: return "a folder";
            case filesystem::file_type::fifo:      return "a FIFO (named pipe)";
            case filesystem::file_type::character: return "a character device";
            case filesystem::file_type::block:     return "a block device";
            case filesystem::file_type::socket:    return "a socket";
            default:                       break;
        }
        return "not a regular file";
    }

    class Stream final : public juce::OutputStream
    {
    public:
        Stream (int file, std::atomic<int>& firstFailure) : fd (file), failure (firstFailure) { pending.reserve (chunk); }
        ~Stream() override { drain(); }

        void flush() override { drain(); }

        bool setPosition (juce::int64 to) override
        {
            if (! drain())
                return false;
            if (::lseek (fd, (off_t) to, SEEK_SET) < 0)
            {
                noteFailure (failure, errno);
                return false;
            }
            position = to;
            return true;
        }

        juce::int64 getPosition() override { return position; }

        bool write (const void* data, size_t bytes) override
        {
            if (failure.load() != 0)
                return false;
            const auto* from = static_cast<const char*> (data);
            pending.insert (pending.end(), from, from + bytes);
            position += (juce::int64) bytes;
            return pending.size() < chunk || drain();
        }

    private:
        // Blocks of a render are small: they go to the file a megabyte at a time.
        static constexpr std::size_t chunk = 1 << 20;

        bool drain()
        {
            for (std::size_t done = 0; done < pending.size() && failure.load() == 0;)
            {
                const auto n = ::write (fd, pending.data() + done, pending.size() - done);
                if (n > 0)
                    done += (std::size_t) n;
                else if (n < 0 && errno == EINTR)
                    continue;
                else
                    noteFailure (failure, n < 0 ? errno : ENOSPC);
            }
            pending.clear();
            return failure.load() == 0;
        }

        const int fd;
        std::atomic<int>& failure;
        std::vector<char> pending;
        juce::int64 position = 0;
    };
} // namespace

//==============================================================================
// A link is followed to what it names, as a program writing through it would;
// one that names nothing is refused, since the file it would make is not where
// the user looks (and in a shared folder may be where someone else planted
// it).
std::optional<std::string> checkRenderTarget (const juce::File& target, const std::vector<RenderSource>& sources,
                                              const juce::String& outputUse, juce::String& refusal)
{
    const auto refusing = [&refusal] (const juce::String& why) {
        refusal = why;
        return std::nullopt;
    };

    std::error_code error;
    filesystem::path path (target.getFullPathName().toStdString());
    auto status = filesystem::symlink_status (path, error);
    bool linked = false;
    for (int hops = 0; filesystem::is_symlink (status); ++hops)
    {
        if (hops == maxLinks)
            return refusing (std::strerror (ELOOP));
        const auto next = filesystem::read_symlink (path, error);
        if (error)
            return refusing (juce::String (error.message()));
        path = next.is_absolute() ? next : path.parent_path() / next;
        linked = true;
        status = filesystem::symlink_status (path, error);
    }
    const auto named = stringOfBytes (path.string());
    const auto it = linked ? "it is a link to " + named + ", which is " : juce::String ("it is ");
    if (status.type() == filesystem::file_type::not_found && linked)
        return refusing ("it is a link to " + named + ", which does not exist");
    if (status.type() != filesystem::file_type::not_found && error)
        return refusing (juce::String (error.message()));

    const bool exists = status.type() != filesystem::file_type::not_found;
    if (exists && ! filesystem::is_regular_file (status))
        return refusing (it + kindOf (status.type()));
    // The same file under any name: the path itself, a hard link, a link.
    for (const auto& source : sources)
    {
        std::error_code unknown;   // a file that is not there is not the target: it fails as it is read
        if (exists && filesystem::equivalent (path, filesystem::path (source.file.getFullPathName().toStdString()), unknown))
            return refusing ("it is the same file as " + source.name + " (" + source.file.getFullPathName() + ")");
    }
    // The render is made in the target's folder and put in its place there:
    // a folder that takes no new file would fail it only once all the work
    // is done.
    const auto folder = path.parent_path();
    if (::faccessat (AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return refusing ("its folder " + stringOfBytes (folder.string()) + " takes no new file ("
                       + juce::String (std::strerror (errno)) + ")");
    if (! exists)
        return path.string();
    // A file the user may not write is not replaced either, though the
    // rename would need only the folder's leave: a shell's `>`, cp and every
    // editor refuse it. The system answers for the user as they are: root
    // may write any file, as its `>` does.
    if (::faccessat (AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return refusing (it + "write-protected (" + juce::String (std::strerror (errno)) + ")");
    // A render put in its place would take standard output's file away from
    // what is written into it.
    struct stat file {}, output {};
    if (::stat (path.c_str(), &file) == 0 && ::fstat (STDOUT_FILENO, &output) == 0 && file.st_dev == output.st_dev
        && file.st_ino == output.st_ino)
        return refusing (it + "the file standard output goes to, which " + outputUse);
    return path.string();
}

//==============================================================================
struct RenderFile::State
{
    std::string target;
    std::string folderPath;   // the target's folder as the user's path names it
    std::string name;         // the target's name in it
    int folder = -1;          // that folder, opened at the start: every name below is taken in it
    bool replacing = false;   // a file stood at the target at the start
    int fd = -1;
    std::string named;   // the file's name in folder while it has one and is not yet the target
    std::atomic<int> failure { 0 };   // the first write's errno that failed

    /** What stands at the target in the folder opened at the start: false,
        with errno, when nothing does. */
    bool entry (struct stat& found) const
    {
        return ::fstatat (folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    }

    /** A new hidden file beside the target, made only where nothing is yet:
        nobody else's file is written into, and no link is followed. */
    bool makeNamed (std::string& error)
    {
        for (int attempt = 0; attempt < 16; ++attempt)
        {
            const auto hidden = hiddenNameBeside (folder, name);
            fd = ::openat (folder, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0)
            {
                named = hidden;
                removeOnSignals (folder, named);
                return true;
            }
            if (errno != EEXIST)
                break;
        }
        error = std::strerror (errno);
        return false;
    }

    /** Gives the unnamed file a hidden name beside the target, for the
        rename that puts it in the target's place. */
    bool giveName (std::string& error)
    {
        int failed = EEXIST;
        for (int attempt = 0; attempt < 16 && failed == EEXIST; ++attempt)
        {
            const auto hidden = hiddenNameBeside (folder, name);
            failed = link (fd, folder, hidden);
            if (failed == 0)
            {
                named = hidden;
                removeOnSignals (folder, named);
                return true;
            }
        }
        error = std::strerror (failed);
        return false;
    }

    /** The target still what a render may take the place of, in the
        folder the user's path still names: a regular file or nothing.
        Anything else, where the file is about to be put in place, is
        refused (a folder swapped for a link to another, a FIFO or a socket
        put at the target while the render ran). */
    bool unchanged (std::string& error) const
    {
        struct stat opened {}, now {};
        if (::fstat (folder, &opened) != 0 || ::stat (folderPath.c_str(), &now) != 0 || ! sameFile (opened, now))
        {
            error = "its folder " + folderPath + " was moved or replaced while the render ran";
            return false;
        }
        struct stat found {};
        if (! entry (found))
        {
            if (errno == ENOENT)
                return true;   // gone (or never there): the render is put there, in place of nothing
            error = std::strerror (errno);
            return false;
        }
        if (S_ISREG (found.st_mode))
            return true;
        error = (replacing ? "it was replaced by " + kindOfEntry (found.st_mode) + " while the render ran"
                           : kindOfEntry (found.st_mode) + " was put there while the render ran")
                    .toStdString();
        return false;
    }

    /** Puts the file at the target where nothing stands: never in place of
        something that came meanwhile. */
    bool placeNew (std::string& error)
    {
        int failed = 0;
        if (named.empty())
            failed = link (fd, folder, name);
        else if (::linkat (folder, named.c_str(), folder, name.c_str(), 0) == 0)
            ::unlinkat (folder, named.c_str(), 0);
        else
            failed = errno;
        // A file system without hard links: the rename, a moment after the
        // check.
        if ((failed == EPERM || failed == EOPNOTSUPP) && ! named.empty())
            failed = ::renameat (folder, named.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
        if (failed == EEXIST)
        {
            struct stat found {};
            error = (entry (found) ? kindOfEntry (found.st_mode) : juce::String ("something")).toStdString()
                    + " was put there while the render ran";
            return false;
        }
        if (failed != 0)
        {
            error = std::strerror (failed);
            return false;
        }
        return true;
    }
};

//==============================================================================
std::unique_ptr<RenderFile> RenderFile::open (const std::string& target, std::string& error)
{
    auto state = std::make_unique<State>();
    state->target = target;
    state->folderPath = folderOf (target);
    state->name = nameOf (target);
    // The folder is held from here to the end: whatever its path comes to
    // name meanwhile, the render is made and put in place in this one.
    state->folder = ::open (state->folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (state->folder < 0)
    {
        error = std::strerror (errno);
        return nullptr;
    }
    // What the target is now: it was checked (checkRenderTarget), but time
    // may have passed since.
    struct stat found {};
    if (state->entry (found))
    {
        if (! S_ISREG (found.st_mode))
        {
            error = ("it is now " + kindOfEntry (found.st_mode)).toStdString();
            return nullptr;
        }
        state->replacing = true;
    }
    else if (errno != ENOENT)
    {
        error = std::strerror (errno);
        return nullptr;
    }

    // 0666 as a shell's `>` asks: the umask takes what the user wants kept.
    if (unnamedFilesAllowed.load())
        state->fd = ::openat (state->folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (state->fd < 0)
    {
        const int failed = unnamedFilesAllowed.load() ? errno : EOPNOTSUPP;
        if (! unnamedUnsupported (failed))
        {
            error = std::strerror (failed);
            return nullptr;
        }
        if (! state->makeNamed (error))
            return nullptr;
    }
    return std::unique_ptr<RenderFile> (new RenderFile (std::move (state)));
}

RenderFile::RenderFile (std::unique_ptr<State> s) : state (std::move (s)) {}

RenderFile::~RenderFile()
{
    if (! state->named.empty())
        ::unlinkat (state->folder, state->named.c_str(), 0);
    nothingToRemoveOnSignals();
    if (state->fd >= 0)
        ::close (state->fd);
    if (state->folder >= 0)
        ::close (state->folder);
}

std::unique_ptr<juce::OutputStream> RenderFile::createStream()
{
    return std::make_unique<Stream> (state->fd, state->failure);
}

std::string RenderFile::writeFailure() const
{
    const int failure = state->failure.load();
    return failure != 0 ? std::strerror (failure) : std::string();
}

bool RenderFile::finish (std::string& error)
{
    if (const auto failure = writeFailure(); ! failure.empty())
    {
        error = failure;
        return false;
    }
    // On the disk before it takes the target's place: a write the file
    // system could not keep fails the render here, not later.
    if (::fsync (state->fd) != 0)
    {
        error = std::strerror (errno);
        return false;
    }
    if (beforePuttingInPlace)
        beforePuttingInPlace();

    if (! state->unchanged (error))
        return false;
    struct stat found {};
    if (! state->entry (found))
    {
        if (! state->placeNew (error))
            return false;
        state->named.clear();
        nothingToRemoveOnSignals();
        return true;
    }
    takePermissions (state->fd, found);
    if (state->named.empty() && ! state->giveName (error))
        return false;
    // rename replaces the file in one step, in the folder opened at the
    // start.
    if (::renameat (state->folder, state->named.c_str(), state->folder, state->name.c_str()) != 0)
    {
        error = std::strerror (errno);
        return false;
    }
    state->named.clear();
    nothingToRemoveOnSignals();
    return true;
}

void RenderFile::allowUnnamedFiles (bool allowed)
{
    unnamedFilesAllowed.store (allowed);
}

void RenderFile::callBeforePuttingInPlace (std::function<void()> hook)
{
    beforePuttingInPlace = std::move (hook);
}

} // namespace kvr::host
