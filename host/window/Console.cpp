/*
 * Turns standard input into lines and runs them one at a time on the message loop. readInput hands
 * each chunk it reads to take, which cuts the chunk at newlines into partial. endLine trims each
 * finished line and queues it, or refuses it at once when the queue is full. next then runs queued
 * lines while no command is busy. Once stopped, by stop or by the end of input, the console never
 * reads or runs again.
 */
#include "host/window/Console.h"

#include <juce_events/juce_events.h>

#include <cstring>
#include <unistd.h>

namespace kvr::host
{

namespace
{
    // How much of a line too long to run, or of one that finds no room, is
    // shown.
    constexpr size_t shownBytes = 64;

    const char* const blanks = " \t\r\n\v\f";

    std::string trimmed (const std::string& text)
    {
        const auto first = text.find_first_not_of (blanks);
        if (first == std::string::npos)
            return {};
        // Both ends are trimmed as bytes, so " ls\r" becomes "ls", and a line of blanks alone
        // gives the empty text.
        return text.substr (first, text.find_last_not_of (blanks) - first + 1);
    }

    /** The first bytes of text, cut where a character begins. */
    std::string beginning (const std::string& text)
    {
        if (text.size() <= shownBytes)
            return text;
        size_t cut = shownBytes;
        // Steps back over UTF-8 continuation bytes (10xxxxxx) so no character is split: with a
        // two-byte character at bytes 63 and 64, the cut falls at 63.
        while (cut > 0 && (static_cast<unsigned char> (text[cut]) & 0xc0) == 0x80)
            --cut;
        return text.substr (0, cut);
    }

} // namespace

Console::Console (Runner runner, Refuser refuser, std::function<void()> end)
    : run (std::move (runner)), refuse (std::move (refuser)), onEnd (std::move (end))
{
}

Console::~Console()
{
    stop();
}

void Console::start()
{
    if (reading || stopped)
        return;
    reading = true;
    juce::LinuxEventLoop::registerFdCallback (STDIN_FILENO, [this] (int fd) { readInput (fd); });
}

void Console::stop()
{
    stopped = true;
    // Lines not yet started are dropped and their bytes uncounted; stopped stays set, so start and
    // next do nothing afterwards.
    lines.clear();
    waitingBytes = 0;
    if (reading)
        juce::LinuxEventLoop::unregisterFdCallback (STDIN_FILENO);
    reading = false;
}

void Console::readInput (int fd)
{
    char buffer[4096];
    const auto n = ::read (fd, buffer, sizeof (buffer));
    if (n <= 0)
    {
        // The end of input (or an input that cannot be read) ends the session
        // once what came before it has run; a last line without its newline
        // still counts.
        juce::LinuxEventLoop::unregisterFdCallback (fd);
        reading = false;
        ended = true;
        if (! partial.empty() || tooLong)
            endLine();
        next();
        return;
    }
    take (buffer, size_t (n));
    next();
}

void Console::take (const char* bytes, size_t n)
{
    for (size_t from = 0; from < n;)
    {
        const auto* newline = static_cast<const char*> (std::memchr (bytes + from, '\n', n - from));
        // end is the newline's index, or n when the chunk ends mid-line and the rest waits in
        // partial for the next read.
        const size_t end = newline != nullptr ? size_t (newline - bytes) : n;
        if (! tooLong)
        {
            partial.append (bytes + from, end - from);
            // Past longestLine, only the first shownBytes are kept and the rest of the line is
            // skipped up to its newline: a 20000-byte line read 4096 bytes at a time is cut on its
            // fifth chunk.
            if (partial.size() > longestLine)
            {
                partial = beginning (partial);
                tooLong = true;
            }
        }
        if (newline == nullptr)
            break;
        endLine();
        from = end + 1;
    }
}

void Console::endLine()
{
    Line line { trimmed (partial), {} };
    const bool cut = tooLong;
    partial.clear();
    tooLong = false;
    // Blank lines and comments are no commands: they take no room.
    if ((line.text.empty() && ! cut) || (! line.text.empty() && line.text[0] == '#') || stopped)
        return;
    if (cut)
    {
        line.text += "...";
        line.refusal = "the line is longer than " + std::to_string (longestLine) + " bytes, and nothing of it was run";
    }
    else if (line.text.find ('\0') != std::string::npos)
        line.refusal = "the line holds a NUL byte, and nothing of it was run";

    // The bound counts only queued lines, since the running command has already left the queue;
    // with 1 << 20 bytes, the shift gives 1 MiB in the message.
    if (lines.size() >= linesWaitingAtMost || waitingBytes + line.text.size() > bytesWaitingAtMost)
    {
        if (refuse)
            refuse (cut || line.text.size() <= shownBytes ? line.text : beginning (line.text) + "...",
                    std::to_string (linesWaitingAtMost) + " lines, or " + std::to_string (bytesWaitingAtMost >> 20)
                        + " MiB of them, wait already for the command that runs, the most the console holds; "
                          "nothing of it was run");
        return;
    }
    waitingBytes += line.text.size();
    lines.push_back (std::move (line));
}

void Console::next()
{
    // A command that ends at once calls done inside run: the loop, not a
    // recursion, takes the next one.
    if (inNext)
        return;
    // A done called from inside run finds inNext set and returns; this loop then sees busy cleared
    // and takes the next line, so commands that end at once add no stack depth.
    inNext = true;
    while (! busy && ! stopped)
    {
        if (lines.empty())
        {
            if (ended)
            {
                stopped = true;
                if (onEnd)
                    onEnd();
            }
            break;
        }
        const auto line = std::move (lines.front());
        lines.pop_front();
        waitingBytes -= line.text.size();
        if (! line.refusal.empty())
        {
            if (refuse)
                refuse (line.text, line.refusal);
            continue;
        }
        busy = true;
        // done holds only a weak token of alive, so if the Console has been destroyed by the time
        // done is called, the token has expired and done does nothing.
        run (line.text, [this, token = std::weak_ptr<int> (alive)] {
            if (token.lock() == nullptr)
                return;
            busy = false;
            next();
        });
    }
    inNext = false;
}

juce::StringArray consoleWords (const juce::String& line)
{
    juce::StringArray words;
    // Double quotes group a word across blanks, and unquoted strips them: save "Mix v1" gives save
    // and Mix v1.
    words.addTokens (line, " \t", "\"");
    words.removeEmptyStrings();
    for (auto& word : words)
        word = word.unquoted();
    return words;
}

std::string consoleArgument (const std::string& line)
{
    const auto blank = line.find_first_of (" \t");
    if (blank == std::string::npos)
        return {};
    auto argument = trimmed (line.substr (blank));
    const auto quote = [] (char c) { return c == '"' || c == '\''; };
    // Either quote kind is stripped, matched or not, and a closing one only after an opening one:
    // 'a b.wav" gives a b.wav, while a b.wav" keeps its quote.
    if (! argument.empty() && quote (argument.front()))
    {
        argument.erase (0, 1);
        if (! argument.empty() && quote (argument.back()))
            argument.pop_back();
    }
    return argument;
}

} // namespace kvr::host
