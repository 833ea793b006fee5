/*
 * Encodes and decodes the one-line JSON messages of the scripting protocol and splits a received
 * byte stream into lines. Every text field travels as base64 inside a JSON object, so a field may
 * hold any bytes while the line never holds a newline except its last. Writers dump the object and
 * add '\n'. Readers parse under a length and depth limit, then pull one integer and the base64
 * fields, naming the first bad one in why. LineBuffer collects received bytes and returns complete
 * lines up to maxLineBytes, and servicePort reads KVR_PTSL_PORT.
 */
#include "platform/ptsl/Wire.h"

#include <nlohmann/json.hpp>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace PTSLC_CPP::wire
{
namespace
{
    using json = nlohmann::json;

    // The standard base64 alphabet, where a character's index is its 6-bit value; the encoder and
    // the decode table both use it.
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    // Built at compile time: each alphabet character maps to its index, and every other byte, '='
    // included, maps to -1, which the decoder refuses.
    constexpr std::array<int8_t, 256> decodeTable()
    {
        std::array<int8_t, 256> table {};
        for (auto& entry : table)
            entry = -1;
        for (int i = 0; i < 64; ++i)
            table[(unsigned char) alphabet[i]] = (int8_t) i;
        return table;
    }

    constexpr auto sextets = decodeTable();

    constexpr int maxLineDepth = 8;

    // Returns the line's top-level object, or nullopt with a short reason in why. Length is
    // checked first, so an overlong line is refused before any parsing.
    std::optional<json> parseObject (std::string_view line, std::string& why)
    {
        if (line.size() > maxLineBytes)
        {
            why = "line too long";
            return std::nullopt;
        }
        // A line is one object of texts and numbers. One nested deeper than
        // any line has reason to be is given up at its first level past the
        // limit: a line of a million brackets would otherwise be built level
        // by level, tens of megabytes and half a second of the reader's time.
        struct TooDeep
        {
        };
        // The parser calls this at each event with the current nesting depth. Returning true keeps
        // every value, and the throw ends the parse at the first object or array opened at or past
        // the limit.
        const auto shallow = [] (int depth, json::parse_event_t event, json&)
        {
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
                && depth >= maxLineDepth)
                throw TooDeep {};
            return true;
        };
        json value;
        try
        {
            // With allow_exceptions false, a syntax error gives a discarded value instead of an
            // exception; TooDeep is the exception caught here.
            value = json::parse (line.begin(), line.end(), shallow, false);
        }
        catch (const TooDeep&)
        {
            why = "nested too deep";
            return std::nullopt;
        }
        if (value.is_discarded())
        {
            why = "not JSON";
            return std::nullopt;
        }
        if (! value.is_object())
        {
            why = "not a JSON object";
            return std::nullopt;
        }
        return value;
    }

    // True only for a JSON integer that fits an int. A float such as 3.0, a string, or 3000000000
    // gives false with out untouched.
    bool readInt (const json& object, const char* key, int& out)
    {
        const auto found = object.find (key);
        if (found == object.end())
            return false;
        // The parser stores non-negative integers as unsigned, so each kind needs its own range
        // check.
        if (found->is_number_unsigned())
        {
            const auto v = found->get<std::uint64_t>();
            if (v > (std::uint64_t) INT_MAX)
                return false;
            out = (int) v;
            return true;
        }
        if (found->is_number_integer())
        {
            const auto v = found->get<std::int64_t>();
            if (v < INT_MIN || v > INT_MAX)
                return false;
            out = (int) v;
            return true;
        }
        return false;
    }

    bool readText (const json& object, const char* key, std::string& out)
    {
        const auto found = object.find (key);
        if (found == object.end() || ! found->is_string())
            return false;
        auto bytes = decodeBase64 (found->get_ref<const std::string&>());
        if (! bytes)
            return false;
        out = std::move (*bytes);
        return true;
    }
}

const char* const portVariable = "KVR_PTSL_PORT";

// Empty or unset means the standard port. The loop stops once port passes 65535, and a non-digit
// forces 65536, so no input can overflow port: "8o" ends at 65536, "70000" at 70000 and "0" at 0,
// and all three fail with error set.
std::optional<std::uint16_t> portFromSetting (const char* value, std::string& error)
{
    if (value == nullptr || *value == 0)
        return standardPort;
    long port = 0;
    for (const char* p = value; *p != 0 && port <= 65535; ++p)
        port = *p >= '0' && *p <= '9' ? port * 10 + (*p - '0') : 65536;
    if (port >= 1 && port <= 65535)
        return (std::uint16_t) port;
    error = std::string (portVariable) + " is \"" + value + "\", not a port number from 1 to 65535";
    return std::nullopt;
}

std::optional<std::uint16_t> servicePort (std::string& error)
{
    return portFromSetting (std::getenv (portVariable), error);
}

