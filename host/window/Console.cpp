#include "host/window/Console.h"

#include <juce_events/juce_events.h>

#include <unistd.h>

namespace kvr::host
{

Console::Console (Runner runner, std::function<void()> end) : run (std::move (runner)), onEnd (std::move (end))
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
    lines.clear();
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
        if (! partial.empty())
            lines.push_back (juce::String::fromUTF8 (partial.data(), int (partial.size())));
        partial.clear();
        next();
        return;
    }
    partial.append (buffer, size_t (n));
    for (auto end = partial.find ('\n'); end != std::string::npos; end = partial.find ('\n'))
    {
        lines.push_back (juce::String::fromUTF8 (partial.data(), int (end)).trimCharactersAtEnd ("\r"));
        partial.erase (0, end + 1);
    }
    next();
}

void Console::next()
{
    // A command that ends at once calls done inside run: the loop, not a
    // recursion, takes the next one.
    if (inNext)
        return;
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
        const auto line = lines.front().trim();
        lines.pop_front();
        if (line.isEmpty() || line.startsWithChar ('#'))
            continue;
        busy = true;
        run (line, [this, token = std::weak_ptr<int> (alive)] {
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
    words.addTokens (line, " \t", "\"");
    words.removeEmptyStrings();
    for (auto& word : words)
        word = word.unquoted();
    return words;
}

} // namespace kvr::host
