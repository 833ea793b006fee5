#pragma once

#include <string>
#include <vector>

namespace kvr::host
{

/** `kvr-host serve`: the timeline of two files (or of the demo pair) served
    to the kvr-ptsl helper until standard input ends; the exit status: 0, 1
    when a file cannot be opened or KVR_PTSL_PORT is not a port number, 2
    usage. On the message thread. */
int runServe (const std::vector<std::string>& args);

} // namespace kvr::host
