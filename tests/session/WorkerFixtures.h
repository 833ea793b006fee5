#pragma once

// What the tests of the session's workers share: the log lines they write,
// a signal from one thread to another, and captures with a layout of their
// own.

#include "tests/session/SessionAccess.h"

#include "tests/support/TestMaterial.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kvr::test
{

/** Collects the lines of Session::logger (and, with engineToo, of diagLog)
    from any thread while it lives. */
class SessionLogLines
{
public:
    explicit SessionLogLines (bool engineToo = false) : withEngine (engineToo)
    {
        Session::logger = [this] (const juce::String& line) { add (line); };
        if (withEngine)
            diagLog = [this] (const juce::String& line) { add (line); };
    }

    ~SessionLogLines()
    {
        Session::logger = nullptr;
        if (withEngine)
            diagLog = nullptr;
    }

    SessionLogLines (const SessionLogLines&) = delete;
    SessionLogLines& operator= (const SessionLogLines&) = delete;

    std::vector<std::string> all() const
    {
        const std::lock_guard<std::mutex> hold (lock);
        return lines;
    }

    /** How many lines start with prefix. */
    int count (const std::string& prefix) const
    {
        int n = 0;
        for (const auto& line : all())
            n += line.rfind (prefix, 0) == 0;
        return n;
    }

    std::string text() const
    {
        std::string joined;
        for (const auto& line : all())
            joined += line + "\n";
        return joined;
    }

private:
    void add (const juce::String& line)
    {
        const std::lock_guard<std::mutex> hold (lock);
        lines.push_back (line.toStdString());
    }

    const bool withEngine;
    mutable std::mutex lock;
    std::vector<std::string> lines;
};

/** A one-way signal: wait() returns once open() was called. */
class Gate
{
public:
    void open()
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            isOpen = true;
        }
        changed.notify_all();
    }

    void wait()
    {
        std::unique_lock<std::mutex> hold (lock);
        changed.wait (hold, [this] { return isOpen; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool isOpen = false;
};

/** Seeded music in a capture of the given layout. */
inline std::shared_ptr<const CapturedAudio> musicCapture (int64_t samples, int channels, double rate, uint64_t seed)
{
    auto capture = std::make_shared<CapturedAudio>();
    capture->sampleRate = rate;
    capture->audio = makeMusic (samples, channels, rate, seed);
    capture->layout = ChannelLayout::forCount (channels);
    return capture;
}

/** The captures go straight into the slots, as a publish puts them but
    without starting anything: for tests that start the workers themselves. */
inline void putInSlots (Session& session, std::shared_ptr<const CapturedAudio> a,
                        std::shared_ptr<const CapturedAudio> b)
{
    const std::lock_guard<std::mutex> hold (session.mutex);
    session.captures[A] = std::move (a);
    session.captures[B] = std::move (b);
}

} // namespace kvr::test
