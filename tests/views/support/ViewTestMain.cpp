// The view tests' main: one JUCE GUI initialiser and one look and feel for the
// whole process, no display.

#include "tests/views/support/ViewTesting.h"
#include "ui/link/ProToolsLink.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kvr::viewtest
{
namespace
{
    kvr::KvrLookAndFeel* processLook = nullptr;
} // namespace

kvr::KvrLookAndFeel& look()
{
    jassert (processLook != nullptr);
    return *processLook;
}
} // namespace kvr::viewtest

int main (int argc, char** argv)
{
    // Headless whatever the shell holds, so a render never depends on a display.
    // Not unset: JUCE takes an unset DISPLAY for ":0.0", which may be a virtual
    // server another test started, and ends the process when that one goes.
    // No server listens on the last display number.
    setenv ("DISPLAY", ":65535", 1);
    ::testing::InitGoogleTest (&argc, argv);

    const juce::ScopedJuceInitialiser_GUI juce;
    int result = 0;
    {
        kvr::KvrLookAndFeel look;
        juce::LookAndFeel::setDefaultLookAndFeel (&look);
        kvr::viewtest::processLook = &look;
        result = RUN_ALL_TESTS();
        // A link thread of the last test may still post its reply: the
        // poster is closed before JUCE's message queue goes, as the view
        // container closes it in a host.
        kvr::ProToolsLink::closeReplies();
        kvr::viewtest::processLook = nullptr;
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }
    return result;
}
