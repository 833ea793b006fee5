#include "host/service/ScriptingServer.h"

#include "platform/ptsl/Wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kvr::scripting
{
namespace
{
    using Clock = std::chrono::steady_clock;
    namespace wire = PTSLC_CPP::wire;

    // The service has one client at a time, a few when runs overlap; beyond
    // this many open connections a new one takes the place of the one that
    // has waited longest for a request, or is closed at once when every one
    // is being answered.
    constexpr std::size_t maxConnections = 64;

    // A client sends each request line at once and lives no longer than its
    // budget: a connection that has sent no whole line for that long is
    // stuck or hostile, and is closed so that it holds no place a helper run
    // needs.
    constexpr std::chrono::milliseconds requestWait { wire::clientBudgetMs };

    // A connection that cannot be accepted for want of a descriptor or of
    // memory stays in the listener's queue, and the listener stays ready:
    // it is left unpolled for a while, from the first of these to the last
    // while the shortage lasts, rather than asked again at once for ever.
    constexpr std::chrono::milliseconds firstAcceptPause { 50 }, longestAcceptPause { 1000 };

    // A client reads each answer before it sends its next request, so its
    // unsent answers are a line or two. Past this many bytes of them its
    // requests are left unread, in the socket, until it reads: what it sends
    // then fills its own socket, not the service.
    constexpr std::size_t maxUnsentBytes = 64 * 1024;

    // One connection's turn in each pass of the loop: one read of at most
    // this many bytes, then at most answersPerTurn answers. A connection that
    // sends without pause thus waits behind every other one each pass, and an
    // over-long line is seen one read past the limit rather than once the
    // sender pauses.
    constexpr std::size_t readBytes = 16384;
    constexpr int answersPerTurn = 64;

    void closeFd (int& fd)
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }

    struct Connection
    {
        int fd = -1;
        wire::LineBuffer in;
        std::size_t inBytes = 0;   // read and not yet taken as a line
        bool inDrained = true;     // in holds no whole line: the next read may come
        std::string out;
        std::size_t sent = 0;      // bytes at the front of out already sent
        std::optional<Reply> waiting;   // written when due
        Clock::time_point due;
        Clock::time_point idleSince = Clock::now();   // waiting for a request line since
        bool hung = false;
        bool closed = false;

        bool busy() const { return waiting.has_value() || hung; }
        std::size_t unsent() const { return out.size() - sent; }
        /** Its next request may be answered now: it awaits no answer and has
            read those it was given, up to a limit. */
        bool takesRequests() const { return ! closed && ! busy() && unsent() < maxUnsentBytes; }
        bool wantsInput() const { return takesRequests() && inDrained; }
        /** Holds a request read and not yet answered that may be answered now. */
        bool hasWork() const { return takesRequests() && ! inDrained; }
        /** Waiting for a request line, or for its answers to be read, for
            longer than a client would. */
        bool stale (Clock::time_point now) const { return ! busy() && now - idleSince >= requestWait; }
    };
}

struct ScriptingServer::Loop
{
    Handler handler;
    int listener = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::uint16_t port = 0;
    std::list<Connection> connections;
    std::thread thread;
    std::chrono::milliseconds acceptPause { 0 };   // since accepting last failed for want of resources
    Clock::time_point acceptAgain;                 // the listener is polled again from then
    std::size_t held = 0;   // request and answer bytes held for every connection
    std::atomic<std::size_t> mostHeld { 0 };

    ~Loop()
    {
        if (thread.joinable())
        {
            const char stop = 1;
            while (::write (wakeWrite, &stop, 1) < 0 && errno == EINTR)
            {
            }
            thread.join();
        }
        for (auto& connection : connections)
            closeFd (connection.fd);
        closeFd (listener);
        closeFd (wakeRead);
        closeFd (wakeWrite);
    }

    bool listen (std::uint16_t wanted, std::string& error)
    {
        listener = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener < 0)
        {
            error = std::string ("The scripting service has no socket: ") + std::strerror (errno) + ".";
            return false;
        }
        const int one = 1;
        ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons (wanted);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (::bind (listener, (const sockaddr*) &address, sizeof address) != 0 || ::listen (listener, 16) != 0)
        {
            const int failure = errno;
            error = "The scripting service cannot listen on 127.0.0.1:" + std::to_string (wanted) + ": "
                    + (failure == EADDRINUSE ? std::string ("another scripting service or program holds the port")
                                             : std::string (std::strerror (failure)))
                    + ".";
            return false;
        }
        socklen_t length = sizeof address;
        ::getsockname (listener, (sockaddr*) &address, &length);
        port = ntohs (address.sin_port);

