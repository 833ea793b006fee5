#pragma once

// What the tests of a render's target need: what a folder holds, entry by
// entry, to see that nothing in it changed, and a way to run a program as a
// user without root's privileges, for whom permission bits hold.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvr::test
{

/** Every entry of a folder by name, as what it is: a regular file by its
    size, its first bytes and a hash of them all, a link with where it leads,
    or its kind. */
std::map<std::string, std::string> folderState (const std::filesystem::path& folder);

/** The words to put before a program's path and arguments to run it without
    root's privileges. Root may write any file: a run that must meet a file
    the user may not write runs as root without its privileges, in a user
    namespace of its own (root's files are then its own, their permission
    bits hold for it). Empty when the test does not run as root; nullopt when
    no user namespace can be had. */
const std::optional<std::vector<std::string>>& unprivilegedLauncher();

} // namespace kvr::test
