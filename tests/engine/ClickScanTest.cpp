// The glitch scan end to end on one worker: planted faults found where they
// were planted, clean material left alone, the boundaries of the driver, the
// cut search's rules, the detector's pieces, and damaged material (non-finite
// samples, channels past the mask). Positions are exact unless a tolerance is
// stated; levels within 0.01 dB.

#include "engine/check/ClickDetect.h"
#include "engine/check/GlitchStages.h"
#include "tests/support/ClickFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

using namespace kvr;
using Kind = Click::Kind;

namespace
{
    using kvr::test::rate;

    class ClickScan : public ::testing::Test
    {
    protected:
        test::ScopedWorkers oneWorker { 1 };
    };

    // Both scans joined as the plug-in's scan worker joins them.
    std::vector<Click> wholeCheck (const CapturedAudio& capture)
    {
        auto flags = findClicks (capture, {}).value();
        const auto levels = findPeaks (capture, {}).value();
        flags.insert (flags.end(), levels.begin(), levels.end());
        std::stable_sort (flags.begin(), flags.end(), [] (const Click& a, const Click& b) { return a.position < b.position; });
        return flags;
    }

    const Click* findFlag (const std::vector<Click>& flags, const test::PlantedFault& f)
    {
        for (const auto& c : flags)
            if (c.kind == f.kind && std::abs (c.position - f.position) <= f.tolerance
                && (c.channelMask & f.channelMask) == f.channelMask)
                return &c;
        return nullptr;
    }

    bool sameFlags (const std::vector<Click>& a, const std::vector<Click>& b)
    {
        return a.size() == b.size() && std::equal (a.begin(), a.end(), b.begin(), test::sameFlag);
    }

    // A 1 kHz sine whose sample `peakAt` lies on a crest, so that a cut right
    // after it steps down by the whole amplitude.
    std::vector<float> sineWithCrestAt (int64_t n, double amplitude, int64_t peakAt)
    {
        std::vector<float> x ((size_t) n);
        for (int64_t i = 0; i < n; ++i)
            x[size_t (i)] = float (amplitude * std::cos (2.0 * M_PI * 1000.0 * double (i - peakAt) / rate));
        return x;
    }

    std::shared_ptr<const CapturedAudio> capture (const std::vector<std::vector<float>>& channels)
    {
        juce::AudioBuffer<float> audio (int (channels.size()), int (channels[0].size()));
        for (size_t ch = 0; ch < channels.size(); ++ch)
            std::copy (channels[ch].begin(), channels[ch].end(), audio.getWritePointer (int (ch)));
        return test::makeCapture (std::move (audio), rate);
    }

    std::vector<Click> ofKind (const std::vector<Click>& flags, Kind kind)
    {
        std::vector<Click> out;
        std::copy_if (flags.begin(), flags.end(), std::back_inserter (out), [kind] (const Click& c) { return c.kind == kind; });
        return out;
    }
}

//==============================================================================
TEST_F (ClickScan, PlantedFaultsAreFoundWhereTheyWerePlanted)
{
    auto clip = test::makeFaultyClip (rate, 1);
    const auto faults = clip.faults;
    const auto audio = test::makeCapture (std::move (clip.audio), rate);
    const auto raw = wholeCheck (*audio);

    const auto shown = filterClicks (raw, {}).value();
    const auto everything = filterClicks (raw, { 1.0f, -1.0f }).value();
    for (const auto& f : faults)
    {
        const Click* found = findFlag (raw, f);
        ASSERT_NE (found, nullptr) << f.what << " at " << f.position;
        EXPECT_EQ (findFlag (shown, f) != nullptr, f.shownByDefault) << f.what;
        EXPECT_NE (findFlag (everything, f), nullptr) << f.what;
        if (f.kind == Kind::Click)
        {
            EXPECT_EQ (found->definite, f.shownByDefault) << f.what;
        }
    }

    const auto* flatTop = findFlag (raw, faults[5]);
    EXPECT_EQ (flatTop->count, 6);
    EXPECT_EQ (flatTop->end, faults[5].position + 6);
    EXPECT_NEAR (findFlag (raw, faults[7])->levelDb, 20.0f * std::log10 (1.3f), 0.01f);

    // What the user sees by default all sits on a planted fault (a sample at or
    // over full scale is a click as well as a level flag).
    for (const auto& c : shown)
    {
        const bool planted = std::any_of (faults.begin(), faults.end(), [&] (const test::PlantedFault& f)
        {
            return c.position >= f.position - 2 && c.position <= std::max (f.position, c.end) + 8;
        });
        EXPECT_TRUE (planted) << "kind " << int (c.kind) << " at " << c.position;
    }
}

