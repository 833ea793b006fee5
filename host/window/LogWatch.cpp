/*
 * Finds a line holding some text that the log gained since the mark, reading from the mark to the
 * file's end on every find call. find never moves the mark; only mark does.
 */
#include "host/window/LogWatch.h"

namespace kvr::host
{

LogWatch::LogWatch (juce::File watched) : file (std::move (watched))
{
    mark();
}

void LogWatch::mark()
{
    start = std::max<std::int64_t> (file.getSize(), 0);
}

std::optional<juce::String> LogWatch::find (const juce::String& text)
{
    const auto size = file.getSize();
    if (size < start)
        start = 0;
    if (size == start)
        return std::nullopt;

    juce::FileInputStream in (file);
    if (! in.openedOk() || ! in.setPosition (start))
        return std::nullopt;
    juce::MemoryBlock bytes;
    in.readIntoMemoryBlock (bytes);
    const auto* data = static_cast<const char*> (bytes.getData());

    // Whole lines only: a line still being written is looked at next time.
    size_t lineStart = 0;
    // Bytes after the last newline are left for a later call; each whole line is read as UTF-8,
    // without its trailing carriage return.
    for (size_t i = 0; i < bytes.getSize(); ++i)
    {
        if (data[i] != '\n')
            continue;
        const auto line = juce::String::fromUTF8 (data + lineStart, int (i - lineStart)).trimCharactersAtEnd ("\r");
        lineStart = i + 1;
        if (line.contains (text))
            return line;
    }
    return std::nullopt;
}

} // namespace kvr::host
