#include "engine/compare/EditTrack.h"
#include "tests/support/TestMaterial.h"
#include "tests/support/TrackFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace kvr;

namespace
{
    using kvr::test::rate;
    constexpr int hop = 480;           // the edit track's 10 ms
    constexpr int trackHop = 960;      // the pitch and timing tracks' 20 ms
    constexpr int half = 2048;         // half the edit track's FFT at 48 kHz
    constexpr float noReading = std::numeric_limits<float>::quiet_NaN();

    std::unique_ptr<PitchTrack> constantPitch (int length, float cents)
    {
        auto t = std::make_unique<PitchTrack>();
        t->hop = trackHop;
        t->cents.assign (size_t (length / trackHop + 1), cents);
        return t;
    }

    std::unique_ptr<TimingTrack> constantTiming (int length, float ms)
    {
        auto t = std::make_unique<TimingTrack>();
        t->hop = trackHop;
        t->values.assign (size_t (length / trackHop + 1), ms);
        return t;
    }

    // Whether edit frame f lies inside B and its matched span (t = B's length
    // is outside both).
    bool matchedFrame (const Alignment& alignment, size_t f)
    {
        return alignment.spanAt (int64_t (f) * hop) != nullptr;
    }
}

TEST (EditTrackThreads, IdenticalSignalsHaveNoEditsAndNullCompletely)
{
    struct Case { const char* name; bool silent; float nullShare; };
    for (auto c : { Case { "music", false, 1.0f }, Case { "silence", true, 0.0f } })
    {
        const int n = 96000;
        auto x = test::makeMusic (n, 2, rate, 7);
        if (c.silent)
            x.clear();
        const auto track = measureEdit (x, x, test::wholeMatch (n), rate, nullptr, nullptr, 1.0f, {});
        ASSERT_NE (track, nullptr);
        EXPECT_EQ (track->hop, hop);
        ASSERT_EQ (track->edited.size(), size_t (n / hop + 1));
        EXPECT_EQ (track->nullShare, c.nullShare) << c.name;
        for (size_t f = 0; f < track->edited.size(); ++f)
        {
            EXPECT_EQ (track->edited[f], 0) << c.name << " frame " << f;
            EXPECT_EQ (track->evidence[f], 0) << c.name << " frame " << f;
            EXPECT_EQ (track->channel[f], -1) << c.name << " frame " << f;
            EXPECT_EQ (track->change[f], 0.0f) << c.name << " frame " << f;
        }
    }
}

// Every frame of B differs from A-on-B; the pitch and timing tracks read a
// constant value. Timing and pitch evidence come first; level and degree are
// only looked for without them.
TEST (EditTrackThreads, EvidenceOfAChangedFrame)
{
    const int n = 96000;
    const auto music = test::makeMusic (n, 2, rate, 7);
    enum Material { louder, slightlyLouder, detuned };
    struct Case { const char* name; Material material; bool tracks; float cents, ms; uint8_t evidence; };
    for (auto c : { Case { "pitch and timing", louder, true, 5.0f, 1.0f, 3 },
                    Case { "pitch and timing down", louder, true, -3.0f, -0.5f, 3 },   // thresholds inclusive
                    Case { "timing alone", louder, true, noReading, 1.0f, 2 },
                    Case { "timing alone over pitch below 3", louder, true, 2.9f, 1.0f, 2 },
                    Case { "pitch alone", louder, true, 5.0f, 0.49f, 1 },
                    Case { "level", louder, true, noReading, noReading, 4 },
                    Case { "level without tracks", louder, false, 0.0f, 0.0f, 4 },
                    // A 0.4 dB change is a difference, but no evidence of an edit.
                    Case { "below every test", slightlyLouder, true, 2.0f, 0.4f, 0 },
                    // Partials moved by 50 cents keep each octave's energy but not each band's.
                    Case { "degree", detuned, false, 0.0f, 0.0f, 8 } })
    {
        juce::AudioBuffer<float> aOnB, b;
        if (c.material == detuned)
        {
            aOnB = test::harmonicTone (n, 1, rate, 220.0);
            b = test::harmonicTone (n, 1, rate, 220.0, 50.0);
        }
        else
        {
            aOnB = music;
            b = test::scaled (music, c.material == louder ? 1.5f : 1.05f);
        }
        const auto pitch = constantPitch (n, c.cents);
        const auto timing = constantTiming (n, c.ms);
        const auto alignment = test::wholeMatch (n);
        const auto track = measureEdit (b, aOnB, alignment, rate, c.tracks ? pitch.get() : nullptr,
                                        c.tracks ? timing.get() : nullptr, 1.0f, {});
        ASSERT_NE (track, nullptr);
        EXPECT_EQ (track->nullShare, 0.0f);

        // Level and degree need the spectra of frames around: look where every
        // frame within 50 ms has its window inside B.
        for (size_t f = 10; f + 10 < track->evidence.size(); ++f)
        {
            EXPECT_EQ (track->evidence[f], c.evidence) << c.name << " frame " << f;
            EXPECT_EQ (track->edited[f], c.evidence != 0 ? 1 : 0) << c.name << " frame " << f;
        }
        const size_t last = track->evidence.size() - 1;
        EXPECT_EQ (track->evidence[last], 0) << c.name << ": B's end is outside every span";

        if (c.material == louder)
        {
            // 20·log10 (1.5) dB in every band, where the FFT window fits inside B.
            for (size_t f = 0; f < track->change.size(); ++f)
            {
                const int64_t t = int64_t (f) * hop;
                if (t >= half && t + half <= n)
                {
                    EXPECT_NEAR (track->change[f], 3.5218f, 0.01f) << c.name << " frame " << f;
                }
                else
                {
                    EXPECT_EQ (track->change[f], 0.0f) << c.name << " frame " << f;
                }
            }
        }
    }
}

