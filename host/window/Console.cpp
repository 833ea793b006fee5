#include "host/window/Console.h"

#include <juce_events/juce_events.h>

#include <cstring>
#include <unistd.h>

namespace kvr::host
{

namespace
{
    // How much of a line too long to run is shown.
    constexpr size_t shownBytes = 64;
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
        const size_t end = newline != nullptr ? size_t (newline - bytes) : n;
        if (! tooLong)
        {
            partial.append (bytes + from, end - from);
            if (partial.size() > longestLine)
            {
                // Its beginning, cut where a character begins.
                size_t cut = shownBytes;
                while (cut > 0 && (static_cast<unsigned char> (partial[cut]) & 0xc0) == 0x80)
                    --cut;
                partial.resize (cut);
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
    auto text = juce::String::fromUTF8 (partial.data(), int (partial.size()));
    lines.push_back ({ tooLong ? text : text.trimCharactersAtEnd ("\r"), tooLong });
    partial.clear();
    tooLong = false;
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
        const auto line = lines.front().text.trim();
        const bool tooLong = lines.front().tooLong;
        lines.pop_front();
        if (line.startsWithChar ('#') || (line.isEmpty() && ! tooLong))
            continue;
        if (tooLong)
        {
            if (refuse)
                refuse (line);
            continue;
        }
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
