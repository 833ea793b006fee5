/*
 * Implements the tests' scripting service and port handling. A free loopback port is picked before
 * `main` and exported through the port variable. Server start and socket bind are retried while
 * another process holds the port. Each request goes through `TestService::answer`, which logs it
 * and reads the command's switches under one mutex, then alters or replaces the `ScriptingService`
 * answer. `FullBacklog` fills a listener's queue so later connects neither complete nor fail.
 */
#include "tests/ptsl/support/TestService.h"

#include "platform/ptsl/Wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kvr::test
{
namespace
{
    using json = nlohmann::json;
    using namespace std::chrono_literals;

    // Both retry loops give up after this long; each retry sleeps `portRetry`.
    constexpr auto portWait = 30s;
    constexpr auto portRetry = 50ms;

    sockaddr_in loopback (std::uint16_t port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons (port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        return address;
    }

    /** A socket bound to the loopback port, once no other process holds it. */
    int bindWhenFree (std::uint16_t port)
    {
        const auto address = loopback (port);
        const auto until = std::chrono::steady_clock::now() + portWait;
        for (;;)
        {
            const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (fd >= 0 && ::bind (fd, (const sockaddr*) &address, sizeof address) == 0)
                return fd;
            const int failure = errno;
            ::close (fd);
            if (failure != EADDRINUSE || std::chrono::steady_clock::now() > until)
                throw std::runtime_error ("the scripting port cannot be had");
            std::this_thread::sleep_for (portRetry);
        }
    }

    /** A loopback port that no socket holds now; the standard port when none
        can be had. */
    std::uint16_t freePort()
    {
        // Binding port 0 makes the kernel choose a free port, read back with `getsockname`; the
        // socket is closed, so the port is free now but not reserved.
        const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = loopback (0);
        socklen_t length = sizeof address;
        const bool bound = fd >= 0 && ::bind (fd, (const sockaddr*) &address, sizeof address) == 0
                           && ::getsockname (fd, (sockaddr*) &address, &length) == 0;
        if (fd >= 0)
            ::close (fd);
        return bound ? ntohs (address.sin_port) : PTSLC_CPP::wire::standardPort;
    }

    // Builds the compact JSON text
    // `{"errors":[{"commandErrorType":type,"commandErrorMessage":message}]}`.
    std::string errorList (const char* type, const char* message)
    {
        return json { { "errors", json::array ({ { { "commandErrorType", type },
                                                   { "commandErrorMessage", message } } }) } }
            .dump();
    }
}

std::uint16_t scriptingPort()
{
    // A static local is initialised once even under concurrent calls; `setenv` with overwrite 1
    // replaces any inherited value.
    static const std::uint16_t port = []
    {
        const auto chosen = freePort();
        ::setenv (PTSLC_CPP::wire::portVariable, std::to_string (chosen).c_str(), 1);
        return chosen;
    }();
    return port;
}

namespace
{
    // Forces the choice during static initialisation, before `main` and before any test thread or
    // child process exists.
    [[maybe_unused]] const std::uint16_t chosenAtLoad = scriptingPort();
}

scripting::TimelineState standardTimeline()
{
    scripting::TimelineState state;
    // Fields in order: selection in and out, pre-roll start, post-roll end, pre-roll on, post-roll
    // off, as the header describes.
    state.selection = { 48000, 96000, 24000, 120000, true, false };
    // The session name holds a non-ASCII character in UTF-8.
    state.sessionName = "Mix 12 \xe2\x80\x93 final";
    state.tracks = { { "Click", "TT_Midi", true }, { "Lead Vox", "TT_Audio", true }, { "Bass", "TT_Audio", false } };
    return state;
}

std::unique_ptr<scripting::ScriptingServer> serveWhenFree (std::uint16_t port, scripting::Handler handler)
{
    const auto until = std::chrono::steady_clock::now() + portWait;
    for (;;)
    {
        std::string error;
        if (auto server = scripting::ScriptingServer::start (port, handler, error))
            return server;
        // Only a failure whose text says another process holds the port is retried; every other
        // error is thrown at once.
        if (error.find ("holds the port") == std::string::npos || std::chrono::steady_clock::now() > until)
            throw std::runtime_error (error);
        std::this_thread::sleep_for (portRetry);
    }
}

TestService::TestService (scripting::TimelineState initial, std::uint16_t port)
    : state (std::move (initial)), service (state)
{
    // The handler captures `this`; `server` is declared last, so every member `answer` uses is
    // already built when the first request can arrive.
    server = serveWhenFree (port, [this] (const scripting::Request& request) { return answer (request); });
}

TestService::~TestService()
{
    server.reset();   // joins the thread that calls answer
}

std::string TestService::errorText (Fault fault)
{
    // Hang, Drop and InvalidUtf8SessionName carry no error text and give an empty string.
    switch (fault)
    {
        case Fault::VersionMismatch:
            return errorList ("VersionMismatch", "[Error]: The client's version is newer than the host's.");
        case Fault::ProToolsIsNotAvailable:
            return errorList ("ProToolsIsNotAvailable", "[Error]: The host is busy.");
        case Fault::Unavailable:
            return "UNAVAILABLE: the service is shutting down";
        case Fault::VersionMismatchAndUnavailable:
            return "UNAVAILABLE: VersionMismatch";
        case Fault::TwoErrors:
            // Parsing then dumping turns the multi-line literal into compact JSON text.
            return json::parse (R"({"errors":[{"commandErrorType":"SelectionError",
                                               "commandErrorMessage":"[Error]: The selection is out of range."},
                                              {"commandErrorType":"TrackError",
                                               "commandErrorMessage":"No track is named Lead."}]})")
                .dump();
        case Fault::EmptyErrorList:
            return R"({"errors":[]})";
        case Fault::NonJsonError:
            return "Internal error 0x2a";
        case Fault::InvalidUtf8Error:
            return "Bad byte \xff\xfe here";
        case Fault::Hang:
        case Fault::Drop:
        case Fault::InvalidUtf8SessionName:
            break;
    }
    return {};
}

