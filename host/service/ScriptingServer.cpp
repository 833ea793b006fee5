#include "host/service/ScriptingServer.h"

#include "platform/ptsl/Wire.h"

#include <arpa/inet.h>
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
        std::string out;
        std::optional<Reply> waiting;   // written when due
        Clock::time_point due;
        Clock::time_point idleSince = Clock::now();   // waiting for a request line since
        bool hung = false;
        bool closed = false;

        bool busy() const { return waiting.has_value() || hung; }
        /** Waiting for a request line for longer than a client would. */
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

    void run()
    {
        std::vector<pollfd> polled;
        for (;;)
        {
            polled.clear();
            polled.push_back ({ wakeRead, POLLIN, 0 });
            polled.push_back ({ listener, POLLIN, 0 });
            for (const auto& connection : connections)
                polled.push_back ({ connection.fd, (short) (POLLIN | (connection.out.empty() ? 0 : POLLOUT)), 0 });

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
                if ((events & POLLOUT) != 0)
                    flush (connection);
                if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && ! connection.closed)
                    receive (connection);
            }
            const auto now = Clock::now();
            for (auto& connection : connections)
                if (! connection.closed)
                {
                    writeDue (connection);
                    serve (connection);
                    if (connection.stale (now))
                        connection.closed = true;
                }
            connections.remove_if ([] (Connection& connection)
            {
                if (! connection.closed)
                    return false;
                closeFd (connection.fd);
                return true;
            });
        }
    }

    /** Until the next reply is due or the next idle connection goes stale. */
    int timeoutMs() const
    {
        int timeout = -1;
        const auto now = Clock::now();
        for (const auto& connection : connections)
        {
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
                return;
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

    /** Closes the connection that has waited longest for a request line;
        false when every open one is being answered. */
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

    void receive (Connection& connection)
    {
        char chunk[16384];
        for (;;)
        {
            const auto n = ::recv (connection.fd, chunk, sizeof chunk, 0);
            if (n > 0)
            {
                connection.in.append (chunk, (std::size_t) n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                connection.closed = true;
            return;
        }
    }

    void flush (Connection& connection)
    {
        while (! connection.out.empty())
        {
            const auto n = ::send (connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
            if (n > 0)
                connection.out.erase (0, (std::size_t) n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
            {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    connection.closed = true;
                return;
            }
        }
    }

    void writeDue (Connection& connection)
    {
        if (connection.waiting && Clock::now() >= connection.due)
        {
            connection.out += wire::writeResponse ({ connection.waiting->status, connection.waiting->body,
                                                     connection.waiting->error });
            connection.waiting.reset();
            connection.idleSince = Clock::now();
            flush (connection);
        }
    }

    /** Answers the requests already read, one after another, until one must
        wait. */
    void serve (Connection& connection)
    {
        std::string line;
        while (! connection.closed && ! connection.busy())
        {
            const auto next = connection.in.next (line);
            if (next == wire::LineBuffer::Next::Partial)
                return;
            if (next == wire::LineBuffer::Next::TooLong)
            {
                connection.closed = true;
                return;
            }
            std::string why;
            const auto request = wire::readRequest (line, why);
            const auto answer = request ? ask ({ request->command, request->sessionId, request->body })
                                        : Answer { Reply { 4, {}, "UNREADABLE_REQUEST: the request line " + why } };
            if (answer.drop)
            {
                connection.closed = true;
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

} // namespace kvr::scripting