TEST_F (ClickScan, CleanMaterialShowsNothing)
{
    // Music that fades in and out: no cut, no sure click, no level flag. What
    // the detector does mark (onsets that a predictor misses) are splice
    // candidates with scores far below the 30.5 dB that sensitivity 0.25
    // asks for.
    for (uint64_t seed : { 1, 2, 3 })
    {
        const auto audio = test::makeCapture (test::makeFaultyClipBase (rate, seed), rate);
        const auto raw = wholeCheck (*audio);
        EXPECT_TRUE (filterClicks (raw, {}).value().empty()) << "seed " << seed;
        EXPECT_TRUE (filterClicks (raw, { 0.5f, -1.0f }).value().empty()) << "seed " << seed;
        for (const auto& c : raw)
        {
            EXPECT_EQ (c.kind, Kind::Click) << "seed " << seed << " at " << c.position;
            EXPECT_FALSE (c.definite) << "seed " << seed << " at " << c.position;
        }
    }
}

TEST_F (ClickScan, LengthAndChannelBoundaries)
{
    struct Case { int64_t length; int channels; bool scanned; };
    for (auto c : { Case { 4095, 1, false }, Case { 4096, 1, true }, Case { 4096, 0, false } })
    {
        auto audio = std::make_shared<CapturedAudio>();
        audio->audio.setSize (c.channels, int (c.length));
        audio->audio.clear();
        int reports = 0;
        const auto flags = findClicks (*audio, [&] (float) { ++reports; return true; }).value();
        EXPECT_TRUE (flags.empty());
        EXPECT_EQ (reports > 0, c.scanned) << c.length << " samples, " << c.channels << " channels";
    }

    // A rate that is not a positive number gives nothing, without a report.
    for (double badRate : { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN() })
    {
        auto audio = std::make_shared<CapturedAudio>();
        audio->sampleRate = badRate;
        audio->audio = test::makeMusic (8192, 1, 48000.0, 1);
        int reports = 0;
        EXPECT_TRUE (findClicks (*audio, [&] (float) { ++reports; return true; }).value().empty());
        EXPECT_EQ (reports, 0);
    }
}

TEST_F (ClickScan, RefusingOnlyTheFinalReportKeepsTheList)
{
    const auto audio = test::makeCapture (test::makeFaultyClip (rate, 1).audio, rate);
    const auto full = findClicks (*audio, {}).value();
    ASSERT_FALSE (full.empty());
    const auto kept = findClicks (*audio, [] (float p) { return p < 1.0f; }).value();
    EXPECT_TRUE (sameFlags (full, kept));
    EXPECT_TRUE (findClicks (*audio, [] (float) { return false; }).value().empty());
}

TEST_F (ClickScan, NonFiniteSamplesReadAsSilence)
{
    // NaN and ±Inf where the same material holds zeros must give exactly the
    // zeros' flags and readings: a stretch of NaN is a drop-out, a lone
    // infinity is a lone zero.
    auto damaged = test::makeFaultyClipBase (rate, 2);
    auto zeroed = damaged;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Spot { int channel; int64_t from, to; float value; };
    for (auto s : { Spot { 0, 150000, 165000, nan }, Spot { 1, 200000, 200001, inf }, Spot { 1, 300000, 300001, -inf },
                    Spot { 0, 400000, 400001, nan }, Spot { 1, 500000, 500064, inf } })
    {
        std::fill (damaged.getWritePointer (s.channel) + s.from, damaged.getWritePointer (s.channel) + s.to, s.value);
        std::fill (zeroed.getWritePointer (s.channel) + s.from, zeroed.getWritePointer (s.channel) + s.to, 0.0f);
    }
    const auto a = test::makeCapture (std::move (damaged), rate), b = test::makeCapture (std::move (zeroed), rate);

    const auto clicksA = findClicks (*a, {}).value(), clicksB = findClicks (*b, {}).value();
    EXPECT_TRUE (sameFlags (clicksA, clicksB));
    EXPECT_FALSE (ofKind (clicksA, Kind::CutToSilence).empty());   // the NaN stretch is a drop-out
    EXPECT_TRUE (sameFlags (findPeaks (*a, {}).value(), findPeaks (*b, {}).value()));

    const auto levelsA = measurePeakLevels (*a), levelsB = measurePeakLevels (*b);
    EXPECT_EQ (levelsA.peakDb, levelsB.peakDb);
    EXPECT_EQ (levelsA.truePeakDb, levelsB.truePeakDb);

    const auto probeA = probeClicks (*a, 150000, 64), probeB = probeClicks (*b, 150000, 64);
    ASSERT_EQ (probeA.size(), 2u);
    EXPECT_EQ (probeA[0].position, probeB[0].position);
    EXPECT_EQ (probeA[0].forwardDb, probeB[0].forwardDb);
    EXPECT_EQ (probeA[0].afterDb, probeB[0].afterDb);
}

