// The helper against a service that misbehaves: every fault gives one exact
// line and exit status, and nothing else.

#include "tests/ptsl/support/HelperRun.h"
#include "tests/ptsl/support/LineCheck.h"
#include "tests/ptsl/support/TestService.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{
using kvr::test::Fault;
using kvr::test::TestService;
using namespace std::chrono_literals;

// Expected line for every fault that leaves the helper with no usable answer. Hangs, drops, a
// reply far past the deadline and several refusal kinds all map to it, and its "unavailable":true
// member sets it apart from the plain error lines further down.
const std::string notResponding =
    R"({"error":"Pro Tools is not responding to the link. It needs a Pro Tools with scripting )"
    R"((Setup > Preferences > Operation > 'Enable Pro Tools Scripting' on) and a session open.","unavailable":true})";
// Expected line when the service reports a version mismatch, alone or together with an unavailable
// refusal: the combined row shows the mismatch wins.
const std::string tooOld = R"({"error":"This Pro Tools is too old to link with KELVARO (its scripting interface )"
                           R"(predates this plug-in).","unavailable":true})";
// The line a successful read prints from the test service's timeline. Only the row whose reply is
// merely late expects it, with status 0.
const std::string selectionRead = R"({"in":48000,"out":96000,"session":"Mix 12 – final","track":"Lead Vox"})";

/** What stands on the test program's port during a run. A refused
    connection is not among them: the port cannot be held with nothing
    listening on it, and another program might start listening there
    meanwhile. The client's own tests refuse on a port of their own. */
enum class Listener
{
    // Rows with this listener get a TestService, and their arrange hook may plant a fault on one
    // command.
    service,       // the test service
    // No service is built for these rows, so their arrange hook must stay empty or the test body
    // would dereference a null service.
    fullBacklog,   // a connect hangs
};

// One table row: helper arguments, what listens on the port, an optional hook that plants the
// fault, the exact stdout line without its line feed, and the exit status.
struct FaultCase
{
    const char* name;
    std::vector<std::string> args;
    Listener listener;
    std::function<void (TestService&)> arrange;
    std::string line;
    int status;

    // Lets gtest name a failing parameter by its row name instead of dumping the struct's bytes,
    // std::function included.
    friend void PrintTo (const FaultCase& c, std::ostream* out)
    {
        *out << c.name;
    }
};

