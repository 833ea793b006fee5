// The link's querySelection against the scripting service: from the call on
// the message thread to the reply there, 200 requests one after another and
// 8 at once (25 rounds), as p50 and p95 of the single request in ms. The
// peer, taking turns with it in the same run, is kvr-ptsl --selection started
// directly and waited for on the calling thread: the difference of the
// medians is what the link adds (its thread, the child runner, the reading,
// the two log lines and the posted reply). Goal: under 5 ms added; p95 under
// 50 ms.
//
//   ./build/bench/kvr_bench --benchmark_filter=LinkQuery
//
// Serves on a free loopback port of the benchmark program's own, exported as
// KVR_PTSL_PORT for the helpers it starts (tests/ptsl/support/TestService.h):
// it runs beside the tests and a kvr-host on the standard port.

#include "ui/link/ProToolsLink.h"

#include "tests/ptsl/support/HelperRun.h"
#include "tests/ptsl/support/TestService.h"
#include "tests/support/StorageFixture.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace juce
{
// One step of JUCE's own message loop: blocks until a message comes and
// dispatches it, as a host's loop does. runDispatchLoopUntil sleeps a
// millisecond between looks, which would be timed as the link's.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
using Clock = std::chrono::steady_clock;
using kvr::ProToolsLink;

constexpr int serialRuns = 200;
constexpr int atOnce = 8;
constexpr int rounds = 25;

void juceOnce()
{
    // This thread is the message thread the replies come to.
    static auto* juce = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juce);
}

double percentile (std::vector<double> milliseconds, double q)
{
    std::sort (milliseconds.begin(), milliseconds.end());
    return milliseconds[(std::size_t) (q * (double) (milliseconds.size() - 1) + 0.5)];
}

void report (benchmark::State& state, const std::vector<double>& link, const std::vector<double>& helper)
{
    state.counters["link_p50_ms"] = percentile (link, 0.50);
    state.counters["link_p95_ms"] = percentile (link, 0.95);
    state.counters["helper_p50_ms"] = percentile (helper, 0.50);
    state.counters["helper_p95_ms"] = percentile (helper, 0.95);
    state.counters["added_p50_ms"] = percentile (link, 0.50) - percentile (helper, 0.50);
    state.counters["requests"] = (double) link.size();
}

struct Setting
{
    kvr::test::TempHome home;   // the link's log goes there
    std::unique_ptr<kvr::test::TestService> service;
};

std::unique_ptr<Setting> serve (benchmark::State& state)
{
    juceOnce();
    auto setting = std::make_unique<Setting>();
    try
    {
        setting->service = std::make_unique<kvr::test::TestService>();
    }
    catch (const std::exception& failure)
    {
        state.SkipWithError (failure.what());
        return nullptr;
    }
    ProToolsLink::setHelperForTests (juce::File (kvr::test::helperPath()));
    return setting;
}

/** Starts count requests at once; the time of each from the call to its reply. */
void linkAtOnce (benchmark::State& state, int count, std::vector<double>& times)
{
    auto replies = std::make_shared<std::vector<double>>();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        ProToolsLink::querySelection ([replies, start, &state] (ProToolsLink::Outcome outcome)
                                      {
                                          if (outcome.in != 48000)
                                              state.SkipWithError (outcome.error.toRawUTF8());
                                          replies->push_back (std::chrono::duration<double, std::milli> (Clock::now() - start).count());
                                      });
    while ((int) replies->size() < count)
        juce::dispatchNextMessageOnSystemQueue (false);
    times.insert (times.end(), replies->begin(), replies->end());
}

/** Starts count helpers at once, each waited for on a thread of its own. */
void helperAtOnce (benchmark::State& state, int count, std::vector<double>& times)
{
    std::vector<double> roundTimes ((std::size_t) count);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back ([&roundTimes, start, i]
                              {
                                  const auto run = kvr::test::runHelper ({ "--selection" });
                                  const auto ms = std::chrono::duration<double, std::milli> (Clock::now() - start).count();
                                  roundTimes[(std::size_t) i] = run.status == 0 ? ms : -1.0;
                              });
    for (auto& thread : threads)
        thread.join();
    for (const auto ms : roundTimes)
    {
        if (ms < 0)
            state.SkipWithError ("kvr-ptsl --selection failed");
        times.push_back (ms);
    }
}

// The link's and the helper's requests take turns, so that both meet the
// same load on a shared machine.
void linkAgainstHelper (benchmark::State& state, int count, int repeats)
{
    const auto setting = serve (state);
    if (setting == nullptr)
        return;
    std::vector<double> link;
    std::vector<double> helper;
    for (auto _ : state)
        for (int i = 0; i < repeats; ++i)
        {
            linkAtOnce (state, count, link);
            helperAtOnce (state, count, helper);
        }
    ProToolsLink::setHelperForTests ({});
    report (state, link, helper);
}

void LinkQuerySerial (benchmark::State& state)
{
    linkAgainstHelper (state, 1, serialRuns);
}

void LinkQueryEightAtOnce (benchmark::State& state)
{
    linkAgainstHelper (state, atOnce, rounds);
}
} // namespace

BENCHMARK (LinkQuerySerial)->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();
BENCHMARK (LinkQueryEightAtOnce)->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();
