// What holds for every kind of worker: a thread the system refuses leaves no
// busy flag and throws nothing at the caller; destroying the session while
// all of them run returns once each has stopped.

#include "tests/session/WorkerFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <system_error>
#include <thread>

namespace
{
using namespace kvr;
using X = SessionTestAccess;
using Point = Session::WorkerPoint;

using kvr::test::rate;
constexpr int64_t second = 48000;

struct RefusalCase
{
    const char* what;
    Point start;
    std::function<void (Session&)> ask;    // what needs the thread
    std::function<bool (Session&)> busy;   // the flag a refusal must not leave set
    std::function<bool (Session&)> done;   // the worker's result, once it could run
    const char* text;

    friend void PrintTo (const RefusalCase& c, std::ostream* os)
    {
        *os << c.what;
    }
};

class SessionWorkerThreadsRefused : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P (SessionWorkerThreadsRefused, NoFlagStaysSetAndNothingIsThrown)
{
    const auto& c = GetParam();
    const test::SessionLogLines log;
    Session session;
    const auto a = test::musicCapture (second, 2, rate, 61);
    test::putInSlots (session, a, a);
    std::atomic<bool> refuse { true };
    X::setHook (session, [&] (Point point, int)
    {
        if (point == c.start && refuse.load())
            throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));
    });

    EXPECT_NO_THROW (c.ask (session));
    EXPECT_FALSE (c.busy (session));
    EXPECT_EQ (session.takeLastError(), juce::String (c.text));
    EXPECT_EQ (log.count ("workers: could not start the "), 1) << log.text();

    // Once threads can be had again, the same request starts its worker.
    refuse = false;
    EXPECT_NO_THROW (c.ask (session));
    X::joinWorkers (session);
    EXPECT_FALSE (c.busy (session));
    EXPECT_TRUE (c.done (session));
    EXPECT_TRUE (session.takeLastError().isEmpty());
}

INSTANTIATE_TEST_SUITE_P (
    Session, SessionWorkerThreadsRefused,
    ::testing::Values (
        RefusalCase { "scan", Point::startScanThread,
                      [] (Session& s) { s.startClickScan (B, s.capture (B)); },
                      [] (Session&) { return false; },   // a scan has no busy flag
                      [] (Session& s) { return X::rawClicks (s)[B] != nullptr; },
                      "Could not start the scan of B: the system has no thread to spare." },
        RefusalCase { "channel spectrogram", Point::startSpectrogramThread,
                      [] (Session& s) { s.channelSpectrogram (A, 1); },
                      [] (Session& s) { return (bool) X::spectrogramBusy (s)[A]; },
                      [] (Session& s) { return s.channelSpectrogram (A, 1) != nullptr; },
                      "Could not start the channel spectrogram of A: the system has no thread to spare." },
        RefusalCase { "comparison", Point::startComparisonThread,
                      [] (Session& s) { s.startComparison(); },
                      [] (Session& s) { return s.analysisRunning.load(); },
                      [] (Session& s) { return s.comparison() != nullptr; },
                      "Could not start the comparison: the system has no thread to spare." },
        RefusalCase { "placement search", Point::startSearchThread,
                      [] (Session& s)
                      {
                          const auto b = s.capture (B);
                          const float* inputs[1] = { b->audio.getReadPointer (0) + 1000 };
                          s.previewOffsetFor (b, inputs, 1, 512, 0);
                      },
                      [] (Session& s) { return s.searching.load(); },
                      [] (Session& s)
                      {
                          const auto b = s.capture (B);
                          const float* inputs[1] = { b->audio.getReadPointer (0) + 1000 };
                          return s.previewOffsetFor (b, inputs, 1, 512, 0) == 1000;
                      },
                      "Could not start the placement search: the system has no thread to spare." }),
    [] (const auto& info) { return juce::String (info.param.what).replaceCharacter (' ', '_').toStdString(); });

// A refused search is no answer for its block: the same block asks again.
TEST (SessionWorkerThreads, ARefusedSearchIsSaidAndTriedAgain)
{
    Session session;
    const auto b = test::musicCapture (second, 1, rate, 62);
    std::atomic<bool> refuse { true };
    X::setHook (session, [&] (Point point, int)
    {
        if (point == Point::startSearchThread && refuse.load())
            throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));
    });
    const float* inputs[1] = { b->audio.getReadPointer (0) + 2000 };
    EXPECT_EQ (session.previewOffsetFor (b, inputs, 1, 512, 0), INT64_MIN);
    EXPECT_EQ (session.searchOutcome.load(), Session::SearchOutcome::notStarted);
    refuse = false;
    EXPECT_EQ (session.previewOffsetFor (b, inputs, 1, 512, 0), INT64_MIN);
    X::joinWorkers (session);
    EXPECT_EQ (session.previewOffsetFor (b, inputs, 1, 512, 0), 2000);
}

// Every worker is under way (each has passed its start and been let go
// together) when another thread lets the session go: the destructor returns
// once all have stopped, and the comparison says it was cancelled.
TEST (SessionWorkerThreads, DestroyedWhileEveryWorkerRuns)
{
    const test::SessionLogLines log;
    auto session = std::make_unique<Session>();
    auto& s = *session;

    constexpr int kinds = 5;   // two scans, a channel spectrogram, the comparison, the search
    std::mutex lock;
    std::condition_variable changed;
    int begun = 0;
    const auto arrive = [&]
    {
        std::unique_lock<std::mutex> hold (lock);
        ++begun;
        changed.notify_all();
        changed.wait (hold, [&] { return begun >= kinds; });
    };
    std::atomic<bool> reported { false };
    std::atomic<uint64_t> comparing { 0 };
    X::setHook (s, [&] (Point point, int)
    {
        if (point == Point::comparisonBegins)
            comparing = X::analysisGeneration (s).load();
        if (point == Point::scanBegins || point == Point::comparisonBegins || point == Point::searchBegins)
            arrive();
        else if (point == Point::storeChannelSpectrogram)
            arrive();   // it has made its spectrogram by then: the others are still at their start
        else if (point == Point::comparisonProgress && ! reported.exchange (true))
        {
            // The comparison is still aligning when the destructor tells it to stop.
            while (X::analysisGeneration (s).load() == comparing.load())
                std::this_thread::yield();
        }
    });

    const auto a = test::musicCapture (3 * second, 2, rate, 63);
    const auto b = test::musicCapture (3 * second, 2, rate, 64);
    s.loadCapture (A, a);
    s.loadCapture (B, b);
    s.channelSpectrogram (A, 0);
    const auto probe = test::makeMusic (512, 1, rate, 65);
    const float* probeInputs[1] = { probe.getReadPointer (0) };
    s.previewOffsetFor (b, probeInputs, 1, 512, 0);
    {
        std::unique_lock<std::mutex> hold (lock);
        changed.wait (hold, [&] { return begun >= kinds; });
    }

    std::thread destroyer ([&] { session.reset(); });
    destroyer.join();
    EXPECT_EQ (session, nullptr);
    EXPECT_EQ (log.count ("analysis cancelled in align after "), 1) << log.text();
    EXPECT_EQ (log.count ("analysis done in "), 0) << log.text();
}

} // namespace
