#pragma once

#include <string>
#include <vector>

namespace kvr::host
{

/** `kvr-host compare` with the arguments after the command's name; the exit
    status: 0 done, 1 the comparison failed, 2 usage. On the message thread,
    which it runs until the job ends. */
int runCompare (const std::vector<std::string>& args);

} // namespace kvr::host
