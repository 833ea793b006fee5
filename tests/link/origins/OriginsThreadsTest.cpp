// The editor learning where its captures came from on the host's timeline,
// through the link and a helper the test writes: selections taken or refused,
// a link that does not answer, origins a reopened window finds in the
// session, kept captures of another session let go, the offset caution, the
// RESTORE buttons and the timeline handed to the views and the player.
//
// Captures are put into the session's slots directly, so that no scan or
// comparison worker races the results the tests put there.

#include "tests/editor/EditorRig.h"
#include "tests/link/LinkSupport.h"
#include "tests/support/CompareScenarios.h"
#include "tests/support/TrackFixtures.h"
#include "ui/link/ProToolsLink.h"
#include "ui/views/GlobalPanel.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <mutex>

namespace
{
using kvr::A;
using kvr::B;
using kvr::ProToolsLink;
using kvr::Slot;
using kvr::test::EditorRig;
using kvr::test::music;

// Track name carried in every selection reply; it is built with fromUTF8 so its non-ASCII bytes
// must come through the helper's output, the reply parse and the session unchanged, as the checks
// on track compare it byte for byte.
const auto gesang = juce::String::fromUTF8 ("Gesang \xC3\xBC");

/** An editor hosted by Pro Tools whose link runs a helper that prints what
    the test last answered, once the gate is open. */
class EditorOriginsThreads : public ::testing::Test
{
protected:
    // The helper script polls every 10 ms until the gate file exists and then prints the reply
    // file, so a test deletes the gate to hold a question in flight and creates it again to
    // release the answer.
    EditorOriginsThreads()
    {
        const auto script = "while [ ! -e '" + gate.getFullPathName().toStdString() + "' ]; do sleep 0.01; done\n"
                            + "cat '" + reply.getFullPathName().toStdString() + "'";
        ProToolsLink::setHelperForTests (kvr::test::writeScript (folder, "kvr-ptsl", script), 20000);
        // The gate starts open, so by default each question is answered as soon as the helper
        // runs.
        gate.create();
    }

    // The editor is closed before the helper is unset, and the last check fails the test if any
    // child process the link started is still alive.
    ~EditorOriginsThreads() override
    {
        rig.close();
        ProToolsLink::setHelperForTests ({});
        EXPECT_TRUE (kvr::test::childrenOfThisProcess().empty());
    }

    // The editor is opened first and only then marked as hosted by Pro Tools; the last test opens
    // unhosted and sets the host later.
    kvr::MainView& openHosted()
    {
        auto& e = rig.open();
        e.setProToolsHost (true);
        return e;
    }

    // The helper prints whatever this file holds at the moment the gate lets it through, so an
    // answer written while the gate is shut is what a pending question reads.
    void answer (const juce::String& json)
    {
        reply.replaceWithText (json + "\n");
    }

    // Builds the helper's JSON reply for a timeline selection from in to out samples; session is
    // spliced in without escaping, so callers pass plain names. Example: selection (480000,
    // 528000, "Review") is a 48000-sample selection in session Review.
    static juce::String selection (juce::int64 in, juce::int64 out, const juce::String& session)
    {
        return "{\"in\":" + juce::String (in) + ",\"out\":" + juce::String (out) + ",\"session\":\"" + session
               + "\",\"track\":\"" + gesang + "\"}";
    }

    /** Into the slot as the capture road publishes it, without starting a
        worker. */
    void put (Slot slot, std::shared_ptr<const kvr::CapturedAudio> capture)
    {
        // Written under the session's own mutex, the same lock the other session fields are
        // guarded by.
        const std::lock_guard<std::mutex> hold (rig.session.mutex);
        rig.session.captures[slot] = std::move (capture);
    }

    void setSourceSession (const juce::String& name)
    {
        const std::lock_guard<std::mutex> hold (rig.session.mutex);
        rig.session.sourceSession = name;
    }

    // The link's reply sets this field (the first test checks it after the answer arrives), so it
    // is read under the same mutex.
    juce::String sourceSession()
    {
        const std::lock_guard<std::mutex> hold (rig.session.mutex);
        return rig.session.sourceSession;
    }

