/*
 * Implements the scripting-service client on one non-blocking TCP socket. CppPTSLClient owns a
 * Connection that is aimed at an address once, connects on the first request, and then, under a
 * mutex, sends one request line and reads one reply line per call. Every wait is bounded by poll
 * against a single deadline that is fixed at construction. Any failure is thrown as Broken and
 * caught once in exchange, which turns it into a Failed response. The reason is kept in
 * lostBecause, so every later request fails at once without touching the socket.
 */
#include "platform/ptsl/PtslClient.h"

#include "platform/ptsl/Wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PTSLC_CPP
{
namespace
{
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;

    // Ceiling for a client's budget and for any single poll wait; the constructor and remainingMs
    // both clamp to it.
    constexpr int fullBudgetMs = wire::clientBudgetMs;
    // Cap on the connect wait; the wait ends at this cap or at the client deadline, whichever
    // comes first.
    constexpr int connectLimitMs = 1000;

    /** Why a request could not be completed; the text follows "UNAVAILABLE: ". */
    struct Broken
    {
        // Plain text without the prefix; failure() adds the prefix, and lostBecause keeps the text
        // so it can be repeated.
        std::string reason;
    };

    std::optional<sockaddr_in> parseAddress (const std::string& address)
    {
        const auto colon = address.rfind (':');
        if (colon == std::string::npos || colon + 1 == address.size() || address.size() - colon > 6)
            return std::nullopt;
        long port = 0;
        for (auto i = colon + 1; i < address.size(); ++i)
        {
            if (address[i] < '0' || address[i] > '9')
                return std::nullopt;
            port = port * 10 + (address[i] - '0');
        }
        if (port < 1 || port > 65535)
            return std::nullopt;

        sockaddr_in result {};
        result.sin_family = AF_INET;
        result.sin_port = htons ((uint16_t) port);
        // The host text goes to inet_pton with no name lookup, so a name such as "localhost" is
        // refused here.
        if (inet_pton (AF_INET, address.substr (0, colon).c_str(), &result.sin_addr) != 1)
            return std::nullopt;
        return result;
    }

    // Milliseconds left as a poll timeout. It is 0 once the deadline has passed, so poll only
    // checks, and it never exceeds fullBudgetMs, so the int cast cannot overflow.
    int remainingMs (Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<milliseconds> (deadline - Clock::now()).count();
        return left <= 0 ? 0 : (int) std::min<long long> (left, fullBudgetMs);
    }

    /** Waits for events on fd until the deadline: true when they came. */
    bool await (int fd, short events, Clock::time_point deadline)
    {
        // A poll interrupted by a signal is retried with the time recomputed from the deadline, so
        // interruptions never extend the wait; a timeout or any other error gives false.
        for (;;)
        {
            pollfd entry { fd, events, 0 };
            const int ready = ::poll (&entry, 1, remainingMs (deadline));
            if (ready > 0)
                return true;
            if (ready == 0 || errno != EINTR)
                return false;
        }
    }

    CppPTSLResponse failure (const std::string& reason)
    {
        return CppPTSLResponse (CommandStatus::Failed, {}, "UNAVAILABLE: " + reason);
    }
}

// Every member except lock is used only with lock held, by SetSessionId and SendRequest, so
// requests from several threads run one after another.
struct CppPTSLClient::Connection
{
    std::string address;
    std::optional<sockaddr_in> endpoint;
    std::string unusable;   // why the endpoint cannot be reached at all, when it cannot
    Clock::time_point deadline;
    std::string sessionId;
    int fd = -1;
    std::optional<std::string> lostBecause;   // set once the connection failed
    // Holds received bytes that are not yet returned as a line. It lives across requests, so bytes
    // after one reply's newline are kept.
    wire::LineBuffer received;
    std::mutex lock;

    ~Connection() { close(); }

    void close()
    {
        if (fd >= 0)
            ::close (fd);
        // Reset to -1 so that a later close, such as the destructor's after a failure, does
        // nothing.
        fd = -1;
    }

    /** The service named by the config's address. The standard port means
        the service wherever KVR_PTSL_PORT has moved it. */
    void aim (const std::string& configured)
    {
        // On a bad address or port variable this only records unusable, so construction never
        // fails and the first request reports the reason.
        address = configured;
        endpoint = parseAddress (configured);
        if (! endpoint)
        {
            unusable = "the scripting service's address \"" + address + "\" is not a numeric IPv4 host:port";
            return;
        }
        // Only an address on wire::standardPort is redirected; any other port is used as given.
        if (ntohs (endpoint->sin_port) != wire::standardPort)
            return;
        std::string error;
        const auto port = wire::servicePort (error);
        if (! port)
        {
            unusable = error;
            return;
        }
        endpoint->sin_port = htons (*port);
        address = configured.substr (0, configured.rfind (':') + 1) + std::to_string (*port);
    }

    void connect()
    {
        if (! unusable.empty())
            throw Broken { unusable };

        // The socket is non-blocking so that connect, send and recv can all be bounded by poll. fd
        // is stored before any throw, so the close() in exchange releases it.
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw Broken { std::string ("no socket: ") + std::strerror (errno) };
        // TCP_NODELAY sends each small request line at once instead of holding it back; the result
        // is not checked.
        const int one = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        if (::connect (fd, (const sockaddr*) &*endpoint, sizeof *endpoint) == 0)
            return;
        if (errno != EINPROGRESS)
            throw Broken { connectFailure (errno) };

        // With 3000 ms of budget left the wait is 1000 ms; with 400 ms left it is 400 ms.
        const auto connectDeadline = std::min (deadline, Clock::now() + milliseconds (connectLimitMs));
        if (! await (fd, POLLOUT, connectDeadline))
            throw Broken { "no connection to the scripting service at " + address + " in time" };
        // Writability only means the attempt ended; SO_ERROR gives the outcome, 0 when connected
        // or else the errno it failed with.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0)
            throw Broken { connectFailure (error) };
    }

    std::string connectFailure (int error) const
    {
        if (error == ECONNREFUSED)
            return "the scripting service at " + address + " refused the connection";
        return "no connection to the scripting service at " + address + ": " + std::strerror (error);
    }

    void send (const std::string& line)
    {
        // send may take only part of the line, so the offset carries on from where the last call
        // stopped.
        std::size_t sent = 0;
        while (sent < line.size())
        {
            // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising
            // SIGPIPE.
            const auto n = ::send (fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
            {
                sent += (std::size_t) n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                if (! await (fd, POLLOUT, deadline))
                    throw Broken { "the scripting service took no request in time" };
                continue;
            }
            // A return of 0, or any other error including EPIPE, is taken as the peer having
            // closed.
            throw Broken { "the scripting service closed the connection" };
        }
    }

    std::string receiveLine()
    {
        std::string line;
        char chunk[16384];
        for (;;)
        {
            // The buffer is asked first, because a whole line may already be there from an earlier
            // recv, and a recv would then wait for data that never comes.
            switch (received.next (line))
            {
                case wire::LineBuffer::Next::Line:
                    return line;
                case wire::LineBuffer::Next::TooLong:
                    throw Broken { "the scripting service sent a reply longer than "
                                   + std::to_string (wire::maxLineBytes) + " bytes" };
                case wire::LineBuffer::Next::Partial:
                    break;
            }
            const auto n = ::recv (fd, chunk, sizeof chunk, 0);
            if (n > 0)
                received.append (chunk, (std::size_t) n);
            else if (n == 0)
                throw Broken { "the scripting service closed the connection without a reply" };
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
            {
                if (! await (fd, POLLIN, deadline))
                    throw Broken { "no reply from the scripting service in time" };
            }
            else if (errno != EINTR)
                throw Broken { std::string ("the connection to the scripting service failed: ")
                               + std::strerror (errno) };
        }
    }

    CppPTSLResponse exchange (const CppPTSLRequest& request)
    {
        if (lostBecause)
            return failure (*lostBecause);
        try
        {
            // A spent budget fails before connecting or sending, so no request goes out without
            // time left to answer it.
            if (remainingMs (deadline) == 0)
                throw Broken { "the time allowed for the scripting service is spent" };
            if (fd < 0)
                connect();
            // The session id is whatever SetSessionId last stored, empty until it is called.
            send (wire::writeRequest ({ (int) request.GetCommandId(), sessionId, request.GetRequestBodyJson() }));
            const auto line = receiveLine();
            std::string why;
            auto response = wire::readResponse (line, why);
            if (! response)
                throw Broken { "the scripting service sent a reply that does not decode (" + why + ")" };
            // The status is cast unchanged, so any value the service sends reaches the caller as
            // is.
            return CppPTSLResponse ((CommandStatus) response->status, std::move (response->body),
                                    std::move (response->error));
        }
        catch (const Broken& broken)
        {
            // The stream may stand in the middle of a reply: nothing after it
            // could be trusted.
            close();
            lostBecause = broken.reason;
            return failure (broken.reason);
        }
    }
};

CppPTSLClient::CppPTSLClient (const ClientConfig& config) : connection (std::make_unique<Connection>())
{
    // budgetMs 2500 stays 2500 when it is below fullBudgetMs; 0, a negative value, or fullBudgetMs
    // and above all take fullBudgetMs.
    const int budget = config.budgetMs > 0 && config.budgetMs < fullBudgetMs ? config.budgetMs : fullBudgetMs;
    connection->aim (config.address);
    // The clock starts here, not at the first request, so time spent before the first request
    // counts against the budget.
    connection->deadline = Clock::now() + milliseconds (budget);
}

CppPTSLClient::~CppPTSLClient() = default;

void CppPTSLClient::SetSessionId (const std::string& sessionId)
{
    const std::lock_guard<std::mutex> hold (connection->lock);
    connection->sessionId = sessionId;
}

std::future<CppPTSLResponse> CppPTSLClient::SendRequest (CppPTSLRequest request,
                                                         std::function<void (const CppPTSLResponse&)> callback)
{
    // The lock is held only inside this lambda, so the callback runs unlocked and may call
    // SetSessionId or SendRequest without deadlock.
    auto response = [&]
    {
        const std::lock_guard<std::mutex> hold (connection->lock);
        return connection->exchange (request);
    }();
    if (callback)
        callback (response);
    // The exchange has already finished, so the future is ready when it is returned.
    std::promise<CppPTSLResponse> promise;
    promise.set_value (std::move (response));
    return promise.get_future();
}

} // namespace PTSLC_CPP
