// Preview placement: where the host's block lies in capture B, found by the
// search thread or checked in place, with the outcome the host processor
// reads beside searching.

#include "session/PlacementSearch.h"
#include "tests/session/WorkerFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace
{
using namespace kvr;
using X = SessionTestAccess;
using Point = Session::WorkerPoint;
using Outcome = Session::SearchOutcome;
using CapturePtr = std::shared_ptr<const CapturedAudio>;
using placement::KeyIndex;

using kvr::test::rate;
constexpr int64_t none = INT64_MIN;

enum Bs
{
    music,      // 2 s of stereo music
    shortB,     // 1000 samples
    looped,     // music with 1024 samples at 10000 repeated at 60000
    musicCopy,  // the same samples as music, another capture
    ramped,     // music with a rising ramp over 40000 to 42048
    noisy,      // 30 s of music, quiet noise over 65536 to 131072, and from 1200000 a constant level on a cell's edge
    gapped      // 1 s of music, 2 s of digital silence, 1 s of music
};

CapturePtr captureB (int which)
{
    static const std::vector<CapturePtr> made = []
    {
        const auto audio = test::makeMusic (2 * 48000, 2, rate, 51);
        auto loop = audio, ramp = audio;
        auto noise = test::makeMusic (30 * 48000, 2, rate, 54);
        test::Rng rng (53);
        for (int ch = 0; ch < 2; ++ch)
        {
            loop.copyFrom (ch, 60000, audio, ch, 10000, 1024);
            for (int i = 40000; i < 42048; ++i)
                ramp.setSample (ch, i, 0.1f + 0.8f * float (i - 40000) / 2048.0f);
            for (int i = 65536; i < 131072; ++i)
                noise.setSample (ch, i, float (rng.uniform (-0.0015, 0.0015)));
            // Every sample within a tolerance of two cells: a block of it
            // calls for every combination of both, more buckets than any
            // lookup may look at, and only the scan tells it is there
            // twice, further into B than the render thread's share reaches.
            for (int i = 1200000; i < noise.getNumSamples(); ++i)
                noise.setSample (ch, i, 3.0f * KeyIndex::fineWidth);
        }
        auto gap = test::makeMusic (4 * 48000, 2, rate, 55);
        for (int ch = 0; ch < 2; ++ch)
            gap.clear (ch, 48000, 2 * 48000);
        return std::vector<CapturePtr> { test::makeCapture (audio, rate), test::makeMusicCapture (1000, 2, rate, 52),
                                         test::makeCapture (loop, rate), test::makeCapture (audio, rate),
                                         test::makeCapture (ramp, rate), test::makeCapture (noise, rate),
                                         test::makeCapture (gap, rate) };
    }();
    return made[(size_t) which];
}

enum class Source
{
    inB,         // both channels of B from `from`
    elsewhere,   // music B does not hold
    silence,
    quiet,       // a sine at 0.0005: below what can be placed
    silentLeft,  // silence on the left, music B does not hold on the right
    silentRight  // the other way round
};

struct Ask
{
    int b;
    Source source;
    int64_t from;
    int length;
    int64_t location;
    bool searches;     // a search starts on the thread; else the block is answered at once
    int64_t answer;    // once any search for the block has ended
    Outcome outcome;   // likewise
};

struct Row
{
    const char* what;
    std::vector<Ask> asks;
    bool inSlot = false;   // each ask's B is the session's capture B: its index is made

    friend void PrintTo (const Row& r, std::ostream* os)
    {
        *os << r.what;
    }
};

std::vector<std::vector<float>> block (const Ask& ask)
{
    std::vector<std::vector<float>> channels (2, std::vector<float> ((size_t) ask.length, 0.0f));
    const auto elsewhere = test::makeMusic (ask.length, 2, rate, 99);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < ask.length; ++i)
        {
            auto& v = channels[(size_t) ch][(size_t) i];
            switch (ask.source)
            {
                case Source::inB: v = captureB (ask.b)->audio.getSample (ch, int (ask.from) + i); break;
                case Source::elsewhere: v = elsewhere.getSample (ch, i); break;
                case Source::silence: v = 0.0f; break;
                case Source::quiet: v = 0.0005f * std::sin (0.05f * float (i)); break;
                case Source::silentLeft: v = ch == 0 ? 0.0f : elsewhere.getSample (ch, i); break;
                case Source::silentRight: v = ch == 1 ? 0.0f : elsewhere.getSample (ch, i); break;
            }
        }
    return channels;
}

