#pragma once

// The plug-in's road to the host's timeline and its one diagnostic log.
//
// The plug-in never talks to the host's scripting service itself: for every
// request it runs the helper kvr-ptsl from the bundle's Contents/Resources
// folder as a child process (platform/ChildRunner.h: own process group, no
// inherited descriptors, a deadline, always reaped) on a thread of its own,
// reads the last JSON object line the helper printed, and posts the reply to
// the message thread. Requests are not serialised: two may overlap and their
// replies arrive in either order.
//
// Every run writes two log lines: "run " and the command line (ending in
// "  [helper missing]" or "  [start failed]" when it did not start, and then
// nothing more), then "  -> " and what the helper printed (HelperReply.h
// says how it is shown) followed by "  exit N", "  signal N" or
// "  [timed out]".
//
// Replies reach the message thread through one process-wide poster. JUCE
// reads its message manager's pointer without a lock when a message is
// posted, so a reply posted while the last view container shuts JUCE down
// could use a message manager being destroyed: the poster posts under a lock
// of its own, and the view container closes it (closeReplies) before it lets
// JUCE go; replies posted while it is closed are dropped. Callers must cope
// with a reply that never comes for that reason, and with one that comes
// after they are gone (hold weak references only).

#include <juce_core/juce_core.h>

#include <functional>

namespace kvr
{

class ProToolsLink
{
public:
    /** The plug-in's reading of a --selection reply. */
    struct Outcome
    {
        juce::int64 in = -1;        // selection start, samples
        juce::int64 out = -1;       // selection end, samples
        juce::String session;       // the host session's name
        juce::String track;         // the first selected audio track; empty when none
        juce::String error;         // empty when the selection was read
        bool unavailable = false;   // the host cannot be reached, is too old, or did not answer
    };

    /** Every request's time limit. */
    static constexpr int requestTimeoutMs = 5000;

    /** The helper: "Resources/kvr-ptsl" in the bundle's Contents folder, two
        levels above the module (shared object or program) holding this code.
        The module is found from one of this class's own functions: JUCE's
        current executable names the module holding JUCE, which need not be
        this one. An empty File when no file is there. */
    static juce::File findHelper();

    /** Runs the helper with args on a new thread, reads its output for at
        most timeoutMs, kills it at that deadline, and later calls done on the
        message thread with the last JSON object line it printed, or a void
        var when there was none (not found, not started, no such line). Returns
        at once. An empty done is skipped. */
    static void run (juce::StringArray args, int timeoutMs, std::function<void (juce::var)> done);

    /** The host's timeline selection: run "--selection", the reply read as
        link::readSelection (HelperReply.h) does. */
    static void querySelection (std::function<void (Outcome)> done);

    /** Moves the host's selection to in..out and, when track is not empty,
        selects that track: run "--select", in, out (decimal) and the track
        when there is one. done gets an empty text on success, else the error
        (link::readSelect). */
    static void select (juce::int64 in, juce::int64 out, const juce::String& track,
                        std::function<void (juce::String error)> done);

    /** The poster: open from the start. The view container closes it when its
        last instance is about to release JUCE's message manager, and opens it
        again when a first instance has JUCE running again. Any thread. */
    static void closeReplies();
    static void openReplies();

    /** Tests only: every later request runs helper instead of findHelper()'s
        file, and querySelection and select allow it timeoutMs; an empty File
        goes back to findHelper() and requestTimeoutMs. */
    static void setHelperForTests (const juce::File& helper, int timeoutMs = requestTimeoutMs);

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