TEST (EditTrackThreads, FramesOutsideMatchedSpansNeverCarryEvidence)
{
    const int n = 120000;
    const auto aOnB = test::makeMusic (n, 2, rate, 7);
    const auto b = test::scaled (aOnB, 2.0f);
    // Timing reads +5 ms on both sides of the new span: two runs a stretch
    // could join, were it not for the unmatched frames between them.
    const auto pitch = constantPitch (n, 10.0f);
    const auto timing = constantTiming (n, 5.0f);
    const auto alignment = test::alignmentOf ({ test::matchedSpan (0, 48000), test::newSpan (48000, 72000),
                                                test::matchedSpan (72000, n) });
    const auto track = measureEdit (b, aOnB, alignment, rate, pitch.get(), timing.get(), 1.0f, {});
    ASSERT_NE (track, nullptr);
    for (size_t f = 0; f < track->evidence.size(); ++f)
    {
        const uint8_t expected = matchedFrame (alignment, f) ? 3 : 0;
        EXPECT_EQ (track->evidence[f], expected) << "frame " << f;
        EXPECT_EQ (track->edited[f], expected != 0 ? 1 : 0) << "frame " << f;
    }
}

// Two runs of timing readings with difference all the way between them join
// into one stretch when their medians are close: within a quarter of the
// larger, and at least 0.3 ms; and when they lie at most a second apart.
TEST (EditTrackThreads, StretchesJoinCloseRunsOfSimilarTiming)
{
    const int n = 168000;   // 3.5 s
    const auto aOnB = test::makeMusic (n, 2, rate, 7);
    struct Case { const char* name; float first, second; double secondStart; bool nullInGap; bool joins; };
    for (auto c : { Case { "5 and 5.5 ms", 5.0f, 5.5f, 2.0, false, true },
                    Case { "5 and 7 ms (tolerance 1.75)", 5.0f, 7.0f, 2.0, false, false },
                    Case { "5 and 6.6 ms (tolerance 1.65)", 5.0f, 6.6f, 2.0, false, true },
                    Case { "-5 and -5.5 ms", -5.0f, -5.5f, 2.0, false, true },
                    Case { "0.5 and 0.8 ms (tolerance 0.3)", 0.5f, 0.8f, 2.0, false, true },
                    Case { "0.5 and 0.81 ms", 0.5f, 0.81f, 2.0, false, false },
                    Case { "more than a second apart", 5.0f, 5.5f, 2.5, false, false },
                    Case { "a null between", 5.0f, 5.5f, 2.0, true, false } })
    {
        // 0.4 dB louder: every frame differs, none by enough for level or degree evidence.
        auto b = test::scaled (aOnB, 1.05f);
        if (c.nullInGap)
            for (int ch = 0; ch < 2; ++ch)
                b.copyFrom (ch, 72000, aOnB, ch, 72000, 4800);

        // Timing frames 50..60 (1.0 to 1.2 s) and 0.2 s from secondStart on.
        auto timing = constantTiming (n, noReading);
        const int secondFirst = int (c.secondStart * 50.0);
        for (int f = 50; f <= 60; ++f)
            timing->values[size_t (f)] = c.first;
        for (int f = secondFirst; f <= secondFirst + 10; ++f)
            timing->values[size_t (f)] = c.second;

        const auto track = measureEdit (b, aOnB, test::wholeMatch (n), rate, nullptr, timing.get(), 1.0f, {});
        ASSERT_NE (track, nullptr);

        // Edit frame f reads timing frame (f × 480 + 480) / 960.
        const auto timingFrame = [] (size_t f) { return int (f + 1) / 2; };
        for (size_t f = 0; f < track->evidence.size(); ++f)
        {
            const int tf = timingFrame (f);
            const bool inRun = (tf >= 50 && tf <= 60) || (tf >= secondFirst && tf <= secondFirst + 10);
            const bool between = tf > 60 && tf < secondFirst;
            uint8_t expected = inRun ? EditTrack::timing : 0;
            if (c.joins && (inRun || between))
                expected |= EditTrack::stretch;
            EXPECT_EQ (track->evidence[f], expected) << c.name << " frame " << f;
            EXPECT_EQ (track->edited[f], expected != 0 ? 1 : 0) << c.name << " frame " << f;
        }
    }
}

