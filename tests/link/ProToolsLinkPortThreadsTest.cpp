// The link with this build's real helper, against a scripting service on the
// test program's own port serving a host's timeline, and against the same
// service misbehaving: what querySelection and select give, and what the
// host's timeline shows afterwards.

#include "ui/link/HelperReply.h"
#include "ui/link/ProToolsLink.h"

#include "tests/link/LinkSupport.h"
#include "tests/ptsl/support/HelperRun.h"
#include "tests/ptsl/support/TestService.h"
#include "tests/support/StorageFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

namespace
{
using kvr::ProToolsLink;
using kvr::test::Fault;
using kvr::test::TestService;
using Outcome = kvr::ProToolsLink::Outcome;

// The service's command numbers, on which the faults, delays and command checks below are keyed.
enum Command
{
    selectTracks = 73,
    registration = 70,
    getSelection = 82,
    sessionName = 42,
};

// A track name with a non-ASCII letter, to show names pass through as UTF-8 in both directions.
const auto gesang = juce::String::fromUTF8 ("Gesang \xC3\xBC");
// The helper's own texts, which outcomes must match word for word.
const juce::String notResponding = "Pro Tools is not responding to the link. It needs a Pro Tools with scripting "
                                   "(Setup > Preferences > Operation > 'Enable Pro Tools Scripting' on) and a session open.";
const juce::String tooOld = "This Pro Tools is too old to link with KELVARO (its scripting interface predates this plug-in).";
const juce::String usage = "usage: kvr-ptsl --selection | --select <in> <out> [track]";

/** A host's timeline as the host stand-in serves it. */
kvr::scripting::TimelineState review()
{
    kvr::scripting::TimelineState state;
    state.selection = { 480000, 960000, 480000, 960000, false, false };
    state.sessionName = "Review";
    // The first track is selected and the second is not; a select naming "Mix v1" must swap them.
    state.tracks = { { gesang.toStdString(), "TT_Audio", true }, { "Mix v1", "TT_Audio", false } };
    return state;
}

class ProToolsLinkPortThreads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // What is looked at is what the helper makes of the service, its own
        // time budget included: the plug-in's deadline, which a loaded
        // machine's slow start of the helper could reach first, is left far
        // behind.
        ProToolsLink::setHelperForTests (juce::File (kvr::test::helperPath()), 20000);
    }

    void TearDown() override
    {
        // Clears the helper set for tests, then checks that no child, running or zombie, outlives
        // the test.
        ProToolsLink::setHelperForTests ({});
        EXPECT_TRUE (kvr::test::childrenOfThisProcess().empty());
    }

    static Outcome query() { return kvr::test::queryAndWait(); }

    static juce::String select (juce::int64 in, juce::int64 out, const juce::String& track)
    {
        return kvr::test::selectAndWait (in, out, track);
    }

    kvr::test::TempHome home;
};

TEST_F (ProToolsLinkPortThreads, ReadsTheHostsSelectionExactly)
{
    // The service lives for the whole test and serves review() to the helper the link starts.
    TestService service (review());
    const auto outcome = query();
    EXPECT_EQ (outcome.in, 480000);
    EXPECT_EQ (outcome.out, 960000);
    EXPECT_EQ (outcome.session, "Review");
    EXPECT_EQ (outcome.track, gesang);
    EXPECT_EQ (outcome.error, "");
    EXPECT_FALSE (outcome.unavailable);
}

TEST_F (ProToolsLinkPortThreads, SelectMovesTheHostsSelectionAndTrack)
{
    TestService service (review());
    EXPECT_EQ (select (10, 20, "Mix v1"), "");
    const auto timeline = service.timeline();
    EXPECT_EQ (timeline.selection.in, 10);
    EXPECT_EQ (timeline.selection.out, 20);
    EXPECT_FALSE (timeline.tracks[0].selected);
    EXPECT_TRUE (timeline.tracks[1].selected);
    // The last command the service saw must be 81.
    EXPECT_EQ (service.commands().back(), 81);
}

