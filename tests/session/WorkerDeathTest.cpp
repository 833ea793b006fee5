// Workers that run out of memory, each in a child whose address space is
// capped from inside the worker once it has begun: the user is told, no
// result stands in for the one that could not be made, and no flag stays
// set. Each child exits 0 when all of that holds. Its log lines go to the
// standard error for whoever reads a failure; with every page taken even a
// log line may not be had, so they are not what the test asks for.

#include "tests/session/WorkerFixtures.h"

#include "platform/DiskSpace.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/SpanFixtures.h"
#include "tests/support/StorageFixture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
using namespace kvr;
using X = SessionTestAccess;
using Point = Session::WorkerPoint;

void printLog()
{
    Session::logger = [] (const juce::String& line) { std::fprintf (stderr, "%s\n", line.toRawUTF8()); };
}

// Caps the address space when the worker reaches point: its thread exists,
// what it goes on to allocate fails.
void capAt (Session& session, Point at)
{
    X::setHook (session, [at] (Point point, int)
    {
        if (point == at)
            test::capAddressSpace();
    });
}

[[noreturn]] void scanWithoutMemory()
{
    printLog();
    Session session;
    capAt (session, Point::scanBegins);
    const auto capture = test::makeUntouchedCapture (2, 50'000'000);
    {
        const std::lock_guard<std::mutex> hold (session.mutex);
        session.captures[A] = capture;   // as the publish that starts a scan has it
    }
    session.startClickScan (A, capture);
    X::joinWorkers (session);
    const bool said = session.takeLastError() == "Not enough memory to check A for flags.";
    std::_Exit (said && X::rawClicks (session)[A] == nullptr && session.clicks (A) == nullptr ? 0 : 1);
}

[[noreturn]] void alignWithoutMemory()
{
    printLog();
    Session session;
    capAt (session, Point::comparisonBegins);
    const auto capture = test::makeUntouchedCapture (1, 100'000'000);
    test::putInSlots (session, capture, capture);
    session.startComparison();
    X::joinWorkers (session);
    const bool said = session.takeLastError() == "Not enough memory to compare A and B.";
    std::_Exit (said && ! session.analysisRunning.load() && session.comparison() == nullptr
                        && X::alignment (session) == nullptr ? 0 : 1);
}

// The longest B there can be with no room for cache files: A rendered on B
// cannot be had. The alignment is the stored one, so compare runs at once.
[[noreturn]] void compareWithoutMemory()
{
    printLog();
    Session session;
    capAt (session, Point::comparisonBegins);
    const auto a = test::makeUntouchedCapture (2, 1000);
    const auto b = test::makeUntouchedCapture (2, CapturedAudio::maxSamples);
    test::putInSlots (session, a, b);
    X::alignedFrom (session) = { a, b };
    X::alignment (session) = std::make_shared<const Alignment> (test::wholeMatch (CapturedAudio::maxSamples));
    session.startComparison();
    X::joinWorkers (session);
    const bool said = session.takeLastError() == "Not enough memory to compare A and B.";
    std::_Exit (said && ! session.analysisRunning.load() && session.comparison() == nullptr ? 0 : 1);
}

TEST (SessionWorkersDeathTest, OutOfMemoryIsSaidAndPublishesNothing)
{
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a cap on the address space ends the sanitizers first";
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const test::TempHome home;
    platform::overrideDiskSpace ([] (const juce::File&) { return int64_t (1); }, {});
    EXPECT_EXIT (scanWithoutMemory(), ::testing::ExitedWithCode (0), "");
    EXPECT_EXIT (alignWithoutMemory(), ::testing::ExitedWithCode (0), "");
    EXPECT_EXIT (compareWithoutMemory(), ::testing::ExitedWithCode (0), "");
    platform::overrideDiskSpace ({}, {});
}

} // namespace
