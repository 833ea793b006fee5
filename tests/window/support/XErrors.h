#pragma once

// X protocol errors reported instead of ending the process. Xlib's default
// handler exits on any error, and JUCE installs its own only in a standalone
// application: without a window manager, JUCE sets window properties whose
// atoms nobody has made yet, which the server refuses. Call before JUCE
// first talks to the server.

namespace kvr::test
{

void keepGoingOnXErrors();

} // namespace kvr::test