TEST_F (ClickScan, ChannelsPastTheMaskCarryNoBit)
{
    // 34 channels of sines over a faint noise floor: a drop-out on all of
    // them, and a click on channel 33 alone.
    const int channels = 34;
    const int64_t n = 24000, cut = 16000, click = 8000;
    test::Rng rng (5);
    std::vector<std::vector<float>> x;
    for (int ch = 0; ch < channels; ++ch)
    {
        auto sine = sineWithCrestAt (n, 0.4, cut - 1);
        for (int64_t i = 0; i < n; ++i)
            sine[size_t (i)] = i < cut ? sine[size_t (i)] * std::min (1.0f, float (i) / 960.0f) + float (rng.uniform (-1e-3, 1e-3))
                                       : 0.0f;
        x.push_back (sine);
    }
    x[33][size_t (click)] += 0.6f;
    const auto flags = findClicks (*capture (x), {}).value();

    const auto stops = ofKind (flags, Kind::CutToSilence);
    ASSERT_EQ (stops.size(), 1u);
    EXPECT_EQ (stops[0].position, cut);
    EXPECT_EQ (stops[0].channelMask, 0xffffffffu);   // widened to every channel that has a bit

    const auto clicks = ofKind (flags, Kind::Click);
    const auto it = std::find_if (clicks.begin(), clicks.end(), [&] (const Click& c) { return std::abs (c.position - click) <= 1; });
    ASSERT_NE (it, clicks.end());
    EXPECT_EQ (it->channel, 33);
    EXPECT_EQ (it->channelMask, 0u);
}

//==============================================================================
TEST_F (ClickScan, EdgesOfTheCapture)
{
    // A capture that starts or ends on sound: the first sample at least a
    // quarter of the first 5 ms peak, that peak at least -40 dBFS.
    const int64_t n = 24000;
    struct Case { const char* what; double amplitude; int64_t crest; bool start, end; };
    const Case cases[] = {
        { "starts and ends on a crest", 0.5, 0, true, true },
        { "starts near a zero crossing", 0.5, 12, false, false },
        { "too quiet", 0.009, 0, false, false },
    };
    for (const auto& c : cases)
    {
        auto x = sineWithCrestAt (n, c.amplitude, c.crest);
        const auto flags = findClicks (*capture ({ x }), {}).value();
        const auto starts = ofKind (flags, Kind::CutFromSilence), stops = ofKind (flags, Kind::CutToSilence);
        EXPECT_EQ (! starts.empty() && starts[0].position == 0, c.start) << c.what;
        EXPECT_EQ (! stops.empty() && stops.back().position == n, c.end) << c.what;
        if (c.start && ! starts.empty())
        {
            EXPECT_NEAR (starts[0].levelDb, 20.0f * std::log10 (float (c.amplitude)), 0.01f);
            EXPECT_NEAR (starts[0].jumpDb, 20.0f * std::log10 (float (c.amplitude)), 0.01f);
            // Against the RMS of the first 10 ms of a sine, 3 dB below its peak.
            EXPECT_NEAR (starts[0].scoreDb, 3.01f, 0.05f);
        }
    }
}

