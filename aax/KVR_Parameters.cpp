#include "aax/KVR_Parameters.h"

#include "aax/AaxConstants.h"
#include "ui/link/ProToolsLink.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace
{
using namespace kvr::aax;
using kvr::ProToolsLink;

constexpr float minSensitivityDb = -50.0f;
constexpr float maxSensitivityDb = -10.0f;
constexpr int parkChecks = 60;   // one a second: a parked session lives about a minute

//==============================================================================
// The parking. Lives for the whole process and is never destroyed: a detached
// watcher may wake after static destruction has begun, and must find its lock
// and generation intact.
struct Parking
{
    std::mutex parkedLock;                         // guards everything below
    std::shared_ptr<kvr::Session> parkedSession;   // the session of the last deleted parameters object
    std::thread parkWatch;                         // the current park's watcher, detached once started
    std::uint64_t parkGeneration = 0;              // changed by every park and every construction
    KVR_Parameters::ParkingClock clock;            // the test seam; empty in the product
};

Parking& parking()
{
    static auto* state = new Parking();
    return *state;
}

// The watcher of one park: stands down at the first check that finds the
// generation changed (the session was adopted, or another was parked);
// after the last check it releases the session, whose destructor joins its
// workers here, outside the lock.
void parkSession (std::uint64_t generation, KVR_Parameters::ParkingClock clock)
{
    auto& p = parking();
    bool released = false;
    try
    {
        bool current = true;
        for (int check = 0; check < parkChecks && current; ++check)
        {
            if (clock.tick)
                clock.tick();
            else
                std::this_thread::sleep_for (std::chrono::seconds (1));
            const std::lock_guard<std::mutex> hold (p.parkedLock);
            current = p.parkGeneration == generation;
        }

        std::shared_ptr<kvr::Session> expired;
        if (current)
        {
            const std::lock_guard<std::mutex> hold (p.parkedLock);
            if (p.parkGeneration == generation)
                expired = std::move (p.parkedSession);
        }
        released = expired != nullptr;
        expired.reset();
    }
    catch (const std::exception& e)
    {
        ProToolsLink::log (juce::String ("park: the watcher failed: ") + e.what());
    }
    if (clock.ended)
        clock.ended (released);
}

// Takes the parked session, if any; every watcher stands down at its next check.
std::shared_ptr<kvr::Session> adoptParked()
{
    auto& p = parking();
    const std::lock_guard<std::mutex> hold (p.parkedLock);
    ++p.parkGeneration;
    return std::move (p.parkedSession);
}

// Parks the session and starts its watcher. The session parked before is
// handed back, to be released after the lock: its destructor joins its
// workers and would hold up every construction meanwhile.
std::shared_ptr<kvr::Session> park (std::shared_ptr<kvr::Session> session)
{
    auto& p = parking();
    const std::lock_guard<std::mutex> hold (p.parkedLock);
    auto previous = std::exchange (p.parkedSession, std::move (session));
    const auto generation = ++p.parkGeneration;
    try
    {
        p.parkWatch = std::thread (parkSession, generation, p.clock);
        p.parkWatch.detach();
    }
    catch (const std::exception&)
    {
        // Without a watcher the session stays parked until the plug-in opens
        // again or another session is parked; nothing is lost.
        ProToolsLink::log ("park: no watcher thread could be started; the session stays parked");
    }
    return previous;
}

void pointLogHooksAtTheLogWriter()
{
    const kvr::LogHook::Sink sink = [] (const juce::String& text) { ProToolsLink::log (text); };
    kvr::Session::logger = sink;
    kvr::diagLog = sink;
}

std::unique_ptr<AAX_IParameter> onOffParameter (AAX_CParamID identifier, const char* name, bool defaultValue,
                                                const char* offText, const char* onText)
{
    auto parameter = std::make_unique<AAX_CParameter<bool>> (identifier, name, defaultValue,
                                                             AAX_CBinaryTaperDelegate<bool>(),
                                                             AAX_CBinaryDisplayDelegate<bool> (offText, onText), true);
    parameter->SetNumberOfSteps (2);
    parameter->SetType (AAX_eParameterType_Discrete);
    return parameter;
}

std::unique_ptr<AAX_IParameter> sensitivityParameter()
{
    // Precision 0: the host's value is not rounded.
    auto parameter = std::make_unique<AAX_CParameter<float>> (
        "Sensitivity", "Sensitivity", -30.0f, AAX_CLinearTaperDelegate<float, 0> (minSensitivityDb, maxSensitivityDb),
        AAX_CUnitDisplayDelegateDecorator<float> (AAX_CNumberDisplayDelegate<float, 2u, 0u>(), " dB"), true);
    parameter->SetNumberOfSteps (41);
    return parameter;
}
} // namespace

