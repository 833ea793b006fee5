#pragma once

// The helper's side of the scripting service: one client for the whole run,
// a call per command, and the texts a failed command turns into.

#include "platform/ptsl/PtslClient.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

namespace kvr::helper
{

using json = nlohmann::json;

/** A failure that means the host cannot be reached or is too old to link
    with; its message is the text for the user. */
class Unavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** Wraps the one client of a run. */
class Client
{
public:
    explicit Client (const PTSLC_CPP::ClientConfig& config);

    /** Sends one command with body dumped compact and returns the reply body:
        an empty object for an empty body, else the body parsed strictly.
        Throws Unavailable or std::runtime_error (the describe text) when the
        command failed, the JSON library's exceptions for a body that is not
        JSON or an argument that is not UTF-8. Waits no longer than the run's
        time limit, a little over the client layer's own. */
    json call (PTSLC_CPP::CommandId id, const json& body);

    void setSessionId (const std::string& sessionId) { client.SetSessionId (sessionId); }

    /** A reply body: an empty object for an empty text, else the text parsed
        strictly; throws the JSON library's parse error for a text that is not
        JSON and std::runtime_error for one nested deeper than 100 levels. */
    static json parseBody (const std::string& text);

    /** True when errorText names "ProToolsIsNotAvailable", "VersionMismatch"
        or "UNAVAILABLE" (case-sensitive). */
    static bool unavailable (const std::string& errorText);

    /** The user text for a failed command's error text; any bytes in, never
        throws but for memory. */
    static std::string describe (const std::string& errorText);

private:
    PTSLC_CPP::CppPTSLClient client;
    std::chrono::steady_clock::time_point deadline;
};

} // namespace kvr::helper
