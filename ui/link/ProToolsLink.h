#pragma once

// The plug-in's road to the host's timeline and its one diagnostic log.

#include <juce_core/juce_core.h>

namespace kvr
{

class ProToolsLink
{
public:
    /** Appends one entry to the plug-in's log, ptsl.log in the user's log folder
        (Library/Logs/KELVARO; $XDG_STATE_HOME/KELVARO here): the local time as
        "%Y-%m-%d %H:%M:%S", two blanks, the message, each line ending in CR LF.
        A file of 262145 bytes or more is deleted first, so the log never grows
        much past 256 KiB and no second file is kept.

        Safe from any thread, the render thread included, at any time up to
        the process's end: one process-wide lock serialises writers, and it is
        never destroyed, so threads still logging during exit find it alive.
        Opens, appends and closes the file on every call; every failure is
        silent (the entry is lost, the caller goes on). */
    static void log (const juce::String& message);

    /** The log file the next entry goes to (the environment is read anew). */
    static juce::File logFile();
};

} // namespace kvr