// The channel holding more than 70 % of the difference energy, or -1.
TEST (EditTrackThreads, ChannelHoldingTheDifference)
{
    struct Case { const char* name; int channels; float gain0, gain1; int8_t channel; };
    for (auto c : { Case { "right only", 2, 1.0f, 1.5f, 1 },
                    Case { "left only", 2, 1.5f, 1.0f, 0 },
                    Case { "left mostly", 2, 1.5f, 1.2f, 0 },        // 0.25 against 0.04: 86 %
                    Case { "both alike", 2, 1.5f, 1.5f, -1 },
                    Case { "left a little more", 2, 1.5f, 1.4f, -1 }, // 0.25 against 0.16: 61 %
                    Case { "mono", 1, 1.5f, 1.0f, -1 } })
    {
        const int n = 48000;
        const auto aOnB = test::harmonicTone (n, c.channels, rate, 220.0);
        auto b = aOnB;
        b.applyGain (0, 0, n, c.gain0);
        if (c.channels > 1)
            b.applyGain (1, 0, n, c.gain1);
        const auto track = measureEdit (b, aOnB, test::wholeMatch (n), rate, nullptr, nullptr, 1.0f, {});
        ASSERT_NE (track, nullptr);
        for (size_t f = 0; f < track->channel.size(); ++f)
            EXPECT_EQ (track->channel[f], c.channel) << c.name << " frame " << f;
    }
}

TEST (EditTrackThreads, LevelMatchedMarksCompareAtTheGainGiven)
{
    // B is the music at half its level, with the right channel a further
    // 3 dB up over 0.5..1 s. The track's own marks see 6 dB everywhere; the
    // level-matched ones, at the gain Match Level applies (0.5), only the
    // stretch, on its channel. At unity gain both are the same marks.
    const int n = 72000;
    const auto aOnB = test::makeMusic (n, 2, rate, 6);
    auto b = aOnB;
    b.applyGain (0.5f);
    b.applyGain (1, 24000, 24000, std::pow (10.0f, 3.0f / 20.0f));
    const auto alignment = test::wholeMatch (n);
    const auto inStretch = [] (size_t f) { return f * hop >= 24000 + 2400 && f * hop + 2400 < 48000; };
    const auto nearStretch = [] (size_t f) { return f * hop + 2400 >= 24000 && f * hop < 48000 + 2400; };

    struct Case { const char* what; float gain; float trackGain; bool matchedLikeOwn; };
    for (const auto& c : { Case { "matched at 0.5", 0.5f, 0.5f, false }, Case { "unity", 1.0f, 1.0f, true },
                           Case { "no number: nothing matches", noReading, 0.0f, false } })
    {
        SCOPED_TRACE (c.what);
        const auto track = measureEdit (b, aOnB, alignment, rate, nullptr, nullptr, c.gain, {});
        ASSERT_NE (track, nullptr);
        EXPECT_EQ (track->levelGain, c.trackGain);
        const auto& own = track->marks (false);
        const auto& matched = track->marks (true);
        EXPECT_EQ (&own, static_cast<const EditMarks*> (track.get()));
        for (size_t f = 10; f + 10 < own.edited.size(); ++f)
            ASSERT_EQ (own.evidence[f], EditTrack::level) << "frame " << f;
        if (c.matchedLikeOwn)
        {
            EXPECT_EQ (matched.change, own.change);
            EXPECT_EQ (matched.edited, own.edited);
            EXPECT_EQ (matched.channel, own.channel);
            EXPECT_EQ (matched.evidence, own.evidence);
        }
        if (c.gain != 0.5f)
            continue;
        for (size_t f = 0; f < matched.edited.size(); ++f)
        {
            if (inStretch (f))
            {
                EXPECT_EQ (matched.evidence[f], EditTrack::level) << "frame " << f;
                EXPECT_EQ (matched.channel[f], 1) << "frame " << f;
                EXPECT_NEAR (matched.change[f], 1.5f, 1.0f) << "frame " << f;
            }
            else if (! nearStretch (f))
            {
                EXPECT_EQ (matched.edited[f], 0) << "frame " << f;
                EXPECT_LT (matched.change[f], 0.01f) << "frame " << f;
            }
        }
    }
}