// Command numbers follow HelperTest's Command enum: 70 registration, 82 reading the selection, 81
// setting it, 42 the session name. The two delay rows bound the helper's deadline: a reply 300 ms
// late still succeeds, one 8000 ms late gives the not-responding line. Service error lists become
// their messages with the "[Error]: " prefix stripped; an empty list, only empty messages or a
// non-object element send the raw text behind the failure prefix instead. JSON library exceptions
// pass through with their own text.
const FaultCase faultCases[] = {
    { "connect hangs", { "--selection" }, Listener::fullBacklog, {}, notResponding, 1 },
    { "bad mode word with the service unreachable", { "--nonsense" }, Listener::fullBacklog, {}, notResponding, 1 },
    { "registration hangs", { "--selection" }, Listener::service,
      [] (TestService& s) { s.inject (70, Fault::Hang); }, notResponding, 1 },
    { "selection read hangs", { "--select", "1", "2" }, Listener::service,
      [] (TestService& s) { s.inject (82, Fault::Hang); }, notResponding, 1 },
    { "late reply well inside the deadline", { "--selection" }, Listener::service,
      [] (TestService& s) { s.delay (82, 300ms); }, selectionRead, 0 },
    { "late reply well past the deadline", { "--selection" }, Listener::service,
      [] (TestService& s) { s.delay (70, 8000ms); }, notResponding, 1 },
    { "connection dropped at registration", { "--selection" }, Listener::service,
      [] (TestService& s) { s.inject (70, Fault::Drop); }, notResponding, 1 },
    { "connection dropped at setting the selection", { "--select", "1", "2" }, Listener::service,
      [] (TestService& s) { s.inject (81, Fault::Drop); }, notResponding, 1 },
    { "VersionMismatch", { "--selection" }, Listener::service,
      [] (TestService& s) { s.inject (70, Fault::VersionMismatch); }, tooOld, 1 },
    { "ProToolsIsNotAvailable", { "--selection" }, Listener::service,
      [] (TestService& s) { s.inject (82, Fault::ProToolsIsNotAvailable); }, notResponding, 1 },
    { "UNAVAILABLE", { "--selection" }, Listener::service,
      [] (TestService& s) { s.inject (42, Fault::Unavailable); }, notResponding, 1 },
    { "VersionMismatch and UNAVAILABLE: too old", { "--selection" }, Listener::service,
      [] (TestService& s) { s.inject (70, Fault::VersionMismatchAndUnavailable); }, tooOld, 1 },
    { "two errors, prefix dropped", { "--select", "1", "2" }, Listener::service,
      [] (TestService& s) { s.inject (81, Fault::TwoErrors); },
      R"({"error":"Pro Tools said: The selection is out of range. No track is named Lead."})", 1 },
    { "empty error list: the raw text", { "--selection" }, Listener::service,
      [] (TestService& s) { s.inject (82, Fault::EmptyErrorList); },
      R"({"error":"Pro Tools command failed: {\"errors\":[]}"})", 1 },
    { "only empty messages: the raw text", { "--selection" }, Listener::service,
      [] (TestService& s) { s.fail (82, R"({"errors":[{"commandErrorMessage":"[Error]: "},{}]})"); },
      R"({"error":"Pro Tools command failed: {\"errors\":[{\"commandErrorMessage\":\"[Error]: \"},{}]}"})", 1 },
    { "an error element that is not an object: the raw text", { "--selection" }, Listener::service,
      [] (TestService& s) { s.fail (82, R"({"errors":[{"commandErrorMessage":"Busy."},7]})"); },
      R"({"error":"Pro Tools command failed: {\"errors\":[{\"commandErrorMessage\":\"Busy.\"},7]}"})", 1 },
    { "non-JSON error text", { "--selection" }, Listener::service,
      [] (TestService& s) { s.inject (70, Fault::NonJsonError); },
      R"({"error":"Pro Tools command failed: Internal error 0x2a"})", 1 },
    { "error text that is not UTF-8", { "--selection" }, Listener::service,
      [] (TestService& s) { s.inject (70, Fault::InvalidUtf8Error); },
      R"({"error":"Pro Tools command failed: Bad byte �� here"})", 1 },
    { "session name that is not UTF-8", { "--selection" }, Listener::service,
      [] (TestService& s) { s.inject (42, Fault::InvalidUtf8SessionName); },
      R"({"error":"[json.exception.parse_error.101] parse error at line 1, column 22: syntax error while )"
      R"(parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"Mix �'"})", 1 },
    { "reply without session_id", { "--selection" }, Listener::service,
      [] (TestService& s) { s.omit (70, "session_id"); },
      R"({"error":"Pro Tools sent a reply without \"session_id\"."})", 1 },
    { "reply without in_time", { "--selection" }, Listener::service,
      [] (TestService& s) { s.omit (82, "in_time"); }, R"({"error":"Pro Tools sent a reply without \"in_time\"."})", 1 },
    { "reply without out_time", { "--select", "1", "2" }, Listener::service,
      [] (TestService& s) { s.omit (82, "out_time"); }, R"({"error":"Pro Tools sent a reply without \"out_time\"."})", 1 },
    { "in_time not a number", { "--selection" }, Listener::service,
      [] (TestService& s) { s.change (82, "in_time", "forty"); },
      R"({"error":"Pro Tools sent an in_time of \"forty\", not a decimal number of samples."})", 1 },
    { "session_id not a string", { "--selection" }, Listener::service,
      [] (TestService& s) { s.change (70, "session_id", 7); },
      R"({"error":"[json.exception.type_error.302] type must be string, but is number"})", 1 },
    { "reply body not JSON", { "--selection" }, Listener::service,
      [] (TestService& s) { s.replyBody (82, "in=1"); },
      R"({"error":"[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while )"
      R"(parsing value - invalid literal; last read: 'i'"})", 1 },
    { "reply body not an object", { "--selection" }, Listener::service,
      [] (TestService& s) { s.replyBody (82, "[1]"); },
      R"({"error":"Pro Tools sent a reply that is not a JSON object."})", 1 },
    { "reply nested past any real one", { "--selection" }, Listener::service,
      [] (TestService& s) { s.replyBody (42, "{\"session_name\":" + std::string (100000, '[') + std::string (100000, ']') + "}"); },
      R"({"error":"Pro Tools sent a reply nested deeper than 100 levels."})", 1 },
};

class PtslFaultsThreads : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P (PtslFaultsThreads, GiveOneExactLineAndStatus)
{
    const auto& c = GetParam();
    // Exactly one of the two listeners is built, chosen by the row. Both pointers live until the
    // test ends, so the port stays occupied for the whole helper run.
    std::unique_ptr<TestService> service;
    std::unique_ptr<kvr::test::FullBacklog> backlog;
    if (c.listener == Listener::service)
        service = std::make_unique<TestService>();
    if (c.listener == Listener::fullBacklog)
        backlog = std::make_unique<kvr::test::FullBacklog>();
    // The hook runs before the helper starts, so the fault is already in place for the first
    // request.
    if (c.arrange)
        c.arrange (*service);

    // Runs the helper with the row's arguments; the result carries what it printed and its exit
    // status.
    const auto run = kvr::test::runHelper (c.args);
    // Beyond matching the text, the output must be one canonical line, so a fault may not add
    // stray output.
    EXPECT_TRUE (kvr::test::isOneCanonicalLine (run));
    // The row stores the line without its line feed, so it is appended here.
    EXPECT_EQ (run.out, c.line + "\n");
    EXPECT_EQ (run.status, c.status);
}

// rowName turns each row into its test name, so a failure names the case.
INSTANTIATE_TEST_SUITE_P (Table, PtslFaultsThreads, ::testing::ValuesIn (faultCases), kvr::test::rowName<FaultCase>);

} // namespace
