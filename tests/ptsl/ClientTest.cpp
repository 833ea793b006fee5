// The scripting client layer over a real socket: texts cross unchanged, and
// every way a service can fail completes the request with "UNAVAILABLE" and
// the reason.

#include "platform/ptsl/PtslClient.h"
#include "platform/ptsl/Wire.h"
#include "tests/ptsl/support/TestService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
using PTSLC_CPP::CommandId;
using PTSLC_CPP::CommandStatus;
using PTSLC_CPP::CppPTSLClient;
using PTSLC_CPP::CppPTSLRequest;
using PTSLC_CPP::CppPTSLResponse;
using PTSLC_CPP::wire::maxLineBytes;
using PTSLC_CPP::wire::portVariable;
using kvr::test::TestService;
using namespace std::chrono_literals;

// Formats a loopback address in the numeric host:port form that the client accepts.
std::string addressOf (std::uint16_t port)
{
    return "127.0.0.1:" + std::to_string (port);
}

/** A loopback listener that answers the first request line with fixed bytes
    (or with nothing but a close), whatever a scripting service would say. */
class RawService
{
public:
    // Port 0 in the zeroed address lets the kernel choose a free loopback port, which getsockname
    // then reports into port.
    explicit RawService (std::string bytes, bool closeAtOnce = false)
    {
        listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        ::bind (listener, (const sockaddr*) &address, sizeof address);
        ::listen (listener, 4);
        socklen_t length = sizeof address;
        ::getsockname (listener, (sockaddr*) &address, &length);
        port = ntohs (address.sin_port);

        // Serves one connection only. It reads up to the first newline, then either shuts the
        // socket down without a reply, or sends bytes and keeps reading until the client closes,
        // so the connection stays open with no further answer.
        thread = std::thread ([this, bytes, closeAtOnce]
        {
            const int fd = ::accept (listener, nullptr, nullptr);
            if (fd < 0)
                return;
            // Stored atomically because the destructor reads it from the test thread to shut the
            // connection down.
            connection = fd;
            char c = 0;
            while (::recv (fd, &c, 1, 0) == 1 && c != '\n')
            {
            }
            if (closeAtOnce)
            {
                ::shutdown (fd, SHUT_RDWR);
                return;
            }
            ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            while (::recv (fd, &c, 1, 0) == 1)
            {
            }
        });
    }

    // On Linux, shutting the listener down wakes a thread still blocked in accept, and shutting
    // the connection down ends its reading loop, so join does not hang.
    ~RawService()
    {
        ::shutdown (listener, SHUT_RDWR);
        if (connection >= 0)
            ::shutdown (connection, SHUT_RDWR);
        thread.join();
        if (connection >= 0)
            ::close (connection);
        ::close (listener);
    }

    std::uint16_t port = 0;

private:
    int listener = -1;
    std::atomic<int> connection { -1 };
    std::thread thread;
};

// Sends with no callback and blocks on the future until the response is complete.
CppPTSLResponse sendRequest (CppPTSLClient& client, CommandId id, const std::string& body)
{
    return client.SendRequest (CppPTSLRequest (id, body), {}).get();
}

TEST (PtslClientThreads, TextsCrossUnchangedWhateverBytesTheyHold)
{
    TestService service ({}, 0);
    // The body holds a NUL, a newline, a CR LF, a byte that is not valid UTF-8 and a trailing
    // quote; sizeof minus 1 keeps every embedded byte in the string. The session id below ends in
    // an embedded NUL the same way.
    const char raw[] = "{\"session_name\":\"a\0b\nc\xff\"}\r\n\"";
    const std::string bytes (raw, sizeof raw - 1);
    const char rawId[] = "session-1\xfe\0";
    const std::string sessionId (rawId, sizeof rawId - 1);
    service.replyBody (42, bytes);
    service.fail (82, bytes);

    CppPTSLClient client ({ addressOf (service.port()), 0 });
    // Registration comes first; the session id is then set by hand, not taken from the reply.
    auto registered = sendRequest (client, CommandId::RegisterConnection, R"({"application_name":"A","company_name":"c"})");
    ASSERT_EQ (registered.GetStatus(), CommandStatus::Completed) << registered.GetResponseErrorJson();
    EXPECT_EQ (registered.GetResponseBodyJson(), R"({"session_id":"session-1"})");
    client.SetSessionId (sessionId);

    int called = 0;
    auto pending = client.SendRequest (CppPTSLRequest (CommandId::GetSessionName, bytes),
                                       [&] (const CppPTSLResponse& response)
                                       {
                                           ++called;
                                           EXPECT_EQ (response.GetResponseBodyJson(), bytes);
                                       });
    // The future must be ready the moment SendRequest returns, with the callback already run
    // exactly once.
    ASSERT_EQ (pending.wait_for (0s), std::future_status::ready);
    EXPECT_EQ (called, 1);
    const auto named = pending.get();
    EXPECT_EQ (named.GetStatus(), CommandStatus::Completed);
    EXPECT_EQ (named.GetResponseBodyJson(), bytes);

    // A failed command carries the service's error text unchanged and leaves the body empty.
    const auto failed = sendRequest (client, CommandId::GetTimelineSelection, "{}");
    EXPECT_EQ (failed.GetStatus(), CommandStatus::Failed);
    EXPECT_EQ (failed.GetResponseErrorJson(), bytes);
    EXPECT_EQ (failed.GetResponseBodyJson(), "");

    // Three requests reached the service; the second, the session-name request, carried the raw
    // body and session id byte for byte.
    const auto received = service.received();
    ASSERT_EQ (received.size(), 3u);
    EXPECT_EQ (received[1].body, bytes);
    EXPECT_EQ (received[1].sessionId, sessionId);
}

