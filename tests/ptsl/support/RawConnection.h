#pragma once

// Loopback connections to a scripting service made by hand, for the tests and
// benchmarks that send it what no client library would: requests pipelined
// without reading the replies, lines that never end, bytes after a close.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kvr::test
{

/** A blocking loopback connection to the port, established once this
    returns; with socket buffers of about bufferBytes each when above 0 (a
    small one fills at once). -1 when none could be made. */
int connectTo (std::uint16_t port, int bufferBytes = 0);

/** Reads until the peer closes: the bytes read, or nothing when it has not
    closed by the deadline. */
std::optional<std::string> readUntilClosed (int fd, std::chrono::steady_clock::time_point deadline);

} // namespace kvr::test
