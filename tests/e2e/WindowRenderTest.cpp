// kvr-host window's render, as a user's console meets it: a target that must
// not be replaced (a clip's own file under any name, a FIFO, a device, a
// folder, a file the user may not write) is refused and left as it was;
// another is written, through a link too, and the command answers "ok" only
// once the file is whole. A render that fails (a clip damaged since the
// window opened) or is cut short (the window's close button) says so and
// leaves the old file; quit and the end of input wait for it to end. A name
// JUCE cannot carry is refused; a folder swapped, or a FIFO or a socket put
// at the target, while the render ran is refused where it would be put in
// place; a signal that ends the window leaves nothing, on the road of the
// hidden named file too.

#include "host/compare/Printable.h"
#include "tests/e2e/support/HostConsole.h"
#include "tests/host/support/FolderState.h"
#include "tests/host/support/HostRun.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"
#include "tests/window/support/Xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kvr::test
{
namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string oldContent = "a file the user had here\n";

/** The answer to the console's command, the line "ok COMMAND" or "error:
    COMMAND: why", printed from line from on; empty when none comes. */
std::string answerTo (HostConsole& host, const std::string& command, size_t from,
                      std::chrono::milliseconds timeout = 60s)
{
    const auto shown = host::printable (command);
    return host.waitFor (from, [&] (const std::string& line) {
                   return line == "ok " + shown || line.rfind ("error: " + shown + ":", 0) == 0;
               }, timeout)
        .value_or ("");
}

/** Waits, up to 30 s, for the plug-in's log under home to hold a line with
    text. Nothing prints while a render runs, and the console waits for it:
    the log is where its start shows. */
bool loggedSoon (const TempHome& home, const std::string& text)
{
    const auto log = home.base().getChildFile ("state/KELVARO/ptsl.log");
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for (10ms))
        if (log.loadFileAsString().contains (text))
            return true;
    return false;
}

/** Makes the atoms of the window manager's protocols on the display, as a
    desktop's window manager has made them: JUCE takes them from the server
    only if they are there when it starts, and a window it made without them
    takes no request to close. */
