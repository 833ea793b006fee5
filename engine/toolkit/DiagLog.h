#pragma once

// The process-wide diagnostic hook of the analysis code. Empty when the
// plug-in is loaded; the parameters object points it at the log writer.
// Callers test it before building any text:
//
//     if (kvr::diagLog)
//         kvr::diagLog ("align " + ...);
//
// Setting and calling are safe from any thread at any time: a caller that
// races a reassignment gets either the old or the new sink, never a torn one.

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace kvr
{

class LogHook
{
public:
    using Sink = std::function<void (const juce::String&)>;

    LogHook() = default;
    LogHook (const LogHook&) = delete;
    LogHook& operator= (const LogHook&) = delete;

    /** Installs a sink; an empty one clears the hook. */
    LogHook& operator= (Sink newSink);

    /** Whether a sink is set; cheap enough to test before building a text. */
    explicit operator bool() const noexcept { return isSet.load (std::memory_order_acquire); }

    /** Hands one complete line to the sink, when there is one. */
    void operator() (const juce::String& line) const;

private:
    mutable std::mutex lock;
    std::shared_ptr<const Sink> sink;
    std::atomic<bool> isSet { false };
};

extern LogHook diagLog;

} // namespace kvr
