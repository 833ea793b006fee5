// The window tests' main: a virtual X server of their own for the whole run,
// JUCE's GUI layer held for the process (as a host that uses JUCE holds it),
// and the players on the null device.

#include "tests/support/JuceShutdownRaces.h"
#include "tests/window/support/XErrors.h"
#include "tests/window/support/Xvfb.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return kvr::test::juceShutdownRaces;
}
#endif

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    if (::testing::GTEST_FLAG (list_tests))
        return RUN_ALL_TESTS();

    const kvr::test::Xvfb server;
    if (server.display().empty())
    {
        std::fprintf (stderr, "no X server for the window tests: %s\n", server.error().c_str());
        return 1;
    }
    setenv ("DISPLAY", server.display().c_str(), 1);
    setenv ("KVR_AUDIO_DEVICE", "null", 1);
    kvr::test::keepGoingOnXErrors();

    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    return result;
}