TEST_F (ClickScan, CutsToSilenceAndTheLevelTest)
{
    // A sine cut on a crest to a quieter floor. A loud side below -24 dB is
    // only a cut when the quiet side is at or below -80 dB.
    const int64_t n = 48000, cutAt = 24000;
    struct Case { const char* what; double loud; float floorDb; bool flagged; };
    const Case cases[] = {
        { "-20 dB to -60 dB noise", 0.14, -60.0f, true },
        { "-30 dB to -60 dB noise", 0.045, -60.0f, false },
        { "-30 dB to digital silence", 0.045, -300.0f, true },
        { "-20 dB to -100 dB noise", 0.14, -100.0f, true },
    };
    test::Rng rng (3);
    for (const auto& c : cases)
    {
        auto x = sineWithCrestAt (n, c.loud, cutAt - 1);
        const float floor = std::pow (10.0f, c.floorDb / 20.0f) * 1.732f;
        for (int64_t i = cutAt; i < n; ++i)
            x[size_t (i)] = c.floorDb < -200.0f ? 0.0f : float (rng.uniform (-floor, floor));
        // fade the end so that the capture does not end on sound
        for (int64_t i = n - 960; i < n; ++i)
            x[size_t (i)] *= float (n - i) / 960.0f;
        const auto stops = ofKind (findClicks (*capture ({ x }), {}).value(), Kind::CutToSilence);
        const bool found = std::any_of (stops.begin(), stops.end(), [&] (const Click& f) { return f.position == cutAt; });
        EXPECT_EQ (found, c.flagged) << c.what;
        if (found)
        {
            EXPECT_NEAR (stops[0].levelDb, 20.0f * std::log10 (float (c.loud)), 0.01f) << c.what;
            EXPECT_GE (stops[0].flatness, 0.04f) << c.what;
        }
    }
}

TEST_F (ClickScan, CutsIntoDigitalSilenceWhateverTheFlatnessAndTheStep)
{
    // A 440 Hz sine (tonal: flatness about 0.001 at the step) stopped just
    // after a zero crossing, so that its last sample steps by far less than
    // its RMS level. Into digital silence (10 ms at or under -120 dBFS) from
    // a loud side of -40 dBFS or more it is a cut all the same; otherwise the
    // flatness and step tests stand.
    const int64_t n = 48000, cutAt = 24000;
    struct Case { const char* what; double rmsDb; double floorDb; double crossing; bool flagged; };
    const Case cases[] = {
        { "-20 dBFS into zeros", -20.0, -300.0, 0.25, true },
        { "-20 dBFS into -125 dBFS noise", -20.0, -125.0, 0.25, true },
        { "-20 dBFS into -115 dBFS noise", -20.0, -115.0, 0.25, false },
        { "-38 dBFS into zeros", -38.0, -300.0, 0.25, true },
        { "-42 dBFS into zeros", -42.0, -300.0, 0.25, false },
        { "-20 dBFS into zeros, a step under 1e-4", -20.0, -300.0, 0.01, true },
    };
    test::Rng rng (4);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const double amplitude = std::pow (10.0, c.rmsDb / 20.0) * std::sqrt (2.0);
        const double crossing = double (cutAt - 1) + c.crossing;
        const float floor = float (std::pow (10.0, c.floorDb / 20.0) * std::sqrt (3.0));
        std::vector<float> x ((size_t) n);
        for (int64_t i = 0; i < n; ++i)
            x[size_t (i)] = i < cutAt ? float (amplitude * std::sin (2.0 * M_PI * 440.0 * (double (i) - crossing) / rate))
                                      : (c.floorDb < -200.0 ? 0.0f : float (rng.uniform (-floor, floor)));
        for (int64_t i = 0; i < 960; ++i)   // fade in, so that the capture does not start on sound
            x[size_t (i)] *= float (i) / 960.0f;
        ASSERT_LT (std::abs (x[size_t (cutAt - 1)]), 0.1 * amplitude) << "the step lies far under the loud side";

        const auto flags = findClicks (*capture ({ x }), {}).value();
        const auto stops = ofKind (flags, Kind::CutToSilence);
        EXPECT_EQ (stops.size(), c.flagged ? 1u : 0u);
        if (c.flagged && ! stops.empty())
        {
            EXPECT_EQ (stops[0].position, cutAt);
            EXPECT_LT (stops[0].flatness, 0.04f) << "tonal at the step";
        }
    }
}

