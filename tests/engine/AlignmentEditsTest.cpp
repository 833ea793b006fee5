// kvr::align on the most ordinary edit: a stretch cut out of A and, some
// seconds later, a short stretch put in, the joints crossfaded. Every stretch
// of B that is A unchanged must sit at its true offset and the cut must read
// as removed with its own length, on material that is hard for the search:
// drum samples repeated bit-identically on a grid over a loud bass (every bar
// is nearly a repeat of every other), and broadband music whose first
// seconds are quieter than the rest.

#include "engine/alignment/Alignment.h"
#include "engine/capture/CapturedAudio.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace kvr;
using namespace kvr::test;

namespace
{
    using kvr::test::rate;
    constexpr int64_t second = 48000;

    // One drum kit: each hit is one buffer, played bit-identically every
    // time, so bars of the same pattern are sample for sample the same.
    struct Kit
    {
        std::vector<float> kick, snare, hat;
    };

    Kit makeKit (uint64_t seed)
    {
        Rng rng (seed);
        Kit kit;
        const int64_t kickLen = int64_t (0.35 * rate), snareLen = int64_t (0.2 * rate), hatLen = int64_t (0.06 * rate);
        double phase = 0.0;
        for (int64_t i = 0; i < kickLen; ++i)
        {
            const double t = double (i) / rate;
            phase += (48.0 + 110.0 * std::exp (-t / 0.025)) / rate;
            kit.kick.push_back (float (0.9 * std::exp (-t / 0.09) * std::sin (2.0 * M_PI * phase)));
        }
        double low = 0.0;
        phase = 0.0;
        for (int64_t i = 0; i < snareLen; ++i)
        {
            const double t = double (i) / rate;
            phase += 185.0 / rate;
            low += 0.45 * (rng.uniform (-1.0, 1.0) - low);
            kit.snare.push_back (float (std::exp (-t / 0.05) * (0.35 * std::sin (2.0 * M_PI * phase) + 0.5 * low)));
        }
        double previous = 0.0;
        for (int64_t i = 0; i < hatLen; ++i)
        {
            const double t = double (i) / rate;
            const double w = rng.uniform (-1.0, 1.0);
            kit.hat.push_back (float (0.4 * std::exp (-t / 0.02) * (w - 0.5 * previous)));
            previous = w;
        }
        return kit;
    }

    void addHit (juce::AudioBuffer<float>& out, const std::vector<float>& hit, int64_t at, float left, float right)
    {
        const int64_t n = std::min<int64_t> (int64_t (hit.size()), out.getNumSamples() - at);
        for (int64_t i = 0; i < n; ++i)
        {
            out.getWritePointer (0)[at + i] += left * hit[size_t (i)];
            out.getWritePointer (1)[at + i] += right * hit[size_t (i)];
        }
    }

    // A loop piece in stereo: one bar of kick, snare and hats on a grid of
    // whole samples, the same in every bar, over a loud bass line whose notes
    // change from bar to bar, and a quiet chord pad.
    juce::AudioBuffer<float> makeLoop (int64_t n, double bpm, const Kit& kit, uint64_t seed, double bass = 0.15)
    {
        juce::AudioBuffer<float> out (2, int (n));
        out.clear();
        const auto beat = int64_t (std::llround (60.0 / bpm * rate));
        const int64_t sixteenth = beat / 4;
        for (int64_t bar = 0; bar * 4 * beat < n; ++bar)
        {
            const int64_t at = bar * 4 * beat;
            for (const int s : { 0, 6, 8 })
                addHit (out, kit.kick, at + s * sixteenth, 0.8f, 0.8f);
            for (const int s : { 4, 12 })
                addHit (out, kit.snare, at + s * sixteenth, 1.2f, 1.5f);
            for (int s = 0; s < 16; s += 2)
                addHit (out, kit.hat, at + s * sixteenth, 2.1f, 1.35f);
        }

        Rng rng (seed);
        double phase = 0.0;
        for (int64_t start = 0; start < n; start += beat)
        {
            const double f0 = 41.2 * std::pow (2.0, std::floor (rng.uniform (0.0, 12.0)) / 12.0);
            const double padF = 220.0 * std::pow (2.0, std::floor (rng.uniform (0.0, 12.0)) / 12.0);
            const double amp = bass * rng.uniform (0.8, 1.2);
            for (int64_t i = 0; i < beat && start + i < n; ++i)
            {
                phase += f0 / rate;
                const double env = std::min ({ 1.0, double (i) / 200.0, double (beat - i) / 800.0 });
                const double bass = amp * env * (std::sin (2.0 * M_PI * phase) + 0.3 * std::sin (4.0 * M_PI * phase));
                const double t = double (start + i) / rate;
                const double pad = 0.04 * env * (std::sin (2.0 * M_PI * padF * t) + std::sin (2.0 * M_PI * padF * 1.26 * t));
                out.getWritePointer (0)[start + i] += float (bass + pad);
                out.getWritePointer (1)[start + i] += float (bass - pad);
            }
        }
        out.applyGain (0.5f / std::max (1e-6f, out.getMagnitude (0, int (n))));
        return out;
    }

