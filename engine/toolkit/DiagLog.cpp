/*
 * Swaps the installed sink under the mutex and runs it outside the lock, so each caller holds its
 * own reference to whichever sink it read.
 */
#include "engine/toolkit/DiagLog.h"

namespace kvr
{

LogHook diagLog;

LogHook& LogHook::operator= (Sink newSink)
{
    std::shared_ptr<const Sink> next;
    if (newSink)
        next = std::make_shared<const Sink> (std::move (newSink));

    std::shared_ptr<const Sink> previous;
    {
        std::lock_guard<std::mutex> guard (lock);
        previous = std::move (sink);
        sink = next;
        // isSet follows the pointer so that operator bool can answer without taking the lock.
        isSet.store (next != nullptr, std::memory_order_release);
    }
    return *this;   // the previous sink dies here, outside the lock
}

void LogHook::operator() (const juce::String& line) const
{
    std::shared_ptr<const Sink> current;
    {
        std::lock_guard<std::mutex> guard (lock);
        current = sink;
    }
    if (current != nullptr)
        (*current) (line);
}

} // namespace kvr