void makeWindowManagerAtoms (const std::string& display)
{
    if (auto* x = XOpenDisplay (display.c_str()))
    {
        for (const auto* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS" })
            XInternAtom (x, name, False);
        XCloseDisplay (x);
    }
}

/** Asks the top-level window titled title to close, as a window manager
    does when its close button is pressed (WM_DELETE_WINDOW); false when
    there is no such window. */
bool pressCloseButton (const std::string& display, const std::string& title)
{
    auto* x = XOpenDisplay (display.c_str());
    if (x == nullptr)
        return false;
    Window root = 0, parent = 0, *children = nullptr, found = 0;
    unsigned int count = 0;
    if (XQueryTree (x, DefaultRootWindow (x), &root, &parent, &children, &count) != 0)
        for (unsigned int i = 0; i < count && found == 0; ++i)
        {
            // JUCE names its windows in UTF-8, which XFetchName does not read.
            XTextProperty name {};
            if (XGetWMName (x, children[i], &name) != 0 && name.value != nullptr)
            {
                found = std::string (reinterpret_cast<const char*> (name.value), name.nitems) == title ? children[i] : 0;
                XFree (name.value);
            }
        }
    if (children != nullptr)
        XFree (children);
    if (found != 0)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = found;
        event.xclient.message_type = XInternAtom (x, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) XInternAtom (x, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent (x, found, False, NoEventMask, &event);
        XSync (x, False);
    }
    XCloseDisplay (x);
    return found != 0;
}

TEST (KvrHostWindowRender, WhatMustNotBeReplacedIsRefusedAndAnyOtherTargetIsWritten)
{
    TempHome home;
    const Xvfb display;
    ASSERT_FALSE (display.display().empty()) << "Xvfb did not start";
    const fs::path folder = home.base().getChildFile ("render").getFullPathName().toStdString();
    fs::create_directories (folder);
    const auto in = [&folder] (const std::string& name) { return (folder / name).string(); };
    const auto a = in ("a.wav"), b = in ("b.wav");
    auto music = makeMusic (std::int64_t (rate), 2, rate, 61);
    ASSERT_TRUE (writeAudio (juce::File (a), music, rate));
    music.applyGain (0.5f);
    ASSERT_TRUE (writeAudio (juce::File (b), music, rate));

    // Without root's privileges where it can be had: a file the user may not
    // write is then one.
    const auto& launcher = unprivilegedLauncher();
    const bool unprivileged = ::geteuid() != 0 || launcher.has_value();
    const auto errors = home.base().getChildFile ("stderr.txt");
    HostConsole host ({ "window", "--session", home.base().getChildFile ("Render").getFullPathName().toStdString(),
                        "--clip", "Mix A", a, "--clip", "Mix B", b + "@96000" },
                      display.display(), errors.getFullPathName().toStdString(), { "KVR_AUDIO_DEVICE=null" },
                      launcher.value_or (std::vector<std::string> {}));
    ASSERT_TRUE (host.started());
    ASSERT_TRUE (host.waitForPrefix (0, "kvr-host: window open", 60s)) << host.transcript() << errors.loadFileAsString();
    ASSERT_TRUE (host.command ("select 0 48000 \"Mix A\"")) << host.transcript();

    struct Case
    {
        const char* what;
        std::function<void()> make;   // puts the target in the folder beside a.wav and b.wav
        std::string target;
        std::string refusal;          // after "cannot write TARGET: "; empty: written
        std::string written;          // the entry that holds the render after
        bool needsRoot = false;
        bool needsUnprivileged = false;
    };
    const auto other = [&in] { std::ofstream (in ("other.wav")) << oldContent; };
    const Case cases[] = {
        { "clip A's own file", [] {}, a, "it is the same file as the clip on \"Mix A\" (" + a + ")", "" },
        { "a hard link to clip B's file", [&] { fs::create_hard_link (b, in ("hard.wav")); }, in ("hard.wav"),
          "it is the same file as the clip on \"Mix B\" (" + b + ")", "" },
        { "a symbolic link to clip A's file", [&] { fs::create_symlink ("a.wav", in ("link.wav")); }, in ("link.wav"),
          "it is the same file as the clip on \"Mix A\" (" + a + ")", "" },
        { "a FIFO", [&] { ::mkfifo (in ("fifo").c_str(), 0644); }, in ("fifo"), "it is a FIFO (named pipe)", "" },
        { "a character device", [&] { ASSERT_EQ (::mknod (in ("null").c_str(), S_IFCHR | 0666, makedev (1, 3)), 0); },
          in ("null"), "it is a character device", "", true },
        { "a folder", [&] { fs::create_directory (in ("dir")); }, in ("dir"), "it is a folder", "" },
        { "a write-protected file",
          [&] {
              std::ofstream (in ("mine.wav")) << oldContent;
              fs::permissions (in ("mine.wav"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
          },
          in ("mine.wav"), "it is write-protected (Permission denied)", "", false, true },
        { "a symbolic link to another file is written through",
          [&] { other(); fs::create_symlink ("other.wav", in ("link.wav")); }, in ("link.wav"), "", "other.wav" },
        // Read as characters, C0 AF is a '/': the render went to up.wav.
        { "a name JUCE cannot carry", [] {}, in ("x\xc0\xaf..\xc0\xafup.wav"),
          "its name holds bytes that are not UTF-8 and that KELVARO cannot carry (an overlong form, or a sequence "
          "that breaks off): give another name", "" },
        // Read as characters, a Latin-1 é at the end is a blank: the render
        // went to "e".
        { "a name that is not UTF-8 is written as named", [] {}, in ("caf\xe9"), "", "caf\xe9" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if ((c.needsRoot && ::geteuid() != 0) || (c.needsUnprivileged && ! unprivileged))
        {
            std::cout << "skipped without " << (c.needsRoot ? "root" : "a user without root's privileges") << ": "
                      << c.what << "\n";
            continue;
        }
        for (const auto& entry : fs::directory_iterator (folder))
            if (entry.path() != a && entry.path() != b)
                fs::remove_all (entry.path());
        c.make();
        const auto before = folderState (folder);

        const auto command = "render " + c.target;
        const auto answer = answerTo (host, command, host.send (command));
        EXPECT_EQ (answer, host::printable (c.refusal.empty() ? "ok " + command
                                                              : "error: " + command + ": cannot write " + c.target
                                                                    + ": " + c.refusal))
            << host.transcript();

        auto after = folderState (folder);
        if (! c.written.empty())
        {
            ASSERT_EQ (after.count (c.written), 1u);
            // 48000 samples of stereo 32-bit float and their header.
            EXPECT_EQ (after[c.written].rfind ("file of 384", 0), 0u) << after[c.written];
            EXPECT_NE (after[c.written].find ("starting RIFF"), std::string::npos) << "a WAV file, whole";
            after.erase (c.written);
        }
        auto expected = before;
        expected.erase (c.written);
        EXPECT_EQ (after, expected) << "nothing else changed, nothing was left beside the target";
    }
    EXPECT_TRUE (host.command ("quit"));
    EXPECT_EQ (host.waitForExit (60s), 0);
}

TEST (KvrHostWindowRender, ARenderEndsWholeOrLeavesWhatWasThere)
{
    TempHome home;
    const Xvfb display;
    ASSERT_FALSE (display.display().empty()) << "Xvfb did not start";
    makeWindowManagerAtoms (display.display());
    const fs::path folder = home.base().getChildFile ("render").getFullPathName().toStdString();
    const auto clip = (folder / "take.wav").string(), target = (folder / "out.wav").string();
    // 4 s: a preview plays it in as long, ample time for the close button
    // to come while it plays.
    const auto music = makeMusic (std::int64_t (4 * rate), 2, rate, 62);

    struct Case
    {
        const char* what;
        const char* render;                         // render or preview
        std::function<void (HostConsole&)> then;    // right after the command
        std::string answer;                         // its start
        bool whole;                                 // the render took the old file's place
        bool damaged = false;                       // the clip's file is cut short once the window is open
    };
    const auto send = [] (const char* line) { return [line] (HostConsole& host) { host.send (line); }; };
    const Case cases[] = {
        { "quit right after it", "preview", send ("quit"), "ok preview " + target, true },
        { "the end of input right after it", "preview", [] (HostConsole& host) { host.endInput(); },
          "ok preview " + target, true },
        { "the window's close button while it plays", "preview",
          [&display, &home] (HostConsole& host) {
              EXPECT_TRUE (loggedSoon (home, "render: preview")) << "the preview did not start";
              EXPECT_TRUE (pressCloseButton (display.display(), "kvr-host - Render")) << host.transcript();
          },
          "error: preview " + target + ": the window closed ", false },
        { "a clip damaged since the window opened", "render", send ("quit"),
          "error: render " + target + ": reading take.wav failed: ", false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        fs::remove_all (folder);
        fs::create_directories (folder);
        ASSERT_TRUE (writeAudio (juce::File (clip), music, rate));
        std::ofstream (target) << oldContent;
        home.base().getChildFile ("state/KELVARO/ptsl.log").deleteFile();   // this row's lines alone
        const auto errors = home.base().getChildFile ("stderr.txt");
        HostConsole host ({ "window", "--session", home.base().getChildFile ("Render").getFullPathName().toStdString(),
                            "--clip", "Take", clip },
                          display.display(), errors.getFullPathName().toStdString(), { "KVR_AUDIO_DEVICE=null" });
        ASSERT_TRUE (host.started());
        ASSERT_TRUE (host.waitForPrefix (0, "kvr-host: window open", 60s)) << host.transcript() << errors.loadFileAsString();
        if (c.damaged)
            fs::resize_file (clip, fs::file_size (clip) / 2);

        const auto command = std::string (c.render) + " " + target;
        const auto from = host.send (command);
        c.then (host);
        const auto answer = answerTo (host, command, from);
        EXPECT_EQ (answer.substr (0, c.answer.size()), c.answer) << host.transcript();
        EXPECT_EQ (host.waitForExit (60s), 0) << host.transcript();

        const auto state = folderState (folder);
        EXPECT_EQ (state.size(), 2u) << "nothing left beside the target";
        if (c.whole)
            EXPECT_EQ (readAudio (juce::File (target)).getNumSamples(), music.getNumSamples());
        else
            EXPECT_EQ (juce::File (target).loadFileAsString().toStdString(), oldContent);
    }
}

/** A FIFO at which a render of kvr_render_hooks --hold-render waits, once
    written out, before it is put in place. */
class Hold
{
public:
    explicit Hold (std::string fifoPath) : path (std::move (fifoPath)) { ::mkfifo (path.c_str(), 0600); }
    ~Hold() { release(); }

    /** Waits, up to 60 s, for a render to be held there. */
    bool reached()
    {
        // Opening a FIFO for writing without waiting succeeds only once a
        // reader has it open: the render waiting.
        for (const auto deadline = std::chrono::steady_clock::now() + 60s;
             writer < 0 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for (10ms))
            writer = ::open (path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }

    /** Lets the render held go on. */
    void release()
    {
        if (writer < 0)
            return;
        const char go = 1;
        while (::write (writer, &go, 1) < 0 && errno == EINTR)
            continue;
        ::close (writer);
        writer = -1;
    }

private:
    std::string path;
    int writer = -1;
};

/** The window of kvr_render_hooks on a clip of one second, "Take", selected
    whole; its options before "window". */
struct HookedWindow
{
    HookedWindow (const TempHome& home, const Xvfb& display, const std::string& clip, std::vector<std::string> hooks,
                  const std::vector<std::string>& launcher = {})
        : errors (home.base().getChildFile ("stderr.txt"))
    {
        hooks.insert (hooks.end(), { "window", "--session", home.base().getChildFile ("Race").getFullPathName().toStdString(),
                                     "--clip", "Take", clip });
        host = std::make_unique<HostConsole> (hooks, display.display(), errors.getFullPathName().toStdString(),
                                              std::vector<std::string> { "KVR_AUDIO_DEVICE=null" }, launcher,
                                              renderHooksProgram());
    }

    bool open()
    {
        return host->started() && host->waitForPrefix (0, "kvr-host: window open", 60s)
               && host->command ("select 0 48000 \"Take\"");
    }

    std::string trace() const { return host->transcript() + errors.loadFileAsString().toStdString(); }

    juce::File errors;
    std::unique_ptr<HostConsole> host;
};

void makeSocket (const std::string& path)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);
    EXPECT_EQ (::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0) << std::strerror (errno);
    ::close (fd);
}

// While a render runs the user's path may come to name something else: the
// target's folder swapped for a link to the clips' own folder, or a FIFO or a
// socket put at the target. Each is refused where the render would be put in
// place, and the clip's file is as it was. The render is held between its
// pass and its put in place, and the change made there.
TEST (KvrHostWindowRender, ATargetThatChangedWhileTheRenderRanIsRefused)
{
    TempHome home;
    const Xvfb display;
    ASSERT_FALSE (display.display().empty()) << "Xvfb did not start";
    const fs::path base = home.base().getChildFile ("race").getFullPathName().toStdString();
    const auto clips = base / "clips", folder = base / "d", clip = clips / "A.wav";
    fs::create_directories (clips);
    ASSERT_TRUE (writeAudio (juce::File (clip.string()), makeMusic (std::int64_t (rate), 2, rate, 63), rate));
    const auto clipBefore = folderState (clips);
    Hold hold ((base / "hold").string());
    HookedWindow window (home, display, clip.string(), { "--hold-render", (base / "hold").string() });
    ASSERT_TRUE (window.open()) << window.trace();

    struct Case
    {
        const char* what;
        const char* name;               // the target in d
        std::function<void()> change;   // while the render is held
        std::string refusal;            // after "cannot write TARGET: "
    };
    const Case cases[] = {
        { "its folder swapped for a link to the clips' folder", "A.wav",
          [&] {
              fs::rename (folder, base / "d.old");
              fs::create_directory_symlink (clips, folder);
          },
          "its folder " + folder.string() + " was moved or replaced while the render ran" },
        { "a FIFO put at the target", "out.wav", [&] { ::mkfifo ((folder / "out.wav").c_str(), 0644); },
          "a FIFO (named pipe) was put there while the render ran" },
        { "a socket put at the target", "out.wav", [&] { makeSocket ((folder / "out.wav").string()); },
          "a socket was put there while the render ran" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if (fs::is_symlink (folder))   // left by a row before
            fs::remove (folder);
        fs::remove_all (folder);
        fs::remove_all (base / "d.old");
        fs::create_directories (folder);

        const auto target = (folder / c.name).string();
        const auto command = "render " + target;
        const auto from = window.host->send (command);
        ASSERT_TRUE (hold.reached()) << window.trace();
        c.change();
        const auto changed = folderState (folder);
        hold.release();

        EXPECT_EQ (answerTo (*window.host, command, from), "error: " + command + ": cannot write " + target + ": " + c.refusal)
            << window.trace();
        EXPECT_EQ (folderState (clips), clipBefore) << "the clip's file as it was";
        EXPECT_EQ (folderState (folder), changed) << "nothing written, nothing left";
        if (fs::exists (base / "d.old"))
        {
            EXPECT_TRUE (fs::is_empty (base / "d.old")) << "nothing left where the render began";
        }
    }
    EXPECT_TRUE (window.host->command ("quit"));
    EXPECT_EQ (window.host->waitForExit (60s), 0);
}

// Where the file system makes no unnamed files the render goes to a hidden
// file named after the target. A signal that ends the window while it is
// there (sent while the render is held, or SIGXFSZ as it is written past a
// file-size limit) removes it; the window ends by that signal, and the folder
// is as it was.
TEST (KvrHostWindowRender, ASignalThatEndsTheWindowLeavesNoNamedFileBehind)
{
    TempHome home;
    const Xvfb display;
    ASSERT_FALSE (display.display().empty()) << "Xvfb did not start";
    const fs::path folder = home.base().getChildFile ("signals").getFullPathName().toStdString();
    const auto clip = (folder / "take.wav").string(), target = (folder / "out.wav").string();
    const auto hold = home.base().getChildFile ("hold").getFullPathName().toStdString();
    fs::create_directories (folder);
    ASSERT_TRUE (writeAudio (juce::File (clip), makeMusic (std::int64_t (rate), 2, rate, 64), rate));
    std::ofstream (target) << oldContent;
    const auto before = folderState (folder);

    for (const int signal : { SIGQUIT, SIGUSR1, SIGALRM, SIGXFSZ })
    {
        SCOPED_TRACE (strsignal (signal));
        // The render is held until the signal, or is written past 64 KiB.
        const bool limited = signal == SIGXFSZ;
        Hold held (hold);
        HookedWindow window (home, display, clip, { "--named-render-files", "--hold-render", hold },
                             limited ? std::vector<std::string> { "/bin/sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh" }
                                     : std::vector<std::string> {});
        ASSERT_TRUE (window.open()) << window.trace();
        window.host->send ("render " + target);
        if (! limited)
        {
            ASSERT_TRUE (held.reached()) << window.trace();
            const auto hidden = folderState (folder);
            EXPECT_EQ (hidden.size(), before.size() + 1) << "the render in a hidden file beside the target";
            window.host->signal (signal);
        }
        EXPECT_EQ (window.host->waitForExit (60s), 128 + signal) << window.trace();
        EXPECT_EQ (folderState (folder), before);
        fs::remove (hold);
    }
}

// Memory refused on the window's message thread, here as a render is put in
// place, ended the process by std::terminate and left the hidden named file.
// The window says why and ends at once; the render's file goes with it.
TEST (KvrHostWindowRender, MemoryRefusedOnTheMessageThreadEndsTheWindowWithTheReason)
{
    TempHome home;
    const Xvfb display;
    ASSERT_FALSE (display.display().empty()) << "Xvfb did not start";
    const fs::path folder = home.base().getChildFile ("memory").getFullPathName().toStdString();
    const auto clip = (folder / "take.wav").string(), target = (folder / "out.wav").string();
    fs::create_directories (folder);
    ASSERT_TRUE (writeAudio (juce::File (clip), makeMusic (std::int64_t (rate), 2, rate, 65), rate));
    std::ofstream (target) << oldContent;
    const auto before = folderState (folder);

    HookedWindow window (home, display, clip, { "--named-render-files", "--no-memory-to-put-in-place" });
    ASSERT_TRUE (window.open()) << window.trace();
    window.host->send ("render " + target);
    EXPECT_EQ (window.host->waitForExit (60s), 1) << window.trace();
    EXPECT_EQ (window.errors.loadFileAsString().toStdString(), "kvr-host: Not enough memory to keep the window open\n");
    EXPECT_EQ (folderState (folder), before);
}

} // namespace
} // namespace kvr::test
