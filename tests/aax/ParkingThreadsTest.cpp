/*
 * Stress test of the logging hooks: eight threads each log 100 lines through both hooks while
 * twenty instances are opened and closed, each construction setting the hooks again and each close
 * parking a session and starting a watcher. Afterwards the log file must hold every line exactly
 * once.
 */
#include "tests/aax/PluginFixture.h"
#include "ui/link/ProToolsLink.h"

#include <atomic>
#include <map>
#include <thread>

namespace
{
// Threads of other sessions log through both hooks while parameters objects
// are made (each setting both hooks again) and deleted (each parking and
// starting a watcher).
class ParkingThreads : public kvr::test::PluginTest
{
};

TEST_F (ParkingThreads, ConstructionsWhileEightThreadsLogThroughBothHooksLoseNoLine)
{
    constexpr int threads = 8, linesPerHook = 100, constructions = 20;
    // The gate opens first, so the watcher started by each close runs to its end instead of
    // waiting.
    gate->open();
    auto& keeper = open();   // sets the hooks before anyone logs

    std::atomic<int> ready { 0 };
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back ([t, &ready] {
            ++ready;
            // Each logger waits until the main thread adds its own increment, so logging starts
            // together with the constructions.
            while (ready.load() < threads + 1)
                std::this_thread::yield();
            for (int i = 0; i < linesPerHook; ++i)
            {
                kvr::diagLog ("diag " + juce::String (t) + " " + juce::String (i));
                kvr::Session::logger ("session " + juce::String (t) + " " + juce::String (i));
            }
        });
    while (ready.load() < threads)
        std::this_thread::yield();
    ++ready;
    for (int k = 0; k < constructions; ++k)
        close (open());
    for (auto& logger : loggers)
        logger.join();
    close (keeper);

    std::map<juce::String, int> seen;
    for (const auto& line : juce::StringArray::fromLines (kvr::ProToolsLink::logFile().loadFileAsString()))
        if (line.isNotEmpty())
            ++seen[line.fromFirstOccurrenceOf ("  ", false, false)];
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < linesPerHook; ++i)
            for (const char* hook : { "diag ", "session " })
                EXPECT_EQ ((seen[hook + juce::String (t) + " " + juce::String (i)]), 1) << hook << t << " " << i;
}

} // namespace
