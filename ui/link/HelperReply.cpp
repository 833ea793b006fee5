/*
 * Turns the helper's raw output into the replies the link uses. validUtf8 decodes the bytes once,
 * and loggedOutput and escapeControls shape them into one log line. lastObjectLine walks lines
 * from the end and parses the first one that safeObjectLine accepts. That scan caps nesting and
 * swaps in numberAt's rewrite of each number, so the JSON parser never sees digits it would wrap.
 * readSelection and readSelect then read the parsed object; no state is shared between calls.
 */
#include "ui/link/HelperReply.h"

#include <cmath>
#include <optional>
#include <vector>

namespace kvr::link
{
namespace
{
    constexpr char replacementCharacter[] = "\xEF\xBF\xBD";   // U+FFFD

    // Integers from 2^53 on are no longer all exact as doubles, and the
    // timeline positions come from a JSON reader that may hold them as one.
    constexpr juce::int64 positionLimit = juce::int64 (1) << 53;

    // juce::JSON::parse adds integer digits up in an int64 and exponent digits
    // in an int without checks: past these counts of significant digits a
    // number wraps round to a wrong value.
    constexpr int safeIntegerDigits = 18;
    constexpr int safeExponentDigits = 5;

    bool isSpace (char c)
    {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    }

    bool isDigit (char c)
    {
        return c >= '0' && c <= '9';
    }

    std::string trimmed (const std::string& text)
    {
        std::size_t start = 0;
        std::size_t end = text.size();
        // A line of only white space leaves start equal to end and yields an empty string, which
        // lastObjectLine skips.
        while (start < end && isSpace (text[start]))
            ++start;
        while (end > start && isSpace (text[end - 1]))
            --end;
        return text.substr (start, end - start);
    }

    /** Digits from i on; their count, and how many follow the leading zeros. */
    std::size_t digitsAt (const std::string& text, std::size_t& i, int& significant)
    {
        const auto start = i;
        significant = 0;
        bool leading = true;
        // Advances the caller's i past every digit. significant counts from the first nonzero
        // digit: "0070" returns 4 with significant 2, and "000" returns 3 with 0.
        for (; i < text.size() && isDigit (text[i]); ++i)
        {
            leading = leading && text[i] == '0';
            if (! leading)
                ++significant;
        }
        return i - start;
    }

