// What the session keeps and lets go: publishing, clearing and swapping as
// one table over every field; host origins tied to their capture; settings
// that change only when they differ; the analyse requester's owner rules.

#include "tests/session/SessionAccess.h"

#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace kvr;
using test::ChangeCounter;
using X = SessionTestAccess;
using CapturePtr = std::shared_ptr<const CapturedAudio>;

// Renders an object's identity as its address in decimal, so two snapshots match on a field only
// while the same object is held there; a null pointer reads "none".
std::string token (const void* p)
{
    return p != nullptr ? std::to_string (reinterpret_cast<uintptr_t> (p)) : "none";
}

// Empty text reads "none", like an empty pointer; any other text appears as itself, so the seeded
// error "kept" reads "kept".
std::string token (const juce::String& text)
{
    return text.isEmpty() ? "none" : text.toStdString();
}

// Every field an operation may keep, drop or swap, as a token ("none" when
// empty): first the per-slot fields, A then B for each; then the others.
std::vector<std::string> snapshot (Session& s)
{
    // Seven per-slot fields give two tokens each (14), then eight single fields follow, 22 in all.
    // fieldNames and every fates string must keep this order.
    std::vector<std::string> t;
    for (const Slot slot : { A, B })
        t.push_back (token (s.capture (slot).get()));
    for (const Slot slot : { A, B })
        t.push_back (token (X::rawClicks (s)[slot].get()));
    for (const Slot slot : { A, B })
        t.push_back (token (X::shownClicks (s)[slot].get()));
    for (const Slot slot : { A, B })
        t.push_back (X::measuredLevels (s)[slot] ? std::to_string (X::measuredLevels (s)[slot]->peakDb) : "none");
    for (const Slot slot : { A, B })
        t.push_back (token (X::spectrograms (s)[slot].get()));
    for (const Slot slot : { A, B })
    {
        const auto& map = X::channelSpectrograms (s)[slot];
        // Only the first channel's entry is compared; seed fills only channel 0.
        t.push_back (map.empty() ? "none" : token (map.begin()->second.get()));
    }
    for (const Slot slot : { A, B })
    {
        const auto in = X::origins (s)[slot].in;
        // A negative start point stands for no origin, as isNone below treats -1.
        t.push_back (in >= 0 ? std::to_string (in) : "none");
    }
    t.push_back (token (X::alignment (s).get()));
    // Only slot A's aligned-from capture is followed. seed stores both.
    t.push_back (token (X::alignedFrom (s)[A].get()));
    t.push_back (token (X::comparisonResult (s).get()));
    t.push_back (token (X::regionList (s).get()));
    t.push_back (token (s.sourceSession));
    t.push_back (token (X::lastError (s)));
    t.push_back (std::to_string (s.settings().sensitivityDb));
    t.push_back (std::to_string (s.clickSettings().sensitivity));
    return t;
}

const char* const fieldNames[] = { "capture A", "capture B", "raw flags A", "raw flags B", "shown flags A",
                                   "shown flags B", "levels A", "levels B", "spectrogram A", "spectrogram B",
                                   "channel spectrograms A", "channel spectrograms B", "origin A", "origin B",
                                   "alignment", "aligned from", "comparison", "regions", "source session",
                                   "last error", "settings", "flag settings" };
// The first 14 tokens are the per-slot ones, in A/B pairs at even and odd indexes; only these may
// take the fates X or N.
constexpr size_t perSlotTokens = 14;

