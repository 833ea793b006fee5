#pragma once

// Reading what the helper printed: its bytes decoded once, the log's view of
// them, the last line that is one JSON object, and the two readings of that
// object. Pure functions, any thread; ProToolsLink runs them, the tests call
// them directly.
//
// The helper's output is outside input: whatever a broken or replaced helper
// writes must end as a reply, an error or no answer, never as a crash, a
// stack overflow in the JSON parser, a number read past its range or a log
// line broken in two.

#include "ui/link/ProToolsLink.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

namespace kvr::link
{

/** How deep a reply line may nest (the top object is 1): juce::JSON::parse
    recurses once per level. */
constexpr int maxReplyDepth = 32;

/** How many characters of output one log line shows at most. */
constexpr int maxLoggedCharacters = 1000;

/** The bytes as UTF-8, each invalid sequence (the longest piece that starts
    like a valid one, else one byte) replaced by U+FFFD. */
std::string validUtf8 (const std::string& bytes);

/** What the log's "  -> " line shows of decoded output: trimmed of white
    space at both ends, every line feed as " | ", every other control
    character as \xNN, and at most maxLoggedCharacters of it (its end, after
    "..."); "(no output)" when nothing is left. cutInFront: output was
    dropped before decoded, so "..." leads in any case. */
juce::String loggedOutput (const std::string& decoded, bool cutInFront = false);

/** Control characters (below U+0020, and U+007F) as \xNN: a text from
    outside fit for one log line. */
juce::String escapeControls (const juce::String& text);

/** The last line of decoded output that is one JSON object and nothing else
    (after trimming), nested at most maxReplyDepth deep; a void var when no
    line is. Lines that do not start with "{" are not parsed. Numbers that
    JSON allows but juce::JSON::parse would read past its ranges are read as
    infinite. */
juce::var lastObjectLine (const std::string& decoded);

/** The reading of a --selection reply. An object holding "error" is a failure
    whatever else it holds: its text when it is a text that is not empty, else
    "Pro Tools reported an error."; "unavailable" read as a bool. An object
    with "in" and "out" both whole numbers, 0 <= in <= out < 2^53: the
    selection, "session" and "track" as texts (empty when not texts). Any
    other object: "Pro Tools sent a selection KELVARO cannot read.", not
    unavailable. No object: "Pro Tools did not answer.", unavailable. */
ProToolsLink::Outcome readSelection (const juce::var& reply);

/** The reading of a --select reply: empty on success (an object without
    "error"); the error as readSelection reads it; "Pro Tools did not answer."
    without an object. */
juce::String readSelect (const juce::var& reply);

} // namespace kvr::link
