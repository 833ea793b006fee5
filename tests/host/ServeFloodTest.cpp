// The host's scripting service against clients that send more than a client
// would: requests pipelined without reading the replies, request lines that
// never end, requests sent ahead of one that closes the connection, and a
// long pipeline whose replies are read. The helper must be answered
// throughout, and what the service holds must stay bounded. The service runs
// in this program, on this program's scripting port.

#include "host/service/ScriptingServer.h"
#include "host/service/ScriptingService.h"
#include "platform/ptsl/Wire.h"
#include "tests/ptsl/support/HelperRun.h"
#include "tests/ptsl/support/RawConnection.h"
#include "tests/ptsl/support/TestService.h"
#include "tests/support/FewDescriptors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using kvr::scripting::MemoryTimeline;
using kvr::scripting::ScriptingServer;
using kvr::scripting::ScriptingService;
using Clock = std::chrono::steady_clock;
namespace wire = PTSLC_CPP::wire;
using json = nlohmann::json;
using kvr::test::connectTo;
using kvr::test::readUntilClosed;

const std::string registration = R"({"application_name":"A","company_name":"c"})";

/** Sends all of bytes; false when the peer closed or reset the connection. */
bool sendAll (int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        const auto n = ::send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += (std::size_t) n;
        else if (n < 0 && errno != EINTR)
            return false;
    }
    return true;
}

/** The host's service on this program's scripting port. */
struct Served
{
    MemoryTimeline timeline { kvr::test::standardTimeline() };
    ScriptingService service { timeline };
    std::unique_ptr<ScriptingServer> server = kvr::test::serveWhenFree (kvr::test::scriptingPort(), service.handler());
};

const char* const standardSelection = "{\"in\":48000,\"out\":96000,\"session\":\"Mix 12 – final\",\"track\":\"Lead Vox\"}\n";