// Two captures in the slots with every result a worker would store, as
// distinct objects.
void seed (Session& s, const CapturePtr& a, const CapturePtr& b)
{
    // Loads through the public path, so the captures and their origins obey the session's own
    // rules. It then overwrites every result with a new, distinct object, so each token differs
    // from "none" and from the others. The test's quietWorkers hook keeps the joined workers from
    // storing anything of their own.
    s.loadCapture (A, a);
    s.loadCapture (B, b);
    X::joinWorkers (s);
    for (const Slot slot : { A, B })
    {
        X::rawClicks (s)[slot] = std::make_shared<const std::vector<Click>>();
        X::shownClicks (s)[slot] = std::make_shared<const std::vector<Click>>();
        // peakDb depends on the slot so that A and B read differently.
        X::measuredLevels (s)[slot] = PeakLevels { -1.0f - float (slot), -0.5f };
        X::spectrograms (s)[slot] = std::make_shared<const Spectrogram>();
        X::channelSpectrograms (s)[slot][0] = std::make_shared<const Spectrogram>();
        // The origin is given for the capture that now sits in the slot. For any other capture,
        // setHostOrigin would store nothing, as SessionOrigins shows.
        s.setHostOrigin (slot, slot == A ? a : b, { 10 + slot, 20 + slot, "Vox" });
    }
    X::alignedFrom (s) = { a, b };
    X::alignment (s) = std::make_shared<const Alignment>();
    X::comparisonResult (s) = std::make_shared<const Comparison>();
    X::regionList (s) = std::make_shared<const std::vector<ChangeRegion>>();
    s.sourceSession = "Mix 12";
    X::lastError (s) = "kept";
    X::diffSettings (s).sensitivityDb = -40.0f;
    X::clickFilter (s).sensitivity = 0.5f;
    // A running analysis with progress halfway lets the stopsAnalysis cases see both reset.
    s.analysisRunning = true;
    s.analysisProgress = 0.5f;
}

// The order here is the order of the characters in FateCase::bumps: comparison, scan A, scan B,
// spectrogram A, spectrogram B.
std::array<uint64_t, 5> generations (Session& s)
{
    return { X::analysisGeneration (s).load(), X::scanGenerations (s)[A].load(), X::scanGenerations (s)[B].load(),
             X::spectrogramGenerations (s)[A].load(), X::spectrogramGenerations (s)[B].load() };
}

// One row of the fate table: an operation, what it does to each snapshot token, and how far it
// moves each worker counter.
struct FateCase
{
    const char* op;
    std::function<void (Session&, const CapturePtr& fresh)> run;
    // Per field in snapshot order (blanks ignored): S stays, G goes, X takes
    // the other slot's, N is the fresh capture.
    const char* fates;
    // Added to the comparison, scan A and B, and spectrogram A and B
    // generations; * where starting a worker may add more.
    const char* bumps;
    // When set, the operation must leave analysisRunning false and analysisProgress at 0.
    bool stopsAnalysis;

    // gtest prints a failing parameter through this, showing only the operation's name.
    friend void PrintTo (const FateCase& c, std::ostream* os)
    {
        *os << c.op;
    }
};

class SessionFieldFates : public ::testing::TestWithParam<FateCase>
{
};

