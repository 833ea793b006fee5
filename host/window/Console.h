#pragma once

// The window's console: lines read from standard input on the message
// thread's loop, run one at a time in the order they came. A command may take
// time (a wait, a click that JUCE has to see): the next starts only once the
// one before called its done. At the end of input, once the last command is
// done, onEnd is called.

#include <juce_core/juce_core.h>

#include <deque>
#include <functional>

namespace kvr::host
{

class Console
{
public:
    /** Runs one line; calls done (now or later, on the message thread) when
        the command has ended. */
    using Runner = std::function<void (const juce::String& line, std::function<void()> done)>;

    Console (Runner run, std::function<void()> onEnd);
    /** Stops reading. */
    ~Console();

    Console (const Console&) = delete;
    Console& operator= (const Console&) = delete;

    /** Starts reading standard input. */
    void start();

    /** Stops reading and drops the commands not started; onEnd is not
        called. */
    void stop();

private:
    void readInput (int fd);
    void next();

    Runner run;
    std::function<void()> onEnd;
    std::string partial;
    std::deque<juce::String> lines;
    bool reading = false, ended = false, stopped = false, busy = false, inNext = false;
    std::shared_ptr<int> alive = std::make_shared<int> (0);
};

/** A console line split into words: blanks separate them, and a word may be
    quoted ("Mix v1"). */
juce::StringArray consoleWords (const juce::String& line);

} // namespace kvr::host
