#pragma once

// Plug-in instances for the tests, made as a host makes them (the effect's
// factory, then Initialize with the host side's controller), and the parking
// watcher held at its first tick until the test lets it go, so that no test
// waits a minute or sleeps.

#include "aax/KVR_Parameters.h"
#include "host/aaxhost/ParameterDriver.h"
#include "tests/support/StorageFixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace kvr::test
{

/** The parking watchers' clock: every tick waits until the gate is open.
    Shared with the watchers, so one that outlives the test finds it intact. */
class ParkingGate
{
public:
    void open()
    {
        const std::lock_guard<std::mutex> hold (lock);
        opened = true;
        changed.notify_all();
    }

    /** Until n watchers have ended in all; then how many of them released a
        session (the rest stood down). */
    int waitForEnds (int n)
    {
        std::unique_lock<std::mutex> hold (lock);
        changed.wait (hold, [&] { return ends >= n; });
        return releases;
    }

    /** Whether, when the last watcher released its session, weakThing was
        already gone: what the session held was freed on the watcher. */
    bool lastReleaseFreed() const
    {
        const std::lock_guard<std::mutex> hold (lock);
        return freedAtRelease;
    }

    std::weak_ptr<const void> heldBySession;   // set before the release is let through

    static KVR_Parameters::ParkingClock clockOf (const std::shared_ptr<ParkingGate>& gate)
    {
        return { [gate] { gate->tick(); }, [gate] (bool released) { gate->ended (released); } };
    }

private:
    void tick()
    {
        std::unique_lock<std::mutex> hold (lock);
        changed.wait (hold, [&] { return opened; });
    }

    void ended (bool released)
    {
        const std::lock_guard<std::mutex> hold (lock);
        ++ends;
        if (released)
        {
            ++releases;
            freedAtRelease = heldBySession.expired();
        }
        changed.notify_all();
    }

    mutable std::mutex lock;
    std::condition_variable changed;
    bool opened = false;
    int ends = 0;
    int releases = 0;
    bool freedAtRelease = false;
};

/** A test with plug-in instances. Every instance it closes parks its session;
    at the end the gate opens and the test waits for every watcher, so that
    no session stays parked for the next test in the process. */
class PluginTest : public ::testing::Test
{
protected:
    PluginTest() { KVR_Parameters::setParkingClockForTesting (ParkingGate::clockOf (gate)); }

    ~PluginTest() override
    {
        while (! instances.empty())
            close (*instances.back());
        gate->open();
        gate->waitForEnds (closes);
        KVR_Parameters::setParkingClockForTesting ({});
    }

    /** A new instance's parameters object, initialised unless asked not to. */
    host::ParameterDriver& open (bool initialise = true)
    {
        instances.push_back (std::make_unique<host::ParameterDriver> (
            std::unique_ptr<AAX_IEffectParameters> (KVR_Parameters::Create())));
        auto& driver = *instances.back();
        if (initialise)
        {
            EXPECT_EQ (driver.initialize(), AAX_SUCCESS);
        }
        return driver;
    }

    /** Deletes the instance's parameters object, as a host closing it does. */
    void close (host::ParameterDriver& driver)
    {
        for (auto it = instances.begin(); it != instances.end(); ++it)
            if (it->get() == &driver)
            {
                if (driver.parameters() != nullptr)
                    ++closes;   // each parks its session and starts a watcher
                instances.erase (it);
                return;
            }
        ADD_FAILURE() << "closing an instance twice";
    }

    /** The session as the instance's other objects reach it: custom data
        "sess", 8 bytes. */
    static Session* sessionOf (const host::ParameterDriver& driver)
    {
        Session* pointer = nullptr;
        std::uint32_t written = 0;
        if (driver.customData (0x73657373, sizeof (pointer), &pointer, &written) != 0 || written != 8)
            return nullptr;
        return pointer;
    }

    TempHome home;   // the log file goes here
    std::shared_ptr<ParkingGate> gate = std::make_shared<ParkingGate>();

private:
    std::vector<std::unique_ptr<host::ParameterDriver>> instances;
    int closes = 0;
};

} // namespace kvr::test