    // Counts the link's log lines that begin with start; tests compare this to pin that a question
    // was asked exactly once or not at all.
    static int entriesStarting (const juce::String& start)
    {
        int n = 0;
        for (const auto& entry : kvr::test::logEntries())
            n += entry.startsWith (start) ? 1 : 0;
        return n;
    }

    /** Runs the message loop until the log holds count entries starting so. */
    static void waitForLog (const juce::String& start, int count = 1)
    {
        // pumpUntil answers false on timeout; start is streamed into the failure so the missing
        // entry is named.
        EXPECT_TRUE (kvr::test::pumpUntil ([&] { return entriesStarting (start) >= count; })) << start;
    }

    // Declared before the files so that folder, reply and gate, initialised in declaration order,
    // can be derived from the rig's home.
    EditorRig rig;
    juce::File folder = rig.home.base().getChildFile ("helper");
    juce::File reply = folder.getChildFile ("reply");
    juce::File gate = folder.getChildFile ("gate");
};

// Two samples of tolerance: a 48000-sample capture takes a 48002-sample selection and refuses a
// 48003-sample one.
TEST_F (EditorOriginsThreads, SelectionWithinTwoSamplesOfTheCaptureIsItsOrigin)
{
    struct Case
    {
        juce::int64 length;
        bool taken;
    };
    for (const auto c : { Case { 48002, true }, Case { 48003, false } })
    {
        SCOPED_TRACE (c.length);
        // Each case starts from a closed editor, an empty slot A, no source session and an empty
        // link log, so nothing from the previous case is counted or reused.
        rig.close();
        put (A, nullptr);
        setSourceSession ({});
        ProToolsLink::logFile().deleteFile();
        auto& e = openHosted();

        const auto capture = music (1.0, 1);   // 48000 samples
        // The answer is written before the capture is published, so the question the sync sets off
        // reads it.
        answer (selection (480000, 480000 + c.length, "Review"));
        put (A, capture);
        // The sync sees the new capture in A and asks the link where it came from; the reply
        // arrives later through the message loop, hence the wait.
        e.syncFromSession();
        waitForLog ("origin A: selection");

        EXPECT_EQ (entriesStarting ("origin A: selection 480000.." + juce::String (480000 + c.length) + " ("
                                    + juce::String (c.length) + "), capture 48000"),
                   1);
        // The session name from the reply is kept whether or not the selection is taken.
        EXPECT_EQ (sourceSession(), "Review") << "taken or not";
        if (c.taken)
        {
            EXPECT_EQ (e.origins[A].in, 480000);
            EXPECT_EQ (e.origins[A].out, 480000 + c.length);
            EXPECT_EQ (e.origins[A].session, "Review");
            EXPECT_EQ (e.origins[A].track, gesang);
            EXPECT_EQ (rig.session.hostOrigin (A, capture).in, 480000);
            EXPECT_EQ (rig.session.hostOrigin (A, capture).track, gesang);
            // linkState reads 1 after a taken selection, 0 after a refused one and 2 when the link
            // is unavailable (next test).
            EXPECT_EQ (e.linkState, 1);
            EXPECT_TRUE (e.restoreA.isVisible());
            EXPECT_EQ (e.originOf (A), 480000);
        }
        else
        {
            // A refused selection leaves in at -1 in both the editor and the session, and originOf
            // then answers 0, the clip start.
            EXPECT_EQ (e.origins[A].in, -1);
            EXPECT_EQ (rig.session.hostOrigin (A, capture).in, -1);
            EXPECT_EQ (e.statusLabel.getText(), "Pro Tools did not report the selection for A (marks will not move the timeline).");
            EXPECT_EQ (e.linkState, 0);
            EXPECT_FALSE (e.restoreA.isVisible());
            EXPECT_EQ (e.originOf (A), 0);
        }
        // Nothing was captured in B, so its RESTORE stays hidden in both cases.
        EXPECT_FALSE (e.restoreB.isVisible());
    }
}

TEST_F (EditorOriginsThreads, UnansweredLinkAsksNoMoreInThisWindow)
{
    auto& e = openHosted();
    // An error reply flagged unavailable; the log then shows in and out as -1 and a length of 0.
    answer (R"({"error":"Pro Tools is not responding.","unavailable":true})");
    put (A, music (1.0, 1));
    e.syncFromSession();
    waitForLog ("origin A: selection");

    EXPECT_EQ (e.linkState, 2);
    EXPECT_EQ (e.origins[A].in, -1);
    EXPECT_EQ (e.statusLabel.getText(), "Pro Tools is not responding.  Times read from the clip start; follow and "
                                        "RESTORE are off. Reopen the window to try again, or turn the Pro Tools "
                                        "link off in Settings.");
    EXPECT_EQ (entriesStarting ("origin A: selection -1..-1 (0), capture 48000  error: Pro Tools is not responding.  "
                                "[unavailable]"),
               1);

    // A second capture after the failure is not asked about: the log says so and the count of
    // helper runs stays at the one from the first question.
    put (B, music (1.0, 1, 48000.0, 2));
    e.syncFromSession();
    EXPECT_EQ (entriesStarting ("origin: not asked, Pro Tools unavailable in this window"), 1);
    EXPECT_EQ (entriesStarting ("run "), 1);

    e.showSettings (true);
    EXPECT_TRUE (e.settingsDrawer->linkNote.isVisible());
}

TEST_F (EditorOriginsThreads, ReopenedWindowTakesOriginsFromTheSessionUnasked)
{
    auto& first = openHosted();
    const auto capture = music (1.0, 1);
    answer (selection (480000, 528000, "Review"));
    put (A, capture);
    first.syncFromSession();
    waitForLog ("origin A: selection");
    ASSERT_EQ (first.origins[A].in, 480000);

    // Closing keeps the session with its capture and A's origin, so the second window takes the
    // origin from the session without asking about A's selection again.
    rig.close();
    auto& second = openHosted();
    EXPECT_EQ (second.origins[A].in, 480000);
    EXPECT_EQ (second.origins[A].out, 528000);
    EXPECT_EQ (second.origins[A].session, "") << "the session keeps no name with an origin";
    EXPECT_EQ (second.origins[A].track, gesang);
    EXPECT_TRUE (second.restoreA.isVisible());

    // The only question the second window asks is which session is open.
    waitForLog ("kept captures:");
    // Still only the first window's question about A.
    EXPECT_EQ (entriesStarting ("origin A: selection"), 1);
    EXPECT_EQ (entriesStarting ("kept captures: from session 'Review', Pro Tools now in 'Review'"), 1);
    EXPECT_EQ (rig.session.capture (A), capture);
}

TEST_F (EditorOriginsThreads, KeptCapturesOfAnotherSessionAreLetGo)
{
    struct Case
    {
        const char* now;
        bool letGo;
    };
    // Only a different, non-empty session name lets the kept captures go; the same name or an
    // empty one keeps them.
    for (const auto c : { Case { "Other", true }, Case { "Review", false }, Case { "", false } })
    {
        SCOPED_TRACE (c.now);
        rig.close();
        ProToolsLink::logFile().deleteFile();
        const auto a = music (1.0, 1);
        const auto b = music (1.0, 1, 48000.0, 2);
        put (A, a);
        put (B, b);
        // Their origins are kept too, so the window asks only which session is open.
        rig.session.setHostOrigin (A, a, { 480000, 528000, gesang });
        rig.session.setHostOrigin (B, b, { 960000, 1008000, gesang });
        setSourceSession ("Review");
        // The kept-captures check reads the session name from this reply.
        answer (selection (0, 10, c.now));

        auto& e = openHosted();
        waitForLog ("kept captures:");
        rig.deliver();

        EXPECT_EQ (entriesStarting ("kept captures: from session 'Review', Pro Tools now in '" + juce::String (c.now) + "'"), 1);
        // An empty session name from Pro Tools is not taken as another session, so both captures
        // stay.
        EXPECT_EQ (rig.session.capture (A) == nullptr, c.letGo);
        EXPECT_EQ (rig.session.capture (B) == nullptr, c.letGo);
        if (c.letGo)
        {
            EXPECT_EQ (e.statusLabel.getText(),
                       "The captures from the previous window were taken in another session (Review) and were let go.");
        }
    }
}

TEST_F (EditorOriginsThreads, CaptureTakenWhileKeptCapturesAreCheckedStays)
{
    const auto keptA = music (1.0, 1);
    const auto keptB = music (1.0, 1, 48000.0, 2);
    put (A, keptA);
    put (B, keptB);
    rig.session.setHostOrigin (A, keptA, { 480000, 528000, gesang });
    rig.session.setHostOrigin (B, keptB, { 960000, 1008000, gesang });
    setSourceSession ("Review");
    // Gate shut so both questions stay pending until the answer is written below.
    gate.deleteFile();

    auto& e = openHosted();   // asks which session is open; the helper waits
    const auto taken = music (1.0, 1, 48000.0, 3);
    put (B, taken);
    e.syncFromSession();      // asks where the new B came from; waits too

    // One reply serves both waiting helper runs, since each prints the same file once the gate
    // opens.
    answer (selection (960000, 1008000, "Other"));
    gate.create();
    waitForLog ("kept captures:");
    waitForLog ("origin B: selection");
    rig.deliver();

    // Kept A belonged to Review and is let go; B was replaced during the check and the new capture
    // stays with its origin from the reply.
    EXPECT_EQ (rig.session.capture (A), nullptr);
    EXPECT_EQ (rig.session.capture (B), taken);
    EXPECT_EQ (e.origins[B].in, 960000);
    // Two helper runs: the kept-captures question and the question about the new B.
    EXPECT_EQ (entriesStarting ("run "), 2);
    EXPECT_EQ (e.statusLabel.getText(),
               "The captures from the previous window were taken in another session (Review) and were let go.");
}

/** realPair with its matched material placed 100 samples later in A. */
std::shared_ptr<const kvr::Comparison> shiftedPair()
{
    // Copies both the comparison and its alignment so the shared realPair stays untouched; only
    // matched spans get the 100-sample offset.
    auto copy = std::make_shared<kvr::Comparison> (*kvr::test::realPair());
    auto alignment = std::make_shared<kvr::Alignment> (*copy->alignment);
    for (auto& span : alignment->spans)
        if (span.matched)
            span.offset = 100.0;
    copy->alignment = std::move (alignment);
    return copy;
}

/** 3 s of music as A and, as B, the same music moved later by delay samples
    (earlier when negative), aligned and compared for real. */
std::shared_ptr<const kvr::Comparison> movedPair (int delay)
{
    const auto a = music (3.0, 1);
    auto b = std::make_shared<kvr::CapturedAudio>();
    // B takes A's rate and layout, so only the delay sets the two apart.
    b->sampleRate = a->sampleRate;
    b->audio = kvr::test::delayed (a->audio, delay);
    b->layout = a->layout;
    return kvr::test::alignAndCompare (a, b);
}

TEST_F (EditorOriginsThreads, CautionWhenBSitsElsewhereThanAOnTheTimeline)
{
    // A position = B position + offset, so B's copy of a passage sits
    // (origin B - origin A) - offset samples after A's on the timeline: the
    // caution's d = offset - (origin B - origin A) reads later below 0.
    struct Case
    {
        const char* what;
        std::shared_ptr<const kvr::Comparison> pair;
        double offset;   // what the alignment found
        juce::int64 originA;
        juce::int64 originB;
        const char* status;
        const char* offsetText;   // GLOBAL's OFFSET, which does not look at the origins
    };
    const Case cases[] = {
        // d = 100 - (480000 - 480380) = 480 samples = 10 ms at 48 kHz
        { "B advanced by 100 samples, its clip 380 samples before A's", shiftedPair(), 100.0, 480380, 480000,
          "CAUTION: B's audio sits 10.0 ms earlier than A's at the same timeline position. "
          "The comparison aligns them; RENDER keeps B where it is.", "2.1 ms earlier  (100 smp)" },
        // d = 100 - 130 = -30
        { "B advanced by 100 samples, its clip 130 samples after A's", shiftedPair(), 100.0, 480000, 480130,
          "CAUTION: B's audio sits 30 samples later than A's at the same timeline position. "
          "The comparison aligns them; RENDER keeps B where it is.", "2.1 ms earlier  (100 smp)" },
        { "B = A delayed by 480 samples, equal origins", movedPair (480), -480.0, 480000, 480000,
          "CAUTION: B's audio sits 10.0 ms later than A's at the same timeline position. "
          "The comparison aligns them; RENDER keeps B where it is.", "10.0 ms later  (480 smp)" },
        { "B = A delayed by 0.5 s, equal origins", movedPair (24000), -24000.0, 480000, 480000,
          "CAUTION: B's audio sits 500.0 ms later than A's at the same timeline position. "
          "The comparison aligns them; RENDER keeps B where it is.", "500.0 ms later  (24000 smp)" },
        { "B = A advanced by 30 samples, equal origins", movedPair (-30), 30.0, 480000, 480000,
          "CAUTION: B's audio sits 30 samples earlier than A's at the same timeline position. "
          "The comparison aligns them; RENDER keeps B where it is.", "30 smp earlier" },
        // B starts with what A holds from 1 s on, and its clip sits 70 s
        // after A's: d = 48000 - 3360000, B's audio 69 s later.
        { "B's clip 70 s after A's, its material from 1 s into A", movedPair (-48000), 48000.0, 480000, 3840000,
          "CAUTION: B's audio sits 69000.0 ms later than A's at the same timeline position. "
          "The comparison aligns them; RENDER keeps B where it is.", "starts at A 0:01.000" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The alignment's offset is checked first, so a setup that does not produce the expected
        // offset fails before any view is compared.
        const auto offset = kvr::GlobalPanel::mainOffset (*c.pair);
        ASSERT_TRUE (offset.has_value());
        EXPECT_NEAR (*offset, c.offset, 0.01);

        rig.close();
        // Both captures, the comparison and both origins are put into the session before the
        // window opens, so the caution is already computed at open from session data alone.
        put (A, c.pair->a);
        put (B, c.pair->b);
        rig.putComparison (c.pair, kvr::test::regionsOf (1));
        // The same length sets both selections' out points.
        const juce::int64 length = c.pair->b->audio.getNumSamples();
        rig.session.setHostOrigin (A, c.pair->a, { c.originA, c.originA + length, gesang });
        rig.session.setHostOrigin (B, c.pair->b, { c.originB, c.originB + length, "Mix v1" });

        auto& e = openHosted();
        EXPECT_EQ (e.statusLabel.getText(), c.status);
        e.syncFromSession();
        EXPECT_EQ (e.statusLabel.getText(), c.status) << "the verdict step checks again";
        EXPECT_EQ (e.globalPanel.shown().lines[0].value, c.offsetText) << "GLOBAL's OFFSET agrees";

        // Every view gets origin B minus origin A regardless of the alignment; the first case
        // gives 480000 - 480380 = -380.
        const auto difference = c.originB - c.originA;
        EXPECT_EQ (e.globalPanel.originOffset, difference);
        EXPECT_EQ (e.timelineOffset(), difference);
        EXPECT_EQ (e.map.fixedAnchor, difference);
        EXPECT_EQ (e.overview.fixedAnchor, difference);
        EXPECT_EQ (e.map.timeOrigin, c.originB);
        EXPECT_EQ (e.changeList.originA, c.originA);
        EXPECT_EQ (e.changeList.originB, c.originB);
        EXPECT_EQ (e.clickList.originA, c.originA);
        EXPECT_EQ (e.clickList.originB, c.originB);
        // No helper run: the origins come from the session and no session name is kept, so no
        // kept-captures question is asked.
        EXPECT_EQ (entriesStarting ("run "), 0) << "origins from the session, no session name kept";
    }
}

TEST_F (EditorOriginsThreads, LinkOffHidesBothRestoreButtonsAndOnBringsThemBack)
{
    const auto a = music (1.0, 1);
    const auto b = music (1.0, 1, 48000.0, 2);
    put (A, a);
    put (B, b);
    rig.session.setHostOrigin (A, a, { 480000, 528000, "Gesang" });
    // An origin at 0 with an empty track still counts, so both RESTORE buttons show.
    rig.session.setHostOrigin (B, b, { 0, 48000, "" });
    auto& e = openHosted();
    ASSERT_TRUE (e.restoreA.isVisible());
    ASSERT_TRUE (e.restoreB.isVisible());

    // Turning the link off stores the preference, drops both origins in the editor, clears the
    // map's anchor and hides both buttons.
    e.setProToolsLink (false);
    EXPECT_FALSE (e.prefs.proToolsLink());
    EXPECT_FALSE (e.restoreA.isVisible());
    EXPECT_FALSE (e.restoreB.isVisible());
    EXPECT_EQ (e.origins[A].in, -1);
    EXPECT_EQ (e.origins[B].in, -1);
    EXPECT_EQ (e.map.fixedAnchor, std::nullopt);
    EXPECT_EQ (e.statusLabel.getText(), "Pro Tools link off: times read from the clip start; follow and RESTORE are off.");

    // A new capture while the link is off is logged as not asked because of Settings.
    put (B, music (1.0, 1, 48000.0, 3));
    e.syncFromSession();
    EXPECT_EQ (entriesStarting ("origin: link off (Settings)"), 1);

    // B is put back to the capture its stored origin belongs to, so turning the link on can take
    // both origins from the session again.
    put (B, b);
    e.setProToolsLink (true);
    EXPECT_TRUE (e.prefs.proToolsLink());
    EXPECT_EQ (e.origins[A].in, 480000);
    EXPECT_EQ (e.origins[B].in, 0);
    EXPECT_TRUE (e.restoreA.isVisible());
    EXPECT_TRUE (e.restoreB.isVisible());
    // Offset is origin B minus origin A: 0 - 480000 = -480000.
    EXPECT_EQ (e.timelineOffset(), -480000);
}

TEST_F (EditorOriginsThreads, TimeCountsFromBsOriginAndTheLoneCaptureSetsThePlayersTimeline)
{
    const auto pair = kvr::test::realPair();
    put (A, pair->a);
    rig.session.setHostOrigin (A, pair->a, { 480000, 672000, "" });
    auto& e = rig.open();
    const auto length = (juce::int64) pair->a->audio.getNumSamples();
    // With only A present and the editor not yet hosted, the player's timeline is A's length from
    // the first sync on.
    EXPECT_EQ (e.player.source.timelineEnd.load(), length) << "the capture shown alone, from the first sync on";
    e.setProToolsHost (true);
    EXPECT_EQ (e.map.timeOrigin, 480000) << "A alone counts from A's origin";

    put (B, pair->b);
    rig.session.setHostOrigin (B, pair->b, { 0, length, "" });
    rig.putComparison (pair, kvr::test::regionsOf (1));
    e.syncFromSession();
    // Once B is present, time counts from B's origin, here 0.
    EXPECT_EQ (e.map.timeOrigin, 0);
    rig.session.previewing = true;
    // With B's origin at 0, a playhead at 96000 samples must read 0:02.000.
    rig.session.previewPlayhead = 96000;
    e.timerCallback();
    EXPECT_TRUE (e.timeLabel.getText().startsWith ("0:02.000  /  ")) << e.timeLabel.getText();
}

TEST_F (EditorOriginsThreads, ReplyForAClosedEditorIsDropped)
{
    // Gate shut so the helper answers only after the editor has closed.
    gate.deleteFile();
    auto& e = openHosted();
    answer (selection (480000, 528000, "Review"));
    put (A, music (1.0, 1));
    e.syncFromSession();
    rig.close();

    gate.create();
    // Waits for the link to log the helper's output, which it does just before posting the reply.
    waitForLog ("  -> ");
    // The reply is posted right after the log line: let it arrive.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    // The editor is gone, so no origin line is logged and the session name stays empty.
    EXPECT_EQ (entriesStarting ("origin A: selection"), 0);
    EXPECT_EQ (sourceSession(), "");
}

} // namespace
