// kvr-host's scripting service as the kvr-ptsl helper meets it: both
// programs of this build run as child processes, on the port this test
// program exported as KVR_PTSL_PORT.

#include "platform/ptsl/Wire.h"
#include "tests/host/support/HostRun.h"
#include "tests/ptsl/support/HelperRun.h"
#include "tests/ptsl/support/RawConnection.h"
#include "tests/ptsl/support/TestService.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using json = nlohmann::json;
namespace wire = PTSLC_CPP::wire;
using kvr::test::connectTo;

json helperLine (const std::vector<std::string>& args)
{
    const auto run = kvr::test::runHelper (args);
    EXPECT_EQ (run.status, 0) << run.out << run.err;
    EXPECT_EQ (run.err, "");
    return json::parse (run.out, nullptr, false);
}

TEST (HostServe, TheHelperReadsTheHostsSelectionAndMovesIt)
{
    kvr::test::TempHome home;
    const auto a = home.base().getChildFile ("verse.wav"), b = home.base().getChildFile ("chorus.wav");
    ASSERT_TRUE (kvr::test::writeAudio (a, kvr::test::makeMusic (48000, 2, 48000.0, 1), 48000.0));
    ASSERT_TRUE (kvr::test::writeAudio (b, kvr::test::makeMusic (96000, 2, 48000.0, 2), 48000.0));

    kvr::test::RunningHost host ({ "serve", a.getFullPathName().toStdString(), b.getFullPathName().toStdString() });
    ASSERT_EQ (host.readLine(), "kvr-host: serving the timeline on 127.0.0.1:" + std::to_string (kvr::test::scriptingPort())
                                    + "; end standard input to stop");

    // B's clip is selected, on B's track.
    EXPECT_EQ (helperLine ({ "--selection" }),
               json::parse (R"({"in":0,"out":96000,"session":"kvr-host","track":"chorus.wav"})"));

    helperLine ({ "--select", "12000", "24000", "verse.wav" });
    EXPECT_EQ (helperLine ({ "--selection" }),
               json::parse (R"({"in":12000,"out":24000,"session":"kvr-host","track":"verse.wav"})"));

    const auto run = host.finish();
    EXPECT_EQ (run.status, 0);
    EXPECT_EQ (run.err, "");
}

TEST (HostServe, ATakenPortIsSaidAndTheHostGoesOnWithoutTheService)
{
    kvr::test::TempHome home;
    const kvr::test::TestService other;   // holds the port
    kvr::test::RunningHost host ({ "serve" });
    EXPECT_EQ (host.readLine(), "kvr-host: running without the scripting service; end standard input to stop");
    const auto run = host.finish();
    EXPECT_EQ (run.status, 0);
    EXPECT_NE (run.err.find ("kvr-host: the timeline is not served: "), std::string::npos) << run.err;
    EXPECT_NE (run.err.find (std::to_string (kvr::test::scriptingPort())), std::string::npos) << run.err;

    // The port's holder still answers.
    EXPECT_EQ (helperLine ({ "--selection" })["session"], "Mix 12 \xe2\x80\x93 final");
}

// A file whose data chunk claims more than it holds is served as what it
// holds, and the host says so, as compare does.
TEST (HostServe, AFileReadToItsEndIsSaid)
{
    kvr::test::TempHome home;
    const auto a = home.base().getChildFile ("verse.wav"), b = home.base().getChildFile ("chorus.wav");
    ASSERT_TRUE (kvr::test::writeAudio (a, kvr::test::makeMusic (48000, 2, 48000.0, 1), 48000.0));
    ASSERT_TRUE (kvr::test::writeAudio (b, kvr::test::makeMusic (48000, 2, 48000.0, 2), 48000.0));
    juce::MemoryBlock bytes;
    ASSERT_TRUE (b.loadFileAsData (bytes));
    const auto* begin = static_cast<const char*> (bytes.getData());
    const std::string_view head (begin, std::min<size_t> (bytes.getSize(), 256));
    const auto data = head.find ("data");
    ASSERT_NE (data, std::string_view::npos);
    const uint8_t claims16MiB[4] = { 0x00, 0x00, 0x00, 0x01 };   // far more than 1 s of stereo holds
    bytes.copyFrom (claims16MiB, data + 4, 4);
    ASSERT_TRUE (b.replaceWithData (bytes.getData(), bytes.getSize()));

    const auto run = kvr::test::runHost ({ "serve", a.getFullPathName().toStdString(), b.getFullPathName().toStdString() });
    EXPECT_EQ (run.status, 0) << run.err;
    EXPECT_NE (run.err.find ("kvr-host: warning: B " + b.getFullPathName().toStdString() + ": its header claims "),
               std::string::npos)
        << run.err;
}

