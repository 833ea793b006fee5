/*
 * Describes each direct entry of a folder as text keyed by its name, so that snapshots taken
 * before and after a run can be compared entry by entry. It also finds, once per process, the
 * words that run a program without root's privileges, trying unshare once through runHost before
 * offering it.
 */
#include "tests/host/support/FolderState.h"

#include "tests/host/support/HostRun.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <unistd.h>

namespace kvr::test
{

std::map<std::string, std::string> folderState (const std::filesystem::path& folder)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator (folder))
    {
        std::string what;
        // symlink_status rather than status, so a link is described as a link with its target text
        // and is never followed.
        switch (entry.symlink_status().type())
        {
            case fs::file_type::regular:
            {
                std::ifstream in (entry.path(), std::ios::binary);
                const std::string bytes (std::istreambuf_iterator<char> (in), {});
                // A file shorter than four bytes shows all of its bytes, since substr stops at the
                // end.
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

const std::optional<std::vector<std::string>>& unprivilegedLauncher()
{
    // A static local: the probe runs on the first call only, and every later call returns the same
    // stored answer.
    static const auto launcher = [] () -> std::optional<std::vector<std::string>> {
        if (::geteuid() != 0)
            return std::vector<std::string> {};
        RunSetup setup;
        setup.program = "/usr/bin/unshare";
        // A trial run of unshare --user /bin/true; a missing unshare or a nonzero status means no
        // user namespace can be had.
        if (! std::filesystem::exists (setup.program) || runHost ({ "--user", "/bin/true" }, setup).status != 0)
            return std::nullopt;
        return std::vector<std::string> { setup.program, "--user" };
    }();
    return launcher;
}

} // namespace kvr::test
