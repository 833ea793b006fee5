// The cases that the alignment's narrower rules exist for, each made in the
// test: the lag a span is measured at must null its audio when some of its
// windows hold other audio, when the material is periodic, or when the coarse
// lag lies past the whole-sample search; and a stretch that moved must be found
// when a loud insert beside it, or stretches that are explained only weakly,
// would use up the second search's tries, or where A is near silence or ends
// on a hit that B's blocks start on; and a stretch read as new with an insert
// beside it is found at its own lag where no candidate holds that lag.

#include "engine/alignment/Alignment.h"
#include "engine/alignment/AlignmentRefine.h"
#include "engine/capture/CapturedAudio.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace kvr;
using kvr::refine::FullRate;
using kvr::refine::refineSpan;

namespace
{
    constexpr double lowRate = 8000.0;

    // A is the source at 8 kHz; B is n samples of it from at, delay samples
    // late (a fraction, through a sinc independent of the engine's kernel), so
    // that B's true offset is at - delay.
    FullRate lateExcerpt (const juce::AudioBuffer<float>& source, int64_t at, double delay, int n)
    {
        FullRate full;
        full.rate = lowRate;
        full.a.assign (source.getReadPointer (0), source.getReadPointer (0) + source.getNumSamples());
        constexpr int pad = 200;
        juce::AudioBuffer<float> around (1, n + 2 * pad);
        around.copyFrom (0, 0, source, 0, int (at - pad), n + 2 * pad);
        const auto late = delay == 0.0 ? around : test::fractionalDelay (around, delay);
        full.b.assign (late.getReadPointer (0) + pad, late.getReadPointer (0) + pad + n);
        return full;
    }

    // Window w of B (of win samples) becomes keep times itself plus noise as
    // loud as B's average.
    void overlayNoise (FullRate& full, int w, int win, float keep)
    {
        double energy = 0.0;
        for (const float v : full.b)
            energy += double (v) * double (v);
        const auto level = float (std::sqrt (energy / double (full.b.size())));
        test::Rng rng (17);
        for (int i = 0; i < win; ++i)
        {
            auto& v = full.b[size_t (w * win + i)];
            v = keep * v + level * float (rng.gaussian());
        }
    }
}

