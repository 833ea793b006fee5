// The comparison worker: progress that only climbs, the alignment reused or
// made again, pairs that cannot be compared, a new capture during a running
// comparison, and the three stores that must not put back what is no longer
// true (forced through the workers' hook, never by waiting).

#include "tests/session/WorkerFixtures.h"

#include "engine/regions/Regions.h"
#include "engine/compare/DiffMap.h"
#include "tests/support/AlignmentFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

namespace
{
using namespace kvr;
using X = SessionTestAccess;
using Point = Session::WorkerPoint;
using CapturePtr = std::shared_ptr<const CapturedAudio>;

using kvr::test::rate;
constexpr int64_t second = 48000;

// A: 3 s of stereo music. B: the same with 0.3 s of other material inserted
// at 1.5 s and the last second 3 dB down.
struct Pair
{
    CapturePtr a, b;
};

const Pair& pair()
{
    static const Pair p = []
    {
        const auto music = test::makeMusic (3 * second, 2, rate, 21);
        const auto other = test::makeMusic (second, 2, rate, 22);
        auto b = test::join ({ { &music, 0, 3 * second / 2 }, { &other, 0, 3 * second / 10 },
                               { &music, 3 * second / 2, 3 * second / 2 } }, 2);
        b.applyGain (b.getNumSamples() - int (second), int (second), 0.708f);
        auto a = std::make_shared<CapturedAudio>();
        a->audio = music;
        a->layout = ChannelLayout::forCount (2);
        auto bCapture = std::make_shared<CapturedAudio>();
        bCapture->audio = std::move (b);
        bCapture->layout = ChannelLayout::forCount (2);
        return Pair { a, bCapture };
    }();
    return p;
}

std::string bytesOf (const std::vector<ChangeRegion>& regions)
{
    std::string s;
    for (const auto& r : regions)
    {
        // The fields one by one: a region has padding.
        const auto add = [&s] (const auto& v) { s.append (reinterpret_cast<const char*> (&v), sizeof v); };
        add (r.kind), add (r.bStart), add (r.bEnd), add (r.aStart), add (r.aEnd), add (r.lowHz), add (r.highHz);
        add (r.levelDb), add (r.peakAudibleDb), add (r.channel), add (r.channelBits), add (r.channelShare);
        add (r.strength), add (r.part), add (r.pitchCents), add (r.peakCents), add (r.timingMs), add (r.change);
    }
    return s;
}

// The published regions are those of the published comparison at settings.
void expectRegionsOf (Session& session, const DiffSettings& settings)
{
    const auto comparison = session.comparison();
    const auto regions = session.regions();
    ASSERT_NE (comparison, nullptr);
    ASSERT_NE (regions, nullptr);
    EXPECT_EQ (bytesOf (*regions), bytesOf (findRegions (*comparison, settings)));
}

// Records analysisProgress at every report of the worker.
struct ProgressTrace
{
    std::mutex lock;
    std::vector<float> values;

    void note (float p)
    {
        const std::lock_guard<std::mutex> hold (lock);
        values.push_back (p);
    }

