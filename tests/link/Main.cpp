// The link posts its replies to JUCE's message thread: the tests run with
// JUCE's message manager (headless; no window is opened), and close the
// link's poster before JUCE goes, as the last view container does.

#include "tests/support/JuceShutdownRaces.h"
#include "ui/link/ProToolsLink.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return kvr::test::juceShutdownRaces;
}
#endif

int main (int argc, char** argv)
{
    // Headless: JUCE takes an unset DISPLAY for ":0.0", which may be a virtual
    // server another test started and ends the process when it goes. No
    // server listens on the last display number.
    setenv ("DISPLAY", ":65535", 1);
    ::testing::InitGoogleTest (&argc, argv);
    // Death tests start this program again to run one statement: with the
    // link's threads about, never fork a running copy.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    juce::ScopedJuceInitialiser_GUI juce;
    // JUCE's string pool (behind every JSON key) is made on first use, under
    // a guard the thread checker cannot see in uninstrumented JUCE: made here,
    // before any link thread reads a reply.
    const juce::Identifier made ("KELVARO");
    const int failed = RUN_ALL_TESTS();
    kvr::ProToolsLink::closeReplies();
    return failed;
}
