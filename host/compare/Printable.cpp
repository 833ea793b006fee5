/*
 * Escapes text before it reaches a terminal or a JSON report, walking the bytes left to right. An
 * ASCII byte is handled on its own. A byte at 0x80 or above is checked by sequenceLength for a
 * complete valid UTF-8 sequence, which is copied whole. A byte that starts no such sequence is
 * shown as \xNN, and the walk resumes at the next byte. printable also escapes C0 controls, DEL
 * and C1 controls, while jsonName escapes only backslashes and invalid bytes.
 */
#include "host/compare/Printable.h"

#include <algorithm>
#include <string_view>

namespace kvr::host
{
namespace
{
    // Past the end it returns false, so a sequence cut short by the end of the text counts as
    // invalid.
    bool continuation (std::string_view text, size_t at, unsigned char low = 0x80, unsigned char high = 0xbf)
    {
        if (at >= text.size())
            return false;
        const auto c = (unsigned char) text[at];
        return c >= low && c <= high;
    }

    /** The length of the valid UTF-8 sequence that starts at the lead byte
        text[at] (RFC 3629: no overlong forms, no surrogates, nothing past
        U+10FFFF); 0 when there is none. */
    size_t sequenceLength (std::string_view text, size_t at)
    {
        const auto lead = (unsigned char) text[at];
        if (lead >= 0xc2 && lead <= 0xdf)
            return continuation (text, at + 1) ? 2 : 0;
        if (lead >= 0xe0 && lead <= 0xef)
        {
            // After 0xe0 the second byte must be at least 0xa0, since smaller values are overlong
            // forms. After 0xed it must be at most 0x9f, since larger values encode U+D800 to
            // U+DFFF.
            const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80, high = lead == 0xed ? 0x9f : 0xbf;
            return continuation (text, at + 1, low, high) && continuation (text, at + 2) ? 3 : 0;
        }
        if (lead >= 0xf0 && lead <= 0xf4)
        {
            // After 0xf0 the second byte must be at least 0x90 (no overlong forms); after 0xf4 it
            // must be at most 0x8f (nothing past U+10FFFF). Leads 0x80 to 0xc1 and 0xf5 and up
            // fall through to 0.
            const unsigned char low = lead == 0xf0 ? 0x90 : 0x80, high = lead == 0xf4 ? 0x8f : 0xbf;
            return continuation (text, at + 1, low, high) && continuation (text, at + 2) && continuation (text, at + 3)
                       ? 4
                       : 0;
        }
        return 0;
    }

    // Only the low eight bits of value are written, as two lower-case digits.
    void appendHex (std::string& shown, const char* prefix, unsigned value)
    {
        static constexpr char digits[] = "0123456789abcdef";
        shown += prefix;
        shown += digits[(value >> 4) & 0xf];
        shown += digits[value & 0xf];
    }
} // namespace

std::string printable (const std::string& utf8)
{
    const std::string_view text (utf8);
    std::string shown;
    shown.reserve (text.size());
    for (size_t i = 0; i < text.size();)
    {
        const auto c = (unsigned char) text[i];
        if (c < 0x80)
        {
            ++i;
            switch (c)
            {
                case '\\': shown += "\\\\"; break;
                case '\t': shown += "\\t"; break;
                case '\n': shown += "\\n"; break;
                case '\r': shown += "\\r"; break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        appendHex (shown, "\\x", c);
                    else
                        shown += char (c);
            }
            continue;
        }
        const auto length = sequenceLength (text, i);
        if (length == 0)
        {
            // Bytes e0 41 show as \xe0 followed by A: the 0x41 is read afresh as ASCII.
            appendHex (shown, "\\x", c);
            ++i;
        }
        else if (length == 2 && c == 0xc2 && (unsigned char) text[i + 1] < 0xa0)
        {
            appendHex (shown, "\\u00", (unsigned char) text[i + 1]);
            i += 2;
        }
        else
        {
            shown.append (text.substr (i, length));
            i += length;
        }
    }
    return shown;
}

std::string printable (const juce::String& text)
{
    return printable (text.toStdString());
}

std::string jsonName (const std::string& bytes)
{
    const std::string_view text (bytes);
    std::string shown;
    shown.reserve (text.size());
    for (size_t i = 0; i < text.size();)
    {
        const auto c = (unsigned char) text[i];
        // ASCII bytes skip the check, so control characters and quotes pass through unchanged
        // here.
        const auto length = c < 0x80 ? 1 : sequenceLength (text, i);
        if (c == '\\')
            shown += "\\\\";
        else if (length == 0)
            appendHex (shown, "\\x", c);
        else
            shown.append (text.substr (i, length));
        // An invalid byte has length 0; the max moves the walk on by one byte.
        i += std::max<size_t> (length, 1);
    }
    return shown;
}

} // namespace kvr::host