    std::vector<float> taken()
    {
        const std::lock_guard<std::mutex> hold (lock);
        return std::exchange (values, {});
    }
};

//==============================================================================
TEST (SessionComparisonThreads, ProgressClimbsToOneAndTheWholeResultIsPublished)
{
    const test::SessionLogLines log;
    Session session;
    ProgressTrace trace;
    float atAlign = -1.0f;
    X::setHook (session, [&] (Point point, int)
    {
        if (point == Point::comparisonProgress)
            trace.note (session.analysisProgress.load());
        else if (point == Point::afterAlign)
            atAlign = session.analysisProgress.load();
    });
    test::putInSlots (session, pair().a, pair().b);
    session.startComparison();
    X::joinWorkers (session);

    const auto values = trace.taken();
    ASSERT_FALSE (values.empty());
    EXPECT_TRUE (std::is_sorted (values.begin(), values.end()));
    EXPECT_LE (values.front(), 0.3f);
    EXPECT_NEAR (atAlign, 0.3f, 1.0e-6f);
    EXPECT_TRUE (std::all_of (values.begin(), values.end(), [] (float p) { return p >= 0.0f && p <= 1.0f; }));
    EXPECT_EQ (session.analysisProgress.load(), 1.0f);
    EXPECT_FALSE (session.analysisRunning.load());

    const auto comparison = session.comparison();
    ASSERT_NE (comparison, nullptr);
    EXPECT_EQ (comparison->a, pair().a);
    EXPECT_EQ (comparison->b, pair().b);
    EXPECT_EQ (X::alignment (session), comparison->alignment);
    expectRegionsOf (session, DiffSettings {});
    EXPECT_EQ (log.count ("analysis done in "), 1) << log.text();
    const std::regex done ("analysis done in [0-9]+ ms \\(" + std::to_string (pair().b->audio.getNumSamples()) + " samples x 2 ch\\)");
    const auto lines = log.all();
    EXPECT_TRUE (std::any_of (lines.begin(), lines.end(), [&] (const std::string& l) { return std::regex_match (l, done); }))
        << log.text();
    EXPECT_TRUE (session.takeLastError().isEmpty());
}

// A change of match tone compares again. Once this pair's alignment is
// stored it is reused: no align stage, progress from 0.3. Made while the pair
// is still being aligned, it starts the alignment over.
TEST (SessionComparisonThreads, AMatchToneChangeReusesTheStoredAlignmentOnly)
{
    {
        SCOPED_TRACE ("after the alignment was stored");
        Session session;
        test::putInSlots (session, pair().a, pair().b);
        session.startComparison();
        X::joinWorkers (session);
        const auto aligned = X::alignment (session);
        ASSERT_NE (aligned, nullptr);

        const test::SessionLogLines log (true);
        ProgressTrace trace;
        X::setHook (session, [&] (Point point, int)
        {
            if (point == Point::comparisonProgress)
                trace.note (session.analysisProgress.load());
        });
        session.updateSettings ([] (DiffSettings& s) { s.matchTone = false; });
        X::joinWorkers (session);

        EXPECT_EQ (log.count ("align "), 0) << log.text();
        const auto values = trace.taken();
        ASSERT_FALSE (values.empty());
        EXPECT_TRUE (std::all_of (values.begin(), values.end(), [] (float p) { return p >= 0.3f; }));
        ASSERT_NE (session.comparison(), nullptr);
        EXPECT_EQ (session.comparison()->alignment, aligned);
        EXPECT_FALSE (session.comparison()->diffMap->toneApplied);
    }
    {
        SCOPED_TRACE ("while aligning");
        const test::SessionLogLines log;
        Session session;
        test::Gate aligning;
        std::atomic<bool> once { false };
        X::setHook (session, [&] (Point point, int)
        {
            // The first report while aligning waits until the change has
            // cancelled this run; then align stops at its next check.
            if (point == Point::comparisonProgress && session.analysisProgress.load() < 0.3f && ! once.exchange (true))
            {
                const auto mine = X::analysisGeneration (session).load();
                aligning.open();
                while (X::analysisGeneration (session).load() == mine)
                    std::this_thread::yield();
            }
        });
        test::putInSlots (session, pair().a, pair().b);
        session.startComparison();
        aligning.wait();
        session.updateSettings ([] (DiffSettings& s) { s.matchTone = false; });
        X::joinWorkers (session);

        EXPECT_EQ (log.count ("analysis cancelled in align after "), 1) << log.text();
        EXPECT_EQ (log.count ("analysis done in "), 1) << log.text();
        ASSERT_NE (session.comparison(), nullptr);
        EXPECT_FALSE (session.comparison()->diffMap->toneApplied);
        EXPECT_EQ (X::alignedFrom (session)[B], pair().b);
    }
}

//==============================================================================
struct PairCase
{
    const char* what;
    double rateB;
    int channelsA, channelsB;
    const char* error;   // empty: compared

    friend void PrintTo (const PairCase& c, std::ostream* os)
    {
        *os << c.what;
    }
};

class SessionComparisonThreadsPairs : public ::testing::TestWithParam<PairCase>
{
};

TEST_P (SessionComparisonThreadsPairs, ComparedOrRefusedWithAText)
{
    const auto& c = GetParam();
    Session session;
    const auto a = test::musicCapture (second, c.channelsA, rate, 31);
    auto b = std::make_shared<CapturedAudio>();
    b->sampleRate = c.rateB;
    b->audio = a->audio.getNumChannels() == c.channelsB ? a->audio : test::makeMusic (second, c.channelsB, rate, 31);
    b->layout = ChannelLayout::forCount (c.channelsB);
    test::putInSlots (session, a, b);
    session.startComparison();
    X::joinWorkers (session);

    EXPECT_EQ (session.takeLastError(), juce::String (c.error));
    EXPECT_EQ (session.comparison() != nullptr, juce::String (c.error).isEmpty());
    EXPECT_FALSE (session.analysisRunning.load());
}

INSTANTIATE_TEST_SUITE_P (
    Session, SessionComparisonThreadsPairs,
    ::testing::Values (PairCase { "rates 0.4 Hz apart", 48000.4, 2, 2, "" },
                       PairCase { "rates 3900 Hz apart", 44100.0, 2, 2, "A and B have different sample rates." },
                       PairCase { "mono and 5.1", 48000.0, 1, 6, "" },
                       PairCase { "stereo and 5.1", 48000.0, 2, 6, "A is stereo, B is 5.1: capture the same channel layout for both." }),
    [] (const auto& info) { return juce::String (info.param.what).replaceCharacters (" .", "__").toStdString(); });

//==============================================================================
// B captured again while the first comparison of the pair runs: the old one
// says it was cancelled and publishes nothing; the new one publishes.
TEST (SessionComparisonThreads, ANewBCancelsTheRunningComparison)
{
    const test::SessionLogLines log;
    Session session;
    test::Gate running;
    std::atomic<bool> once { false };
    X::setHook (session, [&] (Point point, int)
    {
        if (point == Point::comparisonProgress && ! once.exchange (true))
        {
            const auto mine = X::analysisGeneration (session).load();
            running.open();
            while (X::analysisGeneration (session).load() == mine)
                std::this_thread::yield();
        }
    });
    session.loadCapture (A, pair().a);
    session.loadCapture (B, pair().a);
    running.wait();
    session.loadCapture (B, pair().b);
    X::joinWorkers (session);

    EXPECT_EQ (log.count ("analysis cancelled in align after "), 1) << log.text();
    EXPECT_EQ (log.count ("analysis done in "), 1) << log.text();
    ASSERT_NE (session.comparison(), nullptr);
    EXPECT_EQ (session.comparison()->b, pair().b);
    EXPECT_EQ (X::alignedFrom (session)[B], pair().b);
}

//==============================================================================
// Something changes just before a store: what the worker made is no longer
// true and must not be published.
enum class Change
{
    cleared,         // clear(): generation and captures go
    slotReplaced,    // B replaced, the generation not yet moved (a publish between its two steps)
    settingsChanged  // DETAIL chosen while the regions were found
};

struct StaleCase
{
    const char* what;
    Point at;
    Change change;

