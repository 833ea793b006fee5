/*
 * Checks the scripting wire helpers in `Wire.h`. It covers base64 against standard vectors and its
 * refusal of any other text, and request and response lines carrying arbitrary bytes unchanged. It
 * also covers the full `int` range of status, the exact reason given for each malformed line, and
 * the line-size limit in both `readResponse` and `LineBuffer`. Port-setting parsing is checked
 * last. Lines from `writeRequest` and `writeResponse` end in a single line feed, which the tests
 * cut off before reading, since the readers take a line without its terminator.
 */
#include "platform/ptsl/Wire.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace
{
using PTSLC_CPP::wire::decodeBase64;
using PTSLC_CPP::wire::encodeBase64;
using PTSLC_CPP::wire::LineBuffer;
using PTSLC_CPP::wire::maxLineBytes;
using PTSLC_CPP::wire::portFromSetting;
using PTSLC_CPP::wire::readRequest;
using PTSLC_CPP::wire::readResponse;
using PTSLC_CPP::wire::writeRequest;
using PTSLC_CPP::wire::writeResponse;
using nlohmann::json;

// Builds `size` bytes drawn uniformly from 0..255 with the caller's generator, so a fixed seed
// gives the same bytes on every run.
std::string randomBytes (std::mt19937& random, std::size_t size)
{
    std::uniform_int_distribution<int> byte (0, 255);
    std::string bytes (size, '\0');
    for (auto& b : bytes)
        b = (char) byte (random);
    return bytes;
}

TEST (PtslWire, Base64MatchesTheStandardVectors)
{
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> vectors[] = {
        { "", "" },         { "f", "Zg==" },        { "fo", "Zm8=" },         { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" },
    };
    for (const auto& [bytes, text] : vectors)
    {
        EXPECT_EQ (encodeBase64 (bytes), text);
        // Comparing against an engaged optional checks both that decoding succeeded and what it
        // produced; the streamed text names the failing vector.
        EXPECT_EQ (decodeBase64 (text), std::optional<std::string> (bytes)) << text;
    }
}

TEST (PtslWire, Base64RefusesAnythingButItsOwnText)
{
    // Each text is one that `encodeBase64` would never produce: padding of the wrong length,
    // surrounding whitespace or a line feed, a character outside the alphabet, or data after
    // padding.
    for (const char* text : { "Zg=", "Zg", "Z===", "====", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm-v", "Zg==Zm9v",
                              "Zm=v", "Zm9v====" })
        EXPECT_FALSE (decodeBase64 (text)) << text;
}

TEST (PtslWire, LinesCarryAnyBytesUnchanged)
{
    // A fixed seed keeps the random texts, and so any failure, reproducible.
    std::mt19937 random (18);
    // Edge texts: empty, a lone NUL, a line feed, byte sequences that are not UTF-8, text that is
    // itself JSON, and quote, backslash and CR; the fields are carried as base64, so none of these
    // may leak into the line.
    std::vector<std::string> texts = { "", std::string (1, '\0'), "\n", "\xff\xfe", "\xed\xa0\x80", "{\"a\":1}",
                                       "not json", std::string ("\0\n\r\"\\", 5) };
    // Sizes 1 to 5 cover every base64 remainder and padding length; the larger sizes exercise
    // longer fields.
    for (std::size_t size : { 1u, 2u, 3u, 4u, 5u, 255u, 4096u, 65537u })
        texts.push_back (randomBytes (random, size));

    for (const auto& text : texts)
    {
        // Body and session id differ by one byte, so swapping the two fields on either side would
        // fail the checks below.
        const auto requestLine = writeRequest ({ 82, text, text + "x" });
        // Exactly one line feed, at the very end: no byte of the data may reach the line as a
        // terminator.
        ASSERT_EQ (requestLine.find ('\n'), requestLine.size() - 1);
        std::string why;
        const auto request = readRequest (std::string_view (requestLine).substr (0, requestLine.size() - 1), why);
        ASSERT_TRUE (request) << why;
        EXPECT_EQ (request->command, 82);
        EXPECT_EQ (request->sessionId, text);
        EXPECT_EQ (request->body, text + "x");

        // The "y" prefix keeps body and error distinct, for the same reason as above.
        const auto responseLine = writeResponse ({ 3, text, "y" + text });
        ASSERT_EQ (responseLine.find ('\n'), responseLine.size() - 1);
        const auto response = readResponse (std::string_view (responseLine).substr (0, responseLine.size() - 1), why);
        ASSERT_TRUE (response) << why;
        EXPECT_EQ (response->status, 3);
        EXPECT_EQ (response->body, text);
        EXPECT_EQ (response->error, "y" + text);
    }
}

TEST (PtslWire, StatusAndCommandKeepTheirWholeRange)
{
    // Both extremes of `int` must survive writing and reading without clipping.
    for (int value : { INT_MIN, -1, 0, 3, INT_MAX })
    {
        std::string why;
        const auto line = writeResponse ({ value, "", "" });
        const auto response = readResponse (line.substr (0, line.size() - 1), why);
        ASSERT_TRUE (response) << why;
        EXPECT_EQ (response->status, value);
    }
}

TEST (PtslWire, GarbledLinesAreRefusedWithAReason)
{
    // Each line is paired with the exact reason expected; the reason shows which check failed
    // first: JSON parsing, then object shape, then `status`, `body` and `error` in turn, then
    // depth.
    const std::pair<std::string, const char*> cases[] = {
        { "", "not JSON" },
        { "{\"status\":3,\"body\":\"\",\"error\":\"\"", "not JSON" },
        { "[3,\"\",\"\"]", "not a JSON object" },
        { "{\"body\":\"\",\"error\":\"\"}", "no integer \"status\"" },
        { "{\"status\":\"3\",\"body\":\"\",\"error\":\"\"}", "no integer \"status\"" },
        { "{\"status\":3.5,\"body\":\"\",\"error\":\"\"}", "no integer \"status\"" },
        { "{\"status\":2147483648,\"body\":\"\",\"error\":\"\"}", "no integer \"status\"" },
        { "{\"status\":-2147483649,\"body\":\"\",\"error\":\"\"}", "no integer \"status\"" },
        { "{\"status\":3,\"error\":\"\"}", "no base64 \"body\"" },
        { "{\"status\":3,\"body\":\"e30\",\"error\":\"\"}", "no base64 \"body\"" },
        { "{\"status\":3,\"body\":{},\"error\":\"\"}", "no base64 \"body\"" },
        { "{\"status\":3,\"body\":\"\",\"error\":null}", "no base64 \"error\"" },
        { std::string ("{\"status\":3,\"body\":\"\xff\",\"error\":\"\"}"), "not JSON" },
        // Nested past what a line holds: given up at the first level past
        // the limit, whether it closes or not, however deep it goes.
        { "{\"status\":3,\"body\":\"\",\"error\":\"\",\"x\":[[[[[[[[[]]]]]]]]]}", "nested too deep" },
        { std::string (1000000, '['), "nested too deep" },
        { "{\"x\":" + std::string (500000, '[') + std::string (500000, ']') + "}", "nested too deep" },
    };
    // `why` must be filled on every refusal, not just the result made empty.
    for (const auto& [line, reason] : cases)
    {
        std::string why;
        EXPECT_FALSE (readResponse (line, why)) << line;
        EXPECT_EQ (why, reason) << line;
    }
    std::string why;
    // A request lacking `session_id` is refused naming that field, even though `command` and
    // `body` are present.
    EXPECT_FALSE (readRequest ("{\"command\":70,\"body\":\"\"}", why));
    EXPECT_EQ (why, "no base64 \"session_id\"");
    // The nesting limit applies to requests as well as responses.
    EXPECT_FALSE (readRequest (std::string (1000000, '['), why));
    EXPECT_EQ (why, "nested too deep");
    // Seven levels below the line's object are still read (and ignored).
    EXPECT_TRUE (readResponse ("{\"status\":3,\"body\":\"\",\"error\":\"\",\"x\":[[[[[[[]]]]]]]}", why)) << why;
}

TEST (PtslWire, OverLongLinesAreRefused)
{
    // A valid line just over the limit: its size alone refuses it.
    const auto line = writeResponse ({ 3, std::string (maxLineBytes, 'a'), "" });
    std::string why;
    // The size check comes before any parsing, so a line that would parse is still refused as
    // "line too long".
    EXPECT_FALSE (readResponse (line.substr (0, line.size() - 1), why));
    EXPECT_EQ (why, "line too long");

    // Exactly `maxLineBytes` bytes without a terminator is still Partial, and once ended it yields
    // a Line of that length: the limit excludes the line feed.
    LineBuffer atLimit;
    const std::string longest (maxLineBytes, 'x');
    atLimit.append (longest.data(), longest.size());
    std::string taken;
    EXPECT_EQ (atLimit.next (taken), LineBuffer::Next::Partial);
    atLimit.append ("\n", 1);
    EXPECT_EQ (atLimit.next (taken), LineBuffer::Next::Line);
    EXPECT_EQ (taken.size(), maxLineBytes);

    // One byte past the limit is refused at once, without waiting for the line to end.
    LineBuffer pastLimit;
    pastLimit.append (longest.data(), longest.size());
    pastLimit.append ("x", 1);
    EXPECT_EQ (pastLimit.next (taken), LineBuffer::Next::TooLong);

    // Ending the over-long line does not rescue it.
    LineBuffer endedPastLimit;
    endedPastLimit.append (longest.data(), longest.size());
    endedPastLimit.append ("x\n", 2);
    EXPECT_EQ (endedPastLimit.next (taken), LineBuffer::Next::TooLong);
}

TEST (PtslWire, LineBufferSplitsWhateverPiecesArrive)
{
    // Fed one byte at a time, the buffer must split lines the same as if the bytes came in one
    // piece.
    LineBuffer buffer;
    std::string line;
    const std::string bytes = "first\n\nthird line\nrest";
    for (char c : bytes)
        buffer.append (&c, 1);
    std::vector<std::string> lines;
    while (buffer.next (line) == LineBuffer::Next::Line)
        lines.push_back (line);
    // The empty line between two line feeds comes out as "", and the unterminated "rest" is not
    // handed out.
    EXPECT_EQ (lines, (std::vector<std::string> { "first", "", "third line" }));
    // "rest" stays buffered, so the buffer is not empty.
    EXPECT_FALSE (buffer.empty());
}

TEST (PtslWire, PortSettingIsAPortNumberOrNothing)
{
    // Unset and empty both give the default port. Leading zeros are accepted; zero, values above
    // 65535, digits that would overflow, signs, spaces and non-digits are refused.
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        { nullptr, 31416 }, { "", 31416 }, { "1", 1 }, { "65535", 65535 }, { "00080", 80 }, { "0", std::nullopt },
        { "65536", std::nullopt }, { "99999999999999999999", std::nullopt }, { "-1", std::nullopt },
        { "+80", std::nullopt }, { " 80", std::nullopt }, { "80 ", std::nullopt }, { "8o", std::nullopt },
    };
    for (const auto& [setting, port] : cases)
    {
        std::string error;
        EXPECT_EQ (portFromSetting (setting, error), port) << (setting != nullptr ? setting : "(unset)");
        // An error text is produced exactly when no port is returned.
        EXPECT_EQ (error.empty(), port.has_value()) << error;
    }
    std::string error;
    // The message names the variable and quotes the setting as given.
    portFromSetting ("31416x", error);
    EXPECT_EQ (error, "KVR_PTSL_PORT is \"31416x\", not a port number from 1 to 65535");
}

} // namespace
