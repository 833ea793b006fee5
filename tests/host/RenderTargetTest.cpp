// kvr-host compare --render against whatever may stand at its path: A or B
// under any name, links, a FIFO, a device, a folder, a long name, a file the
// user may not write, the file standard output goes to. The render is put in
// its target's place by a rename, which replaces anything but a folder; what
// must not be replaced is refused before anything is read, and then every
// file in the folder is as it was. The render takes the permissions of the
// file it replaces, and a run stopped by a signal, or by a full disk, leaves
// nothing behind. Where the render is put in place the target is checked
// again, in the folder opened when the render began: what changed meanwhile
// is refused.

#include "host/compare/RenderFile.h"
#include "tests/host/support/FolderState.h"
#include "tests/host/support/HostRun.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

constexpr double rate = 48000.0;

using kvr::test::folderState;
using kvr::test::unprivilegedLauncher;

/** kvr-host with args, unprivileged when asked (see unprivilegedLauncher). */
kvr::test::HostRun runAs (bool unprivileged, const std::vector<std::string>& args, kvr::test::RunSetup setup)
{
    const auto& launcher = unprivilegedLauncher();
    if (! unprivileged || ! launcher || launcher->empty())
        return kvr::test::runHost (args, setup);
    std::vector<std::string> whole (launcher->begin() + 1, launcher->end());
    whole.push_back (kvr::test::hostPath());
    whole.insert (whole.end(), args.begin(), args.end());
    setup.program = launcher->front().c_str();
    return kvr::test::runHost (whole, setup);
}