    /** A JSON number at start, as juce::JSON::parse may read it (one it would
        read past its ranges becomes infinite, keeping its sign); nothing when
        what stands there is not a JSON number. */
    std::optional<std::string> numberAt (const std::string& text, std::size_t start, std::size_t& end)
    {
        auto i = start;
        const bool negative = text[i] == '-';
        if (negative)
            ++i;
        int integerDigits = 0;
        // At least one integer digit is required, so a lone "-" or "-.5" refuses the whole line.
        if (digitsAt (text, i, integerDigits) == 0)
            return std::nullopt;
        int ignored = 0;
        // A point must be followed by a digit ("1." fails). Fraction digits are not counted, since
        // the limits guard only the integer and exponent sums.
        if (i < text.size() && text[i] == '.' && digitsAt (text, ++i, ignored) == 0)
            return std::nullopt;
        int exponentDigits = 0;
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
        {
            ++i;
            if (i < text.size() && (text[i] == '+' || text[i] == '-'))
                ++i;
            if (digitsAt (text, i, exponentDigits) == 0)
                return std::nullopt;
        }
        // The number must end where a token may end, so "12abc" is refused rather than split.
        if (i < text.size() && ! isSpace (text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']')
            return std::nullopt;
        end = i;
        // Example: "-12345678901234567890" has 20 significant digits, over 18, so the parser gets
        // "-1e999". "1e123456" has 6 exponent digits and becomes "1e999". end still points past
        // the original text.
        if (integerDigits > safeIntegerDigits || exponentDigits > safeExponentDigits)
            return std::string (negative ? "-1e999" : "1e999");
        return text.substr (start, end - start);
    }

    /** The line as juce::JSON::parse may read it safely, or nothing: one
        object and nothing after it, nested at most maxReplyDepth deep, strings
        in double quotes only (the parser's single-quoted strings would hide
        brackets from this count), numbers as numberAt gives them. */
    std::optional<std::string> safeObjectLine (const std::string& line)
    {
        std::string safe;
        safe.reserve (line.size());
        int depth = 0;
        std::size_t i = 0;
        while (i < line.size())
        {
            const char c = line[i];
            // This is checked before each character. Once depth has fallen back to 0, any further
            // character, even a second object, refuses the line.
            if (depth == 0 && i > 0)
                return std::nullopt;   // something after the object
            if (c == '"')
            {
                auto j = i + 1;
                // A backslash skips the next character, so the quote in "a\"b" does not end the
                // string. Brackets inside strings never change depth.
                for (; j < line.size() && line[j] != '"'; ++j)
                    if (line[j] == '\\')
                        ++j;
                if (j >= line.size())
                    return std::nullopt;
                safe.append (line, i, j + 1 - i);
                i = j + 1;
                continue;
            }
            if (c == '-' || isDigit (c))
            {
                auto end = i;
                const auto number = numberAt (line, i, end);
                if (! number)
                    return std::nullopt;
                safe += *number;
                i = end;
                continue;
            }
            // A single quote would open a string the parser accepts but this scan does not follow.
            // A NUL would cut the text handed to the parser short.
            if (c == '\'' || c == '\0')
                return std::nullopt;
            if (c == '{' || c == '[')
            {
                // The top object makes depth 1, so at most maxReplyDepth brackets may be open at
                // once. One more refuses the line before the parser could recurse that deep.
                if (++depth > maxReplyDepth)
                    return std::nullopt;
            }
            else if ((c == '}' || c == ']') && --depth < 0)
            {
                return std::nullopt;
            }
            safe += c;
            ++i;
        }
        if (depth != 0)
            return std::nullopt;
        return safe;
    }

    std::optional<juce::int64> position (const juce::var& value)
    {
        if (value.isInt() || value.isInt64())
        {
            const auto whole = static_cast<juce::int64> (value);
            if (whole >= 0 && whole < positionLimit)
                return whole;
        }
        else if (value.isDouble())
        {
            const auto number = static_cast<double> (value);
            // A double counts only when it is finite, not negative, below 2^53 and whole. 12.0
            // gives 12, while 12.5 and the infinities numberAt produces give nothing.
            if (std::isfinite (number) && number >= 0.0 && number < (double) positionLimit && std::floor (number) == number)
                return (juce::int64) number;
        }
        return std::nullopt;
    }

    juce::String textOf (const juce::var& value)
    {
        // Only true strings count: a number 5 or a bool gives an empty text, not "5".
        return value.isString() ? value.toString() : juce::String();
    }

    juce::String errorOf (const juce::var& value)
    {
        const auto text = textOf (value);
        // An "error" that is empty or not a string still reports a failure, with the generic text.
        return text.isNotEmpty() ? text : juce::String ("Pro Tools reported an error.");
    }

    constexpr const char* noAnswer = "Pro Tools did not answer.";
} // namespace

std::string validUtf8 (const std::string& bytes)
{
    std::string text;
    text.reserve (bytes.size());
    const auto* b = reinterpret_cast<const unsigned char*> (bytes.data());
    const auto n = bytes.size();
    std::size_t i = 0;
    while (i < n)
    {
        const unsigned lead = b[i];
        if (lead < 0x80)
        {
            text += (char) lead;
            ++i;
            continue;
        }
        // Continuation bytes allowed after each lead (the first one's range
        // rules out overlong forms, surrogates and code points past U+10FFFF).
        int needed = 0;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            needed = 1;
        else if (lead == 0xE0)
            needed = 2, low = 0xA0;
        else if (lead == 0xED)
            needed = 2, high = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF)
            needed = 2;
        else if (lead == 0xF0)
            needed = 3, low = 0x90;
        else if (lead == 0xF4)
            needed = 3, high = 0x8F;
        else if (lead >= 0xF1 && lead <= 0xF3)
            needed = 3;

        // With needed at 0 the loop does nothing and j is i + 1. So a lead that starts no valid
        // sequence (0x80–0xC1, 0xF5–0xFF) is replaced on its own.
        auto j = i + 1;
        for (int got = 0; got < needed && j < n; ++got, ++j)
        {
            const unsigned next = b[j];
            // Only the first continuation byte uses the narrowed range. E0 80 breaks at once (0x80
            // < 0xA0), so E0 is replaced alone and the 80 gets its own U+FFFD.
            if (next < (got == 0 ? low : 0x80u) || next > (got == 0 ? high : 0xBFu))
                break;
        }
        // A sequence that stops short becomes one replacement, and decoding resumes at the byte
        // that broke it: E2 82 41 gives U+FFFD then "A".
        if (needed > 0 && j - i == (std::size_t) needed + 1)
            text.append (bytes, i, j - i);
        else
            text += replacementCharacter;
        i = j;
    }
    return text;
}

juce::String escapeControls (const juce::String& text)
{
    juce::String escaped;
    escaped.preallocateBytes (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // Every escaped value is below 0x80, so two hex digits always suffice; a tab becomes
        // "\x09".
        if (c < 0x20 || c == 0x7F)
            escaped << "\\x" << juce::String::toHexString ((int) c).paddedLeft ('0', 2);
        else
            escaped << juce::String::charToString (c);
    }
    return escaped;
}

juce::String loggedOutput (const std::string& decoded, bool cutInFront)
{
    // A NUL would end a juce::String early: shown as the escape it gets.
    std::string bytes;
    bytes.reserve (decoded.size());
    for (const char c : decoded)
        bytes += c == '\0' ? std::string ("\\x00") : std::string (1, c);

    const auto text = juce::String::fromUTF8 (bytes.data(), (int) bytes.size()).trim();
    if (text.isEmpty())
        return cutInFront ? "..." : "(no output)";

    std::vector<juce::juce_wchar> characters;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        characters.push_back (p.getAndAdvance());
    // These widths match what the loop below writes: " | " for a line feed, \xNN for another
    // control, and one character otherwise.
    const auto width = [] (juce::juce_wchar c) { return c == '\n' ? 3 : (c < 0x20 || c == 0x7F) ? 4 : 1; };

    // From the end, as much as fits: the reply is the last line.
    std::size_t first = characters.size();
    int shown = 0;
    int total = 0;
    for (const auto c : characters)
        total += width (c);
    // Example: a total of 1200 exceeds 1000, so the tail gets 997 and "..." fills the last 3.
    // cutInFront forces that reserve even for short text.
    const bool cut = cutInFront || total > maxLoggedCharacters;
    const int budget = cut ? maxLoggedCharacters - 3 : maxLoggedCharacters;
    // The loop stops at the first character from the end that does not fit, so what is shown is
    // one unbroken tail, possibly a little under budget.
    while (first > 0 && shown + width (characters[first - 1]) <= budget)
        shown += width (characters[--first]);

    juce::String line (cut ? "..." : "");
    for (auto i = first; i < characters.size(); ++i)
    {
        const auto c = characters[i];
        if (c == '\n')
            line << " | ";
        else
            line << escapeControls (juce::String::charToString (c));
    }
    return line;
}

juce::var lastObjectLine (const std::string& decoded)
{
    std::size_t end = decoded.size();
    for (;;)
    {
        // end is exclusive. When end is 0, no newline is searched and the line is empty, which
        // ends the search.
        const auto lineStart = end == 0 ? std::string::npos : decoded.rfind ('\n', end - 1);
        const auto start = lineStart == std::string::npos ? 0 : lineStart + 1;
        const auto line = trimmed (decoded.substr (start, end - start));
        if (! line.empty() && line.front() == '{')
        {
            if (const auto safe = safeObjectLine (line))
            {
                juce::var parsed;
                // A line the scan refuses or the parser rejects is passed over, and the search
                // goes on to earlier lines.
                if (juce::JSON::parse (juce::String::fromUTF8 (safe->data(), (int) safe->size()), parsed).wasOk()
                    && parsed.isObject())
                    return parsed;
            }
        }
        if (start == 0)
            return {};
        // Example: for "log\n{"in":1}\n", the first pass sees the empty text after the last
        // newline and the second the object line.
        end = start - 1;
    }
}

ProToolsLink::Outcome readSelection (const juce::var& reply)
{
    ProToolsLink::Outcome outcome;
    // getDynamicObject gives nullptr for a void var or any non-object value, which is how a
    // missing reply arrives.
    const auto* object = reply.getDynamicObject();
    if (object == nullptr)
    {
        outcome.error = noAnswer;
        outcome.unavailable = true;
        return outcome;
    }
    // Presence alone decides: "error" with any value, even beside a valid selection, makes the
    // reply a failure.
    if (object->hasProperty ("error"))
    {
        outcome.error = errorOf (object->getProperty ("error"));
        // A missing "unavailable" reads as a void var, which casts to false.
        outcome.unavailable = static_cast<bool> (object->getProperty ("unavailable"));
        return outcome;
    }
    const auto in = position (object->getProperty ("in"));
    const auto out = position (object->getProperty ("out"));
    // in equal to out passes. in 10 with out 5 fails, as does either value missing or out of
    // range.
    if (! in || ! out || *in > *out)
    {
        outcome.error = "Pro Tools sent a selection KELVARO cannot read.";
        return outcome;
    }
    outcome.in = *in;
    outcome.out = *out;
    outcome.session = textOf (object->getProperty ("session"));
    outcome.track = textOf (object->getProperty ("track"));
    return outcome;
}

juce::String readSelect (const juce::var& reply)
{
    const auto* object = reply.getDynamicObject();
    if (object == nullptr)
        return juce::String (noAnswer);
    if (object->hasProperty ("error"))
        return errorOf (object->getProperty ("error"));
    // Any object without "error" is success, whatever else it holds.
    return {};
}

} // namespace kvr::link