TEST_P (SessionFieldFates, WhatStaysAndWhatGoes)
{
    const auto& c = GetParam();
    Session session;
    ChangeCounter changes (session);
    // Distinct seeds give three distinct captures, so "fresh" can't be mistaken for a or b.
    const auto a = test::makeMusicCapture (5000, 2, 48000.0, 1);
    const auto b = test::makeMusicCapture (5000, 2, 48000.0, 2);
    const auto fresh = test::makeMusicCapture (5000, 2, 48000.0, 3);
    // The hook must be installed before seed starts any worker.
    X::quietWorkers (session);   // what the operation itself keeps and drops, not what workers add later
    seed (session, a, b);
    const auto before = snapshot (session);
    const auto countersBefore = generations (session);
    // Every token starts filled, so a "none" afterwards can only mean the operation dropped that
    // field.
    for (const auto& t : before)
        ASSERT_NE (t, "none");
    // Discards the messages from seeding, so the next take() counts only the operation's own.
    changes.take();

    c.run (session, fresh);
    X::joinWorkers (session);

    // Messages sent between two takes arrive as one, so this checks that at least one was sent and
    // that they came together.
    EXPECT_EQ (changes.take(), 1) << c.op;
    const auto after = snapshot (session);
    // The spaces in a fates string only group it for reading. Without them it must hold exactly
    // one character per token.
    const auto fates = juce::String (c.fates).removeCharacters (" ");
    ASSERT_EQ ((size_t) fates.length(), before.size());
    for (size_t i = 0; i < before.size(); ++i)
    {
        const auto fate = fates[(int) i];
        // X compares with the other slot's token through i ^ 1: raw flags A (index 2) must become
        // raw flags B's old token (index 3).
        const auto expected = fate == 'S'   ? before[i]
                              : fate == 'G' ? std::string ("none")
                              : fate == 'X' ? before[i ^ 1]
                                            : token (fresh.get());
        // Exchanging and fresh-capture fates have no meaning for the single fields past the
        // per-slot part.
        ASSERT_TRUE (i < perSlotTokens || fate == 'S' || fate == 'G');
        EXPECT_EQ (after[i], expected) << c.op << ": " << fieldNames[i] << " should " << (char) fate;
    }

    const auto countersAfter = generations (session);
    for (size_t i = 0; i < countersAfter.size(); ++i)
    {
        // Unsigned subtraction: a counter that went backwards would show up as a huge count and
        // fail.
        const auto added = countersAfter[i] - countersBefore[i];
        // A '*' leaves a counter unchecked, because the workers the operation starts may move it
        // further. In "publish A" ("**010") the comparison and scan A are free, while scan B,
        // spectrogram A and spectrogram B must move by 0, 1 and 0.
        if (c.bumps[i] != '*')
        {
            // The digit character becomes its number: '1' minus '0' is 1.
            EXPECT_EQ (added, uint64_t (c.bumps[i] - '0')) << c.op << ": counter " << i;
        }
    }
    if (c.stopsAnalysis)
    {
        EXPECT_FALSE (session.analysisRunning.load()) << c.op;
        EXPECT_EQ (session.analysisProgress.load(), 0.0f) << c.op;
    }
}

// Groups follow the snapshot order. For example, swapSlots exchanges the first five per-slot
// pairs, drops both channel-spectrogram maps and moves both spectrogram generations by one
// ("0011"). It keeps the origins and leaves the analysis running.
INSTANTIATE_TEST_SUITE_P (
    Session, SessionFieldFates,
    ::testing::Values (
        //          capture raw shown levels spectro chanspec origin | align from comp regions src err set flt
        FateCase { "clear", [] (Session& s, const CapturePtr&) { s.clear(); },
                   "GG GG GG GG GG GG SS  GGGG SSSS", "11111", true },
        FateCase { "clearSlot A", [] (Session& s, const CapturePtr&) { s.clearSlot (A); },
                   "GS GS GS GS GS GS SS  GGGG SSSS", "11010", true },
        FateCase { "clearSlot B", [] (Session& s, const CapturePtr&) { s.clearSlot (B); },
                   "SG SG SG SG SG SG SS  GGGG SSSS", "10101", true },
        FateCase { "swapSlots", [] (Session& s, const CapturePtr&) { s.swapSlots(); },
                   "XX XX XX XX XX GG SS  GGGG SSSS", "*0011", false },
        FateCase { "publish A", [] (Session& s, const CapturePtr& fresh) { s.loadCapture (A, fresh); },
                   "NS GS GS GS GS GS GS  GGGG SSSS", "**010", false },
        FateCase { "publish B", [] (Session& s, const CapturePtr& fresh) { s.loadCapture (B, fresh); },
                   "SN SG SG SG SG SG SG  GGGG SSSS", "*0*01", false }),
    [] (const auto& info) { return juce::String (info.param.op).replaceCharacter (' ', '_').toStdString(); });

TEST (Session, ClearLogsWhetherAnAnalysisWasStopped)
{
    std::vector<juce::String> lines;
    // The logger is static, shared by every session, so it is reset to null before the checks.
    // Otherwise a later test would write into this vector after it has gone.
    Session::logger = [&lines] (const juce::String& line) { lines.push_back (line); };
    Session session;
    session.clear();
    // With an analysis marked as running, the second clear logs the longer line.
    session.analysisRunning = true;
    session.clear();
    Session::logger = nullptr;
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (lines[0], "clear: captures let go");
    EXPECT_EQ (lines[1], "clear: captures let go (a running analysis stops at its next check)");
}