TEST_F (ClickScan, DropOutsInADenseMixAreFoundAtTheirSampleAndChannels)
{
    // Dense material reads tonal at most steps, and each stop lands near a
    // zero crossing: the stops and their returns are cuts all the same, at
    // the planted sample and on the planted channels, and nothing else shows.
    for (uint64_t seed : { 1, 2, 3 })
    {
        SCOPED_TRACE (testing::Message() << "seed " << seed);
        auto clip = test::makeDenseDropouts (rate, seed);
        const auto faults = clip.faults;
        const auto shown = filterClicks (wholeCheck (*test::makeCapture (std::move (clip.audio), rate)), {}).value();
        for (const auto& f : faults)
        {
            const bool found = std::any_of (shown.begin(), shown.end(), [&f] (const Click& c)
            {
                return c.kind == f.kind && c.position == f.position && c.channelMask == f.channelMask;
            });
            EXPECT_TRUE (found) << f.what << (f.kind == Kind::CutToSilence ? ": stop at " : ": return at ") << f.position;
        }
        EXPECT_EQ (shown.size(), faults.size());

        const auto stops = ofKind (shown, Kind::CutToSilence);
        EXPECT_TRUE (std::any_of (stops.begin(), stops.end(), [] (const Click& c) { return c.flatness < 0.04f; }))
            << "at least one stop reads tonal at its step";
    }
}

TEST_F (ClickScan, DenseMixFadesBurstsAndGatesShowNothing)
{
    // The dense clip as it is, and with a 30 ms fade into zeros and out, a
    // decaying noise burst cut off at about -27 dBFS (noise-like: no cut) and
    // a gated snare with a 40 ms release in the zeros: nothing at default.
    for (uint64_t seed : { 1, 2, 3 })
    {
        SCOPED_TRACE (testing::Message() << "seed " << seed);
        const auto clean = test::makeDenseClip (rate, seed);
        for (const bool withFades : { false, true })
        {
            auto audio = withFades ? test::withQuietEndings (clean, rate, seed) : clean;
            const auto raw = wholeCheck (*test::makeCapture (std::move (audio), rate));
            EXPECT_TRUE (filterClicks (raw, {}).value().empty()) << (withFades ? "with fades" : "clean");
            EXPECT_TRUE (ofKind (raw, Kind::CutToSilence).empty()) << (withFades ? "with fades" : "clean");
            EXPECT_TRUE (ofKind (raw, Kind::CutFromSilence).empty()) << (withFades ? "with fades" : "clean");
        }
    }
}

TEST_F (ClickScan, PartnersWhereTheLevelComesBack)
{
    // A sine cut to silence on a crest; after the gap, noise comes back at
    // once (noise-like, so never a cut of its own). Without a flagged return
    // the cut gets a partner where the 10 ms level, stepped by 2.5 ms, first
    // comes back to within 6 dB of the level before the drop: at most one
    // 10 ms window before the return.
    const int64_t cutAt = 24000;
    struct Case { const char* what; double noiseRms; int64_t gap; int64_t length; bool partner; };
    const Case cases[] = {
        { "comes back", 0.35, 14400, 96000, true },
        { "comes back 20 dB louder", 3.5, 14400, 96000, false },
        { "comes back after 2 s", 0.35, 100000, 192000, false },
        { "never comes back", 0.0, 14400, 96000, false },
    };
    test::Rng rng (9);
    for (const auto& c : cases)
    {
        const int64_t back = cutAt + c.gap;
        auto x = sineWithCrestAt (c.length, 0.5, cutAt - 1);
        for (int64_t i = cutAt; i < c.length; ++i)
            x[size_t (i)] = i < back ? 0.0f : float (c.noiseRms * rng.uniform (-1.732, 1.732));
        for (int64_t i = 0; i < 960; ++i)   // fade in and out at the capture's edges
        {
            x[size_t (i)] *= float (i) / 960.0f;
            x[size_t (c.length - 1 - i)] *= float (i) / 960.0f;
        }

        const auto flags = findClicks (*capture ({ x, x }), {}).value();
        const auto stops = ofKind (flags, Kind::CutToSilence);
        ASSERT_EQ (stops.size(), 1u) << c.what;
        EXPECT_EQ (stops[0].position, cutAt) << c.what;
        EXPECT_EQ (stops[0].channelMask, 3u) << c.what;

        const auto starts = ofKind (flags, Kind::CutFromSilence);
        EXPECT_EQ (starts.size(), c.partner ? 1u : 0u) << c.what;
        if (c.partner && ! starts.empty())
        {
            EXPECT_GE (starts[0].position, back - 480) << c.what;
            EXPECT_LE (starts[0].position, back) << c.what;
            EXPECT_EQ (starts[0].channelMask, stops[0].channelMask) << c.what;
        }
    }
}

