// The host's scripting service: its answers from a timeline, its refusals,
// and its server on the loopback port.

#include "host/service/ScriptingServer.h"
#include "host/service/ScriptingService.h"
#include "platform/ptsl/Wire.h"
#include "tests/ptsl/support/HelperRun.h"
#include "tests/ptsl/support/RawConnection.h"
#include "tests/ptsl/support/TestService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using kvr::scripting::Answer;
using kvr::scripting::MemoryTimeline;
using kvr::scripting::Reply;
using kvr::scripting::Request;
using kvr::scripting::ScriptingServer;
using kvr::scripting::ScriptingService;
using nlohmann::json;
using kvr::test::TestService;
using kvr::test::connectTo;
using kvr::test::readUntilClosed;

// Each test gets a service over its own copy of the standard timeline, plus one registered
// session. Members initialise in declaration order, so the timeline exists before the service
// binds to it, and the service exists before registration runs.
class ScriptingServiceAnswers : public ::testing::Test
{
protected:
    MemoryTimeline timeline { kvr::test::standardTimeline() };
    ScriptingService service { timeline };
    // Registration is command 70 with no session id. The session_id from its reply is kept for
    // every later request.
    std::string session = json::parse (service.answer ({ 70, "", R"({"application_name":"A","company_name":"c"})" }).body)
                              .at ("session_id");

    // Sends one request in the registered session and returns the reply unparsed.
    Reply ask (int command, const std::string& body) { return service.answer ({ command, session, body }); }
};

TEST_F (ScriptingServiceAnswers, TrackListFollowsItsFiltersAndPageLimit)
{
    struct Case
    {
        const char* body;
        const char* tracks;
    };
    // From the standard timeline (Click as MIDI, Lead Vox and Bass as audio, with Click and Lead
    // Vox selected): no filter lists all three, page_limit 1 keeps the first, and the selected
    // filter keeps two. Its inverse keeps Bass, and an additive list joins both back into all
    // three.
    const Case cases[] = {
        { "{}", R"([{"name":"Click","type":"TT_Midi"},{"name":"Lead Vox","type":"TT_Audio"},{"name":"Bass","type":"TT_Audio"}])" },
        { R"({"page_limit":1})", R"([{"name":"Click","type":"TT_Midi"}])" },
        { R"({"track_filter_list":[{"filter":"TLFilter_Selected","is_inverted":false}],"is_filter_list_additive":false})",
          R"([{"name":"Click","type":"TT_Midi"},{"name":"Lead Vox","type":"TT_Audio"}])" },
        { R"({"track_filter_list":[{"filter":"TLFilter_Selected","is_inverted":true}]})",
          R"([{"name":"Bass","type":"TT_Audio"}])" },
        { R"({"track_filter_list":[{"filter":"TLFilter_Selected","is_inverted":true},{"filter":"TLFilter_Selected"}],)"
          R"("is_filter_list_additive":true})",
          R"([{"name":"Click","type":"TT_Midi"},{"name":"Lead Vox","type":"TT_Audio"},{"name":"Bass","type":"TT_Audio"}])" },
    };
    for (const auto& c : cases)
    {
        const auto reply = ask (3, c.body);
        // Status 3 marks a served request, against 4 for the refusals in the next test. On
        // failure, the error text is streamed to show why.
        ASSERT_EQ (reply.status, 3) << c.body << reply.error;
        EXPECT_EQ (json::parse (reply.body).at ("track_list"), json::parse (c.tracks)) << c.body;
    }
}