TEST (PtslClientThreads, AReplyLateButInsideTheBudgetCompletes)
{
    TestService service ({}, 0);
    // The reply is held back 200 ms while the client is given a timeout of 0, and the request must
    // still complete.
    service.delay (70, 200ms);
    CppPTSLClient client ({ addressOf (service.port()), 0 });
    EXPECT_EQ (sendRequest (client, CommandId::RegisterConnection, R"({"application_name":"A","company_name":"c"})").GetStatus(),
               CommandStatus::Completed);
}

TEST (PtslClientThreads, EveryFailureOfTheServiceIsUnavailableWithItsReason)
{
    const std::string tooLong (maxLineBytes + 1, 'a');
    struct Case
    {
        const char* name;
        std::function<std::uint16_t (std::unique_ptr<RawService>&)> listen;   // the port to use
        std::string error;   // "<port>" stands for the port
    };
    // Each case fails the first request with its own reason. The client gets a 500 ms budget, so
    // the silent case fails by timeout.
    const Case cases[] = {
        { "refused",
          [] (std::unique_ptr<RawService>& raw)
          {
              // Creating and then destroying a listener yields a loopback port where nothing
              // listens any more.
              raw = std::make_unique<RawService> ("", true);
              const auto port = raw->port;
              raw.reset();   // nothing listens there now
              return port;
          },
          "UNAVAILABLE: the scripting service at 127.0.0.1:<port> refused the connection" },
        { "dropped", [] (auto& raw) { raw = std::make_unique<RawService> ("", true); return raw->port; },
          "UNAVAILABLE: the scripting service closed the connection without a reply" },
        { "garbled", [] (auto& raw) { raw = std::make_unique<RawService> ("{\"status\":3}\n"); return raw->port; },
          "UNAVAILABLE: the scripting service sent a reply that does not decode (no base64 \"body\")" },
        { "not JSON", [] (auto& raw) { raw = std::make_unique<RawService> ("\xff\n"); return raw->port; },
          "UNAVAILABLE: the scripting service sent a reply that does not decode (not JSON)" },
        { "over-long", [&] (auto& raw) { raw = std::make_unique<RawService> (tooLong); return raw->port; },
          "UNAVAILABLE: the scripting service sent a reply longer than 1048576 bytes" },
        { "silent", [] (auto& raw) { raw = std::make_unique<RawService> (""); return raw->port; },
          "UNAVAILABLE: no reply from the scripting service in time" },
    };
    for (const auto& c : cases)
    {
        std::unique_ptr<RawService> raw;
        const auto port = c.listen (raw);
        auto expected = c.error;
        // Replaces the six characters of "<port>" with the port actually used.
        if (const auto at = expected.find ("<port>"); at != std::string::npos)
            expected.replace (at, 6, std::to_string (port));

        CppPTSLClient client ({ addressOf (port), 500 });
        const auto first = sendRequest (client, CommandId::GetSessionName, "{}");
        EXPECT_EQ (first.GetStatus(), CommandStatus::Failed) << c.name;
        EXPECT_EQ (first.GetResponseErrorJson(), expected) << c.name;
        // The connection is gone: the next request fails the same way at once.
        EXPECT_EQ (sendRequest (client, CommandId::GetSessionName, "{}").GetResponseErrorJson(), expected) << c.name;
    }
}

// The helper names the standard port; this program's services listen on the
// port it exported as KVR_PTSL_PORT.
TEST (PtslClientThreads, TheStandardPortMeansTheServiceWhereKvrPtslPortPutsIt)
{
    TestService service;
    CppPTSLClient client ({ "127.0.0.1:31416", 0 });
    const auto registered = sendRequest (client, CommandId::RegisterConnection, R"({"application_name":"A","company_name":"c"})");
    EXPECT_EQ (registered.GetStatus(), CommandStatus::Completed) << registered.GetResponseErrorJson();
    // Exactly one command is recorded, so the registration reached this service and nothing else
    // was sent.
    EXPECT_EQ (service.commands(), std::vector<int> { 70 });
}

TEST (PtslClientThreads, AKvrPtslPortThatIsNoPortNumberFailsEveryRequestOnTheStandardPort)
{
    // The exported value is restored right after the client is built, so the bad value is in
    // effect only during construction; both requests still fail, so the client reads the variable
    // when it is constructed.
    const std::string exported = std::getenv (portVariable);
    ::setenv (portVariable, "0", 1);
    CppPTSLClient client ({ "127.0.0.1:31416", 0 });
    ::setenv (portVariable, exported.c_str(), 1);

    // The same reason comes back on the second request, so the failure is not retried into
    // success.
    for (int i = 0; i < 2; ++i)
    {
        const auto response = sendRequest (client, CommandId::RegisterConnection, "{}");
        EXPECT_EQ (response.GetStatus(), CommandStatus::Failed);
        EXPECT_EQ (response.GetResponseErrorJson(), "UNAVAILABLE: KVR_PTSL_PORT is \"0\", not a port number from 1 to 65535");
    }
}

TEST (PtslClientThreads, AnAddressThatIsNotANumericHostAndPortFailsEveryRequest)
{
    // A host name, a missing port, an empty port, a port above 65535, a non-numeric port and an
    // empty address each get the same message.
    for (const char* address : { "localhost:31416", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x1", "" })
    {
        CppPTSLClient client ({ address, 0 });
        const auto response = sendRequest (client, CommandId::RegisterConnection, "{}");
        EXPECT_EQ (response.GetStatus(), CommandStatus::Failed);
        EXPECT_EQ (response.GetResponseErrorJson(), std::string ("UNAVAILABLE: the scripting service's address \"")
                                                        + address + "\" is not a numeric IPv4 host:port");
    }
}

} // namespace