class SessionPreviewThreads : public ::testing::TestWithParam<Row>
{
};

// Each block is answered at once (in place, from its search's answer, or
// looked up in B's index) or starts a search; asked again once that search
// has ended, it gets the answer.
TEST_P (SessionPreviewThreads, PlacesTheHostsBlockInB)
{
    Session session;
    std::atomic<int> searches { 0 };
    std::atomic<Outcome> outcomeAtStart { Outcome::placed };
    X::setHook (session, [&] (Point point, int)
    {
        if (point == Point::searchBegins)
        {
            ++searches;
            outcomeAtStart = session.searchOutcome.load();
        }
    });

    const auto& asks = GetParam().asks;
    for (size_t i = 0; i < asks.size(); ++i)
    {
        SCOPED_TRACE ("ask " + std::to_string (i));
        const auto& ask = asks[i];
        if (GetParam().inSlot)
        {
            const std::lock_guard<std::mutex> hold (session.mutex);
            session.captures[B] = captureB (ask.b);
        }
        const auto samples = block (ask);
        const float* inputs[2] = { samples[0].data(), samples[1].data() };
        const int before = searches.load();
        bool answered = false;
        const auto first
            = session.previewOffsetFor (captureB (ask.b), inputs, 2, ask.length, ask.location, &answered);
        X::joinWorkers (session);
        const bool searched = searches.load() - before == 1;
        EXPECT_EQ (searched, ask.searches);
        // Only a block whose search was started is worth asking about again.
        EXPECT_EQ (answered, ! searched);
        if (searched)
        {
            EXPECT_EQ (first, none);
            EXPECT_EQ (outcomeAtStart.load(), Outcome::none);   // a new search forgets the last outcome
        }
        else
        {
            EXPECT_EQ (first, ask.answer);
        }
        EXPECT_EQ (session.previewOffsetFor (captureB (ask.b), inputs, 2, ask.length, ask.location, &answered),
                   ask.answer);
        EXPECT_TRUE (answered);
        EXPECT_EQ (searches.load() - before, searched ? 1 : 0);
        X::joinWorkers (session);
        EXPECT_FALSE (session.searching.load());
        EXPECT_EQ (session.searchOutcome.load(), ask.outcome);
        // However it was found, the offset is kept for the blocks that follow.
        if (ask.answer != none)
        {
            EXPECT_EQ (X::knownOffset (session).load(), ask.answer);
        }
        // Made once the first search of slot B's capture has answered, and
        // whole once the session's threads have ended.
        EXPECT_EQ (X::holdsPlacementIndex (session), GetParam().inSlot);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Session, SessionPreviewThreads,
    ::testing::Values (
        Row { "silence is never placed",
              { { music, Source::silence, 0, 512, 0, false, none, Outcome::none },
                { music, Source::quiet, 0, 512, 0, false, none, Outcome::none } } },
        Row { "one match gives its offset and the next blocks are placed in place",
              { { music, Source::inB, 20000, 512, 5000, true, 15000, Outcome::placed },
                { music, Source::inB, 20000, 512, 5000, false, 15000, Outcome::placed },
                { music, Source::inB, 20512, 512, 5512, false, 15000, Outcome::placed },
                { music, Source::inB, 21024, 1000, 6024, false, 15000, Outcome::placed } } },
        // B's silence at the last offset confirms nothing: a silent block is
        // not placed in place, nor is a block by its silent channel.
        Row { "silence is not placed in place either",
              { { gapped, Source::inB, 40000, 1024, 0, true, 40000, Outcome::placed },
                { gapped, Source::silence, 0, 1024, 20000, false, none, Outcome::placed },
                { gapped, Source::silentLeft, 0, 1024, 20000, true, none, Outcome::notFound },
                { gapped, Source::silentRight, 0, 1024, 20000, true, none, Outcome::notFound },
                { gapped, Source::inB, 41024, 1024, 1024, false, 40000, Outcome::notFound } } },
        Row { "a repeated loop is not placed",
              { { looped, Source::inB, 10000, 512, 0, true, none, Outcome::repeated },
                { looped, Source::inB, 10000, 512, 0, false, none, Outcome::repeated },
                { looped, Source::inB, 30000, 512, 0, true, 30000, Outcome::placed },
                { looped, Source::inB, 30000, 512, 0, false, 30000, Outcome::placed } } },
        Row { "a probe longer than B is not placed",
              { { shortB, Source::elsewhere, 0, 2000, 0, true, none, Outcome::notFound } } },
        Row { "a new B forgets the offset",
              { { music, Source::inB, 20000, 512, 5000, true, 15000, Outcome::placed },
                { musicCopy, Source::inB, 20512, 512, 5512, true, 15000, Outcome::placed },
                { musicCopy, Source::inB, 20512, 512, 5512, false, 15000, Outcome::placed } } },
        Row { "a failed outcome stays until the next search or a new B",
              { { music, Source::elsewhere, 0, 512, 0, true, none, Outcome::notFound },
                { music, Source::elsewhere, 0, 512, 0, false, none, Outcome::notFound },
                { music, Source::silence, 0, 512, 512, false, none, Outcome::notFound },
                { music, Source::inB, 30000, 512, 1024, true, 28976, Outcome::placed },
                { music, Source::elsewhere, 0, 512, 9000, true, none, Outcome::notFound },
                { shortB, Source::silence, 0, 512, 0, false, none, Outcome::none } } },
        Row { "with the index of slot B whole blocks are looked up at once",
              { { music, Source::elsewhere, 0, 512, 0, true, none, Outcome::notFound },
                { music, Source::inB, 30000, 512, 1024, false, 28976, Outcome::placed },
                { music, Source::elsewhere, 0, 512, 9000, false, none, Outcome::notFound },
                { music, Source::quiet, 0, 512, 9000, false, none, Outcome::notFound } },
              true },
        Row { "a loop is told repeated by the index too",
              { { looped, Source::inB, 30000, 512, 0, true, 30000, Outcome::placed },
                { looped, Source::inB, 60000, 1024, 7, false, none, Outcome::repeated } },
              true },
        // What the index cannot answer (a block shorter than its window and
        // reach) goes to the search thread and is scanned for there.
        Row { "blocks the index cannot answer are scanned for",
              { { ramped, Source::elsewhere, 0, 512, 0, true, none, Outcome::notFound },
                { ramped, Source::inB, 30000, 100, 50, true, 29950, Outcome::placed },
                { ramped, Source::inB, 40500, 1024, 0, false, 40500, Outcome::placed },
                { ramped, Source::elsewhere, 0, 512, 0, false, none, Outcome::notFound } },
              true },
        // Quiet noise is looked up at once; a block calling for more
        // buckets than a lookup may look at, far into a long B, is the
        // scan's, and the search thread goes on with it.
        Row { "a block of many keys is looked up on the search thread",
              { { noisy, Source::elsewhere, 0, 512, 0, true, none, Outcome::notFound },
                { noisy, Source::inB, 70000, 1024, 0, false, 70000, Outcome::placed },
                { noisy, Source::inB, 20000, 1024, 0, false, 20000, Outcome::placed },
                { noisy, Source::inB, 1210000, 1024, 0, true, none, Outcome::repeated },
                { noisy, Source::elsewhere, 0, 1024, 0, false, none, Outcome::notFound } },
              true }),
    [] (const auto& info) { return juce::String (info.param.what).replaceCharacter (' ', '_').toStdString(); });

TEST (SessionPreviewThreadsInput, NothingToPlaceAnswersNone)
{
    Session session;
    std::atomic<int> searches { 0 };
    X::setHook (session, [&] (Point point, int) { searches += point == Point::searchBegins; });
    const auto b = captureB (music);
    const float* inputs[2] = { b->audio.getReadPointer (0) + 100, b->audio.getReadPointer (1) + 100 };
    const float* nulls[2] = { nullptr, nullptr };
    const auto empty = std::make_shared<CapturedAudio>();

    EXPECT_EQ (session.previewOffsetFor (b, nullptr, 2, 512, 0), none);
    EXPECT_EQ (session.previewOffsetFor (b, nulls, 2, 512, 0), none);
    EXPECT_EQ (session.previewOffsetFor (b, inputs, 0, 512, 0), none);
    EXPECT_EQ (session.previewOffsetFor (b, inputs, 2, 0, 0), none);
    EXPECT_EQ (session.previewOffsetFor (nullptr, inputs, 2, 512, 0), none);
    EXPECT_EQ (session.previewOffsetFor (empty, inputs, 2, 512, 0), none);
    X::joinWorkers (session);
    EXPECT_EQ (searches.load(), 0);
    EXPECT_FALSE (session.searching.load());

    // One null channel: the other one is the probe.
    const float* oneNull[2] = { nullptr, inputs[1] };
    EXPECT_EQ (session.previewOffsetFor (b, oneNull, 2, 512, 7000), none);
    X::joinWorkers (session);
    EXPECT_EQ (session.previewOffsetFor (b, oneNull, 2, 512, 7000), 100 - 7000);
    EXPECT_EQ (searches.load(), 1);
}

// Asked about the same block while its search runs: no answer and no second
// search; asked again once it has ended: its answer.
TEST (SessionPreviewThreadsInput, TheSameBlockWhileSearchingStartsNothing)
{
    Session session;
    test::Gate release;
    std::atomic<int> searches { 0 };
    X::setHook (session, [&] (Point point, int)
    {
        if (point == Point::searchBegins)
        {
            ++searches;
            release.wait();
        }
    });
    const auto b = captureB (music);
    const float* inputs[2] = { b->audio.getReadPointer (0) + 4000, b->audio.getReadPointer (1) + 4000 };
    EXPECT_EQ (session.previewOffsetFor (b, inputs, 2, 256, 0), none);
    EXPECT_TRUE (session.searching.load());
    for (int again = 0; again < 3; ++again)
    {
        bool answered = true;
        EXPECT_EQ (session.previewOffsetFor (b, inputs, 2, 256, 0, &answered), none);
        EXPECT_FALSE (answered);
    }
    release.open();
    X::joinWorkers (session);
    EXPECT_EQ (searches.load(), 1);
    EXPECT_EQ (session.previewOffsetFor (b, inputs, 2, 256, 0), 4000);
}

// Every scan, spectrogram and comparison stops at its start, as a cancelled
// one does; atPoint runs where the point's worker begins.
void quietBut (Session& session, Point point, std::function<void()> atPoint)
{
    X::setHook (session, [&session, point, atPoint] (Point reached, int slot)
    {
        if (reached == Point::scanBegins)
            ++X::scanGenerations (session)[size_t (slot)];
        else if (reached == Point::channelSpectrogramBegins)
            ++X::spectrogramGenerations (session)[size_t (slot)];
        else if (reached == Point::comparisonBegins)
            ++X::analysisGeneration (session);
        if (reached == point && atPoint)
            atPoint();
    });
}

void quietButIndex (Session& session, std::function<void()> atIndex)
{
    quietBut (session, Point::indexBegins, std::move (atIndex));
}

// The index goes with capture B: whatever lets B go drops it, whole or still
// being made, and the index worker keeps nothing of B.
TEST (SessionPreviewThreadsIndex, GoesWithCaptureB)
{
    struct LetGo
    {
        const char* what;
        void (*op) (Session&);
        bool bStays;   // the capture itself is kept elsewhere in the session
    };
    const LetGo cases[] = {
        { "clear", [] (Session& s) { s.clear(); }, false },
        { "clearSlot B", [] (Session& s) { s.clearSlot (B); }, false },
        { "swapSlots", [] (Session& s) { s.swapSlots(); }, true },
        { "another capture B", [] (Session& s) { s.loadCapture (B, test::makeMusicCapture (48000, 2, rate, 60)); },
          false },
    };
    const auto elsewhere = test::makeMusic (1024, 1, rate, 99);
    const float* inputs[1] = { elsewhere.getReadPointer (0) };

    for (const auto& c : cases)
        for (const bool whole : { true, false })
        {
            SCOPED_TRACE (std::string (c.what) + (whole ? ", index whole" : ", index being made"));
            Session session;
            test::Gate reached, release;
            std::atomic<int> indexWorkers { 0 };
            quietButIndex (session, [&, whole]
            {
                ++indexWorkers;
                if (whole)
                    return;
                reached.open();
                release.wait();
            });
            auto b = test::makeMusicCapture (96000, 2, rate, 51);
            const std::weak_ptr<const CapturedAudio> held = b;
            {
                const std::lock_guard<std::mutex> hold (session.mutex);
                session.captures[B] = b;
            }
            // The first search, a scan, answers with no index being made ...
            EXPECT_EQ (session.previewOffsetFor (b, inputs, 1, 1024, 0), none);
            X::joinWorkers (session);
            EXPECT_EQ (indexWorkers.load(), 0);
            // ... and the next call sets the index worker going.
            EXPECT_EQ (session.previewOffsetFor (b, inputs, 1, 1024, 0), none);
            if (whole)
            {
                X::joinWorkers (session);
                ASSERT_TRUE (X::holdsPlacementIndex (session));
            }
            else
            {
                reached.wait();
            }
            c.op (session);
            EXPECT_FALSE (X::holdsPlacementIndex (session));
            release.open();
            b.reset();
            X::joinWorkers (session);
            EXPECT_FALSE (X::holdsPlacementIndex (session));
            EXPECT_EQ (held.expired(), ! c.bStays);
        }
}

// A search for slot B's capture stops once the slot lets that capture go,
// and tells nothing: the new B's first block is searched for next, and the
// old capture's block, asked about again (a pass still rendering it), is
// searched for afresh and placed.
TEST (SessionPreviewThreadsIndex, ASearchForAReplacedBStops)
{
    Session session;
    test::Gate reached, release;
    std::atomic<int> searches { 0 };
    quietBut (session, Point::searchBegins, [&]
    {
        if (++searches == 1)
        {
            reached.open();
            release.wait();
        }
    });
    const auto oldB = test::makeMusicCapture (96000, 2, rate, 81), newB = test::makeMusicCapture (96000, 2, rate, 82);
    {
        const std::lock_guard<std::mutex> hold (session.mutex);
        session.captures[B] = oldB;
    }
    const auto ask = [&session] (const CapturePtr& b, int from, int64_t location)
    {
        const float* inputs[2] = { b->audio.getReadPointer (0, from), b->audio.getReadPointer (1, from) };
        return session.previewOffsetFor (b, inputs, 2, 1024, location);
    };

    EXPECT_EQ (ask (oldB, 20000, 0), none);
    reached.wait();
    session.loadCapture (B, newB);
    release.open();
    session.waitForSearch (std::chrono::seconds (10));
    EXPECT_FALSE (session.searching.load());
    EXPECT_EQ (session.searchOutcome.load(), Outcome::none);
    EXPECT_EQ (X::knownOffset (session).load(), none);

    // The old capture's block: searched for again, to the end.
    EXPECT_EQ (ask (oldB, 20000, 0), none);
    X::joinWorkers (session);
    EXPECT_EQ (ask (oldB, 20000, 0), 20000);
    EXPECT_EQ (searches.load(), 2);

    EXPECT_EQ (ask (newB, 30000, 10), none);
    X::joinWorkers (session);
    EXPECT_EQ (ask (newB, 30000, 10), 29990);
    EXPECT_EQ (searches.load(), 3);
}

// A scan that sees B's index become whole leaves off and asks the index: the
// answer is still the scan's, and a block the index cannot answer (shorter
// than a window and its reach) is scanned for after all.
TEST (SessionPreviewThreadsIndex, AScanAsksTheIndexOnceItIsWhole)
{
    struct Case
    {
        const char* what;
        Ask ask;
    };
    const Case cases[] = {
        { "a block of B", { music, Source::inB, 20000, 1024, 5000, true, 15000, Outcome::placed } },
        { "a block B does not hold", { music, Source::elsewhere, 0, 1024, 0, true, none, Outcome::notFound } },
        { "a block B holds twice", { looped, Source::inB, 10000, 1024, 0, true, none, Outcome::repeated } },
        { "a block too short for the index", { music, Source::inB, 30000, 100, 50, true, 29950, Outcome::placed } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Session session;
        test::Gate secondSearchRuns;
        std::atomic<int> searches { 0 }, left { 0 };
        // The index, started after the first search, is made only once the
        // second runs, and that one's scan begins only once it is whole.
        X::setHook (session, [&] (Point point, int)
        {
            if (point == Point::indexBegins)
                secondSearchRuns.wait();
            if (point == Point::searchLeavesScan)
                ++left;
            if (point != Point::searchBegins || ++searches == 1)
                return;
            secondSearchRuns.open();
            for (int wait = 0; wait < 10000 && ! X::holdsPlacementIndex (session); ++wait)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        });
        const auto b = captureB (c.ask.b);
        {
            const std::lock_guard<std::mutex> hold (session.mutex);
            session.captures[B] = b;
        }
        const auto first = block ({ c.ask.b, Source::elsewhere, 0, 1024, 999999, true, none, Outcome::notFound });
        const float* firstInputs[2] = { first[0].data(), first[1].data() };
        EXPECT_EQ (session.previewOffsetFor (b, firstInputs, 2, 1024, 999999), none);
        X::joinWorkers (session);
        EXPECT_EQ (session.searchOutcome.load(), Outcome::notFound);

        const auto samples = block (c.ask);
        const float* inputs[2] = { samples[0].data(), samples[1].data() };
        EXPECT_EQ (session.previewOffsetFor (b, inputs, 2, c.ask.length, c.ask.location), none);
        X::joinWorkers (session);
        ASSERT_TRUE (X::holdsPlacementIndex (session));
        EXPECT_EQ (searches.load(), 2);
        EXPECT_EQ (left.load(), 1);
        EXPECT_EQ (session.searchOutcome.load(), c.ask.outcome);
        EXPECT_EQ (session.previewOffsetFor (b, inputs, 2, c.ask.length, c.ask.location), c.ask.answer);
    }
}

// Blocks asked about on the render thread while the message thread lets
// capture B go, or puts another capture in the slot, at each point of the
// placement's workers where that can fall: while the first search scans,
// while B's index is being made, as a scan leaves off to ask the index once
// it is whole, and between two blocks once it is whole. Whatever the
// interleaving, every answer is the block's own offset or none, and every
// block of B asked about until the answer is its own is placed (a capture
// that is no longer slot B's is scanned for).
TEST (SessionPreviewThreadsIndex, AnswersStayRightWhileBComesAndGoes)
{
    struct LetGo
    {
        const char* what;
        void (*op) (Session&, const CapturePtr& b, const CapturePtr& other);
    };
    const LetGo ops[] = {
        { "B cleared", [] (Session& s, const CapturePtr&, const CapturePtr&) { s.clearSlot (B); } },
        { "another B", [] (Session& s, const CapturePtr&, const CapturePtr& other) { s.loadCapture (B, other); } },
        { "the same B loaded again", [] (Session& s, const CapturePtr& b, const CapturePtr&) { s.loadCapture (B, b); } },
        { "the slots swapped", [] (Session& s, const CapturePtr&, const CapturePtr&) { s.swapSlots(); } },
    };
    enum When
    {
        whileScanning,        // as the first search begins
        whileIndexing,        // as the index worker begins
        asTheScanLeavesOff,   // as the second search, a scan, sees the index whole and leaves off
        betweenBlocks         // the index whole, before the fourth block
    };
    const char* const whens[] = { "while the first search scans", "while the index is made",
                                  "as a scan leaves off for the index", "between blocks" };
    const auto b = test::makeMusicCapture (96000, 2, rate, 71), other = test::makeMusicCapture (96000, 2, rate, 72);
    constexpr int blocks = 8, length = 1024;

    for (const auto& op : ops)
        for (const When when : { whileScanning, whileIndexing, asTheScanLeavesOff, betweenBlocks })
        {
            SCOPED_TRACE (std::string (op.what) + " " + whens[when]);
            Session session;
            std::atomic<bool> acted { false };
            // The message thread's operation, while the worker that reached
            // the point waits for it.
            const auto act = [&]
            {
                if (! acted.exchange (true))
                    std::thread ([&] { op.op (session, b, other); }).join();
            };
            std::atomic<int> searches { 0 };
            test::Gate secondSearchRuns;
            // Scans, spectrograms and comparisons stop at once (see quietBut).
            X::setHook (session, [&] (Point point, int slot)
            {
                if (point == Point::scanBegins)
                    ++X::scanGenerations (session)[size_t (slot)];
                else if (point == Point::channelSpectrogramBegins)
                    ++X::spectrogramGenerations (session)[size_t (slot)];
                else if (point == Point::comparisonBegins)
                    ++X::analysisGeneration (session);
                if (point == Point::searchBegins)
                {
                    const int nth = ++searches;
                    if (when == whileScanning && nth == 1)
                        act();
                    // The index, held until this search runs, becomes whole
                    // before the scan's first look at it.
                    if (when == asTheScanLeavesOff && nth == 2)
                    {
                        secondSearchRuns.open();
                        for (int wait = 0; wait < 60000 && ! X::holdsPlacementIndex (session); ++wait)
                            std::this_thread::sleep_for (std::chrono::milliseconds (1));
                    }
                }
                if (point == Point::indexBegins && when == whileIndexing)
                    act();
                if (point == Point::indexBegins && when == asTheScanLeavesOff)
                    secondSearchRuns.wait();
                if (point == Point::searchLeavesScan && when == asTheScanLeavesOff)
                    act();
            });
            {
                const std::lock_guard<std::mutex> hold (session.mutex);
                session.captures[B] = b;
            }

            int wrong = 0;
            for (int i = 0; i < blocks; ++i)
            {
                SCOPED_TRACE ("block " + std::to_string (i));
                if (when == betweenBlocks && i == 3)
                {
                    X::joinWorkers (session);
                    ASSERT_TRUE (X::holdsPlacementIndex (session));
                    act();
                }
                const int from = 1000 + 11000 * i;
                const int64_t location = 5 * i;
                const float* inputs[2] = { b->audio.getReadPointer (0, from), b->audio.getReadPointer (1, from) };
                // A search stopped by the slot answers nothing, and the block
                // asked about again is searched for afresh: three questions
                // reach the answer of a search that ran to its end.
                int64_t answer = none;
                bool answered = false;
                for (int ask = 0; ask < 3 && ! answered; ++ask)
                {
                    answer = session.previewOffsetFor (b, inputs, 2, length, location, &answered);
                    wrong += answer != none && answer != from - location;
                    if (! answered)
                        session.waitForSearch (std::chrono::seconds (60));
                }
                EXPECT_TRUE (answered);
                EXPECT_EQ (answer, from - location);
            }
            X::joinWorkers (session);
            EXPECT_EQ (wrong, 0);
            EXPECT_TRUE (acted.load()) << "the interleaving did not happen";
        }
}
} // namespace
