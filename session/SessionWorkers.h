#pragma once

// What the session's worker files share: starting a worker thread without
// letting a refusal reach the caller, the log and the texts the workers use.
// Included by the session's own sources only.

#include "session/Session.h"

#include <exception>
#include <thread>
#include <utility>

namespace kvr::workers
{

/** Hands a line to Session::logger when it is set. Never throws: a worker
    that cannot build its log line (memory) goes on without it. */
inline void log (const juce::String& line) noexcept
{
    try
    {
        if (Session::logger)
            Session::logger (line);
    }
    catch (...)
    {
    }
}

/** "A" or "B", as the log lines and texts name a slot. */
inline juce::String letter (Slot slot)
{
    return slot == A ? "A" : "B";
}

/** Whole milliseconds since start, a juce::Time::getMillisecondCounter value. */
inline juce::String msSince (uint32_t start)
{
    return juce::String ((juce::int64) (juce::Time::getMillisecondCounter() - start));
}

/** The five fields updateSettings compares, compared the same way. */
inline bool sameSettings (const DiffSettings& x, const DiffSettings& y)
{
    return x.sensitivityDb == y.sensitivityDb && x.matchLevel == y.matchLevel && x.matchTone == y.matchTone
           && x.matchDynamics == y.matchDynamics && x.detail == y.detail;
}

inline bool sameFilter (const ClickSettings& x, const ClickSettings& y)
{
    return x.sensitivity == y.sensitivity && x.truePeakCeilingDb == y.truePeakCeilingDb;
}

/** The level findPeaks detects true peaks at for a ceiling: -3 dBTP, or the
    ceiling when that is lower. A ceiling that is not a number leaves -3, as
    findPeaks does. */
inline float detectionLevelDb (float ceilingDb)
{
    return ceilingDb < -3.0f ? ceilingDb : -3.0f;
}

} // namespace kvr::workers

namespace kvr
{

// Starts body on thread. The system may refuse a thread (std::system_error)
// and making the closure may run out of memory: either is logged, said in
// lastError, and answered with false, never thrown into the host's call.
// The caller clears whatever busy flag it set. The test hook runs first: a
// throw from it stands for the refusal.
template <typename Body>
bool Session::startThread (std::thread& thread, WorkerPoint point, int slot, const char* what, Body&& body)
{
    try
    {
        at (point, slot);
        thread = std::thread (std::forward<Body> (body));
        return true;
    }
    catch (...)
    {
    }
    // Nothing above has allocated anything that is still held; what follows
    // may fail for want of memory too, and then says less.
    try
    {
        const auto name = juce::String (what) + (slot == A || slot == B ? " of " + workers::letter (Slot (slot)) : juce::String());
        workers::log ("workers: could not start the " + name);
        const juce::String text = "Could not start the " + name + ": the system has no thread to spare.";
        const std::lock_guard<std::mutex> hold (mutex);
        lastError = text;
    }
    catch (...)
    {
    }
    return false;
}

} // namespace kvr
