#pragma once

// Lines of the plug-in's log read as they come, for `wait-log`: a mark in the
// file, set where the file ends when the console starts an action, so that a
// wait finds what that action made the plug-in write, in whatever order, and
// never a line of an earlier run or of an action before.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace kvr::host
{

class LogWatch
{
public:
    /** Marked at the file's present end (its start when it does not exist). */
    explicit LogWatch (juce::File file);

    /** Marks the file's present end. */
    void mark();

    /** The first whole line after the mark that holds text (without its
        line end); none while no such line has been written. A file shorter
        than the mark was started afresh (the log is deleted when it grows
        too long): it is read from its start. */
    std::optional<juce::String> find (const juce::String& text);

private:
    juce::File file;
    std::int64_t start = 0;
};

} // namespace kvr::host