/** Sends one line on a connection and reads the line that answers it; empty
    when the connection closed first. */
std::string requestLine (int fd, const std::string& line)
{
    for (std::size_t sent = 0; sent < line.size();)
    {
        const auto n = ::send (fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return {};
        sent += (std::size_t) n;
    }
    std::string reply;
    char chunk[4096];
    while (reply.find ('\n') == std::string::npos)
    {
        const auto n = ::recv (fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return {};
        reply.append (chunk, (std::size_t) n);
    }
    return reply.substr (0, reply.find ('\n'));
}

// A request nested hundreds of thousands of levels deep would exhaust the
// service thread's stack as it is copied or freed: each is refused with a
// failed reply while it is read, and the host goes on serving.
TEST (HostServe, ARequestNestedPastAnyRealOneIsRefusedAndServingGoesOn)
{
    kvr::test::TempHome home;
    kvr::test::RunningHost host ({ "serve" });
    ASSERT_NE (host.readLine().find ("serving the timeline"), std::string::npos);
    const int fd = connectTo (kvr::test::scriptingPort());
    ASSERT_GE (fd, 0);
    std::string why;
    const auto registered = wire::readResponse (
        requestLine (fd, wire::writeRequest ({ 70, "", R"({"application_name":"A","company_name":"c"})" })), why);
    ASSERT_TRUE (registered.has_value()) << why;
    const auto session = json::parse (registered->body).at ("session_id").get<std::string>();

    const auto nested = [] (std::size_t depth) { return std::string (depth, '[') + std::string (depth, ']'); };
    struct Body
    {
        const char* what;
        std::string text;
    };
    const Body bodies[] = {
        { "a track filter list 150,000 deep",
          R"({"page_limit":1,"track_filter_list":)" + nested (150000) + R"(,"is_filter_list_additive":false})" },
        { "an array 150,000 deep", nested (150000) },
        // As deep as a body gets within the line limit: base64 makes it a
        // third longer.
        { "an unclosed array 780,000 deep", std::string (780000, '[') },
    };
    for (const int command : { 3, 42, 70, 73, 81, 82 })
        for (const auto& body : bodies)
        {
            SCOPED_TRACE (std::to_string (command) + ", " + body.what);
            const auto line = wire::writeRequest ({ command, session, body.text });
            ASSERT_LE (line.size(), wire::maxLineBytes + 1);
            const auto reply = wire::readResponse (requestLine (fd, line), why);
            ASSERT_TRUE (reply.has_value()) << why;
            EXPECT_EQ (reply->status, 4);
            EXPECT_EQ (json::parse (reply->error, nullptr, false)["errors"][0]["commandErrorMessage"],
                       "[Error]: the request body is nested deeper than 32 levels");
        }

    // A line nested a million levels deep, under the line limit: refused as
    // a line that is not a request.
    const auto reply = wire::readResponse (requestLine (fd, std::string (1000000, '[') + "\n"), why);
    ASSERT_TRUE (reply.has_value()) << why;
    EXPECT_EQ (reply->error, "UNREADABLE_REQUEST: the request line nested too deep");
    ::close (fd);

    EXPECT_EQ (helperLine ({ "--selection" }), json::parse (R"({"in":0,"out":3024000,"session":"kvr-host","track":"demo B"})"));
    const auto run = host.finish();
    EXPECT_EQ (run.status, 0) << "the host did not end by itself: " << run.err;
}

TEST (HostServe, AKvrPtslPortThatIsNoPortNumberIsSaidAndNothingIsServed)
{
    kvr::test::TempHome home;
    const std::string exported = std::getenv ("KVR_PTSL_PORT");
    for (const char* setting : { "70000", "port" })
    {
        ::setenv ("KVR_PTSL_PORT", setting, 1);
        const auto run = kvr::test::runHost ({ "serve" });
        ::setenv ("KVR_PTSL_PORT", exported.c_str(), 1);
        EXPECT_EQ (run.status, 1) << setting;
        EXPECT_EQ (run.out, "") << setting;
        EXPECT_EQ (run.err, std::string ("kvr-host: KVR_PTSL_PORT is \"") + setting
                                + "\", not a port number from 1 to 65535\n");
    }
}

} // namespace
