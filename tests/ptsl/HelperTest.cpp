// The kvr-ptsl helper run as the plug-in runs it, against the test service:
// what it prints, its exit status and what the service received.

#include "tests/ptsl/support/HelperRun.h"
#include "tests/ptsl/support/LineCheck.h"
#include "tests/ptsl/support/TestService.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
using kvr::test::Fault;
using kvr::test::TestService;
using nlohmann::json;

// Command numbers as the test service records them and as faults and reply edits are keyed. Rows
// list them in the exact order the helper must send them.
enum Command
{
    trackList = 3,
    sessionName = 42,
    registration = 70,
    selectTracks = 73,
    setSelection = 81,
    getSelection = 82,
};

// Printed with exit status 2 whenever the arguments fit no mode. The rows show the helper
// registers first unless it got no argument at all.
const std::string usage = R"({"error":"usage: kvr-ptsl --selection | --select <in> <out> [track]"})";

// One table row: arguments, an optional hook that edits the service's replies before the run, the
// exact line and status, the commands the service must receive, and an optional check on the
// service afterwards.
struct HelperCase
{
    const char* name;
    std::vector<std::string> args;
    std::function<void (TestService&)> arrange;
    std::string line;             // printed, line feed excluded
    int status;
    std::vector<int> commands;    // received by the service, in order
    // Defaults to empty so rows with no extra check may leave it out; the test calls it only when
    // set.
    std::function<void (const TestService&)> check = {};

    friend void PrintTo (const HelperCase& c, std::ostream* out)
    {
        *out << c.name;
    }
};

// Checks that the helper's last request set the selection with exactly this body. Bodies compare
// as text, so key order and quoted numbers matter.
void expectSelectionSet (const TestService& service, const char* body)
{
    const auto received = service.received();
    // ASSERT returns from this function on an empty list, so back() below is never reached with
    // nothing received.
    ASSERT_FALSE (received.empty());
    EXPECT_EQ (received.back().command, setSelection);
    EXPECT_EQ (received.back().body, body);
}

