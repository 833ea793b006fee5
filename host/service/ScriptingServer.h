#pragma once

// A scripting service on this machine's loopback address: accepts the
// scripting client's connections, reads its request lines and writes the
// answers that a handler gives (platform/ptsl/Wire.h has the line shapes).
// The host stand-in serves its timeline through it (ScriptingService.h); the
// tests serve theirs, with faults, through the same server.
//
// One thread of the server's own runs every connection; the handler is
// called on it, one request at a time. A connection's next request is taken
// only once the answer to the one before has been written; a line that does
// not decode gets a failed reply, an over-long one (past wire::maxLineBytes,
// seen as the bytes arrive) closes the connection without one. Requests sent
// ahead are answered in order.
//
// The connections take turns: each gets a bounded read and a bounded number
// of answers before the next one's turn, so a client that sends without
// pause delays no other past a turn. A connection is read no further while
// it has 64 KiB of answers unsent (its client does not read them): its
// requests wait in its socket. The server so holds for a connection at most
// one line and one read past it, and 64 KiB of answers besides the last.
//
// A connection that has sent no whole request line within a client's budget
// (4000 ms from its opening or from its last answer) is closed, as is one
// whose answers have gone unread that long, and when 64 are open a new one
// takes the place of the one that has waited longest for a request: sockets
// left open without a word never lock a helper run out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kvr::scripting
{

struct Request
{
    int command = 0;
    std::string sessionId;
    std::string body;   // the command's JSON text as the client sent it
};

/** 3 = completed, 4 = failed (the client layer's CommandStatus). */
struct Reply
{
    int status = 3;
    std::string body;
    std::string error;
};

/** What the server does with one request. The host's own service always
    replies at once; the rest is there for a service that misbehaves on
    purpose. */
struct Answer
{
    std::optional<Reply> reply;               // none: say nothing, keep the connection (a hang)
    std::chrono::milliseconds delay { 0 };    // wait this long before replying
    bool drop = false;                        // close the connection without a reply
};

using Handler = std::function<Answer (const Request&)>;

class ScriptingServer
{
public:
    /** Listens on 127.0.0.1:port (0: a free port) with SO_REUSEADDR, so that
        a port left in TIME_WAIT by an earlier run can be had at once, and
        serves on a thread of its own. Null, with a sentence for the user in
        error, when the port cannot be had (another service or program holds
        it) or no thread can be started. */
    static std::unique_ptr<ScriptingServer> start (std::uint16_t port, Handler handler, std::string& error);

    /** Closes the listener and every connection (answers still waiting are
        dropped) and joins the thread. */
    ~ScriptingServer();

    ScriptingServer (const ScriptingServer&) = delete;
    ScriptingServer& operator= (const ScriptingServer&) = delete;

    std::uint16_t port() const;

    /** The most bytes the server has held for its connections at once since
        it started: request bytes read and not yet answered, and answers not
        yet sent. Any thread may call it. */
    std::size_t mostBytesHeld() const;

private:
    struct Loop;
    explicit ScriptingServer (std::unique_ptr<Loop> loop);
    std::unique_ptr<Loop> loop;
};

} // namespace kvr::scripting