    // Music built from loops, as game music is: a section of some bars (the
    // loop piece's drums on its bass line) rendered once and played again and
    // again bit-identically, with a small variation (a quiet lead note
    // somewhere in the bar) in some of the bars. Each stretch is then a near
    // repeat of the stretch a section away, and only the variations tell the
    // stretch itself from its repeats.
    juce::AudioBuffer<float> makeLoopPiece (int64_t n, double bpm, int barsPerSection, const Kit& kit, uint64_t seed)
    {
        const auto beat = int64_t (std::llround (60.0 / bpm * rate));
        const int64_t bar = 4 * beat, sectionLength = barsPerSection * bar;
        const auto section = makeLoop (sectionLength, bpm, kit, seed, 0.2);

        juce::AudioBuffer<float> out (2, int (n));
        out.clear();
        for (int64_t at = 0; at < n; at += sectionLength)
            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, int (at), section, c, 0, int (std::min (sectionLength, n - at)));

        Rng rng (seed + 1);
        for (int64_t at = 0; at < n; at += bar)
        {
            if (rng.uniform (0.0, 1.0) < 0.7)
                continue;
            const int64_t from = at + int64_t (std::floor (rng.uniform (0.0, 16.0))) * (beat / 4);
            const double f = 440.0 * std::pow (2.0, std::floor (rng.uniform (0.0, 24.0)) / 12.0);
            const double amp = rng.uniform (0.03, 0.06);
            for (int64_t i = 0; i < beat && from + i < n; ++i)
            {
                const double t = double (i) / rate;
                const float v = float (amp * std::exp (-t / 0.15) * std::sin (2.0 * M_PI * f * t));
                out.getWritePointer (0)[from + i] += v;
                out.getWritePointer (1)[from + i] += 0.7f * v;
            }
        }
        return out;
    }

    // Recorded-like broadband music: a dense mix over a noise floor whose first
    // introLength samples play quieter by introGain.
    juce::AudioBuffer<float> makeRecorded (int64_t n, int64_t introLength, float introGain, uint64_t seed)
    {
        auto out = makeDenseMusic (n, 2, rate, seed);
        const auto drums = makeMusic (n, 2, rate, seed + 1);
        Rng rng (seed + 2);
        for (int c = 0; c < 2; ++c)
        {
            float* x = out.getWritePointer (c);
            const float* d = drums.getReadPointer (c);
            for (int64_t i = 0; i < n; ++i)
            {
                const float g = i < introLength ? introGain : 1.0f;
                x[i] = g * (0.6f * x[i] + 0.5f * d[i]) + 0.002f * float (rng.gaussian());
            }
        }
        return out;
    }

    // x with silence samples of digital silence in front.
    juce::AudioBuffer<float> afterSilence (const juce::AudioBuffer<float>& x, int64_t silence)
    {
        juce::AudioBuffer<float> out (x.getNumChannels(), int (silence) + x.getNumSamples());
        out.clear();
        for (int c = 0; c < x.getNumChannels(); ++c)
            out.copyFrom (c, int (silence), x, c, 0, x.getNumSamples());
        return out;
    }

    juce::AudioBuffer<float> makeNoise (int64_t n, float level, uint64_t seed)
    {
        juce::AudioBuffer<float> out (2, int (n));
        Rng rng (seed);
        for (int c = 0; c < 2; ++c)
            for (int64_t i = 0; i < n; ++i)
                out.getWritePointer (c)[i] = level * float (rng.gaussian());
        return out;
    }

    struct Stretch
    {
        int64_t bStart, bEnd;
        double offset;
    };

    // A with cutLength samples cut out at cutAt and insertLength samples of
    // insert (from insertFrom) put in before A's sample insertAt.
    struct Edit
    {
        juce::AudioBuffer<float> b;
        std::vector<Stretch> unchanged;
    };

    Edit cutThenInsert (const juce::AudioBuffer<float>& a, int64_t cutAt, int64_t cutLength,
                        const juce::AudioBuffer<float>* insert, int64_t insertFrom, int64_t insertAt,
                        int64_t insertLength, int64_t fade)
    {
        const int64_t n = a.getNumSamples();
        Edit e;
        std::vector<Piece> pieces { { &a, 0, cutAt } };
        e.unchanged.push_back ({ 0, cutAt, 0.0 });
        if (insert == nullptr)
        {
            pieces.push_back ({ &a, cutAt + cutLength, n - cutAt - cutLength });
            e.unchanged.push_back ({ cutAt, n - cutLength, double (cutLength) });
        }
        else
        {
            pieces.push_back ({ &a, cutAt + cutLength, insertAt - cutAt - cutLength });
            pieces.push_back ({ insert, insertFrom, insertLength });
            pieces.push_back ({ &a, insertAt, n - insertAt });
            e.unchanged.push_back ({ cutAt, insertAt - cutLength, double (cutLength) });
            e.unchanged.push_back ({ insertAt - cutLength + insertLength, n - cutLength + insertLength,
                                     double (cutLength - insertLength) });
        }
        e.b = crossfaded (pieces, fade);
        return e;
    }

    std::shared_ptr<const CapturedAudio> captureOf (const juce::AudioBuffer<float>& x)
    {
        return makeCapture (x, rate);
    }

    // What went wrong with each unchanged stretch, for the failure message:
    // the probes that sit in no matched span or at another offset.
    std::string misalignments (const Alignment& result, const Edit& edit, int64_t guard)
    {
        std::string problems;
        for (const auto& s : edit.unchanged)
        {
            int wrong = 0, probes = 0;
            std::string first;
            for (int64_t q = s.bStart + guard; q < s.bEnd - guard; q += second / 20, ++probes)
            {
                const Span* span = result.spanAt (q);
                if (span != nullptr && std::abs (span->offset - s.offset) <= 0.01)
                    continue;
                if (wrong++ == 0)
                    first = " first at " + std::to_string (double (q) / rate) + " s: "
                            + (span == nullptr ? std::string ("new in B") : "offset " + std::to_string (span->offset));
            }
            if (wrong > 0)
                problems += "[" + std::to_string (double (s.bStart) / rate) + ", " + std::to_string (double (s.bEnd) / rate)
                            + ") s at " + std::to_string (s.offset) + ": " + std::to_string (wrong) + " of "
                            + std::to_string (probes) + " probes wrong," + first + "\n";
        }
        return problems;
    }

}