TEST_F (ScriptingServiceAnswers, RefusalsNameTheirKindAndChangeNothing)
{
    struct Case
    {
        int command;
        const char* body;
        const char* type;
    };
    // Each request is wrong in one way: an unparsable or non-object body, a time format other than
    // samples, an unsupported filter, a zero page limit, an unknown or empty track list, an add
    // mode, out before in, a non-decimal time, a string roll flag, a missing in point, negative
    // times, or an unknown command.
    const Case cases[] = {
        { 42, "not json", "BadRequest" },
        { 42, "[]", "BadRequest" },
        { 82, R"({"location_type":"TLType_TimeCode"})", "BadRequest" },
        { 3, R"({"track_filter_list":[{"filter":"TLFilter_Muted"}]})", "BadRequest" },
        { 3, R"({"page_limit":0})", "BadRequest" },
        { 73, R"({"track_names":["Drums"],"selection_mode":"SMode_Replace"})", "TrackNotFound" },
        { 73, R"({"track_names":[],"selection_mode":"SMode_Replace"})", "BadRequest" },
        { 73, R"({"track_names":["Bass"],"selection_mode":"SMode_Add"})", "BadRequest" },
        { 81, R"({"in_time":"200","out_time":"100","location_type":"TLType_Samples"})", "BadRequest" },
        { 81, R"({"in_time":"12x","out_time":"100","location_type":"TLType_Samples"})", "BadRequest" },
        { 81, R"({"in_time":"1","out_time":"2","pre_roll_enabled":"true","location_type":"TLType_Samples"})", "BadRequest" },
        { 81, R"({"out_time":"100","location_type":"TLType_Samples"})", "BadRequest" },
        { 81, R"({"in_time":"-5","out_time":"-1","location_type":"TLType_Samples"})", "BadRequest" },
        { 81, R"({"in_time":"0","out_time":"10","pre_roll_start_time":"-1","location_type":"TLType_Samples"})", "BadRequest" },
        { 81, R"({"in_time":"0","out_time":"10","post_roll_stop_time":"-10","location_type":"TLType_Samples"})", "BadRequest" },
        { 99, "{}", "CommandNotServed" },
    };
    // A snapshot before the refusals; none of them may move the selection or change which tracks
    // are selected.
    const auto before = timeline.state();
    for (const auto& c : cases)
    {
        const auto reply = ask (c.command, c.body);
        EXPECT_EQ (reply.status, 4) << c.body;
        const auto errors = json::parse (reply.error).at ("errors");
        ASSERT_EQ (errors.size(), 1u);
        EXPECT_EQ (errors[0].at ("commandErrorType"), c.type) << c.body;
        // rfind from position 0 only matches at the start, so this checks that the message begins
        // with "[Error]: ".
        EXPECT_EQ (errors[0].at ("commandErrorMessage").get<std::string>().rfind ("[Error]: ", 0), 0u);
    }
    const auto after = timeline.state();
    EXPECT_EQ (after.selection.in, before.selection.in);
    EXPECT_EQ (after.selection.out, before.selection.out);
    // Lead Vox stays selected even after the refused SMode_Replace requests.
    EXPECT_TRUE (after.tracks[1].selected);

    // A session id the service never handed out is refused with its own error type.
    const auto stranger = service.answer ({ 42, "session-2", "{}" });
    EXPECT_EQ (json::parse (stranger.error)["errors"][0]["commandErrorType"], "SessionIdNotFound");
}

// More connections than the service keeps, each sending nothing, opened
// before the helper's: the helper is answered all the same.
TEST (ScriptingServiceThreads, IdleConnectionsLockNoHelperOut)
{
    TestService service;
    std::vector<int> idle;
    // Seventy connections, each opened and left silent before the helper connects; the helper must
    // still get its answer with status 0.
    for (int i = 0; i < 70; ++i)
        idle.push_back (connectTo (service.port()));

    const auto read = kvr::test::runHelper ({ "--selection" });
    EXPECT_EQ (read.out, "{\"in\":48000,\"out\":96000,\"session\":\"Mix 12 – final\",\"track\":\"Lead Vox\"}\n");
    EXPECT_EQ (read.status, 0);
    // Closed only after the helper's run, so they stay open throughout it.
    for (int fd : idle)
        ::close (fd);
}

