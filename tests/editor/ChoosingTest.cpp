// Choosing a change or a flag: the loop with its rolls around it, what plays,
// the status line, and the host's selection moved through the link (a fake
// helper here, which notes what it was asked and answers at once).

#include "tests/editor/EditorRig.h"
#include "tests/support/TestMaterial.h"
#include "ui/link/ProToolsLink.h"

#include <gtest/gtest.h>

namespace kvr::test
{
namespace
{

constexpr double rate = 48000.0;
// B positions reach the host by adding this value: B's 100000 is selected as 1540000.
constexpr int64_t bOrigin = 1440000;   // B sits 30 s into the host's timeline

// Runs the message loop until done() or 10 s went by.
bool pumpUntil (const std::function<bool()>& done)
{
    // Runs the dispatch loop in 5 ms slices and checks done() before each slice. On timeout it
    // returns false instead of failing, so each caller picks EXPECT or ASSERT.
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

juce::StringArray logLines()
{
    juce::StringArray lines;
    // Reads the link's whole log on each call; the tests look at its last line to learn why a
    // follow was skipped.
    lines.addLines (ProToolsLink::logFile().loadFileAsString());
    lines.removeEmptyStrings();
    return lines;
}

ChangeRegion regionAt (ChangeRegion::Kind kind, int64_t start, int64_t end)
{
    // A and B bounds are the same samples, so the region needs no mapping between the two. Band
    // and level are fixed values that no test here checks.
    ChangeRegion r;
    r.kind = kind;
    r.bStart = start;
    r.bEnd = end;
    r.aStart = start;
    r.aEnd = end;
    r.lowHz = 1000.0f;
    r.highHz = 4000.0f;
    r.levelDb = 3.0f;
    return r;
}

// A pair whose B is 12 s long, so that rolls of several seconds fit: the
// comparison of realPair with its B replaced (only B's rate and length count
// for the loop).
std::shared_ptr<const Comparison> longPair()
{
    // Copies realPair so the shared one is left untouched. 12 s at 48 kHz is 576000 samples, the
    // held loop end in the roll test.
    auto copy = std::make_shared<Comparison> (*realPair());
    copy->b = music (12.0, 2, rate, 3);
    return copy;
}

// A pair where A holds a second that B lacks: B's first 2 s are A's first
// 2 s, B's last 2 s are A's 3 s to 5 s. A is 5 s long, B 4 s.
std::shared_ptr<const Comparison> pairWithRemovedSecond()
{
    auto copy = std::make_shared<Comparison> (*realPair());
    copy->a = music (5.0, 2, rate, 4);
    auto alignment = std::make_shared<Alignment> (*copy->alignment);
    // B's 0 to 96000 plays A at offset 0, and B's 96000 to 192000 plays A at offset 48000. So A's
    // 160000 is B's 112000, and A's 96000 to 144000 is the second B lacks.
    alignment->spans = { Span { 0, 96000, true, 0.0, 1.0f, 1.0f }, Span { 96000, 192000, true, 48000.0, 1.0f, 1.0f } };
    alignment->removed = { Removed { 96000, 144000, 96000, false } };
    copy->alignment = std::move (alignment);
    return copy;
}

// A pair whose A holds a second before B begins: B is A from 1 s on. A is
// 5 s long, B 4 s.
std::shared_ptr<const Comparison> pairWithALeadIn()
{
    auto copy = std::make_shared<Comparison> (*realPair());
    copy->a = music (5.0, 2, rate, 5);
    auto alignment = std::make_shared<Alignment> (*copy->alignment);
    // One span with offset 48000: B's sample x is A's x + 48000. So A's first 48000 samples, and a
    // flag at 20000 inside them, come before B starts.
    alignment->spans = { Span { 0, 192000, true, 48000.0, 1.0f, 1.0f } };
    alignment->removed = { Removed { 0, 48000, 0, true } };
    copy->alignment = std::move (alignment);
    return copy;
}

// The timeline the player was last given.
struct PlayerTimeline
{
    // Start and end bound what the player can reach. With host origins the start is -1440000, so
    // A's material 30 s before B stays reachable.
    int64_t start, end;
    double aOffset;
    bool operator== (const PlayerTimeline&) const = default;
};

PlayerTimeline timelineOf (const Player& player)
{
    return { player.source.timelineStart.load(), player.source.timelineEnd.load(), player.source.aOffset.load() };
}

std::ostream& operator<< (std::ostream& out, const PlayerTimeline& t)
{
    return out << t.start << ".." << t.end << " A at +" << t.aOffset;
}

// Points the link at a shell script in the rig's home, so each test can read the helper's
// arguments and set its reply.
class ChoosingThreads : public ::testing::Test
{
protected:
    ChoosingThreads()
    {
        helperArgs = rig.home.base().getChildFile ("helper-args.txt");
        helper = rig.home.base().getChildFile ("fake-kvr-ptsl");
        // The default answer reports success, so tests that ignore the reply find no error in the
        // status line.
        answer ("{\"done\":true}");
        ProToolsLink::setHelperForTests (helper, 3000);
    }

    ~ChoosingThreads() override
    {
        // No run of the helper outlives the test: the next one changes the
        // environment its start reads.
        if (opened != nullptr)
        {
            // Fails the test, rather than hanging, if the helper still runs after 10 s.
            EXPECT_TRUE (pumpUntil ([this] { return ! opened->proToolsSelects.running(); }));
        }
        ProToolsLink::setHelperForTests ({});
    }

    /** What the fake helper prints from now on. */
    void answer (const juce::String& line)
    {
        // The script appends its arguments as one line to helperArgs, then prints line. Single
        // quotes wrap line, so line must not contain one. Rewriting the file changes the answer of
        // every later run.
        helper.replaceWithText ("#!/bin/sh\necho \"$@\" >> '" + helperArgs.getFullPathName() + "'\necho '" + line
                                    + "'\n",
                                false, false, "\n");
        helper.setExecutePermission (true);
    }

    /** The editor on a comparison with these regions, hosted by Pro Tools,
        with B's origin 30 s into the timeline on "Mix v2". */
    MainView& openOn (std::shared_ptr<const Comparison> pair, std::vector<ChangeRegion> regions)
    {
        // Both slots are loaded before the comparison is put and the session synced. Hosting and
        // origins are set after the sync, so they shape only later choices. A's origin runs from 0
        // and B's from 1440000, each as long as its audio.
        auto& editor = rig.open();
        rig.load (A, pair->a);
        rig.load (B, pair->b);
        rig.putComparison (pair, std::make_shared<const std::vector<ChangeRegion>> (std::move (regions)));
        editor.syncFromSession();
        editor.proToolsHost = true;
        editor.origins[A] = { 0, pair->a->audio.getNumSamples(), "Review", "Mix v1" };
        editor.origins[B] = { bOrigin, bOrigin + pair->b->audio.getNumSamples(), "Review", "Mix v2" };
        // Remembered so the destructor waits for any helper run this editor started.
        opened = &editor;
        return editor;
    }

    /** The arguments of every helper run so far, one line each. */
    juce::StringArray helperRuns() const
    {
        juce::StringArray lines;
        lines.addLines (helperArgs.loadFileAsString());
        lines.removeEmptyStrings();
        return lines;
    }

    void waitForTheLink (MainView& editor)
    {
        // ASSERT here returns only from this helper; the calling test goes on after a timeout.
        ASSERT_TRUE (pumpUntil ([&editor] { return ! editor.proToolsSelects.running(); }));
    }

    EditorRig rig;
    juce::File helper, helperArgs;
    MainView* opened = nullptr;
};

TEST_F (ChoosingThreads, ARemovedChangeLoopsTwoSecondsAroundItsPointAndSelectsAnEmptyRange)
{
    // A removed change has no length: its start and end are both 100000.
    auto& editor = openOn (realPair(), { regionAt (ChangeRegion::Kind::Removed, 100000, 100000) });
    editor.selectRegion (0, true);

    EXPECT_EQ (editor.selectedRegion, 0);
    EXPECT_EQ (editor.map.selectedRegion, 0);
    EXPECT_TRUE (editor.loopButton.getToggleState());
    const auto loop = editor.player.source.loop();
    EXPECT_EQ (loop.start, 100000 - 96000) << "at least 2 s before, whatever the 0.5 s roll";
    // 100000 + 96000 = 196000 passes B's 192000 samples, so the end stops at 192000.
    EXPECT_EQ (loop.end, 192000) << "2 s after, held at B's end";
    EXPECT_EQ (editor.map.selection.start, loop.start);
    EXPECT_EQ (editor.map.selection.end, loop.end);
    EXPECT_EQ (editor.player.position(), loop.start);
    EXPECT_TRUE (editor.statusLabel.getText().startsWith ("1  REMOVED  ")) << editor.statusLabel.getText();

    waitForTheLink (editor);
    // An empty range at 1440000 + 100000 on B's playlist.
    EXPECT_EQ (helperRuns(), juce::StringArray ("--select 1540000 1540000 Mix v2"));
}

TEST_F (ChoosingThreads, RollsComeFromThePreferencesHeldToZeroAndFiveSeconds)
{
    struct Case
    {
        const char* what;
        double preRoll, postRoll;
        int64_t loopStart, loopEnd;
    };
    const int64_t start = 400000, end = 409600;
    // At 48 kHz, 0.5 s is 24000 samples and 0.25 s is 12000. A 10 s roll is held to 5 s, which is
    // 240000. 409600 + 240000 passes B's 576000, so the end stops there.
    const Case cases[] = {
        { "0.5 s each", 0.5, 0.5, start - 24000, end + 24000 },
        { "10 s is 5 s", 10.0, 0.25, start - 240000, end + 12000 },
        { "a negative roll is none", -1.0, 0.0, start, end },
        { "the end held at B's length", 1.0, 5.0, start - 48000, 576000 },
    };
    auto& editor = openOn (longPair(), { regionAt (ChangeRegion::Kind::Level, start, end) });
    for (const auto& c : cases)
    {
        editor.prefs.setPreRoll (c.preRoll);
        editor.prefs.setPostRoll (c.postRoll);
        editor.selectRegion (0, true);
        const auto loop = editor.player.source.loop();
        EXPECT_EQ (loop.start, c.loopStart) << c.what;
        EXPECT_EQ (loop.end, c.loopEnd) << c.what;
    }
    waitForTheLink (editor);
    // Only the last run is checked. The host range is the region itself, 400000 to 409600 plus
    // 1440000, and never includes the rolls.
    EXPECT_EQ (helperRuns()[helperRuns().size() - 1], "--select 1840000 1849600 Mix v2");
}

TEST_F (ChoosingThreads, WithoutLoopTheLoopStaysUnlessLoopIsOn)
{
    auto& editor = openOn (realPair(), { regionAt (ChangeRegion::Kind::Level, 50000, 60000),
                                         regionAt (ChangeRegion::Kind::Level, 120000, 130000) });
    editor.selectRegion (0, false);
    EXPECT_FALSE (editor.loopButton.getToggleState());
    EXPECT_FALSE (editor.player.source.loop().active());
    // Without loop the playhead still takes the 0.5 s pre-roll: 50000 - 24000 = 26000.
    EXPECT_EQ (editor.player.position(), 50000 - 24000) << "the playhead goes to where the loop would start";

    editor.loopButton.setToggleState (true, juce::dontSendNotification);
    editor.selectRegion (1, false);
    EXPECT_EQ (editor.player.source.loop().start, 120000 - 24000);

    // LOOP switched on by hand loops the chosen change.
    editor.selectRegion (0, false);
    // The toggle is set silently and onClick is called directly, standing in for a click. Switched
    // off, the loop ends and the map's selection empties.
    editor.loopButton.setToggleState (false, juce::dontSendNotification);
    editor.loopButton.onClick();
    EXPECT_FALSE (editor.player.source.loop().active());
    EXPECT_EQ (editor.map.selection.end, 0);
    editor.loopButton.setToggleState (true, juce::dontSendNotification);
    editor.loopButton.onClick();
    EXPECT_EQ (editor.player.source.loop().start, 50000 - 24000);
    EXPECT_EQ (editor.player.source.loop().end, 60000 + 24000);
}

TEST_F (ChoosingThreads, AChangeThatIsNotThereClearsTheChoice)
{
    auto& editor = openOn (realPair(), { regionAt (ChangeRegion::Kind::Level, 50000, 60000) });
    editor.selectRegion (0, true);
    // An index below the first and an index past the last both clear the choice.
    for (const int index : { -1, 1 })
    {
        editor.selectRegion (index, true);
        EXPECT_EQ (editor.selectedRegion, -1) << index;
        EXPECT_EQ (editor.map.selectedRegion, -1) << index;
        EXPECT_EQ (editor.changeList.listBox.getSelectedRow(), -1) << index;
    }
}

TEST_F (ChoosingThreads, AFlagWithoutRollsStillLoopsAFifthOfASecondAroundIt)
{
    auto& editor = openOn (realPair(), {});
    editor.prefs.setPreRoll (0.0);
    editor.prefs.setPostRoll (0.0);
    // Flags are put into the session after open, so a sync is needed before the list has its row.
    rig.putFlags (B, { flagOf (Click::Kind::Click, 100000) });
    editor.syncFromSession();
    ASSERT_EQ (editor.clickList.rows.size(), 1u);

    editor.selectClick (0);
    const auto loop = editor.player.source.loop();
    // 9600 samples is 0.2 s at 48 kHz, taken on each side even with both rolls at zero.
    EXPECT_EQ (loop.start, 100000 - 9600);
    EXPECT_EQ (loop.end, 100000 + 9600);
    EXPECT_TRUE (editor.loopButton.getToggleState());
    EXPECT_EQ (editor.selectedFlag, 0);
    EXPECT_EQ (editor.map.selectedFlag, -1) << "with a comparison the map marks no flag";
    EXPECT_EQ (editor.map.selection.start, loop.start);
    // Choosing a flag of B makes the player listen to B.
    EXPECT_EQ (editor.player.source.listen.load(), (int) Player::B);
    EXPECT_FALSE (editor.flagSolo);
    // 1440000 + 100000 = 1540000 samples, which is 32.083 s and shows as 0:32.083.
    EXPECT_TRUE (editor.statusLabel.getText().startsWith ("B  0:32.083  "))
        << "on the host's timeline: " << editor.statusLabel.getText();

    // The host's selection takes 0.2 s around the flag whatever the rolls.
    waitForTheLink (editor);
    // The host range is 1540000 minus and plus 9600.
    EXPECT_EQ (helperRuns(), juce::StringArray ("--select 1530400 1549600 Mix v2"));
}

TEST_F (ChoosingThreads, AnAFlagThatBLacksPlaysAAloneUntilAChangeIsChosen)
{
    const auto pair = pairWithRemovedSecond();
    auto& editor = openOn (pair, { regionAt (ChangeRegion::Kind::Level, 50000, 60000) });
    rig.putFlags (A, { flagOf (Click::Kind::Click, 120000), flagOf (Click::Kind::Click, 160000) });
    editor.syncFromSession();
    ASSERT_EQ (editor.clickList.rows.size(), 2u);
    // 192000 is B's 4 s; alone, A's 5 s make 240000.
    EXPECT_EQ (editor.player.source.getTotalLength(), 192000) << "B's timeline";
    // Marks are set by hand so the test can see that a solo flag leaves them alone.
    editor.map.selection = { 1, 2 };

    editor.selectClick (0);   // A's 120000 lies in the second B lacks
    // A's 120000 has no place on B's timeline, so A plays on its own.
    EXPECT_TRUE (editor.flagSolo);
    EXPECT_EQ (editor.player.source.getTotalLength(), 240000) << "A plays alone, on its own timeline";
    EXPECT_EQ (editor.player.source.listen.load(), (int) Player::A);
    EXPECT_EQ (editor.map.selection.start, 1) << "the map's loop marks stay";
    EXPECT_EQ (editor.map.selection.end, 2);
    const auto loop = editor.player.source.loop();
    EXPECT_EQ (loop.start, 120000 - 24000) << "A's own positions";
    // 120000 / 48000 = 2.5 s, with A's origin at 0.
    EXPECT_TRUE (editor.statusLabel.getText().startsWith ("A  0:02.500  ")) << editor.statusLabel.getText();
    EXPECT_TRUE (editor.statusLabel.getText().endsWith ("  (B does not play this part: A on its own)"));

    editor.selectClick (1);   // A's 160000 is B's 112000
    EXPECT_FALSE (editor.flagSolo);
    EXPECT_EQ (editor.player.source.getTotalLength(), 192000);
    EXPECT_EQ (editor.player.source.loop().start, 112000 - 24000);
    EXPECT_EQ (editor.map.selection.start, 112000 - 24000);

    // Back to solo first, so that choosing a change has a solo to end.
    editor.selectClick (0);
    ASSERT_TRUE (editor.flagSolo);
    editor.selectRegion (0, true);
    EXPECT_FALSE (editor.flagSolo);
    EXPECT_EQ (editor.player.source.getTotalLength(), 192000) << "the comparison plays again";

    waitForTheLink (editor);
    const auto runs = helperRuns();
    ASSERT_GE (runs.size(), 1);
    // 120000 minus and plus 9600, with A's origin at 0. Only the first run, from the first flag,
    // is checked.
    EXPECT_EQ (runs[0], "--select 110400 129600 Mix v1") << "a flag of A is selected in A's own place";
}

TEST_F (ChoosingThreads, AfterAFlagPlayedAloneTheComparisonComesBackOnTheWholeTimeline)
{
    struct Anchor
    {
        const char* what;
        bool hostOrigins;
        PlayerTimeline timeline;
    };
    // A lies 30 s before B on the host's timeline; without origins the
    // alignment puts A's first second before B.
    const Anchor anchors[] = {
        { "placed by the host's timeline", true, { -bOrigin, 192000, (double) bOrigin } },
        { "placed by the alignment", false, { -48000, 192000, 48000.0 } },
    };
    struct Way
    {
        const char* what;
        std::function<void (MainView&)> back;
    };
    const Way ways[] = {
        { "a change", [] (MainView& e) { e.changeList.onSelect (0); } },
        { "a flag of B", [] (MainView& e) { e.clickList.onSelect (1); } },
        { "a click on the map", [] (MainView& e) { e.map.onSeek (100000); } },
    };
    // Half a second before B lies inside A's lead-in under both anchors, so the seek lands only if
    // the whole timeline came back.
    const int64_t beforeB = -24000;

    auto& editor = openOn (pairWithALeadIn(), { regionAt (ChangeRegion::Kind::Level, 50000, 60000) });
    // With following off, the helper stays out of this test.
    editor.prefs.setFollowProTools (false);
    rig.putFlags (A, { flagOf (Click::Kind::Click, 20000) });   // in A's lead-in, which B lacks
    rig.putFlags (B, { flagOf (Click::Kind::Click, 100000) });
    const auto hostOrigins = editor.origins;
    for (const auto& anchor : anchors)
    {
        // decltype(...){} value-initializes both origins, so the editor falls back on the
        // alignment.
        editor.origins = anchor.hostOrigins ? hostOrigins : decltype (hostOrigins) {};
        editor.syncFromSession();
        ASSERT_EQ (editor.clickList.rows.size(), 2u);
        const auto synced = timelineOf (editor.player);
        // With host origins, A starts 1440000 before B and is shifted by that much. With the
        // alignment, the lead-in starts 48000 before B.
        ASSERT_EQ (synced, anchor.timeline) << anchor.what;

        for (const auto& way : ways)
        {
            const auto what = std::string (anchor.what) + ", back by " + way.what;
            // Row 0 is A's lead-in flag; choosing it must start a solo for the way back to undo.
            editor.clickList.onSelect (0);
            ASSERT_TRUE (editor.flagSolo) << what;
            way.back (editor);
            EXPECT_FALSE (editor.flagSolo) << what;
            // The way back restores the timeline exactly as synced, not B's alone.
            EXPECT_EQ (timelineOf (editor.player), synced) << what;
            editor.player.seek (beforeB);
            EXPECT_EQ (editor.player.position(), beforeB) << what << ": A's lead-in can be reached";
        }
    }
}

TEST_F (ChoosingThreads, AChosenChangeAndAChosenFlagExcludeEachOther)
{
    auto& editor = openOn (realPair(), { regionAt (ChangeRegion::Kind::Level, 50000, 60000),
                                         regionAt (ChangeRegion::Kind::Level, 120000, 130000) });
    editor.prefs.setFollowProTools (false);
    rig.putFlags (B, { flagOf (Click::Kind::Click, 30000), flagOf (Click::Kind::Click, 150000) });
    editor.syncFromSession();
    ASSERT_EQ (editor.clickList.rows.size(), 2u);

    struct Way
    {
        const char* what;
        std::function<void (MainView&)> choose;
        int region;
    };
    const Way ways[] = {
        { "a CHANGES row", [] (MainView& e) { e.changeList.onSelect (1); }, 1 },
        { "a region on the map", [] (MainView& e) { e.map.onRegionClick (0); }, 0 },
        // With no change chosen, either arrow takes the first.
        { "the down arrow", [] (MainView& e) { e.keyPressed (juce::KeyPress (juce::KeyPress::downKey)); }, 0 },
        { "the up arrow", [] (MainView& e) { e.keyPressed (juce::KeyPress (juce::KeyPress::upKey)); }, 0 },
    };
    const auto expectChange = [&editor] (int region, const std::string& what)
    {
        EXPECT_EQ (editor.selectedRegion, region) << what;
        EXPECT_EQ (editor.changeList.listBox.getSelectedRow(), region) << what;
        EXPECT_EQ (editor.map.selectedRegion, region) << what;
        EXPECT_EQ (editor.selectedFlag, -1) << what;
        EXPECT_EQ (editor.clickList.listBox.getSelectedRow(), -1) << what << ": the FLAGS row is no longer lit";
        EXPECT_EQ (editor.map.selectedFlag, -1) << what;
    };
    const auto expectFlag = [&editor] (int row, const std::string& what)
    {
        EXPECT_EQ (editor.selectedFlag, row) << what;
        EXPECT_EQ (editor.clickList.listBox.getSelectedRow(), row) << what;
        EXPECT_EQ (editor.selectedRegion, -1) << what;
        EXPECT_EQ (editor.changeList.listBox.getSelectedRow(), -1) << what << ": the CHANGES row is no longer lit";
        EXPECT_EQ (editor.map.selectedRegion, -1) << what;
    };

    for (const auto& way : ways)
    {
        // Each way starts from the second flag chosen. It checks that the change replaced the
        // flag, that the choice survives a sync, and then that it gives way to the first flag.
        editor.clickList.onSelect (1);
        expectFlag (1, std::string ("a flag before ") + way.what);
        way.choose (editor);
        expectChange (way.region, std::string ("a flag, then ") + way.what);
        // The next session sync shows the same choice.
        editor.syncFromSession();
        expectChange (way.region, std::string ("synced after ") + way.what);
        editor.clickList.onSelect (0);
        expectFlag (0, std::string (way.what) + ", then a flag");
    }
}

TEST_F (ChoosingThreads, InCheckModeAFlagIsMarkedOnTheMapAmongItsCapturesFlags)
{
    // No comparison is loaded: this is check mode, on B alone.
    auto& editor = rig.open();
    rig.load (B, music (4.0));
    rig.putFlags (B, { flagOf (Click::Kind::Click, 50000), flagOf (Click::Kind::Clip, 90000) });
    editor.syncFromSession();
    ASSERT_EQ (editor.clickList.rows.size(), 2u);

    editor.selectClick (1);
    EXPECT_EQ (editor.map.selectedFlag, 1);
    EXPECT_FALSE (editor.flagSolo) << "nothing to fall back to";
    const auto loop = editor.player.source.loop();
    EXPECT_EQ (loop.start, 90000 - 24000);
    // The post-roll counts from 90001, where the clip's run ends.
    EXPECT_EQ (loop.end, 90001 + 24000) << "a flat top covers its run";
    EXPECT_EQ (editor.map.selection.start, loop.start);

    // Rows that are not there change nothing.
    for (const int row : { -1, 2 })
    {
        editor.selectClick (row);
        EXPECT_EQ (editor.selectedFlag, 1) << row;
    }

    // Not hosted: nothing moves in the host, and the log says why.
    EXPECT_TRUE (logLines()[logLines().size() - 1].endsWith ("follow flag skipped: host 0 link 1 follow 1 origin 0"));
}

TEST_F (ChoosingThreads, FollowingOffSkipsTheHostAndSaysWhy)
{
    auto& editor = openOn (realPair(), { regionAt (ChangeRegion::Kind::Level, 50000, 60000) });
    editor.prefs.setFollowProTools (false);
    editor.selectRegion (0, true);
    // Checked at once: with following off, no helper run starts.
    EXPECT_FALSE (editor.proToolsSelects.running());
    EXPECT_TRUE (logLines()[logLines().size() - 1].endsWith ("follow change skipped: host 1 link 1 follow 0 origin 1"))
       ;
    EXPECT_TRUE (helperRuns().isEmpty());
}

TEST_F (ChoosingThreads, RestoreSelectsTheCapturesOriginAndSaysSo)
{
    auto& editor = openOn (realPair(), {});
    // B's origin range, from 1440000 to 1440000 + 192000.
    editor.restoreSelection (B);
    waitForTheLink (editor);
    EXPECT_EQ (helperRuns(), juce::StringArray ("--select 1440000 1632000 Mix v2")) << logLines().joinIntoString ("\n");
    EXPECT_EQ (editor.statusLabel.getText(), "Pro Tools selection restored to B's capture.");

    // From here on the helper answers with an error, which the status line shows as written.
    answer ("{\"error\":\"Pro Tools is busy.\"}");
    editor.restoreA.onClick();
    waitForTheLink (editor);
    EXPECT_EQ (helperRuns()[1], "--select 0 192000 Mix v1");
    EXPECT_EQ (editor.statusLabel.getText(), "Pro Tools is busy.");

    // Without an origin nothing happens.
    editor.origins[A] = {};
    editor.restoreSelection (A);
    EXPECT_FALSE (editor.proToolsSelects.running());
}

TEST_F (ChoosingThreads, AFailedFollowSaysWhyInTheStatusLine)
{
    // The answer is set before opening, so the very first follow gets the error.
    answer ("{\"error\":\"Pro Tools is not running.\",\"unavailable\":true}");
    auto& editor = openOn (realPair(), { regionAt (ChangeRegion::Kind::Level, 50000, 60000) });
    editor.selectRegion (0, true);
    waitForTheLink (editor);
    EXPECT_EQ (editor.statusLabel.getText(), "Pro Tools is not running.");
}

TEST_F (ChoosingThreads, ClicksListsKeysAndLoopReachTheChoice)
{
    auto& editor = openOn (realPair(), { regionAt (ChangeRegion::Kind::Level, 50000, 60000),
                                         regionAt (ChangeRegion::Kind::Level, 120000, 130000) });
    editor.prefs.setFollowProTools (false);

    editor.changeList.onSelect (1);
    EXPECT_EQ (editor.selectedRegion, 1);
    EXPECT_TRUE (editor.loopButton.getToggleState());

    // keyPressed returns true when the arrow moved the choice.
    EXPECT_TRUE (editor.keyPressed (juce::KeyPress (juce::KeyPress::upKey)));
    EXPECT_EQ (editor.selectedRegion, 0);
    EXPECT_TRUE (editor.keyPressed (juce::KeyPress (juce::KeyPress::upKey)));
    EXPECT_EQ (editor.selectedRegion, 0) << "held at the first";

    editor.map.onRegionClick (1);
    EXPECT_EQ (editor.selectedRegion, 1);
    editor.map.onRegionClick (-1);
    EXPECT_EQ (editor.selectedRegion, 1) << "a click on no region chooses nothing";

    // A click on the map in code, in the middle of the whole timeline where
    // no change lies: a seek, which lets the choice and its loop go.
    ASSERT_TRUE (editor.player.source.loop().active());
    // Clicks at 0.5 of the map's width. The bounds bracket 96000, half of B's 192000, away from
    // both changes.
    const auto [position, looped] = editor.clickMapForTest (0.5f);
    EXPECT_FALSE (looped);
    EXPECT_EQ (editor.selectedRegion, -1);
    EXPECT_GT (position, 80000);
    EXPECT_LT (position, 112000);
    EXPECT_EQ (editor.map.playhead, position);
}

TEST_F (ChoosingThreads, ArrowsWithoutChangesAreLeftToTheHost)
{
    auto& editor = openOn (realPair(), {});
    // Returning false leaves the key to the host.
    EXPECT_FALSE (editor.keyPressed (juce::KeyPress (juce::KeyPress::downKey)));
}

} // namespace
} // namespace kvr::test