namespace
{
    // The material, made once for the suite: a minute of each piece and the
    // sources of the inserts.
    struct Material
    {
        Kit kit = makeKit (5);
        juce::AudioBuffer<float> loop = makeLoop (60 * second, 120.0, kit, 21);
        juce::AudioBuffer<float> otherLoop = makeLoop (10 * second, 123.0, kit, 22);
        juce::AudioBuffer<float> recorded = makeRecorded (60 * second, 20 * second, 0.25f, 31);
        juce::AudioBuffer<float> otherRecorded = makeRecorded (10 * second, 0, 1.0f, 41);
        juce::AudioBuffer<float> noise = makeNoise (10 * second, 0.1f, 51);
        juce::AudioBuffer<float> loopPiece = makeLoopPiece (60 * second, 127.0, 7, kit, 61);
        juce::AudioBuffer<float> silentIntro = afterSilence (makeRecorded (59 * second, 10 * second, 0.1f, 71), 36000);
    };

    const Material& pieces()
    {
        static const Material m;
        return m;
    }

    enum class Source { loop, recorded, loopPiece, silentIntro };
    enum class Insert { none, samePiece, otherPiece, noise };
}

TEST (AlignEdits, UnchangedAudioSitsAtItsTrueOffsetAroundACutAndAnInsert)
{
    struct Case
    {
        const char* name;
        Source piece;
        int64_t cutAt, cut;
        Insert insert;
        int64_t insertFrom, insertAt, insertLength;
        int64_t fade;
        bool insertIsNew = false;   // the insert must read as new in B, nothing else
    };
    // Positions in samples at 48 kHz. On the loop every bar repeats every
    // other bar's drums, so the stretch between the edits is also explained,
    // less well, at other bars; the recorded piece plays its first 20 s 12 dB
    // quieter, so that its own lag is no peak of the whole-signal correlation.
    const std::vector<Case> cases {
        { "loop, noise inserted", Source::loop, 1299330, 39689, Insert::noise, 110481, 1791432, 60500, 16 },
        { "loop, another bar of itself inserted", Source::loop, 1105574, 39957, Insert::samePiece, 58247, 1504740, 102031, 480 },
        { "loop, a piece of the same kit inserted", Source::loop, 791263, 30108, Insert::otherPiece, 251174, 1278458, 99400, 240 },
        { "quiet intro, cut only", Source::recorded, 720000, 47520, Insert::none, 0, 0, 0, 16 },
        { "quiet intro, cut only, longer fade", Source::recorded, 936000, 47520, Insert::none, 0, 0, 0, 128 },
        { "quiet intro, another piece inserted", Source::recorded, 988570, 27916, Insert::otherPiece, 146886, 1400251, 64066, 16 },
        { "quiet intro, a stretch of itself inserted", Source::recorded, 892968, 24222, Insert::samePiece, 139284, 1318745, 99256, 240 },
        { "quiet intro, noise inserted", Source::recorded, 803593, 41354, Insert::noise, 222855, 1300712, 132406, 480 },
        // Bars of the loop piece repeat bit-identically but for small
        // variations: the unchanged audio must take its own place, not a
        // repeat a phrase away that explains its blocks as well.
        { "loop piece, 1.1 s cut then 3 s of noise", Source::loopPiece, 1300000, 52804, Insert::noise, 100000, 2000000, 144000, 16, true },
        { "loop piece, 1.1 s cut then 5 s of another piece", Source::loopPiece, 1300000, 52803, Insert::otherPiece, 0, 2000000, 240000, 240, true },
        // 2.1 s of unchanged audio between the edits: too short for a run of
        // its own in the coarse stage.
        { "2.1 s between a 0.985 s cut and a 5 s insert", Source::recorded, 1000000, 47283, Insert::otherPiece, 0, 1148083, 240000, 16, true },
        // 0.75 s of the quiet intro between digital silence and the cut.
        { "0.79 s cut right after digital silence", Source::silentIntro, 72000, 37920, Insert::none, 0, 0, 0, 16 },
    };

    const auto& m = pieces();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto& a = c.piece == Source::loop        ? m.loop
                        : c.piece == Source::loopPiece ? m.loopPiece
                        : c.piece == Source::silentIntro ? m.silentIntro
                                                         : m.recorded;
        const juce::AudioBuffer<float>* insert = nullptr;
        switch (c.insert)
        {
            case Insert::none: break;
            case Insert::samePiece: insert = &a; break;
            case Insert::otherPiece: insert = c.piece == Source::loop ? &m.otherLoop : &m.otherRecorded; break;
            case Insert::noise: insert = &m.noise; break;
        }
        const auto edit = cutThenInsert (a, c.cutAt, c.cut, insert, c.insertFrom, c.insertAt, c.insertLength, c.fade);
        const auto result = align (*captureOf (a), *captureOf (edit.b), {});

        // Away from the joints (the fade, and 50 ms in which a seam may settle
        // on a chance likeness of the two sides) every probe of an unchanged
        // stretch sits in a matched span at the stretch's own offset.
        EXPECT_EQ (misalignments (result, edit, c.fade / 2 + second / 20), "") << describe (result, rate);

        // Every row runs, whatever an earlier one found.
        EXPECT_EQ (result.removed.size(), 1u) << describe (result, rate);
        if (result.removed.size() == 1u)
        {
            EXPECT_FALSE (result.removed[0].atEdge);
            EXPECT_NEAR (double (result.removed[0].aEnd - result.removed[0].aStart), double (c.cut), 1.0);
        }

        // Nothing else reads as new in B than an insert long enough to; that
        // one does, from its start to its end give or take the fade and 50 ms.
        std::vector<const Span*> unmatched;
        for (const auto& s : result.spans)
            if (! s.matched)
                unmatched.push_back (&s);
        if (c.insertIsNew)
        {
            EXPECT_EQ (unmatched.size(), 1u) << describe (result, rate);
            const int64_t bStart = c.insertAt - c.cut;
            if (unmatched.size() == 1u)
            {
                EXPECT_NEAR (double (unmatched[0]->bStart), double (bStart), double (c.fade + second / 20));
                EXPECT_NEAR (double (unmatched[0]->bEnd), double (bStart + c.insertLength), double (c.fade + second / 20));
            }
        }
        else if (c.insert == Insert::none)
        {
            EXPECT_TRUE (unmatched.empty()) << describe (result, rate);
        }
    }
}

