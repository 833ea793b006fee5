// The player runs on JUCE's message manager (timers, change messages): the
// tests run with it, headless; no window is opened.

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
// JUCE is built without the thread checker's instrumentation and ends its
// threads by polling a flag instead of joining them: at shutdown the checker
// takes JUCE deleting its finished timer thread for a race.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:juce::DeletedAtShutdown::deleteAll\n";
}
#endif

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
