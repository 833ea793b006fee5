// The slots' scans on their threads: the flag lists they publish, sorted
// stably and filtered; the flags filtered again when the settings change and
// looked for again when the ceiling drops; clips with nothing to flag where
// their peak lies published as clean; nothing stored for a capture that left
// its slot; and the per-channel spectrograms made on demand.

#include "tests/session/WorkerFixtures.h"

#include "engine/check/ClickDetect.h"
#include "tests/support/ClickFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <regex>

namespace
{
using namespace kvr;
using test::ChangeCounter;
using X = SessionTestAccess;
using Point = Session::WorkerPoint;
using Kind = Click::Kind;

using kvr::test::rate;
constexpr int64_t second = 48000;

// 4 s of stereo music that starts with a flat top at full scale (a cut from
// silence at the very start and a CLIP, at one position) and ends in silence,
// with a butt splice into other material at 2.5 s (a splice candidate, shown
// only from a sensitivity of 0.25 on).
std::shared_ptr<const CapturedAudio> faultyCapture()
{
    static const auto capture = []
    {
        auto audio = test::makeCleanClip (4 * second, 2, rate, 3);
        const auto other = test::makeCleanClip (4 * second, 2, rate, 1003);
        for (int ch = 0; ch < 2; ++ch)
        {
            float* x = audio.getWritePointer (ch);
            std::fill (x, x + 6, 1.0f);
            std::copy (other.getReadPointer (ch) + int64_t (2.5 * second), other.getReadPointer (ch) + 4 * second,
                       x + int64_t (2.5 * second));
        }
        return test::makeCapture (std::move (audio), rate);
    }();
    return capture;
}

std::vector<Click> sortedStably (std::vector<Click> glitches, const std::vector<Click>& levelFlags)
{
    glitches.insert (glitches.end(), levelFlags.begin(), levelFlags.end());
    std::stable_sort (glitches.begin(), glitches.end(), [] (const Click& x, const Click& y) { return x.position < y.position; });
    return glitches;
}

bool sameFlags (const std::vector<Click>& x, const std::vector<Click>& y)
{
    return std::equal (x.begin(), x.end(), y.begin(), y.end(), test::sameFlag);
}

bool isSpliceCandidate (const Click& c)
{
    return c.kind == Kind::Click && ! c.definite;
}

//==============================================================================
TEST (SessionScanThreads, PublishesEveryFlagSortedStablyAndFiltered)
{
    const test::SessionLogLines log;
    Session session;
    ChangeCounter changes (session);
    const auto capture = faultyCapture();
    session.loadCapture (A, capture);
    X::joinWorkers (session);

    // What the engine finds, glitches first at a shared position.
    const auto expected = sortedStably (findClicks (*capture, {}).value(), findPeaks (*capture, {}, -1.0f).value());
    const auto raw = X::rawClicks (session)[A];
    ASSERT_NE (raw, nullptr);
    EXPECT_TRUE (sameFlags (*raw, expected));
    const auto cut = std::find_if (raw->begin(), raw->end(), [] (const Click& c) { return c.kind == Kind::CutFromSilence && c.position == 0; });
    const auto clip = std::find_if (raw->begin(), raw->end(), [] (const Click& c) { return c.kind == Kind::Clip && c.position == 0; });
    ASSERT_NE (cut, raw->end());
    ASSERT_NE (clip, raw->end());
    EXPECT_LT (cut, clip);

    const auto shown = session.clicks (A);
    ASSERT_NE (shown, nullptr);
    EXPECT_TRUE (sameFlags (*shown, filterClicks (*raw, {}).value()));
    EXPECT_TRUE (std::none_of (shown->begin(), shown->end(), isSpliceCandidate));
    EXPECT_NE (session.spectrogram (A), nullptr);
    ASSERT_TRUE (session.peakLevels (A).has_value());
    EXPECT_EQ (session.peakLevels (A)->peakDb, measurePeakLevels (*capture).peakDb);
    EXPECT_EQ (changes.take(), 1);

    const std::regex done ("A scan done in [0-9]+ ms \\(" + std::to_string (raw->size()) + " flags\\)");
    const auto lines = log.all();
    EXPECT_EQ (std::count_if (lines.begin(), lines.end(), [&] (const std::string& l) { return std::regex_match (l, done); }), 1)
        << log.text();
    EXPECT_TRUE (session.takeLastError().isEmpty());
}

TEST (SessionScanThreads, SettingsChangesFilterTheFlagsAgain)
{
    Session session;
    ChangeCounter changes (session);
    session.loadCapture (B, faultyCapture());
    X::joinWorkers (session);
    const auto raw = X::rawClicks (session)[B];
    ASSERT_NE (raw, nullptr);
    ASSERT_TRUE (std::any_of (raw->begin(), raw->end(), isSpliceCandidate));
    changes.take();

    session.setClickSensitivity (1.0f);
    EXPECT_EQ (changes.take(), 1);
    const auto shown = session.clicks (B);
    EXPECT_TRUE (sameFlags (*shown, filterClicks (*raw, { 1.0f, -1.0f }).value()));
    EXPECT_TRUE (std::any_of (shown->begin(), shown->end(), isSpliceCandidate));
    EXPECT_EQ (X::rawClicks (session)[B], raw);   // filtered, not scanned again

    session.setClickSensitivity (0.0f);
    EXPECT_TRUE (sameFlags (*session.clicks (B), filterClicks (*raw, {}).value()));
}

// Material whose only true peak reads -4.5 dBTP: below -3 dBTP, where a
// scan at the default ceiling stops looking. Lowering the ceiling to -6
// finds it, whether the scan had ended or was about to store its lists.
TEST (SessionScanThreads, ALoweredCeilingLooksForTruePeaksAgain)
{
    auto audio = test::makeCleanClip (2 * second, 1, rate, 9);
    const auto truePeak = measurePeakLevels (*test::makeCapture (audio, rate)).truePeakDb;
    audio.applyGain (std::pow (10.0f, (-4.5f - truePeak) / 20.0f));
    const auto capture = test::makeCapture (std::move (audio), rate);
    ASSERT_NEAR (measurePeakLevels (*capture).truePeakDb, -4.5f, 0.01f);

    const auto shownTruePeaks = [] (Session& s)
    {
        const auto shown = s.clicks (A);
        std::vector<Click> found;
        if (shown != nullptr)
            std::copy_if (shown->begin(), shown->end(), std::back_inserter (found), [] (const Click& c) { return c.kind == Kind::TruePeak; });
        return found;
    };

    for (const bool duringTheScan : { false, true })
    {
        SCOPED_TRACE (duringTheScan ? "lowered as the scan stores" : "lowered after the scan");
        Session session;
        std::atomic<bool> lowered { false };
        if (duringTheScan)
            X::setHook (session, [&] (Point point, int)
            {
                // As setTruePeakCeiling stores it, before it looks for rescans.
                if (point == Point::storeFlags && ! lowered.exchange (true))
                {
                    const std::lock_guard<std::mutex> hold (session.mutex);
                    X::clickFilter (session).truePeakCeilingDb = -6.0f;
                }
            });
        session.loadCapture (A, capture);
        X::joinWorkers (session);
        if (! duringTheScan)
        {
            EXPECT_TRUE (shownTruePeaks (session).empty());
            session.setTruePeakCeiling (-6.0f);
            X::joinWorkers (session);
        }
        const auto peaks = shownTruePeaks (session);
        ASSERT_FALSE (peaks.empty());
        const auto loudest = std::max_element (peaks.begin(), peaks.end(), [] (const Click& x, const Click& y) { return x.levelDb < y.levelDb; });
        EXPECT_NEAR (loudest->levelDb, -4.5f, 0.05f);
        EXPECT_TRUE (std::all_of (peaks.begin(), peaks.end(), [] (const Click& c) { return c.levelDb > -6.0f; }));
        EXPECT_EQ (X::flagCeilings (session)[A], -6.0f);

        // Raising it again hides the peak without a scan.
        const auto raw = X::rawClicks (session)[A];
        session.setTruePeakCeiling (-4.0f);
        EXPECT_TRUE (shownTruePeaks (session).empty());
        EXPECT_EQ (X::rawClicks (session)[A], raw);
    }
}

// A loud sample where no true-peak interval is read (the first or last 12
// samples of a channel), or in a clip too short to have any interval, gives
// no TRUE PEAK flag: the scan publishes what it found, glitches included, and
// says nothing of memory. The same holds when a lowered ceiling looks again.
TEST (SessionScanThreads, ALoudSampleWhereNoIntervalIsReadIsNoFailure)
{
    const auto noiseWith = [] (int64_t length, int64_t loudAt)
    {
        juce::AudioBuffer<float> audio (1, int (length));
        test::Rng rng (17);
        for (int i = 0; i < audio.getNumSamples(); ++i)
            audio.setSample (0, i, float (rng.uniform (-0.01, 0.01)));
        audio.setSample (0, int (loudAt), 0.9f);
        return test::makeCapture (std::move (audio), rate);
    };
    struct Case { const char* what; int64_t length, loudAt; bool flagged; };
    const Case cases[] = {
        { "in the first samples", second, 3, false },
        { "at the last sample", second, second - 1, false },
        { "a clip of 20 samples", 20, 7, false },
        { "well inside", second, 1000, true },
    };
    // A lambda per case, so that a failed assertion ends that case alone.
    const auto check = [&] (const Case& c)
    {
        SCOPED_TRACE (c.what);
        const auto capture = noiseWith (c.length, c.loudAt);
        ASSERT_GT (measurePeakLevels (*capture).truePeakDb, -1.0f);
        Session session;
        session.loadCapture (A, capture);
        X::joinWorkers (session);
        EXPECT_TRUE (session.takeLastError().isEmpty());
        const auto raw = X::rawClicks (session)[A];
        ASSERT_NE (raw, nullptr);
        ASSERT_NE (session.clicks (A), nullptr);
        EXPECT_TRUE (sameFlags (*raw, sortedStably (findClicks (*capture, {}).value(),
                                                    findPeaks (*capture, {}, -1.0f).value())));
        const auto truePeaks = std::count_if (raw->begin(), raw->end(), [] (const Click& f) { return f.kind == Kind::TruePeak; });
        EXPECT_EQ (truePeaks, c.flagged ? 1 : 0);

        session.setTruePeakCeiling (-6.0f);
        X::joinWorkers (session);
        EXPECT_TRUE (session.takeLastError().isEmpty());
        EXPECT_EQ (X::flagCeilings (session)[A], -6.0f);
        ASSERT_NE (X::rawClicks (session)[A], nullptr);
        EXPECT_NE (X::rawClicks (session)[A], raw);
    };
    for (const auto& c : cases)
        check (c);
}

// The slot is cleared just before each of the scan's stores: nothing of the
// gone capture is stored, from that store on.
TEST (SessionScanThreads, ACapturedClearedMidScanStoresNothing)
{
    for (const auto clearAt : { Point::storeSpectrogram, Point::storeLevels, Point::storeFlags })
    {
        SCOPED_TRACE (int (clearAt));
        Session session;
        X::setHook (session, [&] (Point point, int slot)
        {
            if (point == clearAt)
                session.clearSlot (Slot (slot));
        });
        session.loadCapture (A, faultyCapture());
        X::joinWorkers (session);
        EXPECT_EQ (session.capture (A), nullptr);
        EXPECT_EQ (session.spectrogram (A), nullptr);
        EXPECT_FALSE (session.peakLevels (A).has_value());
        EXPECT_EQ (X::rawClicks (session)[A], nullptr);
        EXPECT_EQ (session.clicks (A), nullptr);
    }
}

//==============================================================================
TEST (SessionScanThreads, ChannelSpectrogramsOneAtATimePerSlot)
{
    Session session;
    ChangeCounter changes (session);
    const auto capture = test::makeMusicCapture (second, 2, rate, 4);
    session.loadCapture (A, capture);
    X::joinWorkers (session);
    changes.take();

    // Not a channel of the capture, or no capture: nothing starts.
    const auto startsBefore = X::spectrogramGenerations (session)[A].load();
    EXPECT_EQ (session.channelSpectrogram (A, -1), nullptr);
    EXPECT_EQ (session.channelSpectrogram (A, 2), nullptr);
    EXPECT_EQ (session.channelSpectrogram (B, 0), nullptr);
    EXPECT_EQ (X::spectrogramGenerations (session)[A].load(), startsBefore);

    // While channel 0 is made, channel 1 gives null and starts nothing.
    std::shared_ptr<const Spectrogram> askedWhileBusy = std::make_shared<const Spectrogram>();
    uint64_t generationWhileBusy = 0;
    X::setHook (session, [&] (Point point, int)
    {
        if (point == Point::storeChannelSpectrogram && generationWhileBusy == 0)
        {
            generationWhileBusy = X::spectrogramGenerations (session)[A].load();
            askedWhileBusy = session.channelSpectrogram (A, 1);
        }
    });
    EXPECT_EQ (session.channelSpectrogram (A, 0), nullptr);
    X::joinWorkers (session);
    EXPECT_EQ (askedWhileBusy, nullptr);
    EXPECT_EQ (X::spectrogramGenerations (session)[A].load(), generationWhileBusy);
    EXPECT_EQ (changes.take(), 1);

    // After the message: channel 0 is there, channel 1 starts now.
    const auto zero = session.channelSpectrogram (A, 0);
    ASSERT_NE (zero, nullptr);
    EXPECT_EQ (zero->magnitudes, analyseSpectrogram (*capture, {}, 0)->magnitudes);
    EXPECT_EQ (session.channelSpectrogram (A, 1), nullptr);
    X::joinWorkers (session);
    const auto one = session.channelSpectrogram (A, 1);
    ASSERT_NE (one, nullptr);
    EXPECT_EQ (one->magnitudes, analyseSpectrogram (*capture, {}, 1)->magnitudes);
    EXPECT_FALSE (X::spectrogramBusy (session)[A]);
}

TEST (SessionScanThreads, AChannelSpectrogramOfAClearedSlotIsNotStored)
{
    Session session;
    session.loadCapture (A, test::makeMusicCapture (second, 2, rate, 4));
    X::joinWorkers (session);
    X::setHook (session, [&] (Point point, int slot)
    {
        if (point == Point::storeChannelSpectrogram)
            session.clearSlot (Slot (slot));
    });
    EXPECT_EQ (session.channelSpectrogram (A, 1), nullptr);
    X::joinWorkers (session);
    EXPECT_EQ (session.channelSpectrogram (A, 1), nullptr);
    EXPECT_TRUE (X::channelSpectrograms (session)[A].empty());
    EXPECT_FALSE (X::spectrogramBusy (session)[A]);
}

} // namespace