TEST (AlignEdits, ASecondOfAnHourIsFoundAtItsPlace)
{
    // B is one second of an hour of 8 kHz mono: the coarse rate is then
    // about 1.1 kHz (a factor of 7) and B a single block. On the dense mix the
    // whole-signal correlation spends its peaks on chance likenesses, and a
    // plain correlation of the block peaks where A is loud; an excerpt that
    // starts off the decimation grid scores less at its own coarse lag than
    // a chance likeness some tens of coarse samples away. On the voice the
    // coarse rate keeps little more than fundamentals, whose correlation has
    // an extremum of the other sign half a period from the true one.
    //
    // Each place costs an hour's alignment, so the places are those where the
    // search went astray: off the grid of 7, the dense mix's excerpts at
    // 11111111 and 25000000 went to a likeness 1039 and 3950 samples on, the
    // voice's at half the hour 19 samples (half a period) on. Excerpts on the
    // grid, and at other places off it, were found at their places also
    // where these were not.
    constexpr double r = 8000.0;
    const auto hour = int64_t (3600 * r);
    struct Case
    {
        const char* name;
        juce::AudioBuffer<float> (*make) (int64_t, int, double, uint64_t);
        uint64_t seed;
        std::vector<int64_t> places;
    };
    const std::vector<Case> cases {
        { "dense mix", makeDenseMusic, 5, { 11111111, 25000000 } },
        { "voice", makeVoice, 6, { hour / 2 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The capture holds the hour's one copy.
        const auto captureA = makeCapture (c.make (hour, 1, r, c.seed), r);
        for (const int64_t at : c.places)
        {
            SCOPED_TRACE (at);
            juce::AudioBuffer<float> b (1, int (r));
            b.copyFrom (0, 0, captureA->audio, 0, int (at), b.getNumSamples());

            const auto result = align (*captureA, *makeCapture (std::move (b), r), {});
            ASSERT_EQ (result.spans.size(), 1u) << describe (result, r);
            EXPECT_TRUE (result.spans[0].matched);
            EXPECT_EQ (result.spans[0].offset, double (at)) << describe (result, r);
            EXPECT_EQ (result.spans[0].gain, 1.0f);
            EXPECT_EQ (result.polarity, 1);
            EXPECT_EQ (result.numEdits(), 0);
        }
    }
}