TEST (RenderTarget, WhatMustNotBeReplacedIsRefusedAndAnyOtherTargetIsWritten)
{
    const kvr::test::TempHome home;
    const fs::path folder = home.base().getChildFile ("render").getFullPathName().toStdString();
    const auto in = [&folder] (const std::string& name) { return (folder / name).string(); };
    const auto a = in ("a.wav"), b = in ("b.wav");
    const auto musicA = kvr::test::makeMusic (int64_t (rate), 2, rate, 51);
    auto musicB = musicA;
    musicB.applyGain (0.5f);
    const std::string longest = std::string (251, 'n') + ".wav", long250 = std::string (246, 'l') + ".wav";

    struct Case
    {
        const char* what;
        std::function<void()> make;   // puts the target in the folder beside a.wav and b.wav
        std::string target;
        int status;
        std::string err;              // the whole of standard error
        std::string written;          // the entry that holds the render after; empty: nothing changes
        bool needsRoot = false;
        bool unprivileged = false;    // as a user without root's privileges
        bool toStandardOutput = false;   // standard output goes to the target
    };
    const auto refused = [] (const std::string& target, const std::string& why) {
        return "kvr-host: cannot write " + target + ": " + why + "\n";
    };
    const auto symlink = [&in] (const char* to, const char* name) { return [=] { fs::create_symlink (to, in (name)); }; };
    const auto other = [&in] { std::ofstream (in ("other.wav")) << "a file the user had here\n"; };
    const auto protect = [&in] (const char* name, fs::perms perms) {
        return [&in, name, perms] {
            std::ofstream (in (name)) << "a file the user had here\n";
            fs::permissions (in (name), perms);
        };
    };
    const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const Case cases[] = {
        { "A itself", [] {}, a, 1, refused (a, "it is the same file as A (" + a + ")"), "" },
        { "B itself", [] {}, b, 1, refused (b, "it is the same file as B (" + b + ")"), "" },
        { "a hard link to A", [&] { fs::create_hard_link (a, in ("hard.wav")); }, in ("hard.wav"), 1,
          refused (in ("hard.wav"), "it is the same file as A (" + a + ")"), "" },
        { "a symbolic link to B", symlink ("b.wav", "link.wav"), in ("link.wav"), 1,
          refused (in ("link.wav"), "it is the same file as B (" + b + ")"), "" },
        { "a symbolic link to another regular file is written through",
          [&] { other(); fs::create_symlink ("other.wav", in ("link.wav")); }, in ("link.wav"), 0, "", "other.wav" },
        { "a symbolic link to nothing", symlink ("gone.wav", "link.wav"), in ("link.wav"), 1,
          refused (in ("link.wav"), "it is a link to " + in ("gone.wav") + ", which does not exist"), "" },
        { "a symbolic link to a FIFO", [&] { ::mkfifo (in ("fifo").c_str(), 0644); fs::create_symlink ("fifo", in ("link.wav")); },
          in ("link.wav"), 1, refused (in ("link.wav"), "it is a link to " + in ("fifo") + ", which is a FIFO (named pipe)"), "" },
        { "a symbolic link to itself", symlink ("loop.wav", "loop.wav"), in ("loop.wav"), 1,
          refused (in ("loop.wav"), "Too many levels of symbolic links"), "" },
        { "a FIFO", [&] { ::mkfifo (in ("fifo").c_str(), 0644); }, in ("fifo"), 1,
          refused (in ("fifo"), "it is a FIFO (named pipe)"), "" },
        // The same device as /dev/null, made in the test's folder: were it
        // replaced, the machine's own would be safe.
        { "a character device", [&] { ASSERT_EQ (::mknod (in ("null").c_str(), S_IFCHR | 0666, makedev (1, 3)), 0); },
          in ("null"), 1, refused (in ("null"), "it is a character device"), "", true },
        { "a folder", [&] { fs::create_directory (in ("dir")); }, in ("dir"), 1, refused (in ("dir"), "it is a folder"), "" },
        { "a name of 250 characters", [] {}, in (long250), 0, "", long250 },
        { "a name as long as the folder allows", [] {}, in (longest), 0, "", longest },
        { "a regular file", other, in ("other.wav"), 0, "", "other.wav" },
        { "a fresh path", [] {}, in ("out.wav"), 0, "", "out.wav" },
        { "a write-protected file", protect ("mine.wav", readOnly), in ("mine.wav"), 1,
          refused (in ("mine.wav"), "it is write-protected (Permission denied)"), "", false, true },
        { "another's file the user may only read",
          [&] {
              protect ("theirs.wav", readOnly | fs::perms::owner_write)();
              if (::geteuid() == 0)
              {
                  ASSERT_EQ (::chown (in ("theirs.wav").c_str(), 65534, 65534), 0);
              }
          },
          in ("theirs.wav"), 1, refused (in ("theirs.wav"), "it is write-protected (Permission denied)"), "", true, true },
        { "a symbolic link to a write-protected file",
          [&] { protect ("mine.wav", readOnly)(); fs::create_symlink ("mine.wav", in ("link.wav")); }, in ("link.wav"), 1,
          refused (in ("link.wav"), "it is a link to " + in ("mine.wav") + ", which is write-protected (Permission denied)"),
          "", false, true },
        { "a file in a folder that takes no new file",
          [&] {
              fs::create_directory (in ("shut"));
              std::ofstream (in ("shut/out.wav")) << "a file the user had here\n";
              fs::permissions (in ("shut"), readOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
          },
          in ("shut/out.wav"), 1,
          refused (in ("shut/out.wav"), "its folder " + in ("shut") + " takes no new file (Permission denied)"), "", false,
          true },
        { "a file the user may write, without root's privileges", other, in ("other.wav"), 0, "", "other.wav", false, true },
        { "the file standard output goes to", other, in ("other.wav"), 1,
          refused (in ("other.wav"), "it is the file standard output goes to, which the report is written into"), "",
          false, false, true },
        { "a path that ends in a slash", [] {}, in ("out.wav") + "/", 2,
          "kvr-host compare: --render takes the path of a file, not one that ends in a slash: " + in ("out.wav") + "/\n"
          "usage: kvr-host compare", "" },
    };

    kvr::test::RunSetup setup;
    setup.deadlineSeconds = 60;   // a FIFO opened for writing would wait for a reader for ever
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if (c.needsRoot && ::geteuid() != 0)
        {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        if (c.unprivileged && ! unprivilegedLauncher())
        {
            std::cout << "skipped, running as root with no user namespace to shed its privileges in: " << c.what << "\n";
            continue;
        }
        std::error_code none;   // no folder shut by an earlier case
        fs::permissions (folder / "shut", fs::perms::owner_all, fs::perm_options::add, none);
        fs::remove_all (folder);
        fs::create_directories (folder);
        ASSERT_TRUE (kvr::test::writeAudio (juce::File (a), musicA, rate));
        ASSERT_TRUE (kvr::test::writeAudio (juce::File (b), musicB, rate));
        c.make();
        const auto before = folderState (folder);

        auto thisRun = setup;
        if (c.toStandardOutput)
        {
            thisRun.output = kvr::test::RunSetup::Output::file;
            thisRun.outputFile = c.target;
        }
        const auto run = runAs (c.unprivileged, { "compare", a, b, "--render", c.target, "--monitor", "diff" }, thisRun);
        ASSERT_FALSE (run.hung);
        EXPECT_EQ (run.status, c.status);
        // A usage error goes on with the usage text.
        EXPECT_EQ (c.status == 2 ? run.err.substr (0, c.err.size()) : run.err, c.err);
        EXPECT_EQ (run.out.empty(), c.status != 0) << run.out;

        // Nothing else in the folder changed, nothing was added, nothing was
        // left beside the target.
        auto after = folderState (folder);
        if (! c.written.empty())
        {
            ASSERT_EQ (after.count (c.written), 1u);
            EXPECT_NE (after[c.written].find ("starting RIFF"), std::string::npos) << "a WAV file where the render was put";
            EXPECT_EQ (kvr::test::readAudio (juce::File (in (c.written))).getNumSamples(), musicB.getNumSamples());
            after.erase (c.written);
        }
        auto expected = before;
        expected.erase (c.written);
        EXPECT_EQ (after, expected);
    }
}

// The render takes the place of the file it replaces with that file's
// permission bits, owner and group; a new file gets the mode a shell's `>`
// gives it under the user's umask.
TEST (RenderTarget, TheRenderKeepsThePermissionsOfTheFileItReplaces)
{
    const kvr::test::TempHome home;
    const fs::path folder = home.base().getChildFile ("render").getFullPathName().toStdString();
    const auto a = (folder / "a.wav").string(), target = (folder / "out.wav").string();
    fs::create_directories (folder);
    ASSERT_TRUE (kvr::test::writeAudio (juce::File (a), kvr::test::makeMusic (int64_t (rate / 2), 2, rate, 52), rate));

    struct Case
    {
        const char* what;
        int mode;          // the file there before; -1: none
        uid_t owner;       // its owner and group, when changed (as root)
        mode_t umask;
        int expected;      // the render's mode
        bool needsRoot;
    };
    const uid_t same = (uid_t) -1;
    const Case cases[] = {
        { "a new file under umask 022", -1, same, 022, 0644, false },
        { "a new file under umask 027", -1, same, 027, 0640, false },
        { "a new file under umask 002", -1, same, 002, 0664, false },
        { "a private file stays private", 0600, same, 022, 0600, false },
        { "a group-writable file stays so", 0664, same, 077, 0664, false },
        { "another's file keeps its owner, group and mode", 0660, 65534, 022, 0660, true },
        { "a write-protected file, replaced by root as root's `>` writes it", 0444, same, 022, 0444, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if (c.needsRoot && ::geteuid() != 0)
        {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        fs::remove (target);
        if (c.mode >= 0)
        {
            std::ofstream (target) << "a file the user had here\n";
            if (c.owner != same)
            {
                ASSERT_EQ (::chown (target.c_str(), c.owner, c.owner), 0);
            }
            ASSERT_EQ (::chmod (target.c_str(), (mode_t) c.mode), 0);
        }
        const auto before = ::umask (c.umask);
        const auto run = kvr::test::runHost ({ "compare", a, a, "--render", target, "--monitor", "b" });
        ::umask (before);
        ASSERT_EQ (run.status, 0) << run.err;
        struct stat written {};
        ASSERT_EQ (::stat (target.c_str(), &written), 0);
        EXPECT_EQ (written.st_mode & 07777, (mode_t) c.expected) << std::oct << (written.st_mode & 07777);
        EXPECT_EQ (written.st_uid, c.owner != same ? c.owner : ::geteuid());
        EXPECT_EQ (written.st_gid, c.owner != same ? c.owner : ::getegid());
        EXPECT_EQ (kvr::test::readAudio (juce::File (target)).getNumSamples(), int (rate / 2));
    }
}

// A user who stops a run (Ctrl-C, a closed terminal, kill, kill -9) while it
// compares or while it renders finds the folder as it was: the render's file
// has no name until it is complete. The run ends by the signal, as the shell
// expects.
TEST (RenderTarget, ARunStoppedBySignalLeavesTheFolderAsItWas)
{
    const kvr::test::TempHome home;
    const fs::path folder = home.base().getChildFile ("render").getFullPathName().toStdString();
    const auto a = (folder / "a.wav").string(), target = (folder / "out.wav").string();
    fs::create_directories (folder);
    ASSERT_TRUE (kvr::test::writeAudio (juce::File (a), kvr::test::makeMusic (int64_t (4 * rate), 2, rate, 53), rate));
    std::ofstream (target) << "a file the user had here\n";
    const auto before = folderState (folder);

    struct Case
    {
        int signal;
        const char* when;   // the progress step it comes at
    };
    const Case cases[] = {
        { SIGINT, "comparing" },  { SIGTERM, "comparing" }, { SIGHUP, "comparing" }, { SIGKILL, "comparing" },
        { SIGINT, "rendering" },  { SIGTERM, "rendering" }, { SIGHUP, "rendering" }, { SIGKILL, "rendering" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (strsignal (c.signal)) + " while " + c.when);
        kvr::test::RunSetup setup;
        setup.onTerminal = true;   // where progress shows
        setup.signalWhen = c.when;
        setup.signal = c.signal;
        // A preview renders in real time: the render is still running when
        // the signal arrives.
        const auto run = kvr::test::runHost (
            { "compare", a, a, "--render", target, "--monitor", "diff", "--preview", "--range", "0:3" }, setup);
        ASSERT_FALSE (run.hung);
        EXPECT_EQ (run.signal, c.signal) << "exit status " << run.status << ": " << run.err;
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (folderState (folder), before);
    }
}

// A file system that fills up while the render is written: the run says so
// with the system's reason, and leaves nothing on it. The small file system
// is one of the run's own, in a mount namespace of its own.
TEST (RenderTarget, AFullFileSystemIsNamedAndLeftAsItWas)
{
    const kvr::test::TempHome home;
    const fs::path folder = home.base().getChildFile ("render").getFullPathName().toStdString();
    const auto small = folder / "small", listing = folder / "left";
    fs::create_directories (small);
    kvr::test::RunSetup setup;
    setup.program = "/usr/bin/unshare";
    const std::vector<std::string> inNamespace {
        "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
        R"(dir=$1; list=$2; shift 2; mount -t tmpfs -o size=64k kvr "$dir" || exit 99; "$@"; status=$?; )"
        R"(ls -A "$dir" > "$list"; exit $status)",
        "sh", small.string(), listing.string(), kvr::test::hostPath() };
    if (! fs::exists (setup.program) || kvr::test::runHost ({ "--user", "--map-root-user", "--mount", "/bin/true" }, setup).status != 0)
        GTEST_SKIP() << "no user and mount namespace to make a small file system in";

    struct Case
    {
        const char* what;
        double seconds;       // of stereo float audio, a MiB each 1.4 s
        std::string reason;   // the whole of standard error
    };
    const auto target = (small / "out.wav").string();
    const Case cases[] = {
        { "full as the render is written out at its end", 1.0,
          "kvr-host: cannot write " + target + ": No space left on device\n" },
        { "full while the render runs", 4.0,
          "kvr-host: rendering: writing " + target + " failed: No space left on device\n" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto a = (folder / "a.wav").string();
        ASSERT_TRUE (kvr::test::writeAudio (juce::File (a), kvr::test::makeMusic (int64_t (c.seconds * rate), 2, rate, 54), rate));
        auto args = inNamespace;
        args.insert (args.end(), { "compare", a, a, "--render", target, "--monitor", "b" });
        const auto run = kvr::test::runHost (args, setup);
        ASSERT_NE (run.status, 99) << "no tmpfs could be mounted: " << run.err;
        EXPECT_EQ (run.status, 1);
        EXPECT_EQ (run.err, c.reason);
        std::ifstream left (listing);
        EXPECT_EQ (std::string (std::istreambuf_iterator<char> (left), {}), "") << "left on the file system";
    }
}

/** Binds a socket at path, as a program that serves one there does. */
void makeSocket (const std::string& path)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT (path.size(), sizeof (address.sun_path));
    std::memcpy (address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ (::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0) << std::strerror (errno);
    ::close (fd);
}

/** Writes bytes through the render file's stream, as a writer does. */
void writeThrough (kvr::host::RenderFile& file, const std::string& bytes)
{
    auto stream = file.createStream();
    ASSERT_TRUE (stream->write (bytes.data(), bytes.size()));
}

// What stands at the target, or the target's folder, changes between the
// check and the put in place: by hand while a render runs, or by someone
// racing it. The render is made and put in place in the folder opened when
// it began, and refused where that folder, or what was at the target, is no
// longer what it was: a render never lands on a clip's file by a folder
// swapped for a link, nor replaces a FIFO or a socket. Both file roads.
TEST (RenderTarget, WhatChangedBeforeTheRenderIsPutInPlaceIsRefused)
{
    const kvr::test::TempHome home;
    const fs::path base = home.base().getChildFile ("race").getFullPathName().toStdString();
    const auto clips = base / "clips", folder = base / "d", target = folder / "take.wav";
    const std::string clipBytes = "the clip's own bytes\n", rendered = "the render\n";

    struct Case
    {
        const char* what;
        bool oldFile;                        // a file stood at the target when the render began
        std::function<void()> change;        // between the writing and the put in place
        std::string refusal;                 // empty: put in place
        bool unnamed = true;                 // the file road
    };
    const auto swapFolder = [&] {
        fs::rename (folder, base / "d.old");
        fs::create_directory_symlink (clips, folder);
    };
    const auto fifo = [&] { fs::remove (target); ::mkfifo (target.c_str(), 0644); };
    const auto socket = [&] { fs::remove (target); makeSocket (target.string()); };
    const auto linkToClip = [&] { fs::remove (target); fs::create_symlink (clips / "take.wav", target); };
    const auto otherFile = [&] { fs::remove (target); std::ofstream (target) << "another file\n"; };
    const Case cases[] = {
        { "nothing changed, a new file", false, [] {}, "" },
        { "nothing changed, a file replaced", true, [] {}, "" },
        { "the old file removed meanwhile: written where nothing is", true, [&] { fs::remove (target); }, "" },
        { "its folder swapped for a link to the clip's folder", false, swapFolder,
          "its folder " + folder.string() + " was moved or replaced while the render ran" },
        { "its folder swapped, the named file's road", true, swapFolder,
          "its folder " + folder.string() + " was moved or replaced while the render ran", false },
        { "a FIFO put where nothing was", false, fifo, "a FIFO (named pipe) was put there while the render ran" },
        { "a FIFO put in the old file's place", true, fifo, "it was replaced by a FIFO (named pipe) while the render ran" },
        { "a socket put at the target, the named file's road", false, socket, "a socket was put there while the render ran",
          false },
        { "a link to the clip in the old file's place", true, linkToClip,
          "it was replaced by a symbolic link while the render ran" },
        { "another file in the old file's place: replaced, as the user asked", true, otherFile, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        fs::remove_all (base);
        fs::create_directories (clips);
        fs::create_directories (folder);
        std::ofstream (clips / "take.wav") << clipBytes;
        if (c.oldFile)
            std::ofstream (target) << "a file the user had here\n";

        kvr::host::RenderFile::allowUnnamedFiles (c.unnamed);
        std::string error;
        auto file = kvr::host::RenderFile::open (target.string(), error);
        kvr::host::RenderFile::allowUnnamedFiles (true);
        ASSERT_NE (file, nullptr) << error;
        writeThrough (*file, rendered);
        c.change();
        auto changed = folderState (folder);
        for (auto entry = changed.begin(); entry != changed.end();)
            entry = entry->first.rfind (".take.wav.", 0) == 0 ? changed.erase (entry) : std::next (entry);
        const bool placed = file->finish (error);
        file.reset();

        EXPECT_EQ (placed, c.refusal.empty());
        EXPECT_EQ (error, c.refusal);
        std::ifstream clip (clips / "take.wav");
        EXPECT_EQ (std::string (std::istreambuf_iterator<char> (clip), {}), clipBytes) << "the clip as it was";
        auto after = folderState (folder);
        if (placed)
        {
            std::ifstream written (target);
            EXPECT_EQ (std::string (std::istreambuf_iterator<char> (written), {}), rendered);
            after.erase ("take.wav");
        }
        auto expected = changed;
        expected.erase (placed ? "take.wav" : "");
        EXPECT_EQ (after, expected) << "nothing left beside the target";
        if (fs::exists (base / "d.old"))
        {
            EXPECT_EQ (folderState (base / "d.old").size(), c.oldFile ? 1u : 0u) << "nothing left where the render began";
        }
    }
}

// Where the file system makes no unnamed files, the hidden named file is
// removed by every signal that ends the process and that comes from outside
// it or from a limit, and the process ends by that signal, as a shell
// expects. Only SIGKILL leaves it.
TEST (RenderTarget, TheNamedFileIsRemovedByEverySignalThatEndsTheProcess)
{
    const kvr::test::TempHome home;
    const fs::path folder = home.base().getChildFile ("signals").getFullPathName().toStdString();
    fs::create_directories (folder);
    const auto target = (folder / "out.wav").string();

    // Opens the named file, writes into it and is ended: by the signal, or
    // by the file-size limit (SIGXFSZ) that the write runs past.
    const auto renderUntil = [&target] (int signal) {
        ::signal (signal, SIG_DFL);
        kvr::host::RenderFile::allowUnnamedFiles (false);
        std::string error;
        auto file = kvr::host::RenderFile::open (target, error);
        if (file == nullptr)
            std::_Exit (3);
        if (signal == SIGXFSZ)
        {
            const rlimit small { 4096, 4096 };
            ::setrlimit (RLIMIT_FSIZE, &small);
            auto stream = file->createStream();
            const std::string block (1 << 20, 'x');   // one chunk: written out at once
            stream->write (block.data(), block.size());
            std::_Exit (4);
        }
        ::raise (signal);
        std::_Exit (5);
    };
    for (const int signal : { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXFSZ, SIGABRT,
                              SIGRTMIN + 3 })
    {
        SCOPED_TRACE (strsignal (signal));
        EXPECT_EXIT (renderUntil (signal), ::testing::KilledBySignal (signal), "");
        EXPECT_EQ (folderState (folder), (std::map<std::string, std::string> {})) << "left in the folder";
    }
}

} // namespace
