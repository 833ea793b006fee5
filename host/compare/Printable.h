#pragma once

// What kvr-host prints for a person goes to a terminal, and the file names in
// it come from the user's command line and folders: a name may hold any byte
// but '/' and NUL. A terminal obeys an escape sequence wherever it finds one
// (it moves the cursor, sets the window's title, hides or rewrites what was
// printed), and a newline in a name would make a line of the report or a
// message of its own. So every line kvr-host prints that may hold a name, a
// report's line, an error or a warning, goes out through printable(), where
// the messages are printed and not where they are made.

#include <juce_core/juce_core.h>

#include <string>

namespace kvr::host
{

/** The text as it may reach a terminal, every control character in it shown
    as an escape of C's: \t, \n and \r; \xNN for any other C0 control, DEL,
    and a byte that is not part of valid UTF-8; \u00NN for a C1 control
    (U+0080 to U+009F, which some terminals obey as ESC sequences). A
    backslash shows as \\, so that no name can pass for an escape. Every
    other character, ASCII or not, is kept as it is. */
std::string printable (const std::string& utf8);
std::string printable (const juce::String& text);

/** A file's name or path as the JSON report holds it: a name may hold any
    byte, a JSON text only UTF-8. Valid UTF-8 stays as it is, each byte that
    is not part of valid UTF-8 becomes \xNN (lower-case hex, as printable()
    shows it) and a backslash becomes \\, so that no two names read the same
    and each name's bytes can be had back. JSON's own escapes apply on top. */
std::string jsonName (const std::string& bytes);

} // namespace kvr::host