TEST (Session, LoadRefusesWhatIsNoCapture)
{
    Session session;
    ChangeCounter changes (session);
    const auto kept = test::makeMusicCapture (1000, 1);
    session.loadCapture (A, kept);
    X::joinWorkers (session);   // its scan announces its results too
    changes.take();

    // This capture has real samples but a NaN rate, so only the rate check can refuse it.
    auto noRate = std::make_shared<CapturedAudio>();
    noRate->audio.setSize (1, 100);
    noRate->sampleRate = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::pair<const char*, CapturePtr>> refused = {
        { "null", nullptr },
        { "no channels", test::makeCapture (juce::AudioBuffer<float> (0, 100)) },
        { "no samples", test::makeCapture (juce::AudioBuffer<float> (2, 0)) },
        { "no usable rate", noRate },
    };
    // Each refused load leaves the kept capture in A and reports the same error text.
    for (const auto& [what, capture] : refused)
    {
        session.loadCapture (A, capture);
        EXPECT_EQ (session.takeLastError(), "This capture cannot be loaded: it holds no audio or no usable sample rate.")
            << what;
        EXPECT_EQ (session.capture (A), kept) << what;
    }
    // A slot number past A and B is refused with an error. B stays empty, and none of the refusals
    // sends a change message.
    session.loadCapture (Slot (2), kept);
    EXPECT_FALSE (session.takeLastError().isEmpty());
    EXPECT_EQ (changes.take(), 0);
    EXPECT_EQ (session.capture (B), nullptr);
}

//==============================================================================
TEST (SessionOrigins, AnswerOnlyForTheCaptureTheyWereTakenFor)
{
    Session session;
    const Session::HostOrigin origin { 48000, 96000, "Lead Vox" };
    // No origin reads as both points at -1 and an empty track.
    const auto isNone = [] (const Session::HostOrigin& o) { return o.in == -1 && o.out == -1 && o.track.isEmpty(); };

    auto first = test::makeMusicCapture (1000, 1, 48000.0, 1);
    const auto other = test::makeMusicCapture (1000, 1, 48000.0, 2);
    session.loadCapture (A, first);
    session.setHostOrigin (A, first, origin);
    const auto got = session.hostOrigin (A, first);
    EXPECT_EQ (got.in, 48000);
    EXPECT_EQ (got.out, 96000);
    EXPECT_EQ (got.track, "Lead Vox");
    // The origin answers only for the same slot and the same capture. Another capture, another
    // slot or null gets none.
    EXPECT_TRUE (isNone (session.hostOrigin (A, other)));
    EXPECT_TRUE (isNone (session.hostOrigin (B, first)));
    EXPECT_TRUE (isNone (session.hostOrigin (A, nullptr)));

    // An answer for a capture that is not in the slot is not stored.
    session.setHostOrigin (A, other, { 1, 2, "Gtr" });
    // B holds no capture, so nothing is stored for it.
    session.setHostOrigin (B, other, { 1, 2, "Gtr" });
    EXPECT_EQ (session.hostOrigin (A, first).in, 48000);
    EXPECT_TRUE (isNone (session.hostOrigin (B, other)));

    // A new capture in the slot: the origin lapses before anyone sets one.
    session.loadCapture (A, other);
    // Loading a new capture into A drops the origin of the one before it.
    EXPECT_TRUE (isNone (session.hostOrigin (A, first)));
    EXPECT_TRUE (isNone (session.hostOrigin (A, other)));

    // A freed capture: whatever comes later, even at the same address, has
    // no origin.
    session.loadCapture (B, first);
    session.setHostOrigin (B, first, origin);
    session.clearSlot (B);
    // Freeing the capture lets its address be reused by a later allocation. The origin still must
    // not pass to whatever comes next.
    first.reset();
    const auto later = test::makeMusicCapture (1000, 1, 48000.0, 3);
    EXPECT_TRUE (isNone (session.hostOrigin (B, later)));
}