TEST (CutPartners, RatesBelow400HzStillStepForward)
{
    // At 300 Hz the 10 ms window is 3 samples and its quarter rounds to 0:
    // the search for the return must still move on, and end after 2 s.
    auto audio = std::make_shared<CapturedAudio>();
    audio->sampleRate = 300.0;
    audio->audio.setSize (1, 4096);
    audio->audio.clear();
    for (int i = 0; i < 1000; ++i)
        audio->audio.setSample (0, i, float (0.5 * std::sin (0.3 * i)));
    Click cut;
    cut.kind = Kind::CutToSilence;
    cut.position = 1000;
    cut.channelMask = 1;
    std::vector<Click> partners;
    EXPECT_TRUE (glitch::findPartners (*audio, { cut }, partners, {}));
    EXPECT_TRUE (partners.empty());
}

TEST_F (ClickScan, WideningNeedsTheOtherChannelToShowTheCut)
{
    // A cut found on channel 0: channel 1 gains its bit when its loud side is
    // at least -60 dB and 12 dB above its quiet side at that position.
    const int64_t n = 48000, cutAt = 24000;
    auto left = sineWithCrestAt (n, 0.5, cutAt - 1);
    std::fill (left.begin() + cutAt, left.end(), 0.0f);
    struct Case { const char* what; double before, after; bool widened; };
    for (auto c : { Case { "same drop", 0.5, 0.0, true }, Case { "-70 dB before", 0.0003, 0.0, false },
                    Case { "only 6 dB down", 0.5, 0.25, false } })
    {
        std::vector<float> right ((size_t) n);
        for (int64_t i = 0; i < n; ++i)
            right[size_t (i)] = float ((i < cutAt ? c.before : c.after) * std::sin (2.0 * M_PI * 300.0 * double (i) / rate));
        const auto audio = capture ({ left, right });
        std::vector<Click> flags { ofKind (findClicks (*capture ({ left }), {}).value(), Kind::CutToSilence).at (0) };
        widenChannels (*audio, flags);
        EXPECT_EQ (flags[0].channelMask, c.widened ? 3u : 1u) << c.what;
    }
}

//==============================================================================
TEST (ClickDetector, PredictorFits)
{
    float coeffs[16];
    const std::vector<float> zeros (272, 0.0f);
    glitch::lpc (zeros.data(), 272, 16, coeffs);
    EXPECT_TRUE (std::all_of (coeffs, coeffs + 16, [] (float c) { return c == 0.0f; }));

    // On a resonance driven by noise, the recursion solves the normal
    // equations of the lifted autocorrelation: a direct elimination of the
    // same system agrees within 1e-4.
    test::Rng rng (11);
    std::vector<float> x (272);
    double y1 = 0.0, y2 = 0.0;
    for (auto& v : x)
    {
        const double y = 1.6 * y1 - 0.8 * y2 + rng.gaussian();
        v = float (y);
        y2 = y1;
        y1 = y;
    }
    glitch::lpc (x.data(), 272, 16, coeffs);

    const int order = 16;
    std::vector<double> r (order + 1, 0.0);
    for (int k = 0; k <= order; ++k)
        for (int i = k; i < 272; ++i)
            r[size_t (k)] += double (x[size_t (i)]) * double (x[size_t (i - k)]);
    r[0] *= 1.000001;
    std::vector<std::vector<double>> m (order, std::vector<double> (order + 1));
    for (int i = 0; i < order; ++i)
    {
        for (int j = 0; j < order; ++j)
            m[size_t (i)][size_t (j)] = r[size_t (std::abs (i - j))];
        m[size_t (i)][size_t (order)] = r[size_t (i + 1)];
    }
    for (int col = 0; col < order; ++col)
        for (int row = col + 1; row < order; ++row)
        {
            const double f = m[size_t (row)][size_t (col)] / m[size_t (col)][size_t (col)];
            for (int j = col; j <= order; ++j)
                m[size_t (row)][size_t (j)] -= f * m[size_t (col)][size_t (j)];
        }
    std::vector<double> a (order);
    for (int row = order - 1; row >= 0; --row)
    {
        double v = m[size_t (row)][size_t (order)];
        for (int j = row + 1; j < order; ++j)
            v -= m[size_t (row)][size_t (j)] * a[size_t (j)];
        a[size_t (row)] = v / m[size_t (row)][size_t (row)];
    }
    for (int k = 0; k < order; ++k)
        EXPECT_NEAR (coeffs[k], a[size_t (k)], 1e-4) << k;
    EXPECT_NEAR (coeffs[0], 1.6f, 0.2f);   // and it finds the resonance
}

