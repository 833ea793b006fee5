// kvr-host window as a person or a script meets it: the plug-in's view opens
// under the host's strip on a virtual display, the console's commands answer,
// the strip takes a click on a clip, and the window closes cleanly.

#include "host/window/Console.h"
#include "host/window/WindowOptions.h"
#include "tests/e2e/support/HostConsole.h"
#include "tests/host/support/HostRun.h"
#include "tests/support/OutOfMemory.h"
#include "tests/window/support/Xvfb.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

namespace kvr::test
{
namespace
{
using namespace std::chrono_literals;

TEST (WindowOptions, AClipsPositionIsSamplesOrSecondsAfterItsLastAt)
{
    constexpr std::int64_t end = std::int64_t (1) << 53;   // the host's timeline's end
    struct Case
    {
        const char* text;
        const char* file;
        std::optional<std::int64_t> at48k;   // none: past the timeline's end
    };
    const Case cases[] = {
        { "mix.wav", "mix.wav", 0 },
        { "mix.wav@1440000", "mix.wav", 1440000 },
        { "mix.wav@30s", "mix.wav", 1440000 },
        { "mix.wav@1.5s", "mix.wav", 72000 },
        { "take@home.wav@0", "take@home.wav", 0 },
        { "take@home.wav", "take@home.wav", 0 },   // not a position: part of the name
        { "mix.wav@-5", "mix.wav@-5", 0 },
        { "mix.wav@s", "mix.wav@s", 0 },
        { "@30s", "@30s", 0 },
        // At the timeline's end and past it: none wraps round, none reads as 0.
        { "mix.wav@9007199254740992", "mix.wav", end },
        { "mix.wav@9007199254740993", "mix.wav", std::nullopt },
        { "mix.wav@9223372036854775807", "mix.wav", std::nullopt },
        { "mix.wav@99999999999999999999999", "mix.wav", std::nullopt },
        { "mix.wav@-99999999999999999999999", "mix.wav@-99999999999999999999999", 0 },
        { "mix.wav@187649984473.77s", "mix.wav", 9007199254740959 },
        { "mix.wav@187649984473.78s", "mix.wav", std::nullopt },
        { "mix.wav@99999999999999999999999s", "mix.wav", std::nullopt },
    };
    for (const auto& c : cases)
    {
        const auto [file, position] = host::splitClipText (c.text);
        EXPECT_EQ (file, c.file) << c.text;
        EXPECT_EQ (position.at (48000.0), c.at48k) << c.text;
    }

    std::string error;
    EXPECT_FALSE (host::parseWindowOptions ({ "--clip", "Mix v1" }, error));
    EXPECT_FALSE (host::parseWindowOptions ({ "--session" }, error));
    EXPECT_FALSE (host::parseWindowOptions ({ "--size", "3" }, error));
    EXPECT_EQ (error, "unknown argument --size");
    const auto options = host::parseWindowOptions ({ "--session", "/tmp/Review", "--clip", "Mix v2", "/b.wav@30s" }, error);
    ASSERT_TRUE (options);
    ASSERT_EQ (options->clips.size(), 1u);
    EXPECT_EQ (options->clips[0].track, "Mix v2");
    EXPECT_EQ (options->clips[0].file.getFullPathName(), "/b.wav");
    EXPECT_EQ (options->clips[0].position.at (44100.0), 1323000);
}

// The console takes lines as the bytes they are, runs them one at a time,
// and refuses, with why, a line too long, a line holding a NUL byte (which
// would cut it short), and a line that finds no room behind the command that
// runs, so that input sent faster than commands end holds little memory.
TEST (WindowConsole, RunsLinesAsTheirBytesAndRefusesWhatItCannotHold)
{
    struct Refusal
    {
        std::string shown, why;
    };
    std::vector<std::string> ran;
    std::vector<Refusal> refused;
    std::function<void()> finishRunning;   // the command that runs, held until called
    host::Console console (
        [&] (const std::string& line, std::function<void()> done) {
            ran.push_back (line);
            finishRunning = std::move (done);
        },
        [&] (const std::string& shown, const std::string& why) { refused.push_back ({ shown, why }); }, [] {});
    const auto take = [&console] (const std::string& bytes) {
        console.take (bytes.data(), bytes.size());
        console.next();
    };
    const auto finish = [&finishRunning] {
        auto done = std::move (finishRunning);
        finishRunning = {};
        if (done)
            done();
    };

    // Bytes that are not UTF-8 arrive as they were sent: read as characters,
    // a Latin-1 é at a line's end is a blank, and trimmed.
    take ("  render /x/caf\xe9  \r\n# a comment\n\n");
    ASSERT_EQ (ran, std::vector<std::string> { "render /x/caf\xe9" });
    EXPECT_EQ (host::consoleArgument (ran[0]), "/x/caf\xe9");
    EXPECT_EQ (host::consoleArgument ("render \"/x/Mix v1.wav\""), "/x/Mix v1.wav");
    finish();

    struct Case
    {
        const char* what;
        std::string input;
        std::string shown;   // empty: runs
        std::string why;
    };
    const std::string longLine = "select " + std::string (20000, '9');
    const Case cases[] = {
        { "a NUL byte: nothing of the line runs", std::string ("select 0 4\0" "8000\n", 16),
          std::string ("select 0 4\0" "8000", 15), "the line holds a NUL byte, and nothing of it was run" },
        { "longer than a line can be: its beginning shown", longLine + "\n", longLine.substr (0, 64) + "...",
          "the line is longer than 16384 bytes, and nothing of it was run" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ran.clear();
        refused.clear();
        take (c.input);
        EXPECT_TRUE (ran.empty());
        ASSERT_EQ (refused.size(), 1u);
        EXPECT_EQ (refused[0].shown, c.shown);
        EXPECT_EQ (refused[0].why, c.why);
    }

    // While a command runs, lines wait up to the bound; those beyond it are
    // refused at once, whatever their number, and those that waited run in
    // order once it ends.
    ran.clear();
    refused.clear();
    take ("wait-log never\n");
    ASSERT_EQ (ran.size(), 1u);
    std::string flood;
    const size_t sent = 100000;
    for (size_t i = 0; i < sent; ++i)
        flood += "select " + std::to_string (i) + " 1\n";
    take (flood);
    EXPECT_EQ (console.waiting(), host::Console::linesWaitingAtMost);
    ASSERT_EQ (refused.size(), sent - host::Console::linesWaitingAtMost);
    EXPECT_EQ (refused[0].shown, "select " + std::to_string (host::Console::linesWaitingAtMost) + " 1");
    EXPECT_EQ (refused[0].why, "4096 lines, or 1 MiB of them, wait already for the command that runs, the most the "
                               "console holds; nothing of it was run");
    for (size_t i = 0; i < host::Console::linesWaitingAtMost; ++i)
        finish();
    EXPECT_EQ (ran.size(), 1 + host::Console::linesWaitingAtMost);
    EXPECT_EQ (ran.back(), "select " + std::to_string (host::Console::linesWaitingAtMost - 1) + " 1");
    finish();

    // Long lines meet the bound on their bytes first.
    ran.clear();
    refused.clear();
    take ("wait-log never\n");
    const std::string wide = "wait-log " + std::string (16000, 'w') + "\n";
    for (int i = 0; i < 100; ++i)
        take (wide);
    EXPECT_EQ (console.waiting(), host::Console::bytesWaitingAtMost / (wide.size() - 1));
    EXPECT_EQ (refused.size(), 100 - console.waiting());
    EXPECT_EQ (refused[0].shown, wide.substr (0, 64) + "...");
}

TEST (KvrHostWindow, OpensThePluginsViewUnderItsStripAndAnswersTheConsole)
{
    TempHome home;
    const Xvfb display (1920, 1200, false);   // every paint in the shots
    ASSERT_FALSE (display.display().empty()) << "Xvfb did not start";

    const auto take = home.base().getChildFile ("take.wav");
    ASSERT_TRUE (kvr::test::writeAudio (take, makeMusic (96000, 2, 48000.0, 3), 48000.0));
    const auto session = home.base().getChildFile ("Smoke");
    const auto errors = home.base().getChildFile ("stderr.txt");
    HostConsole host ({ "window", "--session", session.getFullPathName().toStdString(), "--clip", "Take",
                        take.getFullPathName().toStdString() + "@48000" },
                      display.display(), errors.getFullPathName().toStdString(), { "KVR_AUDIO_DEVICE=null" });
    ASSERT_TRUE (host.started());

    ASSERT_TRUE (host.waitForPrefix (0, "kvr-host: window open, session \"Smoke\", view 1120 x 780", 60s))
        << host.transcript() << errors.loadFileAsString();
    // The first clip is selected from the start.
    EXPECT_TRUE (host.waitForPrefix (0, "selection 48000..144000 on \"Take\"", 10s)) << host.transcript();
    EXPECT_TRUE (session.getChildFile ("Smoke.ptx").existsAsFile()) << "the session's document is made";

    // The console: the plug-in's log since the window opened, a selection, the
    // refusals.
    auto from = host.send ("wait-log view built in");
    EXPECT_TRUE (host.waitForPrefix (from, "log: ", 60s)) << host.transcript();
    from = host.send ("select 0 48000 \"Take\"");
    EXPECT_TRUE (host.waitForPrefix (from, "selection 0..48000 on \"Take\"", 10s)) << host.transcript();
    EXPECT_TRUE (host.waitForPrefix (from, "ok select", 10s)) << host.transcript();
    EXPECT_FALSE (host.command ("select 0 1 Other"));
    EXPECT_TRUE (host.waitForPrefix (0, "error: select 0 1 Other: no track is called Other", 1s));
    EXPECT_FALSE (host.command ("paint"));

    // A click on the clip in the strip (above the view: negative y) selects it.
    from = host.send ("click 700 -30");
    EXPECT_TRUE (host.waitForPrefix (from, "selection 48000..144000 on \"Take\"", 10s)) << host.transcript();

    // Keys and clicks in the view: the settings drawer opens and closes.
    EXPECT_TRUE (host.command ("click 1096 22")) << host.transcript();
    EXPECT_TRUE (host.command ("key Escape")) << host.transcript();

    const auto shot = juce::File (KVR_E2E_SNAPSHOT_DIR).getChildFile ("window-smoke.png");
    shot.getParentDirectory().createDirectory();
    ASSERT_TRUE (host.command ("shot " + shot.getFullPathName().toStdString())) << host.transcript();
    const auto picture = juce::ImageFileFormat::loadFrom (shot);
    ASSERT_TRUE (picture.isValid());
    // The strip (one track) above the view, both painted.
    const int stripHeight = 76;
    EXPECT_EQ (picture.getWidth(), 1120);
    EXPECT_EQ (picture.getHeight(), stripHeight + 780);
    EXPECT_EQ (picture.getPixelAt (4, 4), juce::Colour (0xff1d2024)) << "the strip's background";
    EXPECT_NE (picture.getPixelAt (250, stripHeight + 22), juce::Colours::black) << "the plug-in's header";

    EXPECT_TRUE (host.command ("quit"));
    EXPECT_EQ (host.waitForExit (60s), 0);
    const auto stderrText = errors.loadFileAsString();
    EXPECT_FALSE (stderrText.contains ("ERROR:") || stderrText.contains ("runtime error")) << stderrText;
}

TEST (KvrHostWindow, EndsAtOnceWithTheReasonWhenItCannotOpen)
{
    TempHome home;
    const Xvfb display;
    ASSERT_FALSE (display.display().empty()) << "Xvfb did not start";
    const auto take = home.base().getChildFile ("take.wav");
    ASSERT_TRUE (kvr::test::writeAudio (take, makeMusic (48000, 2, 48000.0, 4), 48000.0));
    const auto path = take.getFullPathName().toStdString();
    const std::string noServer = ":9999";
    ASSERT_FALSE (juce::File ("/tmp/.X11-unix/X9999").exists()) << "a server on " << noServer;

    struct Case
    {
        const char* what;
        std::string display;   // empty: DISPLAY unset
        std::string clip;      // --clip Take's FILE@POSITION
        std::string reason;    // the whole of standard error
    };
    const auto pastTheEnd = [&path] (const std::string& at) {
        return "kvr-host: Take: " + path + ": at " + at
               + " it would end past the end of the host's timeline (sample 9007199254740992)\n";
    };
    const Case cases[] = {
        { "no DISPLAY", "", path, "kvr-host: no X display (DISPLAY is unset)\n" },
        { "a DISPLAY that names no server", noServer, path, "kvr-host: no X display (DISPLAY is " + noServer + ")\n" },
        { "a position that would overflow", display.display(), path + "@9223372036854775807",
          pastTheEnd ("9223372036854775807") },
        { "a position in seconds past the end", display.display(), path + "@99999999999999999999999s",
          pastTheEnd ("99999999999999999999999s") },
        { "a position in samples past int64", display.display(), path + "@99999999999999999999999",
          pastTheEnd ("99999999999999999999999") },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto errors = home.base().getChildFile ("stderr.txt");
        HostConsole host ({ "window", "--clip", "Take", c.clip }, c.display, errors.getFullPathName().toStdString(),
                          { "KVR_AUDIO_DEVICE=null" });
        ASSERT_TRUE (host.started());
        EXPECT_EQ (host.waitForExit (20s), 1) << host.transcript();
        EXPECT_EQ (errors.loadFileAsString().toStdString(), c.reason);
        EXPECT_EQ (host.transcript(), "");
    }
}

// Under a low limit of open files (ulimit -n 6) the window cannot make its
// session's document, or open what comes after it: it ends at once with the
// system's reason, where it said only what it could not make.
TEST (KvrHostWindow, UnderALowLimitOfOpenFilesItEndsWithTheSystemsReason)
{
    // The sanitizers open files of their own as they check (the process's
    // maps): under six they report checks they could not make.
    if (sanitizedBuild)
        GTEST_SKIP() << "the sanitizers need more open files than the limit leaves";
    TempHome home;
    const Xvfb display;
    ASSERT_FALSE (display.display().empty()) << "Xvfb did not start";
    const auto take = home.base().getChildFile ("take.wav");
    ASSERT_TRUE (kvr::test::writeAudio (take, makeMusic (48000, 2, 48000.0, 6), 48000.0));
    const auto errors = home.base().getChildFile ("stderr.txt");
    // The files this process holds open are no part of the window's count.
    const std::vector<std::string> limited {
        "/usr/bin/python3", "-c",
        "import os, resource, sys; os.closerange (3, 65536); "
        "resource.setrlimit (resource.RLIMIT_NOFILE, (6, 6)); os.execv (sys.argv[1], sys.argv[1:])"
    };
    HostConsole host ({ "window", "--session", home.base().getChildFile ("Limited").getFullPathName().toStdString(),
                        "--clip", "Take", take.getFullPathName().toStdString() },
                      display.display(), errors.getFullPathName().toStdString(), { "KVR_AUDIO_DEVICE=null" }, limited);
    ASSERT_TRUE (host.started());
    EXPECT_EQ (host.waitForExit (60s), 1) << host.transcript();
    const auto said = errors.loadFileAsString().toStdString();
    EXPECT_EQ (said, "kvr-host: cannot make the session document "
                         + home.base().getChildFile ("Limited/Limited.ptx").getFullPathName().toStdString()
                         + ": Too many open files\n");
}

// Under a limit of address space too small for the window (ulimit -v), it
// ran out while it opened or painted: a crash, std::terminate, or a window
// that never showed and ignored the end of its input. It does not open, and
// says why.
TEST (KvrHostWindow, UnderTooSmallAnAddressSpaceItDoesNotOpen)
{
    if (sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    TempHome home;
    const Xvfb display;
    ASSERT_FALSE (display.display().empty()) << "Xvfb did not start";
    const auto take = home.base().getChildFile ("take.wav");
    ASSERT_TRUE (kvr::test::writeAudio (take, makeMusic (48000, 2, 48000.0, 7), 48000.0));
    for (const int mib : { 200, 250, 260, 270, 1000 })
    {
        SCOPED_TRACE (mib);
        const auto errors = home.base().getChildFile ("stderr.txt");
        const auto kib = std::to_string (mib * 1024);
        HostConsole host ({ "window", "--clip", "Take", take.getFullPathName().toStdString() }, display.display(),
                          errors.getFullPathName().toStdString(), { "KVR_AUDIO_DEVICE=null" },
                          { "/bin/sh", "-c", "ulimit -v " + kib + " && exec \"$@\"", "sh" });
        ASSERT_TRUE (host.started());
        EXPECT_EQ (host.waitForExit (60s), 1) << host.transcript();
        EXPECT_EQ (errors.loadFileAsString().toStdString(),
                   "kvr-host: Not enough memory to open the window: its address space is limited to " + std::to_string (mib)
                       + " MiB (ulimit -v " + kib + "), and it needs 1024 MiB\n");
        EXPECT_EQ (host.transcript(), "");
    }
}

TEST (KvrHostWindow, TheConsoleRefusesWhatItCannotDoAndGoesOn)
{
    TempHome home;
    const Xvfb display (1920, 1200);
    ASSERT_FALSE (display.display().empty()) << "Xvfb did not start";
    const auto take = home.base().getChildFile ("take.wav");
    ASSERT_TRUE (kvr::test::writeAudio (take, makeMusic (48000, 2, 48000.0, 5), 48000.0));
    const auto errors = home.base().getChildFile ("stderr.txt");
    HostConsole host ({ "window", "--clip", "Take", take.getFullPathName().toStdString() }, display.display(),
                      errors.getFullPathName().toStdString(), { "KVR_AUDIO_DEVICE=null" });
    ASSERT_TRUE (host.started());
    ASSERT_TRUE (host.waitForPrefix (0, "kvr-host: window open", 60s)) << host.transcript() << errors.loadFileAsString();

    struct Case
    {
        const char* what;
        std::string line;
        std::string answer;   // the start of the line that answers it
    };
    const std::string tooLong = "select " + std::string (100000, '9');
    const Case cases[] = {
        // Its beginning alone is shown: 64 bytes.
        { "a line longer than a command can be", tooLong,
          "error: " + tooLong.substr (0, 64) + "...: the line is longer than 16384 bytes, and nothing of it was run" },
        // X carries 16 bits: 65636 would land at 100.
        { "a click past what X carries", "click 65636 100",
          "error: click 65636 100: 65636 100 is off the screen (1920 x 1200, the view's top left corner at " },
        { "a click above the screen", "click 100 -70000",
          "error: click 100 -70000: 100 -70000 is off the screen (1920 x 1200, the view's top left corner at " },
        // Read to its NUL, it ran as select 0 4.
        { "a line holding a NUL byte", std::string ("select 0 4\0" "8000", 15),
          "error: select 0 4\\x008000: the line holds a NUL byte, and nothing of it was run" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto from = host.send (c.line);
        const auto answer = host.waitFor (from, [] (const std::string& line) {
            return line.rfind ("ok ", 0) == 0 || line.rfind ("error: ", 0) == 0;
        }, 60s);
        ASSERT_TRUE (answer) << host.transcript();
        EXPECT_EQ (answer->substr (0, c.answer.size()), c.answer);
        EXPECT_LT (answer->size(), 200u) << "the answer echoes no more than the line's beginning";
        EXPECT_TRUE (host.command ("select 0 1")) << "the console goes on";
    }
    EXPECT_TRUE (host.command ("quit"));
    EXPECT_EQ (host.waitForExit (60s), 0);
}

} // namespace
} // namespace kvr::test