    friend void PrintTo (const StaleCase& c, std::ostream* os)
    {
        *os << c.what;
    }
};

class SessionComparisonThreadsStale : public ::testing::TestWithParam<StaleCase>
{
};

TEST_P (SessionComparisonThreadsStale, NothingStaleIsPublished)
{
    const auto& c = GetParam();
    Session session;
    const auto other = test::musicCapture (second, 2, rate, 41);
    std::atomic<bool> once { false };
    X::setHook (session, [&] (Point point, int)
    {
        if (point != c.at || once.exchange (true))
            return;
        switch (c.change)
        {
            case Change::cleared: session.clear(); break;
            case Change::slotReplaced:
            {
                // What a publish does in its locked step; startComparison,
                // which moves the generation, comes after it.
                const std::lock_guard<std::mutex> hold (session.mutex);
                session.captures[B] = other;
                X::alignedFrom (session) = {};
                X::alignment (session).reset();
                break;
            }
            case Change::settingsChanged: session.updateSettings ([] (DiffSettings& s) { s.detail = true; }); break;
        }
    });
    test::putInSlots (session, pair().a, pair().b);
    session.startComparison();
    X::joinWorkers (session);
    EXPECT_FALSE (session.analysisRunning.load());

    if (c.change == Change::settingsChanged)
    {
        // Published, with the regions of the settings now in force.
        DiffSettings detail;
        detail.detail = true;
        expectRegionsOf (session, detail);
        EXPECT_NE (bytesOf (*session.regions()), bytesOf (findRegions (*session.comparison(), DiffSettings {})))
            << "the two modes list the same regions: the case shows nothing";
        return;
    }
    EXPECT_EQ (session.comparison(), nullptr);
    EXPECT_EQ (session.regions(), nullptr);
    EXPECT_EQ (X::alignment (session), nullptr);
    EXPECT_EQ (X::alignedFrom (session)[A], nullptr);
    EXPECT_EQ (X::alignedFrom (session)[B], nullptr);
}

INSTANTIATE_TEST_SUITE_P (
    Session, SessionComparisonThreadsStale,
    ::testing::Values (StaleCase { "alignment after clear", Point::storeAlignment, Change::cleared },
                       StaleCase { "alignment of a replaced B", Point::storeAlignment, Change::slotReplaced },
                       StaleCase { "comparison after clear", Point::storeComparison, Change::cleared },
                       StaleCase { "comparison of a replaced B", Point::storeComparison, Change::slotReplaced },
                       StaleCase { "regions of the settings before", Point::storeComparison, Change::settingsChanged }),
    [] (const auto& info) { return juce::String (info.param.what).replaceCharacter (' ', '_').toStdString(); });

// Two recomputes overlap: the later settings' regions are stored first, then
// the earlier call comes to its store. It finds its settings overtaken and
// finds the regions again instead of storing its own.
TEST (SessionComparisonThreads, AnOvertakenRecomputeStoresTheNewerSettings)
{
    Session session;
    test::putInSlots (session, pair().a, pair().b);
    session.startComparison();
    X::joinWorkers (session);
    ASSERT_NE (session.comparison(), nullptr);

    int stores = 0;
    X::setHook (session, [&] (Point point, int)
    {
        if (point == Point::storeRegions && ++stores == 1)
            session.updateSettings ([] (DiffSettings& s) { s.detail = true; });   // runs its own recompute here
    });
    session.updateSettings ([] (DiffSettings& s) { s.sensitivityDb = -45.0f; });
    EXPECT_EQ (stores, 3);   // the outer call, the inner one, the outer again
    DiffSettings newer;
    newer.sensitivityDb = -45.0f;
    newer.detail = true;
    expectRegionsOf (session, newer);
    newer.detail = false;
    EXPECT_NE (bytesOf (*session.regions()), bytesOf (findRegions (*session.comparison(), newer)));
}

} // namespace
