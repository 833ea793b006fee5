// kvr-host compare --render against whatever may stand at its path: A or B
// under any name, links, a FIFO, a device, a folder, a long name. The render
// is put in its target's place by a rename, which replaces anything but a
// folder; what must not be replaced is refused before anything is read, and
// then every file in the folder is as it was.

#include "tests/host/support/HostRun.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

constexpr double rate = 48000.0;

/** Every entry of a folder by name, as what it is: a regular file by its
    size, its first bytes and a hash of them all, a link with where it leads,
    or its kind. */
std::map<std::string, std::string> snapshot (const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator (folder))
    {
        std::string what;
        switch (entry.symlink_status().type())
        {
            case fs::file_type::regular:
            {
                std::ifstream in (entry.path(), std::ios::binary);
                const std::string bytes (std::istreambuf_iterator<char> (in), {});
                what = "file of " + std::to_string (bytes.size()) + " bytes starting " + bytes.substr (0, 4) + ", hash "
                       + std::to_string (std::hash<std::string>() (bytes));
                break;
            }
            case fs::file_type::symlink: what = "link to " + fs::read_symlink (entry.path()).string(); break;
            case fs::file_type::directory: what = "folder"; break;
            case fs::file_type::fifo: what = "FIFO"; break;
            case fs::file_type::character: what = "character device"; break;
            default: what = "other"; break;
        }
        entries[entry.path().filename().string()] = what;
    }
    return entries;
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
    };
    const auto refused = [] (const std::string& target, const std::string& why) {
        return "kvr-host: cannot write " + target + ": " + why + "\n";
    };
    const auto symlink = [&in] (const char* to, const char* name) { return [=] { fs::create_symlink (to, in (name)); }; };
    const auto other = [&in] { std::ofstream (in ("other.wav")) << "a file the user had here\n"; };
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
        fs::remove_all (folder);
        fs::create_directories (folder);
        ASSERT_TRUE (kvr::test::writeAudio (juce::File (a), musicA, rate));
        ASSERT_TRUE (kvr::test::writeAudio (juce::File (b), musicB, rate));
        c.make();
        const auto before = snapshot (folder);

        const auto run = kvr::test::runHost ({ "compare", a, b, "--render", c.target, "--monitor", "diff" }, setup);
        ASSERT_FALSE (run.hung);
        EXPECT_EQ (run.status, c.status);
        EXPECT_EQ (run.err, c.err);
        EXPECT_EQ (run.out.empty(), c.status != 0) << run.out;

        // Nothing else in the folder changed, nothing was added, nothing was
        // left beside the target.
        auto after = snapshot (folder);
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

} // namespace