        int wake[2];
        if (::pipe2 (wake, O_CLOEXEC | O_NONBLOCK) != 0)
        {
            error = std::string ("The scripting service has no pipe: ") + std::strerror (errno) + ".";
            return false;
        }
        wakeRead = wake[0];
        wakeWrite = wake[1];
        return true;
    }

    /** Each pass gives every connection one turn: what its socket has for it
        (its answers sent, one read), then the requests it holds answered, up
        to a turn's worth. */
    void run()
    {
        std::vector<pollfd> polled;
        for (;;)
        {
            polled.clear();
            polled.push_back ({ wakeRead, POLLIN, 0 });
            polled.push_back ({ Clock::now() < acceptAgain ? -1 : listener, POLLIN, 0 });
            for (const auto& connection : connections)
                polled.push_back ({ connection.fd, events (connection), 0 });

            const int ready = ::poll (polled.data(), polled.size(), timeoutMs());
            if (ready < 0 && errno != EINTR)
                return;
            if (ready > 0 && polled[0].revents != 0)
                return;
            if (ready > 0 && (polled[1].revents & POLLIN) != 0)
                accept();

            std::size_t index = 2;
            for (auto& connection : connections)
            {
                if (index >= polled.size())
                    break;   // accepted in this pass: polled next time
                const auto events = polled[index++].revents;
                if (connection.closed)
                    continue;
                // The client has stopped sending (or the connection failed):
                // as when its end of the stream is read, nothing it sent is
                // answered any more.
                if ((events & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
                {
                    connection.closed = true;
                    continue;
                }
                if ((events & POLLOUT) != 0)
                    flush (connection);
                if ((events & POLLIN) != 0 && connection.wantsInput())
                    receive (connection);
            }
            const auto now = Clock::now();
            for (auto& connection : connections)
                if (! connection.closed)
                {
                    writeDue (connection);
                    serve (connection);
                    if (! connection.closed)
                        flush (connection);
                    if (connection.stale (now))
                        connection.closed = true;
                }
            connections.remove_if ([this] (Connection& connection)
            {
                if (! connection.closed)
                    return false;
                closeFd (connection.fd);
                release (connection.inBytes + connection.unsent());
                return true;
            });
        }
    }

    /** A connection is read only once it has answered every line read and
        while its unsent answers are under the limit. The end of the client's
        stream is watched for all the same. */
    static short events (const Connection& connection)
    {
        short wanted = POLLRDHUP;
        if (connection.wantsInput())
            wanted |= POLLIN;
        if (connection.unsent() > 0)
            wanted |= POLLOUT;
        return wanted;
    }

    /** Until the next reply is due or the next idle connection goes stale;
        no wait while a connection holds a request it may be answered. */
    int timeoutMs() const
    {
        int timeout = -1;
        const auto now = Clock::now();
        if (now < acceptAgain)
            timeout = (int) std::chrono::duration_cast<std::chrono::milliseconds> (acceptAgain - now).count() + 1;
        for (const auto& connection : connections)
        {
            if (connection.hasWork())
                return 0;
            if (connection.hung)
                continue;
            const auto until = connection.waiting ? connection.due : connection.idleSince + requestWait;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (until - now).count();
            const int ms = left <= 0 ? 0 : (int) std::min<long long> (left + 1, 60000);
            timeout = timeout < 0 ? ms : std::min (timeout, ms);
        }
        return timeout;
    }

    void accept()
    {
        for (;;)
        {
            const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
            {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                {
                    acceptPause = std::clamp (acceptPause * 2, firstAcceptPause, longestAcceptPause);
                    acceptAgain = Clock::now() + acceptPause;
                }
                return;
            }
            acceptPause = std::chrono::milliseconds (0);
            if (openConnections() >= maxConnections && ! closeLongestIdle())
            {
                ::close (fd);
                continue;
            }
            const int one = 1;
            ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            connections.push_back ({});
            connections.back().fd = fd;
        }
    }

    std::size_t openConnections() const
    {
        std::size_t open = 0;
        for (const auto& connection : connections)
            open += connection.closed ? 0 : 1;
        return open;
    }

    /** Closes the connection that has waited longest for a request line (or
        for its answers to be read); false when every open one is being
        answered. */
    bool closeLongestIdle()
    {
        Connection* longest = nullptr;
        for (auto& connection : connections)
            if (! connection.closed && ! connection.busy()
                && (longest == nullptr || connection.idleSince < longest->idleSince))
                longest = &connection;
        if (longest == nullptr)
            return false;
        longest->closed = true;
        return true;
    }

    void hold (std::size_t bytes)
    {
        held += bytes;
        if (held > mostHeld.load (std::memory_order_relaxed))
            mostHeld.store (held, std::memory_order_relaxed);
    }

    void release (std::size_t bytes) { held -= bytes; }

    /** One read: a connection that sends faster than it is answered waits in
        its socket, not here. */
    void receive (Connection& connection)
    {
        char chunk[readBytes];
        for (;;)
        {
            const auto n = ::recv (connection.fd, chunk, sizeof chunk, 0);
            if (n > 0)
            {
                connection.in.append (chunk, (std::size_t) n);
                connection.inBytes += (std::size_t) n;
                connection.inDrained = false;
                hold ((std::size_t) n);
                return;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                connection.closed = true;
            return;
        }
    }

    void queue (Connection& connection, const std::string& line)
    {
        // The bytes sent leave the front of the buffer only once they are
        // half of it, so that each byte is moved a bounded number of times
        // however answers and sends interleave.
        if (connection.sent > 0 && connection.sent * 2 >= connection.out.size())
        {
            connection.out.erase (0, connection.sent);
            connection.sent = 0;
        }
        connection.out += line;
        hold (line.size());
    }

    void flush (Connection& connection)
    {
        while (connection.sent < connection.out.size())
        {
            const auto n = ::send (connection.fd, connection.out.data() + connection.sent,
                                   connection.out.size() - connection.sent, MSG_NOSIGNAL);
            if (n > 0)
            {
                connection.sent += (std::size_t) n;
                release ((std::size_t) n);
            }
            else if (n < 0 && errno == EINTR)
                continue;
            else
            {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    connection.closed = true;
                return;
            }
        }
        connection.out.clear();
        connection.sent = 0;
    }

    void writeDue (Connection& connection)
    {
        if (connection.waiting && Clock::now() >= connection.due)
        {
            queue (connection, wire::writeResponse ({ connection.waiting->status, connection.waiting->body,
                                                      connection.waiting->error }));
            connection.waiting.reset();
            connection.idleSince = Clock::now();
        }
    }

    /** Answers the requests already read, one after another, until one must
        wait, the connection's answers pile up unread or its turn is over. */
    void serve (Connection& connection)
    {
        std::string line;
        for (int answered = 0; answered < answersPerTurn && connection.takesRequests(); ++answered)
        {
            const auto next = connection.in.next (line);
            if (next == wire::LineBuffer::Next::Partial)
            {
                connection.inDrained = true;
                return;
            }
            if (next == wire::LineBuffer::Next::TooLong)
            {
                closeAfterAnswers (connection);
                return;
            }
            connection.inBytes -= line.size() + 1;
            release (line.size() + 1);

            std::string why;
            const auto request = wire::readRequest (line, why);
            const auto answer = request ? ask ({ request->command, request->sessionId, request->body })
                                        : Answer { Reply { 4, {}, "UNREADABLE_REQUEST: the request line " + why } };
            if (answer.drop)
            {
                closeAfterAnswers (connection);
                return;
            }
            if (! answer.reply)
            {
                connection.hung = true;
                return;
            }
            connection.waiting = answer.reply;
            connection.due = Clock::now() + answer.delay;
            writeDue (connection);
        }
    }

    /** The answers given so far go out, as far as the socket takes them,
        before the connection closes: a client that sent requests ahead of
        the one that closes it still has their answers. */
    void closeAfterAnswers (Connection& connection)
    {
        flush (connection);
        connection.closed = true;
    }

    Answer ask (const Request& request)
    {
        try
        {
            return handler (request);
        }
        catch (const std::exception& failure)
        {
            return Answer { Reply { 4, {}, std::string ("SERVICE_FAILURE: ") + failure.what() } };
        }
    }
};

std::unique_ptr<ScriptingServer> ScriptingServer::start (std::uint16_t port, Handler handler, std::string& error)
{
    auto loop = std::make_unique<Loop>();
    loop->handler = std::move (handler);
    if (! loop->listen (port, error))
        return nullptr;
    try
    {
        loop->thread = std::thread ([raw = loop.get()] { raw->run(); });
    }
    catch (const std::system_error& failure)
    {
        error = std::string ("The scripting service cannot start its thread: ") + failure.what() + ".";
        return nullptr;
    }
    return std::unique_ptr<ScriptingServer> (new ScriptingServer (std::move (loop)));
}

ScriptingServer::ScriptingServer (std::unique_ptr<Loop> l) : loop (std::move (l)) {}

ScriptingServer::~ScriptingServer() = default;

std::uint16_t ScriptingServer::port() const
{
    return loop->port;
}

std::size_t ScriptingServer::mostBytesHeld() const
{
    return loop->mostHeld.load (std::memory_order_relaxed);
}

} // namespace kvr::scripting
