#pragma once

// The window's console: lines read from standard input on the message
// thread's loop, run one at a time in the order they came. A command may take
// time (a wait, a click that JUCE has to see, a render): the next starts only
// once the one before called its done. At the end of input, once the last
// command is done, onEnd is called.
//
// Lines are taken as the bytes they are (a path may hold any byte but NUL and
// '/'): blanks and a carriage return are trimmed as bytes, never by reading
// the line as characters. A line is refused, with a line that says why and
// nothing of it run:
// - in its turn, when it is longer than longestLine bytes: what comes beyond
//   that, up to the line's end, is read and dropped, so that input without
//   line ends costs no more memory than one line, and only its beginning is
//   shown;
// - in its turn, when it holds a NUL byte, which would end the command
//   early: what comes after it would not be run;
// - at once, when linesWaitingAtMost lines, or bytesWaitingAtMost bytes of
//   lines, wait already behind the command that runs: input sent faster
//   than the commands end costs no more memory than that.

#include <juce_core/juce_core.h>

#include <deque>
#include <functional>
#include <string>

namespace kvr::host
{

class Console
{
public:
    /** Runs one line (its bytes, trimmed); calls done (now or later, on the
        message thread) when the command has ended. */
    using Runner = std::function<void (const std::string& line, std::function<void()> done)>;
    /** Told of a line refused: the line as it is to be shown (its beginning
        followed by "..." when it is cut), and why nothing of it was run. */
    using Refuser = std::function<void (const std::string& shown, const std::string& why)>;

    /** Room for any path the system takes (4096 bytes), quoted, beside a
        command's word and a track's name. */
    static constexpr size_t longestLine = 16384;

    /** How many lines may wait behind the command that runs, and how many
        bytes they may hold together: a script of thousands of commands
        written at once fits; 400 MB of lines sent during a preview took the
        process from 25 MB to 1.4 GB before there was a bound
        (KvrHostWindow.TheConsoleRefusesWhatItCannotDoAndGoesOn). */
    static constexpr size_t linesWaitingAtMost = 4096;
    static constexpr size_t bytesWaitingAtMost = size_t (1) << 20;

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

    /** Takes n bytes of input as if they had been read: for tests, which
        then call next() as the loop would. */
    void take (const char* bytes, size_t n);

    /** Runs what waits, unless a command runs. */
    void next();

    /** The lines that wait behind the command that runs. */
    size_t waiting() const { return lines.size(); }

private:
    struct Line
    {
        std::string text;   // trimmed; the beginning alone of a line refused
        std::string refusal;   // why it is refused in its turn; empty: it runs
    };

    void readInput (int fd);
    void endLine();

    Runner run;
    Refuser refuse;
    std::function<void()> onEnd;
    std::string partial;      // the line so far, or the beginning of one too long
    bool tooLong = false;     // partial's line has passed longestLine: the rest is dropped
    std::deque<Line> lines;
    size_t waitingBytes = 0;  // held by lines
    bool reading = false, ended = false, stopped = false, busy = false, inNext = false;
    std::shared_ptr<int> alive = std::make_shared<int> (0);
};

/** A console line split into words: blanks separate them, and a word may be
    quoted ("Mix v1"). */
juce::StringArray consoleWords (const juce::String& line);

/** What follows a console line's first word, as its bytes: blanks around it
    trimmed, and a quote at its start and one at its end taken off
    ("Mix v1.wav" reads Mix v1.wav). Nothing of it is read as characters, so
    that a path's bytes arrive as they were sent. */
std::string consoleArgument (const std::string& line);

} // namespace kvr::host