std::string encodeBase64 (std::string_view bytes)
{
    std::string text;
    // The exact output length: 5 bytes give (7 / 3) * 4 = 8 characters.
    text.reserve ((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3)
    {
        const std::uint32_t n = ((std::uint32_t) (unsigned char) bytes[i] << 16)
                                | ((std::uint32_t) (unsigned char) bytes[i + 1] << 8)
                                | (std::uint32_t) (unsigned char) bytes[i + 2];
        text += alphabet[(n >> 18) & 63];
        text += alphabet[(n >> 12) & 63];
        text += alphabet[(n >> 6) & 63];
        text += alphabet[n & 63];
    }
    // A 1-byte tail becomes two characters and "==", and a 2-byte tail three characters and "=".
    // For "Ma" (0x4D, 0x61), n is 0x4D6100, giving "TWE=".
    const auto rest = bytes.size() - i;
    if (rest > 0)
    {
        std::uint32_t n = (std::uint32_t) (unsigned char) bytes[i] << 16;
        if (rest == 2)
            n |= (std::uint32_t) (unsigned char) bytes[i + 1] << 8;
        text += alphabet[(n >> 18) & 63];
        text += alphabet[(n >> 12) & 63];
        text += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

// The inverse of encodeBase64, refusing any text it would not produce: a length that is not a
// multiple of 4, a character outside the alphabet, '=' anywhere but the last one or two places, or
// nonzero cut-off bits.
std::optional<std::string> decodeBase64 (std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // Only trailing '=' counts as padding; an '=' anywhere else fails the table lookup below.
    if (! text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;

    std::string bytes;
    bytes.reserve (text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4)
    {
        const bool last = i + 4 == text.size();
        // The last group reads 4 - padding characters, and the missing ones shift in as zero bits,
        // so n is always 24 bits wide.
        const std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k)
        {
            int v = 0;
            if (k < digits)
            {
                v = sextets[(unsigned char) text[i + k]];
                if (v < 0)
                    return std::nullopt;
            }
            n = (n << 6) | (std::uint32_t) v;
        }
        // One canonical text per byte string: the bits the padding cuts off
        // must be 0.
        if ((digits == 2 && (n & 0xffff) != 0) || (digits == 3 && (n & 0xff) != 0))
            return std::nullopt;
        // Two digits yield one byte, three yield two and four yield three. The check above refuses
        // "TWF=", where 'F' leaves 0x40 in the low byte, so only "TWE=" decodes to "Ma".
        bytes += (char) (n >> 16);
        if (digits > 2)
            bytes += (char) ((n >> 8) & 0xff);
        if (digits > 3)
            bytes += (char) (n & 0xff);
    }
    return bytes;
}

// nlohmann keeps keys in alphabetical order. Base64 keeps every value printable ASCII, so the
// dumped line's only newline is the one added here.
std::string writeRequest (const RequestLine& request)
{
    const json line { { "body", encodeBase64 (request.body) },
                      { "command", request.command },
                      { "session_id", encodeBase64 (request.sessionId) } };
    return line.dump() + '\n';
}

std::string writeResponse (const ResponseLine& response)
{
    const json line { { "body", encodeBase64 (response.body) },
                      { "error", encodeBase64 (response.error) },
                      { "status", response.status } };
    return line.dump() + '\n';
}

// Fields are checked in this order and the first missing or malformed one names why; extra keys
// are ignored.
std::optional<RequestLine> readRequest (std::string_view line, std::string& why)
{
    const auto object = parseObject (line, why);
    if (! object)
        return std::nullopt;
    RequestLine request;
    if (! readInt (*object, "command", request.command))
        why = "no integer \"command\"";
    else if (! readText (*object, "session_id", request.sessionId))
        why = "no base64 \"session_id\"";
    else if (! readText (*object, "body", request.body))
        why = "no base64 \"body\"";
    else
        return request;
    return std::nullopt;
}

std::optional<ResponseLine> readResponse (std::string_view line, std::string& why)
{
    const auto object = parseObject (line, why);
    if (! object)
        return std::nullopt;
    ResponseLine response;
    if (! readInt (*object, "status", response.status))
        why = "no integer \"status\"";
    else if (! readText (*object, "body", response.body))
        why = "no base64 \"body\"";
    else if (! readText (*object, "error", response.error))
        why = "no base64 \"error\"";
    else
        return response;
    return std::nullopt;
}

// Returns the next complete line without its newline, Partial when none has arrived yet, or
// TooLong. searched remembers how far pending has been scanned, so each byte is searched once
// however many reads a line takes.
LineBuffer::Next LineBuffer::next (std::string& line)
{
    const auto end = pending.find ('\n', searched);
    if (end == std::string::npos)
    {
        searched = pending.size();
        // With no newline yet, more than maxLineBytes pending means the line can no longer fit.
        // Nothing is consumed, so later calls keep returning TooLong.
        return searched > maxLineBytes ? Next::TooLong : Next::Partial;
    }
    if (end > maxLineBytes)
        return Next::TooLong;
    line.assign (pending, 0, end);
    // Drops the line and its newline; any bytes after it stay for the next call, whose search
    // starts at 0.
    pending.erase (0, end + 1);
    searched = 0;
    return Next::Line;
}

} // namespace PTSLC_CPP::wire