// A client that pipelines valid requests as fast as it can and reads none of
// the replies: the service stops reading it once its unsent replies pile up,
// so it holds little, goes on answering the helper within its budget, and
// closes it once its replies have gone unread for a client's budget.
TEST (HostServeFloodThreads, AClientThatNeverReadsItsRepliesIsHeldBackAndStarvesNoHelper)
{
    Served served;
    // Small buffers on the client's side: the service's answers back up,
    // and the client sees at once when the service stops reading it.
    const int flood = connectTo (served.server->port(), 4096);
    // The selection, under the session id that a registration first on the
    // connection is handed (the service's first): a sizeable answer for each
    // request, so that the answers back up soon.
    const auto selection = wire::writeRequest ({ 82, "session-1", R"({"location_type":"TLType_Samples"})" });
    ASSERT_TRUE (sendAll (flood, wire::writeRequest ({ 70, "", registration })));
    std::string batch;
    while (batch.size() < 65536)
        batch += selection;

    // The flood goes on until the service closes the connection: no stop
    // before then leaves it requests to answer that it could still take.
    // Bounded all the same, for a service that would read without end.
    constexpr std::size_t mostSent = (std::size_t) 256 << 20;
    std::atomic<bool> stop { false };
    std::atomic<bool> stalled { false };   // no room to send for a while: the service reads no more
    std::atomic<bool> cutOff { false };    // the service closed the connection
    std::atomic<std::size_t> sentBytes { 0 };
    std::thread flooder ([&]
    {
        std::size_t offset = 0;
        while (! stop.load() && sentBytes.load() < mostSent)
        {
            const auto n = ::send (flood, batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
            {
                offset = (offset + (std::size_t) n) % batch.size();
                sentBytes += (std::size_t) n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            {
                cutOff = true;
                return;
            }
            pollfd entry { flood, POLLOUT, 0 };
            if (::poll (&entry, 1, 200) == 0)
                stalled = true;
        }
    });

    // Once the flood has filled every buffer between the two, the answers'
    // and the requests': the service has stopped reading it.
    const auto until = Clock::now() + std::chrono::seconds (30);
    while (! stalled.load() && ! cutOff.load() && sentBytes.load() < mostSent && Clock::now() < until)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    EXPECT_TRUE (stalled.load()) << sentBytes.load() << " bytes sent without a stall";

    for (int i = 0; i < 3; ++i)
    {
        const auto read = kvr::test::runHelper ({ "--selection" });
        EXPECT_EQ (read.out, standardSelection) << "run " << i << ": " << read.err;
        EXPECT_EQ (read.status, 0) << "run " << i;
    }

    // A client reads its answers within its budget: a connection whose
    // answers have gone unread that long is closed, as an idle one is, and
    // gives up its place.
    while (! cutOff.load() && sentBytes.load() < mostSent && Clock::now() < until)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    stop = true;
    flooder.join();
    ::close (flood);
    EXPECT_TRUE (cutOff.load()) << "still open after " << sentBytes.load() << " bytes";

    // An answer or two beyond the limit of unsent replies, and one read of
    // requests: far less than a single line may hold.
    EXPECT_LT (served.server->mostBytesHeld(), wire::maxLineBytes / 2);
}

struct StreamCase
{
    const char* name;
    int connections;
};

// A client that streams bytes with no line feed is cut off once it has sent
// more than a line may hold, without a reply, and the service never holds
// much more than that line for it; other clients are answered as before.
TEST (HostServeFloodThreads, ALineThatNeverEndsIsCutOffAtTheLineLimit)
{
    for (const auto& c : { StreamCase { "one stream", 1 }, StreamCase { "eight streams", 8 } })
    {
        Served served;
        std::vector<int> fds;
        std::vector<std::thread> streams;
        std::vector<std::size_t> sent ((std::size_t) c.connections, 0);
        const std::string endless (1 << 20, 'a');
        for (int i = 0; i < c.connections; ++i)
            fds.push_back (connectTo (served.server->port()));
        for (int i = 0; i < c.connections; ++i)
            streams.emplace_back ([&, i]
            {
                // Bounded, far past the limit: a service that holds the line
                // without end is caught by its count, not by this test's time.
                while (sent[(std::size_t) i] < (std::size_t) 64 << 20 && sendAll (fds[(std::size_t) i], endless))
                    sent[(std::size_t) i] += endless.size();
            });
        for (int i = 0; i < c.connections; ++i)
        {
            const auto read = readUntilClosed (fds[(std::size_t) i], Clock::now() + std::chrono::seconds (30));
            streams[(std::size_t) i].join();
            ASSERT_TRUE (read.has_value()) << c.name << ": still open";
            EXPECT_EQ (*read, "") << c.name;
            EXPECT_GE (sent[(std::size_t) i], wire::maxLineBytes) << c.name;
            ::close (fds[(std::size_t) i]);
        }
        EXPECT_LE (served.server->mostBytesHeld(), (std::size_t) c.connections * (wire::maxLineBytes + 65536)) << c.name;

        const auto read = kvr::test::runHelper ({ "--selection" });
        EXPECT_EQ (read.out, standardSelection) << c.name << ": " << read.err;
    }
}

// The limit itself: a request line of exactly maxLineBytes is answered, one
// byte more closes the connection without a reply.
TEST (HostServeFloodThreads, ALineAtTheLimitIsAnsweredAndOneBytePastItClosesTheConnection)
{
    Served served;
    const auto request = wire::writeRequest ({ 70, "", registration });
    const auto body = request.substr (0, request.size() - 1);   // line feed off
    for (const auto extra : { std::size_t { 0 }, std::size_t { 1 } })
    {
        // JSON allows white space after the value: pad to the length wanted.
        const auto line = body + std::string (wire::maxLineBytes + extra - body.size(), ' ') + "\n";
        const int fd = connectTo (served.server->port());
        ASSERT_TRUE (sendAll (fd, line));
        if (extra == 0)
        {
            std::string reply;
            char chunk[4096];
            ssize_t n = 1;
            while (reply.find ('\n') == std::string::npos && (n = ::recv (fd, chunk, sizeof chunk, 0)) > 0)
                reply.append (chunk, (std::size_t) n);
            ASSERT_EQ (reply.find ('\n'), reply.size() - 1) << reply;
            std::string why;
            const auto response = wire::readResponse (reply.substr (0, reply.size() - 1), why);
            ASSERT_TRUE (response.has_value()) << why;
            EXPECT_EQ (response->status, 3) << response->error;
        }
        else
        {
            const auto read = readUntilClosed (fd, Clock::now() + std::chrono::seconds (10));
            ASSERT_TRUE (read.has_value()) << "still open";
            EXPECT_EQ (*read, "");
        }
        ::close (fd);
    }
}

// A connection closed by the service on a request (a service that drops it,
// or a line past the limit) still gets the answers to the requests sent
// ahead of that one, in one go with it.
TEST (HostServeFloodThreads, AnswersToRequestsSentAheadOfTheOneThatClosesTheConnectionArrive)
{
    struct Case
    {
        const char* name;
        std::string closing;   // the line that closes the connection
    };
    const Case cases[] = {
        { "a request the service drops", wire::writeRequest ({ 42, "session-1", "{}" }) },
        { "a line past the limit", std::string (wire::maxLineBytes + 1, 'a') + "\n" },
    };
    for (const auto& c : cases)
    {
        kvr::test::TestService service;
        service.inject (42, kvr::test::Fault::Drop);
        const int fd = connectTo (service.port());
        std::string ahead;
        for (int i = 0; i < 3; ++i)
            ahead += wire::writeRequest ({ 70, "", registration });
        ASSERT_TRUE (sendAll (fd, ahead + c.closing)) << c.name;

        const auto read = readUntilClosed (fd, Clock::now() + std::chrono::seconds (10));
        ::close (fd);
        ASSERT_TRUE (read.has_value()) << c.name << ": still open";
        wire::LineBuffer lines;
        lines.append (read->data(), read->size());
        std::string line;
        int answered = 0;
        while (lines.next (line) == wire::LineBuffer::Next::Line)
        {
            std::string why;
            const auto response = wire::readResponse (line, why);
            ASSERT_TRUE (response.has_value()) << c.name << ": " << why;
            EXPECT_EQ (json::parse (response->body).at ("session_id"), "session-" + std::to_string (++answered)) << c.name;
        }
        EXPECT_TRUE (lines.empty()) << c.name << ": a part of a line at the end";
        EXPECT_EQ (answered, 3) << c.name;
    }
}

// Requests pipelined on one connection while its replies are read: every one
// is answered, in order, a line that does not decode with a failed reply in
// its place.
// A service out of file descriptors cannot accept a client, whose
// connection waits in the listener's queue with the listener ready: the
// service waits before it tries again rather than spinning on it (the
// process's time stays near none), and answers the client once a descriptor
// is free.
TEST (HostServeFloodThreads, AServiceOutOfDescriptorsWaitsAndThenAnswersTheClientItCouldNotAccept)
{
    Served served;
    // One descriptor to spare, the client's: the service has none.
    kvr::test::FewDescriptors few (1);
    ASSERT_TRUE (few.ok());
    const int fd = connectTo (served.server->port());

    const auto cpuSeconds = []
    {
        rusage usage {};
        ::getrusage (RUSAGE_SELF, &usage);
        return double (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
               + 1e-6 * double (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for (std::chrono::seconds (1));
    const double spent = cpuSeconds() - cpuBefore;
    few.restore();
    ASSERT_GE (fd, 0);
    EXPECT_LT (spent, 0.25) << "seconds of processor time in a second out of descriptors";

    ASSERT_TRUE (sendAll (fd, wire::writeRequest ({ 70, "", registration })));
    pollfd entry { fd, POLLIN, 0 };
    EXPECT_EQ (::poll (&entry, 1, 3000), 1) << "no answer once a descriptor was free";
    ::close (fd);
}

TEST (HostServeFloodThreads, PipelinedRequestsAreAllAnsweredInOrder)
{
    Served served;
    constexpr int requests = 20000;
    constexpr int unreadableEvery = 1000;
    // Made before the connection opens: the service closes a connection that
    // sends no whole line within a client's budget, which making them took
    // under the address sanitizer on a loaded machine.
    std::string lines;
    for (int i = 1; i <= requests; ++i)
        lines += i % unreadableEvery == 0 ? std::string ("not json\n") : wire::writeRequest ({ 70, "", registration });
    const int fd = connectTo (served.server->port());

    std::thread sender ([&] { sendAll (fd, lines); });

    wire::LineBuffer in;
    std::string line;
    int answered = 0;
    int registered = 0;
    bool inOrder = true;
    const auto until = Clock::now() + std::chrono::seconds (60);
    while (answered < requests && Clock::now() < until)
    {
        const auto next = in.next (line);
        ASSERT_NE (next, wire::LineBuffer::Next::TooLong);
        if (next == wire::LineBuffer::Next::Partial)
        {
            char chunk[65536];
            pollfd entry { fd, POLLIN, 0 };
            if (::poll (&entry, 1, 1000) <= 0)
                continue;
            const auto n = ::recv (fd, chunk, sizeof chunk, 0);
            ASSERT_GT (n, 0) << "closed after " << answered << " replies";
            in.append (chunk, (std::size_t) n);
            continue;
        }
        ++answered;
        std::string why;
        const auto response = wire::readResponse (line, why);
        ASSERT_TRUE (response.has_value()) << why;
        if (answered % unreadableEvery == 0)
            inOrder = inOrder && response->status == 4 && response->error.rfind ("UNREADABLE_REQUEST: ", 0) == 0;
        else
            inOrder = inOrder && response->status == 3
                      && json::parse (response->body).at ("session_id") == "session-" + std::to_string (++registered);
        if (! inOrder)
            ADD_FAILURE() << "reply " << answered << " out of order: " << response->body << response->error;
        if (! inOrder)
            break;
    }
    sender.join();
    ::close (fd);
    EXPECT_EQ (answered, requests);
    EXPECT_LT (served.server->mostBytesHeld(), wire::maxLineBytes / 2);
}

} // namespace
