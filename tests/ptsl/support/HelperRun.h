#pragma once

// The kvr-ptsl helper of this build, run as the plug-in runs it: a child
// process with its output streams captured.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace kvr::test
{

struct HelperRun
{
    std::string out;   // standard output
    std::string err;   // standard error
    int status = -1;   // exit status; -1 when it did not exit normally
};

/** The helper's path in this build's bundle. */
const char* helperPath();

/** Runs the helper with args (the program name not included), standard input
    empty, and waits for it to end. */
HelperRun runHelper (const std::vector<std::string>& args);

/** A table row's name as gtest takes a test's name: letters, digits and '_'. */
template <typename Row>
std::string rowName (const ::testing::TestParamInfo<Row>& info)
{
    std::string name;
    for (const char* p = info.param.name; *p != 0; ++p)
        name += std::isalnum ((unsigned char) *p) ? *p : '_';
    return name;
}

} // namespace kvr::test
