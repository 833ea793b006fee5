#pragma once

// Our client of the host's scripting service, standing in for the vendor's
// client framework under the names the helper program uses. It talks to a
// service on this machine over TCP, one line per request and one per
// response (platform/ptsl/Wire.h has the shapes). Built as a shared library
// that the helper finds at run time in the bundle's Frameworks folder.
//
// Where: the config's address. One on the service's standard port, 31416
// (the helper's), goes to the port that the environment variable
// KVR_PTSL_PORT names when it is set (Wire.h), where kvr-host and the
// tests' services listen then; a value that is not a port number fails every
// request of the client, the reason naming the variable and its value.
//
// Time limits: every client has one budget for its whole life, 4000 ms from
// its construction unless its config asks for less, so that a run of the
// helper ends well inside the 5000 ms the plug-in waits for it. Connecting
// gets at most 1000 ms of it (a non-blocking connect, then a poll), each
// reply whatever is left. A service that refuses, hangs, answers late, drops
// the connection or sends a line that does not decode completes the request
// with CommandStatus::Failed and an error text that holds "UNAVAILABLE", a
// colon and the reason. After such a failure the connection is closed and
// every later request of the same client fails the same way at once.
//
// The layer writes nothing to the standard error stream and raises no
// SIGPIPE.

#include <functional>
#include <future>
#include <memory>
#include <string>

namespace PTSLC_CPP
{

/** The commands the helper sends, under the service's command names. */
enum class CommandId : int
{
    GetTrackList = 3,
    GetSessionName = 42,
    RegisterConnection = 70,
    SelectTracksByName = 73,
    SetTimelineSelection = 81,
    GetTimelineSelection = 82,
};

/** 3 is the service's value for a completed command; the others are ours. A
    status the service sends passes through unchanged. */
enum class CommandStatus : int
{
    Completed = 3,
    Failed = 4,
};

struct ClientConfig
{
    /** "host:port", the host a numeric IPv4 address ("127.0.0.1:31416");
        port 31416 as KVR_PTSL_PORT moves it. */
    std::string address;
    /** The client's whole time budget in milliseconds; 0 or anything above
        4000 means 4000. */
    int budgetMs = 0;
};

class CppPTSLRequest
{
public:
    CppPTSLRequest (CommandId id, const std::string& bodyJson) : command (id), body (bodyJson) {}

    CommandId GetCommandId() const { return command; }
    const std::string& GetRequestBodyJson() const { return body; }

private:
    CommandId command;
    std::string body;
};

class CppPTSLResponse
{
public:
    CppPTSLResponse (CommandStatus status, std::string bodyJson, std::string errorJson)
        : state (status), body (std::move (bodyJson)), error (std::move (errorJson))
    {
    }

    CommandStatus GetStatus() const { return state; }
    /** The reply's body as the service sent it: any bytes, empty when none. */
    const std::string& GetResponseBodyJson() const { return body; }
    /** The error text as the service sent it, or ours ("UNAVAILABLE: ..."). */
    const std::string& GetResponseErrorJson() const { return error; }

private:
    CommandStatus state;
    std::string body;
    std::string error;
};

/** One connection to the service, opened by the first request and closed by
    the destructor. Requests are sent one at a time in the order of the calls
    (calls from several threads wait for each other). */
class CppPTSLClient
{
public:
    explicit CppPTSLClient (const ClientConfig& config);
    ~CppPTSLClient();
    CppPTSLClient (const CppPTSLClient&) = delete;
    CppPTSLClient& operator= (const CppPTSLClient&) = delete;

    /** The id sent with every later request. */
    void SetSessionId (const std::string& sessionId);

    /** Sends the request and waits for its reply on the calling thread,
        within the client's budget: the future is ready when this returns and
        never holds an exception. A set callback is called with the response
        first, on the calling thread. */
    std::future<CppPTSLResponse> SendRequest (CppPTSLRequest request,
                                              std::function<void (const CppPTSLResponse&)> callback);

private:
    struct Connection;
    std::unique_ptr<Connection> connection;
};

} // namespace PTSLC_CPP