void TestService::inject (int command, Fault fault)
{
    const std::lock_guard<std::mutex> hold (lock);
    // `operator[]` creates the command's switches on first use. A later `inject` overwrites the
    // earlier answer, while InvalidUtf8SessionName sets only the body.
    auto& to = switches[command];
    switch (fault)
    {
        case Fault::Hang:
            // An empty Answer is the Hang fault and the dropping Answer the Drop fault, as the
            // header's enum describes.
            to.answer = scripting::Answer {};
            break;
        case Fault::Drop:
            to.answer = scripting::Answer { std::nullopt, {}, true };
            break;
        case Fault::InvalidUtf8SessionName:
            to.body = "{\"session_name\":\"Mix \xff\xfe 12\"}";
            break;
        default:
            // Every error fault becomes a status-4 reply with no body and the fault's text.
            to.answer = scripting::Answer { scripting::Reply { 4, {}, errorText (fault) } };
    }
}

void TestService::fail (int command, const std::string& text)
{
    const std::lock_guard<std::mutex> hold (lock);
    switches[command].answer = scripting::Answer { scripting::Reply { 4, {}, text } };
}

void TestService::delay (int command, std::chrono::milliseconds by)
{
    const std::lock_guard<std::mutex> hold (lock);
    switches[command].delay = by;
}

void TestService::omit (int command, const std::string& key)
{
    const std::lock_guard<std::mutex> hold (lock);
    switches[command].omitted.push_back (key);
}

void TestService::change (int command, const std::string& key, const json& value)
{
    const std::lock_guard<std::mutex> hold (lock);
    switches[command].changed[key] = value;
}

void TestService::replyBody (int command, const std::string& body)
{
    const std::lock_guard<std::mutex> hold (lock);
    switches[command].body = body;
}

std::vector<Received> TestService::received() const
{
    const std::lock_guard<std::mutex> hold (lock);
    // Returns a copy under the lock, so callers can iterate while the server thread keeps
    // appending.
    return log;
}

std::vector<int> TestService::commands() const
{
    std::vector<int> numbers;
    for (const auto& request : received())
        numbers.push_back (request.command);
    return numbers;
}

json TestService::lastBody (int command) const
{
    json body;
    // The last matching request wins; `json` stays null when the command never arrived, and
    // `json::parse` throws on a body that is not JSON.
    for (const auto& request : received())
        if (request.command == command)
            body = json::parse (request.body);
    return body;
}

std::uint16_t TestService::port() const
{
    return server->port();
}

scripting::Answer TestService::answer (const scripting::Request& request)
{
    // Switches are copied under the lock, which is released before the service answers, so a slow
    // answer never blocks `inject` or `received` on the test thread.
    Switches now;
    {
        const std::lock_guard<std::mutex> hold (lock);
        log.push_back ({ request.command, request.sessionId, request.body });
        if (const auto found = switches.find (request.command); found != switches.end())
            now = found->second;
    }
    // A set answer replaces everything else, including any delay or reply body.
    if (now.answer)
        return *now.answer;

    auto reply = service.answer (request);
    // Edits apply only to status-3 replies, omissions first, so a key both omitted and changed
    // ends up present with the new value.
    if (reply.status == 3 && (! now.omitted.empty() || ! now.changed.empty()))
    {
        auto body = json::parse (reply.body);
        for (const auto& key : now.omitted)
            body.erase (key);
        for (const auto& [key, value] : now.changed)
            body[key] = value;
        reply.body = body.dump();
    }
    // `replyBody` replaces the whole reply, status included, after any edits, so it overrides
    // them.
    if (now.body)
        reply = scripting::Reply { 3, *now.body, {} };
    // The delay travels with the answer to the server, which applies it.
    return scripting::Answer { reply, now.delay };
}

FullBacklog::FullBacklog (std::uint16_t port)
{
    const auto address = loopback (port);
    // Waits, like the other port users, until no other process holds the port.
    listener = bindWhenFree (port);
    if (::listen (listener, 0) != 0)
        throw std::runtime_error ("no listener on the scripting port");

    // With a backlog of 0 the kernel queues one connection; once it is
    // queued, further connection requests are dropped unanswered.
    for (int i = 0; i < 2; ++i)
    {
        // Non-blocking, so a connect whose request the kernel drops returns at once instead of
        // hanging the constructor.
        const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        waiting.push_back (fd);
        ::connect (fd, (const sockaddr*) &address, sizeof address);
        if (i == 0)
        {
            // Waiting until the first connect is writable (up to 2 s) ensures it occupies the
            // queue before the second is made.
            pollfd entry { fd, POLLOUT, 0 };
            ::poll (&entry, 1, 2000);
        }
    }
}

FullBacklog::~FullBacklog()
{
    // Closing the pending connections and the listener frees the port for the next test.
    for (int fd : waiting)
        ::close (fd);
    ::close (listener);
}

} // namespace kvr::test
