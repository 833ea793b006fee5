#include "host/compare/RenderFile.h"

#include "host/app/FileArgument.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kvr::host
{
namespace
{
    //==========================================================================
    // The named file that a signal must not leave behind. The handler may do
    // only what is safe in a signal handler: the path waits for it in a fixed
    // buffer, armed once it is whole.
    char pathToRemove[PATH_MAX + 1];
    volatile std::sig_atomic_t removalArmed = 0;

    constexpr int endingSignals[] = { SIGINT, SIGTERM, SIGHUP };
    struct sigaction before[std::size (endingSignals)];
    bool handlersInstalled = false;

    extern "C" void removeAndEnd (int signal)
    {
        if (removalArmed != 0)
            ::unlink (pathToRemove);
        // Installed to run once: the signal's default action ends the process
        // as the signal would have, so that the shell sees which.
        ::raise (signal);
    }

    void removeOnSignals (const std::string& path)
    {
        removalArmed = 0;
        std::atomic_signal_fence (std::memory_order_seq_cst);
        if (path.size() > PATH_MAX)
            return;
        std::memcpy (pathToRemove, path.c_str(), path.size() + 1);
        std::atomic_signal_fence (std::memory_order_seq_cst);
        removalArmed = 1;
        if (handlersInstalled)
            return;
        for (std::size_t i = 0; i < std::size (endingSignals); ++i)
        {
            ::sigaction (endingSignals[i], nullptr, &before[i]);
            // Ignored (nohup ignores SIGHUP): it ends nothing, so it stays so.
            if (before[i].sa_handler == SIG_IGN)
                continue;
            struct sigaction handler {};
            handler.sa_handler = removeAndEnd;
            sigemptyset (&handler.sa_mask);
            handler.sa_flags = SA_RESETHAND;
            ::sigaction (endingSignals[i], &handler, nullptr);
        }
        handlersInstalled = true;
    }

    void nothingToRemoveOnSignals()
    {
        removalArmed = 0;
        if (! handlersInstalled)
            return;
        for (std::size_t i = 0; i < std::size (endingSignals); ++i)
            if (before[i].sa_handler != SIG_IGN)
                ::sigaction (endingSignals[i], &before[i], nullptr);
        handlersInstalled = false;
    }

    //==========================================================================
    std::string folderOf (const std::string& path)
    {
        const auto slash = path.rfind ('/');
        if (slash == std::string::npos)
            return ".";
        return slash == 0 ? "/" : path.substr (0, slash);
    }

    /** A hidden name beside path, for the file that takes its place: named
        after it, cut short where the folder's longest name needs it (a
        target whose name is legal must not fail for its companion's), then
        a random part. */
    std::string hiddenNameBeside (const std::string& path)
    {
        const auto folder = folderOf (path);
        auto longest = ::pathconf (folder.c_str(), _PC_NAME_MAX);
        if (longest <= 0)
            longest = NAME_MAX;
        const auto slash = path.rfind ('/');
        auto name = slash == std::string::npos ? path : path.substr (slash + 1);
        const auto tail = ("." + juce::String::toHexString (juce::Random::getSystemRandom().nextInt()).paddedLeft ('0', 8)
                           + ".part")
                              .toStdString();
        // Cut at a character's first byte, so that the name stays as
        // readable as the target's.
        while (! name.empty() && 1 + name.size() + tail.size() > std::size_t (longest))
        {
            name.pop_back();
            while (! name.empty() && ((unsigned char) name.back() & 0xc0) == 0x80)
                name.pop_back();
        }
        std::string hidden = folder == "/" ? std::string() : folder;
        hidden.append ("/.").append (name).append (tail);
        return hidden;
    }

    /** Errors of an O_TMPFILE open that mean the folder's file system (or
        the kernel) makes no unnamed files, rather than that the folder
        refuses a file. */
    bool unnamedUnsupported (int error)
    {
        return error == EOPNOTSUPP || error == EISDIR || error == ENOENT || error == EINVAL;
    }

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

    /** Links the unnamed file open as fd at path; the errno of the failure,
        0 when it is there. */
    int link (int fd, const std::string& path)
    {
        const auto self = "/proc/self/fd/" + std::to_string (fd);
        if (::linkat (AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        const int error = errno;
        // Without /proc, the file itself, where the process may link by it.
        if (error == ENOENT && ::linkat (fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        return error;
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
    int fd = -1;
    std::string named;   // the file's name while it has one and is not yet the target
    std::atomic<int> failure { 0 };   // the first write's errno that failed

    /** A new hidden file beside the target, made only where nothing is yet:
        nobody else's file is written into. */
    bool makeNamed (std::string& error)
    {
        for (int attempt = 0; attempt < 16; ++attempt)
        {
            const auto path = hiddenNameBeside (target);
            fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0)
            {
                named = path;
                removeOnSignals (named);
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
    bool name (std::string& error)
    {
        int failed = EEXIST;
        for (int attempt = 0; attempt < 16 && failed == EEXIST; ++attempt)
        {
            const auto path = hiddenNameBeside (target);
            failed = link (fd, path);
            if (failed == 0)
            {
                named = path;
                removeOnSignals (named);
                return true;
            }
        }
        error = std::strerror (failed);
        return false;
    }
};

//==============================================================================
std::unique_ptr<RenderFile> RenderFile::open (const std::string& target, std::string& error)
{
    auto state = std::make_unique<State>();
    state->target = target;
    // 0666 as a shell's `>` asks: the umask takes what the user wants kept.
    state->fd = ::open (folderOf (target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (state->fd < 0)
    {
        const int failed = errno;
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
        ::unlink (state->named.c_str());
    nothingToRemoveOnSignals();
    if (state->fd >= 0)
        ::close (state->fd);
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

    struct stat old {};
    const bool replacing = ::stat (state->target.c_str(), &old) == 0;
    if (replacing && S_ISREG (old.st_mode))
        takePermissions (state->fd, old);

    if (state->named.empty())
    {
        // A new target is linked in place at once: it has no name before.
        const int failed = replacing ? EEXIST : link (state->fd, state->target);
        if (failed == 0)
            return true;
        if (failed != EEXIST)
        {
            error = std::strerror (failed);
            return false;
        }
        if (! state->name (error))
            return false;
    }
    // rename replaces a file in one step and never a folder.
    if (std::rename (state->named.c_str(), state->target.c_str()) != 0)
    {
        error = std::strerror (errno);
        return false;
    }
    state->named.clear();
    nothingToRemoveOnSignals();
    return true;
}

} // namespace kvr::host