// A client sends each request line at once and lives no longer than its
// budget: a connection that has sent no whole line for that long is closed,
// whether it sent nothing, part of a line, or a request and then nothing.
TEST (ScriptingServiceThreads, AConnectionWithoutAWholeRequestLineForAClientsBudgetIsClosed)
{
    using Clock = std::chrono::steady_clock;
    TestService service;
    // A well-formed registration request as the wire writes it. The three connections send
    // nothing, its first 20 bytes, and all of it.
    const std::string request = PTSLC_CPP::wire::writeRequest ({ 70, "", R"({"application_name":"A","company_name":"c"})" });
    const std::string sent[] = { "", request.substr (0, 20), request };

    // Time counts from before the first connect, so each close must come no sooner than the client
    // budget after this point.
    const auto start = Clock::now();
    std::vector<int> connections;
    for (const auto& bytes : sent)
    {
        connections.push_back (connectTo (service.port()));
        EXPECT_EQ (::send (connections.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t) bytes.size());
    }
    for (std::size_t i = 0; i < connections.size(); ++i)
    {
        // Waits up to 20 seconds for the server to close the connection; an empty result means it
        // was still open then.
        const auto read = readUntilClosed (connections[i], start + std::chrono::seconds (20));
        ASSERT_TRUE (read.has_value()) << "still open: " << sent[i];
        EXPECT_GE (Clock::now() - start, std::chrono::milliseconds (PTSLC_CPP::wire::clientBudgetMs)) << sent[i];
        // Only the whole request was answered.
        EXPECT_EQ (read->empty(), i < 2) << *read;
        ::close (connections[i]);
    }
    // Only the whole line reached the service, as a single registration; the partial one never
    // became a request.
    EXPECT_EQ (service.commands(), std::vector<int> { 70 });
}

TEST (ScriptingServiceThreads, ABusyPortIsReportedClearly)
{
    // The first server holds the port. A second server started on it must return null, with a
    // message naming the loopback address and port.
    TestService first ({}, 0);
    std::string error;
    const auto second = ScriptingServer::start (first.port(), [] (const Request&) { return Answer {}; }, error);
    EXPECT_EQ (second, nullptr);
    EXPECT_EQ (error, "The scripting service cannot listen on 127.0.0.1:" + std::to_string (first.port())
                          + ": another scripting service or program holds the port.");
}

// As the host stand-in serves its timeline: the helper moves it and reads it back.
TEST (ScriptingServiceThreads, TheHelperMovesTheTimelineAndReadsItBack)
{
    MemoryTimeline timeline (kvr::test::standardTimeline());
    ScriptingService service (timeline);
    const auto server = kvr::test::serveWhenFree (kvr::test::scriptingPort(), service.handler());

    // Setting 1000..5000 with Bass also selects the Bass track, which the later read reports.
    const auto set = kvr::test::runHelper ({ "--select", "1000", "5000", "Bass" });
    EXPECT_EQ (set.out, "{\"done\":true}\n");
    const auto state = timeline.state();
    EXPECT_EQ (state.selection.in, 1000);
    EXPECT_EQ (state.selection.out, 5000);
    EXPECT_EQ (state.selection.preRollStart, 0);       // 24000 of pre-roll before 1000
    EXPECT_EQ (state.selection.postRollStop, 29000);   // 24000 of post-roll after 5000
    // The roll flags come from the timeline's current selection: pre-roll on, post-roll off.
    EXPECT_TRUE (state.selection.preRollEnabled);
    EXPECT_FALSE (state.selection.postRollEnabled);

    // Reading back after the set shows that the helper's write and its read agree.
    const auto read = kvr::test::runHelper ({ "--selection" });
    EXPECT_EQ (read.out, "{\"in\":1000,\"out\":5000,\"session\":\"Mix 12 – final\",\"track\":\"Bass\"}\n");
    EXPECT_EQ (read.status, 0);
}

} // namespace