//==============================================================================
AAX_IEffectParameters* KVR_Parameters::Create()
{
    try
    {
        return new KVR_Parameters();
    }
    catch (const std::exception& e)
    {
        ProToolsLink::log (juce::String ("parameters: not created: ") + e.what());
        return nullptr;
    }
}

KVR_Parameters::KVR_Parameters()
{
    // The hooks first: should setting them fail, no parked session has been
    // taken yet, so none is lost with this object.
    pointLogHooksAtTheLogWriter();
    session = adoptParked();
    if (session == nullptr)
        session = std::make_shared<kvr::Session>();
}

KVR_Parameters::~KVR_Parameters()
{
    try
    {
        if (session != nullptr)
            park (std::move (session)).reset();
    }
    catch (...)
    {
        // Only the log line of a failed watcher start can throw; the session
        // is parked by then.
    }
}

//==============================================================================
AAX_Result KVR_Parameters::EffectInit()
{
    try
    {
        addParameter (parameterManager, onOffParameter (cDefaultMasterBypassID, "Bypass", false, "bypass", "on"));
        addParameter (parameterManager, sensitivityParameter());
        addParameter (parameterManager, onOffParameter ("MatchLevel", "Match Level", true, "off", "on"));
        addParameter (parameterManager, onOffParameter ("MatchTone", "Match Tone", true, "off", "on"));
        addParameter (parameterManager, onOffParameter ("MatchDynamics", "Match Dynamics", true, "off", "on"));
        syncSession();
        return ok;
    }
    catch (const std::exception& e)
    {
        ProToolsLink::log (juce::String ("parameters: ") + e.what());
        return missingObject;
    }
}

void KVR_Parameters::syncSession()
{
    if (session == nullptr)
        return;
    session->updateSettings ([this] (kvr::DiffSettings& settings) {
        float sensitivity = 0.0f;
        if (auto* p = findParameter (parameterManager, "Sensitivity");
            p != nullptr && p->GetValueAsFloat (&sensitivity) && std::isfinite (sensitivity))
            settings.sensitivityDb = std::clamp (sensitivity, minSensitivityDb, maxSensitivityDb);

        const auto readSwitch = [this] (const char* identifier, bool& setting) {
            bool on = false;
            if (auto* p = findParameter (parameterManager, identifier); p != nullptr && p->GetValueAsBool (&on))
                setting = on;
        };
        readSwitch ("MatchLevel", settings.matchLevel);
        readSwitch ("MatchTone", settings.matchTone);
        readSwitch ("MatchDynamics", settings.matchDynamics);
    });
}

AAX_Result KVR_Parameters::UpdateParameterNormalizedValue (AAX_CParamID identifier, double normalised,
                                                           AAX_EUpdateSource source)
{
    // A NaN would pass every clamp and make each later settings comparison
    // read "changed".
    if (! std::isfinite (normalised))
        return badArgument;
    try
    {
        const auto result = AAX_CEffectParameters::UpdateParameterNormalizedValue (identifier, normalised, source);
        syncSession();
        return result;
    }
    catch (const std::exception& e)
    {
        ProToolsLink::log (juce::String ("parameters: ") + e.what());
        return missingObject;
    }
}

AAX_Result KVR_Parameters::GetCustomData (AAX_CTypeID block, std::uint32_t size, void* data,
                                          std::uint32_t* written) const
{
    if (block != sessionBlock)
        return AAX_CEffectParameters::GetCustomData (block, size, data, written);

    kvr::Session* pointer = session.get();
    static_assert (sizeof (pointer) == 8, "the block holds an 8-byte pointer");
    if (data == nullptr || size < sizeof (pointer))
        return badArgument;
    std::memcpy (data, &pointer, sizeof (pointer));   // the host promises no alignment
    if (written != nullptr)
        *written = sizeof (pointer);
    return ok;
}

AAX_Result KVR_Parameters::NotificationReceived (AAX_CTypeID type, const void* data, std::uint32_t size)
{
    if (type == previewStateNotification && data != nullptr && size >= 4 && session != nullptr)
    {
        std::int32_t state = 0;
        std::memcpy (&state, data, sizeof (state));   // the host promises no alignment
        session->previewing.store (state == 1);
    }
    return AAX_CEffectParameters::NotificationReceived (type, data, size);
}

void KVR_Parameters::setParkingClockForTesting (ParkingClock clock)
{
    auto& p = parking();
    const std::lock_guard<std::mutex> hold (p.parkedLock);
    p.clock = std::move (clock);
}

bool KVR_Parameters::parkingLockIsFreeForTesting()
{
    std::unique_lock<std::mutex> probe (parking().parkedLock, std::try_to_lock);
    return probe.owns_lock();
}