//==============================================================================
TEST (SessionSettings, OnlyAChangeIsStoredAndAnnounced)
{
    Session session;
    ChangeCounter changes (session);

    // An edit that changes nothing, a reset of a field to the value it already holds, and an empty
    // function: none of these is a change, so no message is sent.
    session.updateSettings ([] (DiffSettings&) {});
    session.updateSettings ([] (DiffSettings& s) { s.sensitivityDb = -30.0f; });   // the default again
    session.updateSettings ({});
    EXPECT_EQ (changes.take(), 0);

    session.updateSettings ([] (DiffSettings& s) { s.matchTone = false; });
    EXPECT_EQ (changes.take(), 1);
    session.updateSettings ([] (DiffSettings& s) { s.matchDynamics = false; });
    EXPECT_EQ (changes.take(), 1);
    // Three fields changed in one call still give a single message.
    session.updateSettings ([] (DiffSettings& s) { s.sensitivityDb = -42.5f; s.detail = true; s.matchLevel = false; });
    EXPECT_EQ (changes.take(), 1);   // the regions found again, here without a comparison
    const auto now = session.settings();
    EXPECT_EQ (now.sensitivityDb, -42.5f);
    EXPECT_FALSE (now.matchLevel);
    EXPECT_FALSE (now.matchTone);
    EXPECT_FALSE (now.matchDynamics);
    EXPECT_TRUE (now.detail);

    // These equal the values already held, so nothing is announced.
    session.setClickSensitivity (0.0f);
    session.setTruePeakCeiling (-1.0f);
    EXPECT_EQ (changes.take(), 0);
    session.setClickSensitivity (0.75f);
    session.setTruePeakCeiling (-0.1f);
    EXPECT_EQ (session.clickSettings().sensitivity, 0.75f);
    EXPECT_EQ (session.clickSettings().truePeakCeilingDb, -0.1f);
}

//==============================================================================
TEST (SessionRequester, OnlyItsOwnerUnregistersIt)
{
    Session session;
    int firstCalls = 0, secondCalls = 0;
    // Only the addresses of the two ints matter; they tell the owners apart, and their values are
    // never read.
    const int first = 0, second = 0;   // two owners' identities

    EXPECT_FALSE (session.canRequestAnalysis());
    EXPECT_EQ (session.requestAnalysis(), Session::AnalysisRequest::unavailable);

    session.setAnalyzeRequester (&first, [&] {
        ++firstCalls;
        return Session::AnalysisRequest::asked;
    });
    // Clearing with an owner that was never registered leaves the registered requester in place.
    session.clearAnalyzeRequester (&second);   // never registered: no effect
    EXPECT_TRUE (session.canRequestAnalysis());
    EXPECT_EQ (session.requestAnalysis(), Session::AnalysisRequest::asked);
    EXPECT_EQ (firstCalls, 1);

    session.setAnalyzeRequester (&second, [&] {   // replaces the first
        ++secondCalls;
        return Session::AnalysisRequest::asked;
    });
    // first is no longer the owner, so this leaves second's requester registered.
    session.clearAnalyzeRequester (&first);
    EXPECT_EQ (session.requestAnalysis(), Session::AnalysisRequest::asked);
    EXPECT_EQ (firstCalls, 1);
    EXPECT_EQ (secondCalls, 1);

    session.clearAnalyzeRequester (&second);
    EXPECT_FALSE (session.canRequestAnalysis());
    EXPECT_EQ (session.requestAnalysis(), Session::AnalysisRequest::unavailable);
    EXPECT_EQ (secondCalls, 1);
}

TEST (SessionRequesterThreads, RunsUnderTheRequesterLock)
{
    Session session;
    bool lockHeld = false;
    session.setAnalyzeRequester (&session, [&]
    {
        // Another thread finds the lock taken: the registering host processor
        // cannot unregister while its requester runs.
        std::thread other ([&]
        {
            auto& lock = X::requesterLock (session);
            // The probe runs on a separate thread, because this one already holds the lock while
            // the requester runs. If the probe takes the lock anyway, it releases it at once.
            lockHeld = ! lock.try_lock();
            if (! lockHeld)
                lock.unlock();
        });
        // Joining before returning makes lockHeld hold the probe's answer by the time it is
        // checked.
        other.join();
        return Session::AnalysisRequest::asked;
    });
    EXPECT_EQ (session.requestAnalysis(), Session::AnalysisRequest::asked);
    EXPECT_TRUE (lockHeld);
}

} // namespace