TEST_F (ProToolsLinkPortThreads, SelectWithoutATrackSendsThreeArgumentsAndSelectsNoTrack)
{
    TestService service (review());
    EXPECT_EQ (select (10, 20, {}), "");
    const auto commands = service.commands();
    // With no track given, no track-selection command reaches the service, and the first track
    // stays selected as review() set it.
    EXPECT_EQ (std::count (commands.begin(), commands.end(), (int) selectTracks), 0);
    EXPECT_TRUE (service.timeline().tracks[0].selected);
    // The first log entry is the run line: the helper's path followed by exactly three arguments.
    EXPECT_EQ (kvr::test::logEntries()[0], "run " + juce::String (kvr::test::helperPath()) + " --select 10 20");
}

TEST_F (ProToolsLinkPortThreads, BadModeWordGetsTheUsageTextNotUnavailable)
{
    TestService service (review());
    auto reply = std::make_shared<std::optional<juce::var>>();
    // run passes arguments on unchanged, so the wrongly cased mode reaches the helper. The helper
    // prints its usage text and exits with 2, and that text becomes a plain error rather than an
    // unavailable one.
    ProToolsLink::run ({ "--Selection" }, ProToolsLink::requestTimeoutMs, [reply] (juce::var r) { *reply = r; });
    ASSERT_TRUE (kvr::test::pumpUntil ([reply] { return reply->has_value(); }));
    const auto outcome = kvr::link::readSelection (**reply);
    EXPECT_EQ (outcome.error, usage);
    EXPECT_FALSE (outcome.unavailable);
    // Entry 1 is the run's second log line, which ends with the exit status.
    EXPECT_TRUE (kvr::test::logEntries()[1].endsWith ("  exit 2"));
}

struct ServiceCase
{
    const char* name;
    std::function<void (TestService&)> arrange;
    std::optional<juce::String> error;   // none: any text that is not empty
    bool unavailable;
    bool alsoSelect;                     // the runs take seconds: the selection read only
};

TEST_F (ProToolsLinkPortThreads, MisbehavingServiceGivesTheOutcomeItsFailureNames)
{
    // Faults that keep the host from answering give the not-responding or too-old text, with
    // unavailable set. Faults in what the host sends give an error without unavailable; its text
    // is compared only where the case names it.
    const ServiceCase cases[] = {
        { "Pro Tools not available", [] (TestService& s) { s.inject (getSelection, Fault::ProToolsIsNotAvailable); },
          notResponding, true, true },
        { "a version mismatch", [] (TestService& s) { s.inject (registration, Fault::VersionMismatch); }, tooOld, true, true },
        { "the connection dropped", [] (TestService& s) { s.inject (registration, Fault::Drop); }, notResponding, true, true },
        { "no reply at all", [] (TestService& s) { s.inject (getSelection, Fault::Hang); }, notResponding, true, false },
        // Long past the client's 4000 ms, so that a client that comes to look
        // late does not find the reply there.
        { "a reply past the client's time", [] (TestService& s) { s.delay (getSelection, std::chrono::milliseconds (8000)); },
          notResponding, true, false },
        { "a reply without its field", [] (TestService& s) { s.omit (getSelection, "in_time"); }, std::nullopt, false, true },
        { "another error", [] (TestService& s) { s.inject (getSelection, Fault::TwoErrors); }, std::nullopt, false, true },
        { "an error text that is not UTF-8", [] (TestService& s) { s.inject (registration, Fault::InvalidUtf8Error); },
          juce::String::fromUTF8 ("Pro Tools command failed: Bad byte \xEF\xBF\xBD\xEF\xBF\xBD here"), false, true },
        { "a session name that is not UTF-8", [] (TestService& s) { s.inject (sessionName, Fault::InvalidUtf8SessionName); },
          std::nullopt, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TestService service (review());
        c.arrange (service);
        const auto outcome = query();
        // Every fault must leave no selection.
        EXPECT_EQ (outcome.in, -1);
        EXPECT_EQ (outcome.unavailable, c.unavailable);
        if (c.error)
        {
            EXPECT_EQ (outcome.error, *c.error);
        }
        // The helper's own error must come through; the link's no-answer text would mean no object
        // was read at all.
        EXPECT_TRUE (outcome.error.isNotEmpty());
        EXPECT_NE (outcome.error, "Pro Tools did not answer.");
        if (c.alsoSelect)
        {
            // A select through the same faulty service must fail with the very same text.
            EXPECT_EQ (select (10, 20, "Mix v1"), outcome.error);
        }
    }
}

} // namespace
