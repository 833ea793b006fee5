#pragma once

// The helper's one line of output.

#include <nlohmann/json.hpp>

#include <iosfwd>

namespace kvr::helper
{

/** Writes value as one line: compact, keys in ascending byte order, UTF-8
    unescaped, then a line feed, and flushes. Bytes that are not UTF-8 (a
    session name or an error text as the service sent them, a parser message
    quoting them) are written as U+FFFD, so that the line is always written
    and always valid UTF-8. */
void emit (const nlohmann::json& value, std::ostream& out);

} // namespace kvr::helper