// Rows use the test service's standard timeline unless their hook edits a reply: selection
// 48000..96000, with Lead Vox the selected audio track. In the selecting rows the pre-roll start
// lies 24000 samples before the in point, clamped at 0, and the post-roll stop lies 24000 after
// the out point.
const HelperCase helperCases[] = {
    { "selection read: first selected audio track after a MIDI one", { "--selection" }, {},
      R"({"in":48000,"out":96000,"session":"Mix 12 – final","track":"Lead Vox"})", 0,
      { registration, getSelection, sessionName, trackList },
      [] (const TestService& service)
      {
          // The registration body names the plug-in and is sent without a session id. Every later
          // request carries the id the test service hands out, "session-1", as the loop below
          // checks.
          const auto received = service.received();
          EXPECT_EQ (received[0].body, R"({"application_name":"KELVARO","company_name":"orvanel"})");
          EXPECT_EQ (received[0].sessionId, "");
          // The selection is asked for in samples, the session name with an empty object.
          EXPECT_EQ (received[1].body, R"({"location_type":"TLType_Samples"})");
          EXPECT_EQ (received[2].body, "{}");
          // The track list asks only for selected tracks, up to 100. From those, the helper prints
          // the first audio one, skipping the MIDI track listed before it.
          EXPECT_EQ (received[3].body, R"({"is_filter_list_additive":false,"page_limit":100,)"
                                       R"("track_filter_list":[{"filter":"TLFilter_Selected","is_inverted":false}]})");
          for (std::size_t i = 1; i < received.size(); ++i)
              EXPECT_EQ (received[i].sessionId, "session-1");
      } },
    { "no argument: usage, no connection", {}, {}, usage, 2, {} },
    { "bad mode word: registers, then usage", { "--Selection" }, {}, usage, 2, { registration } },
    { "select with one position: registers, then usage", { "--select", "10" }, {}, usage, 2, { registration } },
    { "arguments past the mode's are ignored", { "--selection", "extra" }, {},
      R"({"in":48000,"out":96000,"session":"Mix 12 – final","track":"Lead Vox"})", 0,
      { registration, getSelection, sessionName, trackList } },
    { "500 100 selects 500..500", { "--select", "500", "100" }, {}, R"({"done":true})", 0,
      { registration, getSelection, setSelection },
      [] (const TestService& service)
      {
          // An out point before the in point is raised to it, so 500 100 becomes 500..500. The
          // play start marker follows the in point, the pre-roll start 500 − 24000 clamps to 0,
          // and the post-roll stop is 500 + 24000 = 24500.
          expectSelectionSet (service, R"({"in_time":"500","location_type":"TLType_Samples","out_time":"500",)"
                                       R"("play_start_marker_time":"500","post_roll_enabled":"TBool_False",)"
                                       R"("post_roll_stop_time":"24500","pre_roll_enabled":"TBool_True",)"
                                       R"("pre_roll_start_time":"0"})");
          // The test service applied the body, so its timeline now holds the clamped range.
          EXPECT_EQ (service.timeline().selection.in, 500);
          EXPECT_EQ (service.timeline().selection.out, 500);
      } },
    { "rolls carried over: pre-roll clamped at 0, post-roll 44000", { "--select", "10000", "20000" }, {},
      R"({"done":true})", 0, { registration, getSelection, setSelection },
      [] (const TestService& service)
      {
          // 10000 − 24000 is below 0, so the pre-roll start is 0, and 20000 + 24000 gives the
          // post-roll stop 44000. The roll flags are the current selection's: pre-roll on,
          // post-roll off.
          expectSelectionSet (service, R"({"in_time":"10000","location_type":"TLType_Samples","out_time":"20000",)"
                                       R"("play_start_marker_time":"10000","post_roll_enabled":"TBool_False",)"
                                       R"("post_roll_stop_time":"44000","pre_roll_enabled":"TBool_True",)"
                                       R"("pre_roll_start_time":"0"})");
      } },
    { "empty track selects none", { "--select", "10000", "20000", "" }, {}, R"({"done":true})", 0,
      { registration, getSelection, setSelection } },
    { "named track selected before the selection is set", { "--select", "30000", "40000", "Bass" }, {},
      R"({"done":true})", 0, { registration, getSelection, selectTracks, setSelection },
      [] (const TestService& service)
      {
          // The third request selects the tracks, replacing the current track selection with just
          // the named track. It is sent before the selection is set, as the commands list
          // requires.
          EXPECT_EQ (service.received()[2].body, R"({"selection_mode":"SMode_Replace","track_names":["Bass"]})");
          const auto tracks = service.timeline().tracks;
          // In the standard timeline's order Click, Lead Vox, Bass, tracks[1] is Lead Vox,
          // selected before the run, and tracks[2] is Bass.
          EXPECT_FALSE (tracks[1].selected);
          EXPECT_TRUE (tracks[2].selected);
          EXPECT_EQ (service.timeline().selection.in, 30000);
      } },
    { "no pre_roll_start_time: pre-roll start is the in point",
      { "--select", "30000", "40000" }, [] (TestService& service) { service.omit (getSelection, "pre_roll_start_time"); },
      R"({"done":true})", 0, { registration, getSelection, setSelection },
      [] (const TestService& service) { EXPECT_EQ (service.lastBody (setSelection)["pre_roll_start_time"], "30000"); } },
    { "unreadable post_roll_stop_time: no post-roll",
      { "--select", "30000", "40000" },
      [] (TestService& service) { service.change (getSelection, "post_roll_stop_time", "soon"); },
      R"({"done":true})", 0, { registration, getSelection, setSelection },
      [] (const TestService& service) { EXPECT_EQ (service.lastBody (setSelection)["post_roll_stop_time"], "40000"); } },
    { "past the 64-bit range the rolls stop at its ends",
      { "--select", "9223372036854775000", "9223372036854775807" },
      [] (TestService& service)
      {
          // In the current selection, in_time is set to the least 64-bit value and both roll ends
          // to the greatest, so the distances between them lie outside 64 bits.
          service.change (getSelection, "in_time", "-9223372036854775808");
          service.change (getSelection, "pre_roll_start_time", "9223372036854775807");
          service.change (getSelection, "post_roll_stop_time", "9223372036854775807");
      },
      R"({"done":true})", 0, { registration, getSelection, setSelection },
      [] (const TestService& service)
      {
          // The pre-roll start lands on the new in point and the post-roll stop on the greatest
          // 64-bit value.
          const auto body = service.lastBody (setSelection);
          EXPECT_EQ (body["pre_roll_start_time"], "9223372036854775000");
          EXPECT_EQ (body["post_roll_stop_time"], "9223372036854775807");
      } },
    { "a pre-roll before the least position stops at 0", { "--select", "-9223372036854775808", "0" }, {},
      R"({"error":"Pro Tools said: \"in_time\" must not be negative"})", 1, { registration, getSelection, setSelection },
      [] (const TestService& service) { EXPECT_EQ (service.lastBody (setSelection)["pre_roll_start_time"], "0"); } },
    { "a negative position is refused and the selection stays", { "--select", "-5", "-1" }, {},
      R"({"error":"Pro Tools said: \"in_time\" must not be negative"})", 1, { registration, getSelection, setSelection },
      [] (const TestService& service)
      {
          // The refused request left the service's selection at its starting 48000..96000. The
          // helper still exits 1 and prints the service's message.
          EXPECT_EQ (service.timeline().selection.in, 48000);
          EXPECT_EQ (service.timeline().selection.out, 96000);
      } },
    { "track name that is not UTF-8: refused before anything is selected", { "--select", "1", "2", "Bass\xff" }, {},
      R"({"error":"[json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFF"})", 1,
      { registration, getSelection } },
    { "in point that is not a number", { "--select", "abc", "10" }, {},
      R"({"error":"The in position \"abc\" is not a decimal number of samples."})", 1, { registration } },
    // Read to their first non-digit, each of these selected from another
    // sample than the one written (1, 0, 12, 1).
    { "in point in scientific notation", { "--select", "1e3", "5000" }, {},
      R"({"error":"The in position \"1e3\" is not a decimal number of samples."})", 1, { registration } },
    { "in point in hexadecimal", { "--select", "0x10", "5000" }, {},
      R"({"error":"The in position \"0x10\" is not a decimal number of samples."})", 1, { registration } },
    { "out point with letters after its digits", { "--select", "0", "12abc" }, {},
      R"({"error":"The out position \"12abc\" is not a decimal number of samples."})", 1, { registration } },
    { "in point with a fraction", { "--select", "1.9", "5000" }, {},
      R"({"error":"The in position \"1.9\" is not a decimal number of samples."})", 1, { registration } },
    { "in point with a blank and a plus sign before it", { "--select", " +12", "5000" }, {},
      R"({"error":"The in position \" +12\" is not a decimal number of samples."})", 1, { registration } },
    { "in_time with letters after its digits from the service", { "--selection" },
      [] (TestService& service) { service.change (getSelection, "in_time", "48000abc"); },
      R"({"error":"Pro Tools sent an in_time of \"48000abc\", not a decimal number of samples."})", 1,
      { registration, getSelection } },
    { "pre_roll_start_time with letters after its digits: no pre-roll", { "--select", "30000", "40000" },
      [] (TestService& service) { service.change (getSelection, "pre_roll_start_time", "24000abc"); },
      R"({"done":true})", 0, { registration, getSelection, setSelection },
      [] (const TestService& service) { EXPECT_EQ (service.lastBody (setSelection)["pre_roll_start_time"], "30000"); } },
    { "out point past the 64-bit range", { "--select", "0", "99999999999999999999" }, {},
      R"({"error":"The out position 99999999999999999999 is out of range: sample positions run from )"
      R"(-9223372036854775808 to 9223372036854775807."})", 1, { registration } },
    { "in point one past the 64-bit range", { "--select", "9223372036854775808", "1" }, {},
      R"({"error":"The in position 9223372036854775808 is out of range: sample positions run from )"
      R"(-9223372036854775808 to 9223372036854775807."})", 1, { registration } },
    { "in point one below the 64-bit range", { "--select", "-9223372036854775809", "1" }, {},
      R"({"error":"The in position -9223372036854775809 is out of range: sample positions run from )"
      R"(-9223372036854775808 to 9223372036854775807."})", 1, { registration } },
    { "in_time past the 64-bit range from the service", { "--selection" },
      [] (TestService& service) { service.change (getSelection, "in_time", "99999999999999999999"); },
      R"({"error":"Pro Tools sent an in_time of 99999999999999999999, out of range: sample positions run from )"
      R"(-9223372036854775808 to 9223372036854775807."})", 1, { registration, getSelection } },
    { "out_time that is not a number from the service, selecting", { "--select", "1", "2" },
      [] (TestService& service) { service.change (getSelection, "out_time", "soon"); },
      R"({"error":"Pro Tools sent an out_time of \"soon\", not a decimal number of samples."})", 1,
      { registration, getSelection } },
    { "track list failing: the selection without a track", { "--selection" },
      [] (TestService& service) { service.inject (trackList, Fault::NonJsonError); },
      R"({"in":48000,"out":96000,"session":"Mix 12 – final","track":""})", 0,
      { registration, getSelection, sessionName, trackList } },
    { "track list hanging: the selection without a track", { "--selection" },
      [] (TestService& service) { service.inject (trackList, Fault::Hang); },
      R"({"in":48000,"out":96000,"session":"Mix 12 – final","track":""})", 0,
      { registration, getSelection, sessionName, trackList } },
    { "TType_Audio counts as audio", { "--selection" },
      [] (TestService& service)
      {
          // Both TType_Audio and TT_Audio count as audio, so Gtr, the first audio entry after the
          // MIDI one, is printed rather than Bass.
          service.replyBody (trackList, R"({"track_list":[{"type":"TT_Midi","name":"Keys"},)"
                                        R"({"type":"TType_Audio","name":"Gtr"},{"type":"TT_Audio","name":"Bass"}]})");
      },
      R"({"in":48000,"out":96000,"session":"Mix 12 – final","track":"Gtr"})", 0,
      { registration, getSelection, sessionName, trackList } },
    { "audio track without a name: no track", { "--selection" },
      [] (TestService& service) { service.replyBody (trackList, R"({"track_list":[{"type":"TT_Audio"}]})"); },
      R"({"in":48000,"out":96000,"session":"Mix 12 – final","track":""})", 0,
      { registration, getSelection, sessionName, trackList } },
    { "no audio track selected", { "--selection" },
      [] (TestService& service) { service.replyBody (trackList, R"({"track_list":[{"type":"TT_Midi","name":"K"}]})"); },
      R"({"in":48000,"out":96000,"session":"Mix 12 – final","track":""})", 0,
      { registration, getSelection, sessionName, trackList } },
    { "empty session-name body: session null", { "--selection" },
      [] (TestService& service) { service.replyBody (sessionName, ""); },
      R"({"in":48000,"out":96000,"session":null,"track":"Lead Vox"})", 0,
      { registration, getSelection, sessionName, trackList } },
    { "session name passed on as whatever JSON it is", { "--selection" },
      [] (TestService& service) { service.replyBody (sessionName, R"({"session_name":{"b":1,"a":[2]}})"); },
      R"({"in":48000,"out":96000,"session":{"a":[2],"b":1},"track":"Lead Vox"})", 0,
      { registration, getSelection, sessionName, trackList } },
};

