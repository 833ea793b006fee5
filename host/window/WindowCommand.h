#pragma once

#include <string>
#include <vector>

namespace kvr::host
{

/** `kvr-host window`: the plug-in's view in a window of the host's own,
    with a strip of the timeline and a console on standard input; the exit
    status: 0, 1 when something could not be opened, 2 usage. On the message
    thread, before JUCE first talks to the X server. */
int runWindow (const std::vector<std::string>& args);

} // namespace kvr::host
