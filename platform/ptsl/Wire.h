#pragma once

// The bytes that cross between the scripting client and a scripting service
// on this machine: one line of JSON per request and one per response, each
// ended by a line feed, over one TCP connection.
//
//   request:   {"body":"<base64>","command":<int>,"session_id":"<base64>"}
//   response:  {"body":"<base64>","error":"<base64>","status":<int>}
//
// "body" is the command's JSON text (request) or the reply's JSON text
// (response), "error" the service's error text, "session_id" the id the
// service handed out at registration (empty before). The texts travel in
// base64 (RFC 4648, standard alphabet, padded) so that they cross unchanged
// whatever bytes they hold: a JSON string cannot carry invalid UTF-8, and a
// service may send it. Other keys are ignored by both readers.
//
// A line, line feed excluded, is at most maxLineBytes long; a longer one is
// refused by both sides. The client and every service use this one codec.
//
// Base64 is written here rather than taken from JUCE: the client layer is a
// shared library of its own beside the helper, which links no JUCE.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace PTSLC_CPP::wire
{

/** The longest line either side accepts, line feed excluded. A track list of
    the hundred tracks a page holds fits many times over. */
constexpr std::size_t maxLineBytes = 1u << 20;

/** A client's whole time budget, connecting and every request included
    (PtslClient.h), so that a run of the helper ends well inside the 5000 ms
    the plug-in waits for it. A connection that has sent no whole request
    line for this long holds no working client: a service may drop it. */
constexpr int clientBudgetMs = 4000;

/** The service's port on the loopback address, the one the helper names. */
constexpr std::uint16_t standardPort = 31416;

/** The environment variable that moves the service to another port, so that
    a second service (a test's, a second host's) can run beside one on the
    standard port: the host's service listens there and the client layer
    goes there for the standard port. */
extern const char* const portVariable;   // "KVR_PTSL_PORT"

/** The port that a value of KVR_PTSL_PORT names: standardPort for none
    (null or empty). Nothing, with a sentence for the user in error (no
    final stop), for anything but a decimal number from 1 to 65535, digits
    alone. */
std::optional<std::uint16_t> portFromSetting (const char* value, std::string& error);

/** portFromSetting of KVR_PTSL_PORT in this process's environment. */
std::optional<std::uint16_t> servicePort (std::string& error);

std::string encodeBase64 (std::string_view bytes);

/** The bytes of a strict base64 text; nothing for anything else (a wrong
    length, a stray character, misplaced padding, padding bits that are not 0). */
std::optional<std::string> decodeBase64 (std::string_view text);

struct RequestLine
{
    int command = 0;
    std::string sessionId;
    std::string body;
};

struct ResponseLine
{
    int status = 0;
    std::string body;
    std::string error;
};

/** The line for a request or a response, line feed included. Never throws
    but for memory. */
std::string writeRequest (const RequestLine& request);
std::string writeResponse (const ResponseLine& response);

/** Reads one line (line feed excluded). Nothing, with the reason in why (a
    fixed text that quotes none of the line's bytes), when the line is longer
    than maxLineBytes, is not JSON, is nested more than 8 levels deep (a
    line is one object of texts and numbers), is not an object, or lacks a
    field of the right type: an integer "command" or "status" in the int range, base64
    strings for the texts. Never throws but for memory. */
std::optional<RequestLine> readRequest (std::string_view line, std::string& why);
std::optional<ResponseLine> readResponse (std::string_view line, std::string& why);

/** Splits the bytes read from a socket into lines. */
class LineBuffer
{
public:
    enum class Next
    {
        Line,      // line holds the next line, line feed removed
        Partial,   // no whole line yet
        TooLong    // more than maxLineBytes before a line feed; the buffer is of no further use
    };

    void append (const char* bytes, std::size_t count) { pending.append (bytes, count); }
    Next next (std::string& line);
    bool empty() const { return pending.empty(); }

private:
    std::string pending;
    std::size_t searched = 0;   // bytes of pending known to hold no line feed
};

} // namespace PTSLC_CPP::wire
