/*
 * Tests session parking. Closing an instance parks its session and starts a watcher whose ticks
 * wait on the fixture's gate. Reopening before the watcher runs adopts the parked session with its
 * captures and detail mode, and the watcher then stands down. Letting the watcher run instead
 * frees the session, so the next open starts empty. Closing two instances replaces the first
 * parked session with the second and frees the first outside the parking lock.
 */
#include "tests/aax/PluginFixture.h"
#include "tests/support/TestMaterial.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace
{
using kvr::test::makeMusicCapture;
using kvr::test::PluginTest;

TEST_F (PluginTest, ReopeningWithinTheMinuteAdoptsTheSessionWithItsCapturesAndDetailMode)
{
    auto& first = open();
    auto* session = sessionOf (first);
    ASSERT_NE (session, nullptr);
    const auto a = makeMusicCapture (24000, 1, 48000.0, 1);
    const auto b = makeMusicCapture (24000, 1, 48000.0, 2);
    session->loadCapture (kvr::A, a);
    session->loadCapture (kvr::B, b);
    session->updateSettings ([] (kvr::DiffSettings& s) {
        s.detail = true;
        s.matchLevel = false;
    });
    close (first);   // parked; its watcher waits at its first check

    auto& second = open();
    // The new instance gets the same session object back, so its captures are the very same shared
    // pointers.
    EXPECT_EQ (sessionOf (second), session);
    EXPECT_EQ (session->capture (kvr::A), a);
    EXPECT_EQ (session->capture (kvr::B), b);
    const auto settings = session->settings();
    EXPECT_TRUE (settings.detail);        // the session's own
    // Initialise pushes the new parameters' defaults over the session's match settings, while
    // detail, driven by no parameter, keeps the session's value.
    EXPECT_TRUE (settings.matchLevel);    // from the new parameters

    gate->open();
    // waitForEnds returns how many watchers released a session; 0 means this one found its session
    // adopted.
    EXPECT_EQ (gate->waitForEnds (1), 0);   // the watcher stood down
    EXPECT_EQ (sessionOf (second), session);
    EXPECT_EQ (session->capture (kvr::A), a);
}

TEST_F (PluginTest, PastTheMinuteTheWatcherFreesTheSessionAndTheNextOpenStartsEmpty)
{
    auto& first = open();
    auto* session = sessionOf (first);
    ASSERT_NE (session, nullptr);
    {
        const auto a = makeMusicCapture (24000, 1);
        session->loadCapture (kvr::A, a);
        // Leaving this block makes the session the last owner of the capture, so the gate can tell
        // whether the release freed it.
        gate->heldBySession = a;
    }
    close (first);

    gate->open();
    EXPECT_EQ (gate->waitForEnds (1), 1);
    EXPECT_TRUE (gate->lastReleaseFreed());

    auto& second = open();
    ASSERT_NE (sessionOf (second), nullptr);
    EXPECT_EQ (sessionOf (second)->capture (kvr::A), nullptr);
}

TEST_F (PluginTest, ClosingTwoInstancesKeepsTheSecondParkedAndFreesTheFirstAtOnce)
{
    auto& first = open();
    auto& second = open();
    ASSERT_NE (sessionOf (first), sessionOf (second));
    std::weak_ptr<const kvr::CapturedAudio> firstCapture, secondCapture;
    std::atomic<int> releasedWithTheLockFree { -1 };
    {
        // The first session's capture notes, as the session lets it go,
        // whether another thread could take the parking lock meanwhile.
        auto* raw = new kvr::CapturedAudio();
        raw->audio = kvr::test::makeMusic (24000, 1, 48000.0, 1);
        // The deleter probes the parking lock from another thread while the capture is being
        // freed, recording whether that lock was free at that moment.
        const std::shared_ptr<const kvr::CapturedAudio> a1 (raw, [&] (const kvr::CapturedAudio* c) {
            std::thread probe ([&] { releasedWithTheLockFree = KVR_Parameters::parkingLockIsFreeForTesting(); });
            probe.join();
            delete c;
        });
        const auto a2 = makeMusicCapture (24000, 1, 48000.0, 2);
        sessionOf (first)->loadCapture (kvr::A, a1);
        sessionOf (second)->loadCapture (kvr::A, a2);
        firstCapture = a1;
        secondCapture = a2;
    }

    close (first);
    // The first session is still parked, so its capture lives.
    EXPECT_FALSE (firstCapture.expired());
    close (second);
    // Parking the second session displaced the first, which was freed during that close.
    EXPECT_TRUE (firstCapture.expired());
    EXPECT_EQ (releasedWithTheLockFree.load(), 1);   // a destructor that joins holds up no construction
    EXPECT_FALSE (secondCapture.expired());

    auto& third = open();
    EXPECT_EQ (sessionOf (third)->capture (kvr::A), secondCapture.lock());

    gate->open();
    EXPECT_EQ (gate->waitForEnds (2), 0);   // replaced, then adopted: both stood down
}

TEST_F (PluginTest, AProcessExitsCleanlyWithASessionParkedAndItsWatcherAsleep)
{
    // The threadsafe style runs the death test in a fresh process, which suits code that starts
    // watcher threads.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (
        {
            KVR_Parameters::setParkingClockForTesting ({});   // the product's one-second sleeps
            {
                kvr::host::ParameterDriver instance (std::unique_ptr<AAX_IEffectParameters> (KVR_Parameters::Create()));
                if (instance.initialize() != 0 || sessionOf (instance) == nullptr)
                    std::exit (2);
            }
            std::exit (0);   // static destruction runs while the watcher sleeps
        },
        ::testing::ExitedWithCode (0), "");
}

} // namespace
