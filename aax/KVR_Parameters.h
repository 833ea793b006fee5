#pragma once

// The plug-in's parameters object: declares the host parameters (Bypass,
// Sensitivity, Match Level, Match Tone, Match Dynamics), owns the instance's
// session, pushes the parameters into the session's comparison settings,
// hands the session to the instance's other objects through the custom-data
// block "sess", and passes the host's preview state to the session.
//
// Session parking. When the host deletes a parameters object its session is
// parked for a minute (60 checks a second apart, on a detached watcher
// thread); the next parameters object made, of whichever instance, adopts
// it, so captures, results and the detail mode survive closing and reopening
// the plug-in. One session is parked at a time: parking another releases the
// one parked before. The parking state lives for the whole process and is
// never destroyed, so a watcher still asleep when the process exits finds it
// intact.
//
// Threads. The host may call UpdateParameterNormalizedValue and
// NotificationReceived on any of its threads; they reach the session only
// through updateSettings and the atomic previewing flag. GetCustomData may be
// called from any thread. Construction and deletion take the parking lock,
// never while a session's destructor runs.
//
// Failures. No exception leaves an entry: Create answers null when the object
// cannot be made, the others return a failure code. A normalised value that
// is not finite is refused and changes nothing.

#include "aax/AaxPlatform.h"
#include "session/Session.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

class KVR_Parameters : public AAX_CEffectParameters
{
public:
    /** The effect-parameters factory of the effect description: a new object,
        or null when it cannot be made. */
    static AAX_IEffectParameters* Create();

    /** Adopts the parked session, or makes a new one, and points both log
        hooks (kvr::Session::logger, kvr::diagLog) at the log writer. */
    KVR_Parameters();

    /** Parks the session. */
    ~KVR_Parameters() override;

    KVR_Parameters (const KVR_Parameters&) = delete;
    KVR_Parameters& operator= (const KVR_Parameters&) = delete;

    /** 'ASPv' with at least 4 bytes sets the session's previewing flag to
        whether the 32-bit value is 1; then the base's answer. */
    AAX_Result NotificationReceived (AAX_CTypeID type, const void* data, std::uint32_t size) override;

    /** The base stores the value, then syncSession; the base's result. A
        value that is not finite: -20043, nothing stored. */
    AAX_Result UpdateParameterNormalizedValue (AAX_CParamID identifier, double normalised,
                                               AAX_EUpdateSource source) override;

    /** Block "sess": the session pointer in the first 8 bytes of data (no
        alignment needed) and 8 in *written; -20043 without data or with fewer
        than 8 bytes. Other blocks: the base's answer. */
    AAX_Result GetCustomData (AAX_CTypeID block, std::uint32_t size, void* data,
                              std::uint32_t* written) const override;

    /** Adds the five parameters and pushes them into the session; 0, or
        -20004 when they could not be made. */
    AAX_Result EffectInit() override;

    /** Pushes Sensitivity (clamped to -50..-10 dB) and the three match
        parameters into the session's settings; a parameter that is missing or
        cannot be read leaves its setting as it was; the detail mode is never
        touched. */
    void syncSession();

    /** Test seam of the parking watcher. tick stands for each one-second
        sleep; ended, when set, hears every watcher's end: true when it
        released the parked session, false when it stood down. Empty members
        give the product's behaviour. Each watcher keeps the clock in force
        when its park began. */
    struct ParkingClock
    {
        std::function<void()> tick;
        std::function<void (bool released)> ended;
    };
    static void setParkingClockForTesting (ParkingClock clock);

    /** Whether the parking lock is free at this moment. Test seam; call it
        from a thread that does not hold the lock. */
    static bool parkingLockIsFreeForTesting();

private:
    juce::ScopedJuceInitialiser_GUI juceInit;   // JUCE stays initialised while any parameters object lives
    std::shared_ptr<kvr::Session> session;      // never null after construction
};