TEST (ClickDetector, RankSelectionMatchesASort)
{
    test::Rng rng (7);
    for (int n : { 1, 2, 24, 25, 64, 256, 1000 })
        for (int distinct : { 3, 1000000 })
        {
            std::vector<uint32_t> values ((size_t) n);
            for (auto& v : values)
                v = uint32_t (rng.next() % uint64_t (distinct));
            auto sorted = values;
            std::sort (sorted.begin(), sorted.end());
            for (int k = 0; k < n; k += std::max (1, n / 40))
            {
                auto work = values;
                EXPECT_EQ (glitch::selectRank (work.data(), n, k), sorted[size_t (k)]) << n << " " << k;
            }
        }
}

TEST (ClickDetector, WorkerCountFromTheEnvironment)
{
    struct Case { const char* value; int channels; int workers; };
    for (auto c : { Case { "0", 4, 1 }, Case { "abc", 4, 1 }, Case { "-3", 4, 1 }, Case { "16", 16, 16 },
                    Case { "16", 2, 2 }, Case { "3", 8, 3 }, Case { "99999999999999999999", 5, 5 } })
        EXPECT_EQ (glitch::spliceWorkerCount (c.value, c.channels), c.workers) << c.value << " " << c.channels;

    overrideHardwareThreads (64);
    EXPECT_EQ (glitch::spliceWorkerCount (nullptr, 16), 8);
    EXPECT_EQ (glitch::spliceWorkerCount (nullptr, 2), 2);
    overrideHardwareThreads (0);
}

TEST_F (ClickScan, ProbeMeasuresTheLargestStepNearby)
{
    auto clip = test::makeFaultyClip (rate, 1);
    const auto planted = clip.faults[0];   // a click on channel 0
    const auto audio = test::makeCapture (std::move (clip.audio), rate);
    const auto probes = probeClicks (*audio, planted.position + 5, 20);
    ASSERT_EQ (probes.size(), 2u);
    EXPECT_EQ (probes[0].channel, 0);
    EXPECT_NEAR (double (probes[0].position), double (planted.position), 1.0);
    EXPECT_GT (probes[0].forwardDb, 20.0f);
    EXPECT_GT (probes[0].backwardDb, 20.0f);
    EXPECT_GT (probes[0].jumpDb, -12.0f);
    EXPECT_EQ (probes[1].channel, 1);

    EXPECT_TRUE (probeClicks (CapturedAudio(), 100, 10).empty());
}

//==============================================================================
TEST (ClickScanDeathTest, StageTimingsOnStandardError)
{
    // The switch is read once per process, so the scan runs in a child of its
    // own with the variable set.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (
        {
            setenv ("KVR_PROFILE", "", 1);
            test::ScopedWorkers oneWorker (1);
            findClicks (*test::makeMusicCapture (8192, 2, rate, 1), {}).value();
            std::fflush (stderr);
            std::exit (0);
        },
        ::testing::ExitedWithCode (0),
        "      findClicks: cuts +at +[0-9]+ ms \\([0-9]+ candidates\\)\n"
        "      findClicks ch 0: [0-9]+ ms, [0-9]+ found\n"
        "      findClicks ch 1: [0-9]+ ms, [0-9]+ found\n"
        "      findClicks: splices +at .*\n"
        "      findClicks: merged +at .*\n"
        "      findClicks: opened +at .*\n"
        "      findClicks: partners +at .*\n"
        "      findClicks: widened +at +[0-9]+ ms \\([0-9]+ candidates\\)\n");
}