class PtslHelperThreads : public ::testing::TestWithParam<HelperCase>
{
};

TEST_P (PtslHelperThreads, PrintsOneLineAndSendsTheRequestsOfItsCommand)
{
    const auto& c = GetParam();
    // A fresh service per row, so faults and recorded commands do not carry over between rows.
    TestService service;
    if (c.arrange)
        c.arrange (service);

    const auto run = kvr::test::runHelper (c.args);
    EXPECT_TRUE (kvr::test::isOneCanonicalLine (run));
    EXPECT_EQ (run.out, c.line + "\n");
    EXPECT_EQ (run.status, c.status);
    // The commands must match in number and order; an empty list means the helper never reached
    // the service.
    EXPECT_EQ (service.commands(), c.commands);
    // Runs after the helper has exited, when the service holds everything it received.
    if (c.check)
        c.check (service);
}

// rowName turns each row into its test name.
INSTANTIATE_TEST_SUITE_P (Table, PtslHelperThreads, ::testing::ValuesIn (helperCases), kvr::test::rowName<HelperCase>);

// Pre-roll and post-roll flags as the current selection gives them.
TEST (PtslHelperThreads, RollFlagsAreTrueOnlyForTrueOrTheWordTrue)
{
    // One current post_roll_enabled value and the flag the helper must send for it.
    struct Flag
    {
        json value;   // null: the field is absent
        const char* sent;
    };
    // Only JSON true and the exact string "true" become TBool_True. A capitalised word, the number
    // 1 and an absent field all give TBool_False.
    for (const auto& flag : { Flag { "true", "TBool_True" }, Flag { true, "TBool_True" }, Flag { "True", "TBool_False" },
                              Flag { 1, "TBool_False" }, Flag { nullptr, "TBool_False" } })
    {
        // A new service for each value, since the edit below stays on that service's getSelection
        // reply.
        TestService service;
        if (flag.value.is_null())
            service.omit (getSelection, "post_roll_enabled");
        else
            service.change (getSelection, "post_roll_enabled", flag.value);
        const auto run = kvr::test::runHelper ({ "--select", "100", "200" });
        // Streaming the value into the assertion names the failing variant in the message.
        EXPECT_EQ (run.out, "{\"done\":true}\n") << flag.value;
        EXPECT_EQ (service.lastBody (setSelection)["post_roll_enabled"], flag.sent) << flag.value;
    }
}

} // namespace
