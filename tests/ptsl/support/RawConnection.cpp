/*
 * Opens blocking IPv4 loopback TCP connections and reads from one until the peer closes. The time
 * left to the deadline is recomputed before each wait, so the deadline bounds the whole read, not
 * each chunk.
 */
#include "tests/ptsl/support/RawConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvr::test
{

int connectTo (std::uint16_t port, int bufferBytes)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Buffer sizes are set before `connect` so they apply to the connection; the kernel may adjust
    // the values.
    if (bufferBytes > 0)
    {
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        ::setsockopt (fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons (port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (fd, (const sockaddr*) &address, sizeof address) == 0)
        return fd;
    ::close (fd);
    return -1;
}

std::optional<std::string> readUntilClosed (int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string bytes;
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        pollfd entry { fd, POLLIN, 0 };
        // A timeout or `poll` failure gives nothing, even when bytes were already read.
        if (left.count() <= 0 || ::poll (&entry, 1, (int) left.count()) <= 0)
            return std::nullopt;
        char chunk[65536];
        const auto n = ::recv (fd, chunk, sizeof chunk, 0);
        // `recv` returns 0 on an orderly close; an error also ends the read with the bytes
        // gathered so far.
        if (n <= 0)
            return bytes;
        bytes.append (chunk, (std::size_t) n);
    }
}

} // namespace kvr::test