TEST (AlignmentGuards, TheLagOfASpanNullsItsOwnAudio)
{
    const auto dense = test::makeDenseMusic (int64_t (30 * lowRate), 1, lowRate, 5);
    const auto voice = test::makeVoice (int64_t (30 * lowRate), 1, lowRate, 6);
    const auto plainMusic = test::makeMusic (int64_t (30 * lowRate), 1, lowRate, 5);
    constexpr int win = 3200;   // the refinement's 0.4 s windows at 8 kHz
    struct Case
    {
        const char* name;
        const juce::AudioBuffer<float>* source;
        int64_t at;
        int length;
        double delay;
        int coarseError;        // full-rate samples from the true whole-sample lag
        int factor;
        int noisyWindow;        // -1: none
        float keepInNoisy;      // how much of B stays under the noise there
        float quality;          // at least
    };
    const std::vector<Case> cases {
        // A loud other sound laid over A in one window: A explains that window
        // at the span's lag, but far less than the rest. Measured on it, the
        // fraction's residual is mostly the other sound and the fraction is
        // refused.
        { "a loud other sound over A in one window", &dense, 100000, 8 * win, 0.3, 2, 4, 1, 0.3f, 0.99f },
        { "a loud other sound over A in the first window", &dense, 100000, 8 * win, 0.3, -2, 4, 0, 0.3f, 0.99f },
        // A window of other audio alone, left out of the lag, must be left out
        // of the fraction too.
        { "a window of other audio among the first four", &dense, 100000, 8 * win, 0.3, 2, 4, 2, 0.0f, 0.99f },
        { "a window of other audio first", &dense, 100000, 8 * win, 0.3, -2, 4, 0, 0.0f, 0.99f },
        // A voice a fraction of a sample late: no whole-sample lag explains it
        // fully, and one a pitch period away reads almost as well as the true
        // one; the coarse lag is right and must stay.
        { "a voice a fraction late, right coarse lag", &voice, 108000, 8000, 0.3, 0, 7, -1, 1.0f, 0.95f },
        { "a voice a fraction late, coarse lag samples off", &voice, 108000, 8000, 0.3, 5, 7, -1, 1.0f, 0.95f },
        // A coarse lag a few samples past the whole-sample search's reach
        // (2 × factor + 2): the best lag within it is at its edge, and the
        // full-rate look finds the true one a few samples further on.
        { "dense music, coarse lag just past the reach", &dense, 100000, 8000, 0.0, 17, 7, -1, 1.0f, 0.99f },
        { "dense music, coarse lag past the reach", &dense, 100000, 8000, 0.0, -20, 7, -1, 1.0f, 0.99f },
        { "music, coarse lag past the reach", &plainMusic, 100000, 8000, 0.0, -25, 7, -1, 1.0f, 0.99f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto full = lateExcerpt (*c.source, c.at, c.delay, c.length);
        if (c.noisyWindow >= 0)
            overlayNoise (full, c.noisyWindow, win, c.keepInNoisy);
        const double truth = double (c.at) - c.delay;
        const auto r = refineSpan (full, 0, c.length, double (c.at + c.coarseError), c.factor);
        EXPECT_NEAR (r.offset, truth, 0.01);
        EXPECT_EQ (r.sign, 1.0f);
        EXPECT_GT (r.quality, c.quality);
    }
}

TEST (AlignmentGuards, AStretchBesideNewMaterialIsFoundAtItsOwnLag)
{
    // B: A to 20 s, 2.1 s of A from 20.985 s (a cut of 0.985 s), 5 s of
    // other music, then A again; or the other music first and the 2.1 s from
    // 30 s just before A resumes at 35 s. The coarse stage read the 2.1 s
    // as new with the insert, and, in 24 minutes of pieces whose other lags
    // took the candidates, no candidate held its lag: it is looked for
    // beside its matched neighbour, where that neighbour leaves off in A.
    const auto a = test::makeMusic (int64_t (60 * lowRate), 1, lowRate, 8);
    const auto other = test::makeMusic (int64_t (5 * lowRate), 1, lowRate, 9);
    const auto sec = [] (double s) { return int64_t (std::llround (s * lowRate)); };
    struct Case
    {
        const char* name;
        std::vector<test::Piece> b;
        Span unmatched, neighbour;
        int64_t bStart, bEnd, offset;       // of the stretch to be found
    };
    auto span = [] (int64_t from, int64_t to, bool matched, double offset)
    {
        Span s;
        s.bStart = from;
        s.bEnd = to;
        s.matched = matched;
        s.offset = offset;
        return s;
    };
    const std::vector<Case> cases {
        { "after its neighbour", { { &a, 0, sec (20) }, { &a, sec (20.985), sec (2.1) }, { &other, 0, sec (5) },
                                   { &a, sec (23.085), sec (30) } },
          span (sec (20), sec (27.1), false, 0.0), span (0, sec (20), true, 0.0), sec (20), sec (22.1), sec (0.985) },
        { "before its neighbour", { { &a, 0, sec (20) }, { &other, 0, sec (5) }, { &a, sec (30), sec (2.1) },
                                    { &a, sec (35), sec (20) } },
          span (sec (20), sec (27.1), false, 0.0), span (sec (27.1), sec (47.1), true, double (sec (35) - sec (27.1))),
          sec (25), sec (27.1), sec (30) - sec (25) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FullRate full;
        full.rate = lowRate;
        const auto b = test::join (c.b, 1);
        full.a.assign (a.getReadPointer (0), a.getReadPointer (0) + a.getNumSamples());
        full.b.assign (b.getReadPointer (0), b.getReadPointer (0) + b.getNumSamples());
        double gainMag = 0.0;
        const auto found = kvr::refine::stretchBeside (full, c.unmatched, c.neighbour, gainMag);
        ASSERT_TRUE (found.has_value());
        EXPECT_TRUE (found->matched);
        EXPECT_NEAR (found->offset, double (c.offset), 0.01);
        // To a tile of 0.2 s at the end away from the neighbour; the seams
        // are placed afterwards.
        EXPECT_NEAR (double (found->bStart), double (c.bStart), double (sec (0.2)));
        EXPECT_NEAR (double (found->bEnd), double (c.bEnd), double (sec (0.2)));
        EXPECT_NEAR (gainMag, 1.0, 1e-3);
    }
}

namespace
{
    // Where a stretch of B comes from: A at offset, or other audio (NAN).
    struct Placed
    {
        int64_t bStart, bEnd;
        double offset;
    };

    // Every stretch of A in B, 0.2 s in from its ends, at its own offset; the
    // ones that are not, for the failure message.
    std::string misplaced (const Alignment& result, const std::vector<Placed>& placed, double rate)
    {
        std::string problems;
        const auto guard = int64_t (0.2 * rate);
        for (const auto& p : placed)
        {
            if (std::isnan (p.offset))
                continue;
            int wrong = 0, probes = 0;
            for (int64_t q = p.bStart + guard; q < p.bEnd - guard; q += int64_t (rate / 20), ++probes)
            {
                const Span* s = result.spanAt (q);
                if (s == nullptr || std::abs (s->offset - p.offset) > 0.01)
                    ++wrong;
            }
            if (wrong > 0)
                problems += "[" + std::to_string (double (p.bStart) / rate) + ", " + std::to_string (double (p.bEnd) / rate)
                            + ") s: " + std::to_string (wrong) + " of " + std::to_string (probes) + " probes wrong\n";
        }
        return problems;
    }
}

TEST (AlignmentGuards, AMoveBesideALoudInsertIsFound)
{
    // B: A's first 40 s, 6 s of noise louder than the music, 3 s of A moved
    // from 50 s, then A from 40 s on. The moved 3 s are too short for a peak
    // of the whole-signal correlation, so the second search must find them;
    // they and the noise make one unexplained stretch, whose loudest blocks
    // are the noise. Each try must move on from the audio it has just tried,
    // or the passes run out inside the noise.
    constexpr double r = 16000.0;
    const auto sec = [] (double s) { return int64_t (s * r); };
    const auto a = test::makeMusic (sec (70), 1, r, 3);
    juce::AudioBuffer<float> noise (1, int (sec (6)));
    test::Rng rng (4);
    for (int i = 0; i < noise.getNumSamples(); ++i)
        noise.setSample (0, i, 0.5f * float (rng.gaussian()));

    const std::vector<test::Piece> pieces { { &a, 0, sec (40) }, { &noise, 0, sec (6) }, { &a, sec (50), sec (3) },
                                            { &a, sec (40), sec (10) }, { &a, sec (53), sec (17) } };
    std::vector<Placed> placed;
    int64_t at = 0;
    for (const auto& p : pieces)
    {
        placed.push_back ({ at, at + p.length, p.source == &a ? double (p.start - at) : NAN });
        at += p.length;
    }
    const auto result = align (*test::makeCapture (a, r), *test::makeCapture (test::join (pieces, 1), r), {});
    EXPECT_EQ (misplaced (result, placed, r), "");
}

TEST (AlignmentGuards, AMoveIsFoundWhereTheSearchCouldSpendItsTries)
{
    // B holds 2.5 or 3 s of A moved, too short for a peak of the whole-signal
    // correlation, so the second search must find them, with at most 40
    // tries and 10 passes.
    constexpr double r = 5000.0;
    const auto sec = [] (double s) { return int64_t (s * r); };
    struct Case
    {
        const char* name;
        double aSeconds;
        double quietIntro;          // seconds of A's start brought down to introLevel
        float introLevel;
        bool loudInsert;            // 6 s of loud noise before the moved 3 s
        int noisy;                  // stretches of B from 60 s on under noise, each
        double noisySeconds;        // this long, 2 s apart,
        float noiseLevel;           // this loud against B's average
    };
    const std::vector<Case> cases {
        // A's correlation with a block, normalised by A's energy under it,
        // is the FFT's rounding over almost nothing where A is near silence:
        // those lags outscore the moved block's own, unless left out.
        { "A opens 180 dB down", 60.0, 4.0, 1e-9f, false, 0, 0.0, 0.0f },
        // Stretches that their lag explains, but weakly: once their own best
        // lag is that lag, trying them again each pass spends the tries the
        // move beside the insert needs.
        { "eight long stretches under noise", 150.0, 0.0, 1.0f, true, 8, 10.0, 0.15f },
        // Short weak runs, each a few blocks at 0.9, could not pay for a
        // switch of the path: a try on each spends the budget.
        { "thirty-two short bursts of noise", 150.0, 0.0, 1.0f, true, 32, 1.0, 0.3f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto a = test::makeMusic (sec (c.aSeconds), 1, r, 3);
        for (int64_t i = 0; i < sec (c.quietIntro); ++i)
            a.setSample (0, int (i), a.getSample (0, int (i)) * c.introLevel);
        juce::AudioBuffer<float> noise (1, int (sec (6)));
        test::Rng rng (4);
        for (int i = 0; i < noise.getNumSamples(); ++i)
            noise.setSample (0, i, 0.5f * float (rng.gaussian()));

        const auto pieces = c.loudInsert
                                ? std::vector<test::Piece> { { &a, 0, sec (40) }, { &noise, 0, sec (6) },
                                                             { &a, sec (50), sec (3) }, { &a, sec (40), sec (10) },
                                                             { &a, sec (53), a.getNumSamples() - sec (53) } }
                                : std::vector<test::Piece> { { &a, sec (4), sec (36) }, { &a, sec (50), sec (2.5) },
                                                             { &a, sec (40), sec (10) },
                                                             { &a, sec (52.5), a.getNumSamples() - sec (52.5) } };
        std::vector<Placed> placed;
        int64_t at = 0;
        for (const auto& p : pieces)
        {
            placed.push_back ({ at, at + p.length, p.source == &a ? double (p.start - at) : NAN });
            at += p.length;
        }
        auto b = test::join (pieces, 1);
        double energy = 0.0;
        for (int i = 0; i < b.getNumSamples(); ++i)
            energy += double (b.getSample (0, i)) * double (b.getSample (0, i));
        const auto level = float (std::sqrt (energy / double (b.getNumSamples())));
        test::Rng hiss (5);
        for (int n = 0; n < c.noisy; ++n)
        {
            const auto from = sec (60.0 + n * (c.noisySeconds + 2.0));
            for (int64_t i = from; i < from + sec (c.noisySeconds); ++i)
                b.setSample (0, int (i), b.getSample (0, int (i)) + c.noiseLevel * level * float (hiss.gaussian()));
        }
        const auto result = align (*test::makeCapture (a, r), *test::makeCapture (b, r), {});
        EXPECT_EQ (misplaced (result, placed, r), "");
    }
}

TEST (AlignmentGuards, AMoveIsFoundWhereAEndsOnAHitThatBRepeats)
{
    // From 60 s on, bars of 4/4 at 120 bpm: the band rests a beat, then a
    // crash and a brass stab on the downbeat; A ends on a crash alone, cut
    // 0.3 s into it. B mutes the stabs five bars at a time and holds the move
    // beside the loud insert of the case above. A block of B that starts on a
    // crash matches A's last 0.3 s, normalised by A's energy there alone,
    // better than its own place, where A also holds the stab: a lag at which
    // the block overlaps A by a fifth. Taken for the block's best lag, it
    // makes each muted stretch look as if a better lag were still to be found
    // there, so that the stretch is tried again every pass, and the tries run
    // out before the move is found.
    constexpr double r = 5000.0;
    const auto sec = [] (double s) { return int64_t (std::llround (s * r)); };
    constexpr double bar = 2.0, firstBar = 60.0;
    constexpr int groups = 8, mutedBars = 5, bars = groups * (mutedBars + 1);
    auto band = test::makeMusic (sec (firstBar + bars * bar + 6.0), 1, r, 3);
    const int64_t n = band.getNumSamples();

    std::vector<float> crash (size_t (sec (0.4)));
    test::Rng rng (9);
    for (size_t i = 0; i < crash.size(); ++i)
        crash[i] = 0.4f * float (std::exp (-double (i) / r / 0.06) * rng.gaussian());
    // Struck hard, then held quietly to the next downbeat.
    std::vector<float> stab (size_t (sec (bar)));
    for (size_t i = 0; i < stab.size(); ++i)
    {
        const double t = double (i) / r;
        double chord = 0.0;
        for (const double f : { 311.0, 392.0, 466.0, 622.0 })
            chord += std::sin (2.0 * M_PI * f * t) + 0.5 * std::sin (4.0 * M_PI * f * t);
        stab[i] = float (0.32 * (std::exp (-t / 0.1) + 0.15 * std::exp (-t / 1.5)) * chord);
    }
    auto add = [] (juce::AudioBuffer<float>& x, const std::vector<float>& hit, int64_t at)
    {
        for (size_t i = 0; i < hit.size() && at + int64_t (i) < x.getNumSamples(); ++i)
            x.getWritePointer (0)[at + int64_t (i)] += hit[i];
    };
    auto restThenCrash = [&] (int64_t onset)
    {
        for (int64_t i = onset - sec (bar / 4); i < onset; ++i)
            band.setSample (0, int (i), 0.0f);
        add (band, crash, onset);
    };
    juce::AudioBuffer<float> a (1, int (n)), stabsMuted (1, int (n));
    a.clear();
    stabsMuted.clear();
    for (int j = 0; j < bars; ++j)
    {
        const int64_t onset = sec (firstBar + j * bar);
        restThenCrash (onset);
        add (a, stab, onset);
        if (j % (mutedBars + 1) == mutedBars)
            add (stabsMuted, stab, onset);
    }
    restThenCrash (n - sec (0.3));
    a.addFrom (0, 0, band, 0, 0, int (n));
    stabsMuted.addFrom (0, 0, band, 0, 0, int (n));
    const float gain = 0.9f / a.getMagnitude (0, 0, int (n));
    a.applyGain (gain);
    stabsMuted.applyGain (gain);

    juce::AudioBuffer<float> noise (1, int (sec (6)));
    test::Rng hiss (4);
    for (int i = 0; i < noise.getNumSamples(); ++i)
        noise.setSample (0, i, gain * 0.5f * float (hiss.gaussian()));
    const std::vector<test::Piece> pieces { { &a, 0, sec (40) }, { &noise, 0, sec (6) }, { &a, sec (50), sec (3) },
                                            { &a, sec (40), sec (10) }, { &stabsMuted, sec (53), n - sec (53) } };
    std::vector<Placed> placed;
    int64_t at = 0;
    for (const auto& p : pieces)
    {
        placed.push_back ({ at, at + p.length, p.source == &noise ? NAN : double (p.start - at) });
        at += p.length;
    }
    const auto result = align (*test::makeCapture (a, r), *test::makeCapture (test::join (pieces, 1), r), {});
    EXPECT_EQ (misplaced (result, placed, r), "") << test::describe (result, r);

    // Nothing of A is missing from B; the insert alone reads as new.
    EXPECT_TRUE (result.removed.empty()) << test::describe (result, r);
    std::vector<const Span*> unmatched;
    for (const auto& s : result.spans)
        if (! s.matched)
            unmatched.push_back (&s);
    ASSERT_EQ (unmatched.size(), 1u) << test::describe (result, r);
    EXPECT_NEAR (double (unmatched[0]->bStart), double (sec (40)), double (sec (0.01)));
    EXPECT_NEAR (double (unmatched[0]->bEnd), double (sec (46)), double (sec (0.01)));
}
