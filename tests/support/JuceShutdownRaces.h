#pragma once

// The thread checker's suppressions for JUCE's own shutdown, for the test
// programs that run JUCE's message manager: each returns this from its
// __tsan_default_suppressions.
//
// JUCE is built without the checker's instrumentation and ends its threads by
// polling a flag instead of joining them, so the checker sees no order
// between a thread's last steps and the main thread's shutdown after it has
// ended: JUCE deleting its finished timer thread, and closing the message
// queue that thread last posted to (a timer's message), read as races. The
// link's own threads are not covered by this: their poster is closed before
// JUCE goes, which orders their last post before the shutdown.
namespace kvr::test
{
inline constexpr const char* juceShutdownRaces = "race:juce::DeletedAtShutdown::deleteAll\n"
                                                 "race:juce::MessageManager::doPlatformSpecificShutdown\n";
}
