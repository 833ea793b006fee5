#pragma once

// The window's console: lines read from standard input on the message
// thread's loop, run one at a time in the order they came. A command may take
// time (a wait, a click that JUCE has to see): the next starts only once the
// one before called its done. At the end of input, once the last command is
// done, onEnd is called.
//
// A line is at most longestLine bytes: what comes beyond that, up to the
// line's end, is read and dropped, so that input without line ends costs no
// more memory than one line, and the line is refused, in its turn, with its
// beginning alone.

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
    /** Told of a line too long to run: its first characters. */
    using Refuser = std::function<void (const juce::String& beginning)>;

    /** Room for any path the system takes (4096 bytes), quoted, beside a
        command's word and a track's name. */
    static constexpr size_t longestLine = 16384;

    Console (Runner run, Refuser refuse, std::function<void()> onEnd);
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
    struct Line
    {
        juce::String text;   // the whole line, or the beginning of one too long
        bool tooLong = false;
    };

    void readInput (int fd);
    /** Takes n bytes of input into lines. */
    void take (const char* bytes, size_t n);
    void endLine();
    void next();

    Runner run;
    Refuser refuse;
    std::function<void()> onEnd;
    std::string partial;      // the line so far, or the beginning of one too long
    bool tooLong = false;     // partial's line has passed longestLine: the rest is dropped
    std::deque<Line> lines;
    bool reading = false, ended = false, stopped = false, busy = false, inNext = false;
    std::shared_ptr<int> alive = std::make_shared<int> (0);
};

/** A console line split into words: blanks separate them, and a word may be
    quoted ("Mix v1"). */
juce::StringArray consoleWords (const juce::String& line);

} // namespace kvr::host
