// kvr::align on the kinds of material that users compare and that are hard
// for it because they repeat themselves: songs built from loops, whose bars
// are bit-identical within a section and whose sections share layers, so that
// every lag landing on a like bar nulls a stretch as well as its own; and
// dialogue, lines over a room tone whose pauses are cut. Whatever lag the
// alignment takes for a stretch, A rendered onto B through it must null B
// there, no stretch may map outside A, and the edits must read as what they
// are. The material is made in the test.

#include "engine/alignment/AlignedReader.h"
#include "engine/alignment/Alignment.h"
#include "engine/capture/CapturedAudio.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace kvr;
using namespace kvr::test;

namespace
{
    constexpr double songRate = 22050.0;

    // A layer of a loop-built song: one bar of stereo, played bit-identically
    // in every bar of a section that holds it; a one-shot or a phrase is
    // longer than a bar and plays once from the start of its bar.
    struct Sound
    {
        std::vector<float> left, right;
    };

    void addTone (Sound& s, int64_t at, double seconds, double f0, double f1, double level, double decay, double pan,
                  double rate)
    {
        const auto n = int64_t (seconds * rate);
        if (int64_t (s.left.size()) < at + n)
        {
            s.left.resize (size_t (at + n), 0.0f);
            s.right.resize (size_t (at + n), 0.0f);
        }
        double phase = 0.0;
        for (int64_t i = 0; i < n; ++i)
        {
            const double t = double (i) / rate;
            phase += (f1 + (f0 - f1) * std::exp (-t / 0.03)) / rate;
            const double v = level * std::exp (-t / decay) * std::min (1.0, double (i) / 40.0)
                             * (std::sin (2.0 * M_PI * phase) + 0.3 * std::sin (6.0 * M_PI * phase));
            s.left[size_t (at + i)] += float (v * (1.0 - pan));
            s.right[size_t (at + i)] += float (v * (1.0 + pan));
        }
    }

    void addNoise (Sound& s, int64_t at, double seconds, double level, double decay, double smooth, double pan,
                   uint64_t seed, double rate)
    {
        const auto n = int64_t (seconds * rate);
        if (int64_t (s.left.size()) < at + n)
        {
            s.left.resize (size_t (at + n), 0.0f);
            s.right.resize (size_t (at + n), 0.0f);
        }
        Rng rng (seed);
        double low = 0.0;
        for (int64_t i = 0; i < n; ++i)
        {
            const double t = double (i) / rate;
            low += smooth * (rng.gaussian() - low);
            const double v = level * std::exp (-t / decay) * low;
            s.left[size_t (at + i)] += float (v * (1.0 - pan));
            s.right[size_t (at + i)] += float (v * (1.0 + pan));
        }
    }

    // The layers of the two songs, each at its own seed.
    enum class Kind { kick, beat, hats, hatsOff, snare, bass, bassLine, synth, stabs, arp };

    Sound makeLayer (Kind kind, int64_t bar, uint64_t seed, double rate)
    {
        Sound s;
        s.left.assign (size_t (bar), 0.0f);
        s.right.assign (size_t (bar), 0.0f);
        const int64_t beat = bar / 4, eighth = bar / 8, sixteenth = bar / 16;
        Rng rng (seed);
        auto note = [&rng] (double base) { return base * std::pow (2.0, std::floor (rng.uniform (0.0, 12.0)) / 12.0); };
        switch (kind)
        {
            case Kind::kick:
                for (int b = 0; b < 4; ++b)
                    addTone (s, b * beat, 0.3, 150.0, 50.0, 0.9, 0.08, 0.0, rate);
                break;
            case Kind::beat:
                for (int b = 0; b < 4; ++b)
                    addTone (s, b * beat, 0.3, 170.0, 45.0, 0.8, 0.07, 0.0, rate);
                for (int e = 0; e < 8; ++e)
                    addNoise (s, e * eighth, 0.06, 0.25, 0.015, 0.9, 0.3, seed + uint64_t (e), rate);
                for (const int b : { 1, 3 })
                    addNoise (s, b * beat, 0.2, 0.5, 0.05, 0.4, -0.1, seed + 10 + uint64_t (b), rate);
                break;
            case Kind::hats:
                for (int e = 0; e < 8; ++e)
                    addNoise (s, e * eighth, 0.05, 0.12, 0.012, 0.95, 0.4, seed + uint64_t (e), rate);
                break;
            case Kind::hatsOff:
                for (int e = 0; e < 8; ++e)
                    addNoise (s, e * eighth + sixteenth, 0.08, 0.15, 0.02, 0.9, -0.4, seed + uint64_t (e), rate);
                break;
            case Kind::snare:
                for (const int b : { 1, 3 })
                {
                    addNoise (s, b * beat, 0.2, 0.45, 0.05, 0.5, 0.1, seed + uint64_t (b), rate);
                    addTone (s, b * beat, 0.15, 200.0, 185.0, 0.2, 0.04, 0.1, rate);
                }
                break;
            case Kind::bass:
            case Kind::bassLine:
                for (int e = 0; e < 8; ++e)
                {
                    const double f = note (kind == Kind::bass ? 41.2 : 55.0);
                    addTone (s, e * eighth, double (eighth) / rate, f, f, 0.5, 0.12, 0.0, rate);
                }
                break;
            case Kind::synth:
            case Kind::stabs:
                for (int e = 1; e < 8; e += 2)
                {
                    const double f = note (kind == Kind::synth ? 220.0 : 330.0);
                    for (const double ratio : { 1.0, 1.26, 1.5 })
                        addTone (s, e * eighth, 0.2, f * ratio, f * ratio, kind == Kind::synth ? 0.3 : 0.1, 0.08,
                                 0.5 - rng.uniform (0.0, 1.0), rate);
                }
                break;
            case Kind::arp:
                for (int x = 0; x < 16; ++x)
                {
                    const double f = note (440.0);
                    addTone (s, x * sixteenth, double (sixteenth) / rate, f, f, 0.4, 0.05, 0.3, rate);
                }
                break;
        }
        s.left.resize (size_t (bar));
        s.right.resize (size_t (bar));
        return s;
    }

    // A one-shot (an effect of 1.5 to 3 s) or a phrase of a lead instrument.
    Sound makeShot (int which, uint64_t seed, double rate)
    {
        Sound s;
        Rng rng (seed);
        switch (which % 4)
        {
            case 0: addNoise (s, 0, 2.5, 0.6, 0.8, 0.05, -0.3, seed, rate); break;                     // a sweep
            case 1: addNoise (s, 0, 2.0, 1.0, 0.4, 0.3, 0.2, seed, rate); break;                       // an explosion
            case 2: addTone (s, 0, 1.5, 900.0, 120.0, 0.4, 0.6, 0.4, rate); break;                     // a warp
            default:                                                                                   // a phrase
                for (int k = 0; k < 12; ++k)
                {
                    const double f = 262.0 * std::pow (2.0, std::floor (rng.uniform (0.0, 12.0)) / 12.0);
                    addTone (s, int64_t (k * 0.25 * rate), 0.3, f, f, 0.35, 0.2, -0.2, rate);
                }
                break;
        }
        return s;
    }

    struct Section
    {
        int bars;
        std::vector<Kind> layers;
    };

    struct Shot
    {
        int bar;
        int which;
        float gain;
    };

    // Bars of a section are the sums of its layers, at half gain each, and
    // bit-identical; the one-shots are added after, from their bars on.
    juce::AudioBuffer<float> makeSong (double barSeconds, const std::vector<Section>& sections,
                                       const std::vector<Shot>& shots, uint64_t seed, int64_t& bar)
    {
        bar = int64_t (std::llround (barSeconds * songRate));
        int total = 0;
        for (const auto& s : sections)
            total += s.bars;
        juce::AudioBuffer<float> out (2, int (total * bar));
        out.clear();
        int at = 0;
        for (const auto& section : sections)
        {
            std::vector<float> left (size_t (bar), 0.0f), right (size_t (bar), 0.0f);
            for (const Kind kind : section.layers)
            {
                const auto layer = makeLayer (kind, bar, seed * 100 + uint64_t (kind), songRate);
                for (size_t i = 0; i < size_t (bar); ++i)
                {
                    left[i] += 0.5f * layer.left[i];
                    right[i] += 0.5f * layer.right[i];
                }
            }
            for (int k = 0; k < section.bars; ++k, ++at)
            {
                out.copyFrom (0, int (at * bar), left.data(), int (bar));
                out.copyFrom (1, int (at * bar), right.data(), int (bar));
            }
        }
        for (const auto& shot : shots)
        {
            const auto sound = makeShot (shot.which, seed * 1000 + uint64_t (shot.bar), songRate);
            const int64_t from = shot.bar * bar;
            const auto n = std::min<int64_t> (int64_t (sound.left.size()), out.getNumSamples() - from);
            out.addFrom (0, int (from), sound.left.data(), int (n), shot.gain);
            out.addFrom (1, int (from), sound.right.data(), int (n), shot.gain);
        }
        return out;
    }

    // Song 1: 48 bars of 2.658 s; a kick alone, then hats, a bass and a
    // snare come and go in sections of 4 to 12 bars, one-shots every 6 to 8
    // bars and a phrase on three bars.
    juce::AudioBuffer<float> songOne (int64_t& bar)
    {
        using K = Kind;
        return makeSong (2.658,
                         { { 4, { K::kick } },
                           { 8, { K::kick, K::hats } },
                           { 8, { K::kick, K::hats, K::bass } },
                           { 8, { K::kick, K::hatsOff, K::bass, K::snare } },
                           { 4, { K::hatsOff, K::bassLine } },
                           { 12, { K::kick, K::hats, K::bassLine, K::snare } },
                           { 4, { K::kick, K::hatsOff } } },
                         { { 8, 2, 0.2f }, { 16, 0, 0.2f }, { 24, 1, 0.2f }, { 30, 2, 0.2f }, { 36, 0, 0.2f },
                           { 42, 1, 0.2f }, { 13, 3, 0.25f }, { 33, 3, 0.25f }, { 38, 3, 0.25f } },
                         1, bar);
    }

    // Song 2: 36 bars of 3.952 s, a full beat, a bass line and synths, the
    // last section holding the layers of the third again.
    juce::AudioBuffer<float> songTwo (int64_t& bar)
    {
        using K = Kind;
        return makeSong (3.952,
                         { { 4, { K::beat } },
                           { 8, { K::beat, K::bass } },
                           { 8, { K::beat, K::bass, K::synth } },
                           { 4, { K::bass, K::stabs } },
                           { 8, { K::beat, K::stabs, K::bassLine } },
                           { 4, { K::beat, K::bass, K::synth, K::arp } } },
                         { { 4, 2, 0.2f }, { 12, 1, 0.2f }, { 20, 2, 0.2f }, { 28, 0, 0.2f }, { 10, 3, 0.25f },
                           { 26, 3, 0.25f }, { 30, 3, 0.25f } },
                         2, bar);
    }

    // A stretch of B that is A's own audio.
    struct Unchanged
    {
        int64_t bStart, bEnd, aStart;
    };

    // B as stretches of A one after another, hard joined, and which stretch
    // of B each is.
    struct Edited
    {
        juce::AudioBuffer<float> b;
        std::vector<Unchanged> unchanged;
    };

    Edited rearranged (const juce::AudioBuffer<float>& a, const std::vector<std::pair<int64_t, int64_t>>& stretches)
    {
        std::vector<Piece> pieces;
        Edited e;
        int64_t at = 0;
        for (const auto& [from, to] : stretches)
        {
            pieces.push_back ({ &a, from, to - from });
            e.unchanged.push_back ({ at, at + to - from, from });
            at += to - from;
        }
        e.b = join (pieces, a.getNumChannels());
        return e;
    }

    // The tiles of 0.2 s of each unchanged stretch, 50 ms in from its ends,
    // where A rendered onto B does not null B to 30 dB; near-silent tiles
    // (under 0.003 of the loudest tile's rms) are not judged. What failed,
    // for the message.
    std::string unnulled (const juce::AudioBuffer<float>& a, const Edited& e, const Alignment& alignment, double rate)
    {
        const int64_t n = e.b.getNumSamples();
        const int channels = e.b.getNumChannels();
        juce::AudioBuffer<float> render (channels, int (n));
        const AlignedReader reader (makeCapture (a, rate), channels, std::make_shared<const Alignment> (alignment), 1.0f);
        std::vector<float> work;
        reader.read (0, int (n), render.getArrayOfWritePointers(), channels, work);

        const auto tile = int64_t (0.2 * rate), guard = int64_t (0.05 * rate);
        auto energy = [&] (const juce::AudioBuffer<float>& x, int64_t from, const juce::AudioBuffer<float>* less)
        {
            double sum = 0.0;
            for (int c = 0; c < channels; ++c)
                for (int64_t i = from; i < from + tile; ++i)
                {
                    const double d = double (x.getSample (c, int (i))) - (less ? less->getSample (c, int (i)) : 0.0);
                    sum += d * d;
                }
            return sum;
        };
        double loudest = 0.0;
        for (int64_t at = 0; at + tile <= n; at += tile)
            loudest = std::max (loudest, energy (e.b, at, nullptr));

        std::string problems;
        for (const auto& u : e.unchanged)
        {
            int failed = 0, judged = 0;
            std::string first;
            for (int64_t at = u.bStart + guard; at + tile <= u.bEnd - guard; at += tile)
            {
                const double eb = energy (e.b, at, nullptr);
                if (eb < 1e-5 * loudest)
                    continue;
                ++judged;
                const double left = energy (e.b, at, &render);
                if (left <= 1e-3 * eb)
                    continue;
                if (failed++ == 0)
                    first = " first at " + std::to_string (double (at) / rate) + " s, "
                            + std::to_string (10.0 * std::log10 (left / eb)) + " dB";
            }
            if (failed > 0)
                problems += "B [" + std::to_string (double (u.bStart) / rate) + ", " + std::to_string (double (u.bEnd) / rate)
                            + ") s: " + std::to_string (failed) + " of " + std::to_string (judged) + " tiles do not null;"
                            + first + "\n";
        }
        return problems;
    }

    int unmatchedSpans (const Alignment& alignment)
    {
        int count = 0;
        for (const auto& s : alignment.spans)
            count += s.matched ? 0 : 1;
        return count;
    }

    int innerRemoved (const Alignment& alignment)
    {
        int count = 0;
        for (const auto& r : alignment.removed)
            count += r.atEdge ? 0 : 1;
        return count;
    }
}

TEST (AlignRealCases, LoopBuiltSongsNullWhereverTheirBarsAreCutRepeatedOrMoved)
{
    int64_t bar1 = 0, bar2 = 0;
    const auto one = songOne (bar1);
    const auto two = songTwo (bar2);
    struct Case
    {
        const char* name;
        const juce::AudioBuffer<float>* song;
        int64_t bar;
        std::vector<std::pair<int, int>> bars;     // B as runs of A's bars, [first, last)
        int removed;                               // parts of A listed as removed
        int cutBars = 1;                           // the length of each, in bars
    };
    // Bars counted from 0. The coarse stage reads every bar of a section as
    // well at the lag of any other: a cut can land a section early, a run can
    // take a lag that only a one-shot or a section's edge tells from its own.
    const std::vector<Case> cases {
        { "song 2, a bar cut among bars that quiet phrases alone tell apart", &two, bar2, { { 0, 25 }, { 26, 36 } }, 1 },
        { "song 1, a bar cut inside a run of identical bars", &one, bar1, { { 0, 6 }, { 7, 48 } }, 1 },
        { "song 1, a bar with a one-shot cut", &one, bar1, { { 0, 24 }, { 25, 48 } }, 1 },
        { "song 1, two bars cut across the first section's edge", &one, bar1, { { 0, 3 }, { 5, 48 } }, 1, 2 },
        { "song 1, a bar with a one-shot played twice", &one, bar1, { { 0, 17 }, { 16, 48 } }, 0 },
        { "song 1, a bar with a one-shot moved to after bar 40", &one, bar1,
          { { 0, 24 }, { 25, 41 }, { 24, 25 }, { 41, 48 } }, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<std::pair<int64_t, int64_t>> stretches;
        for (const auto& [first, last] : c.bars)
            stretches.emplace_back (first * c.bar, last * c.bar);
        const auto edited = rearranged (*c.song, stretches);
        const auto result = align (*makeCapture (*c.song, songRate), *makeCapture (edited.b, songRate), {});

        EXPECT_EQ (unnulled (*c.song, edited, result, songRate), "") << describe (result, songRate);
        EXPECT_EQ (innerRemoved (result), c.removed) << describe (result, songRate);
        for (const auto& r : result.removed)
            if (! r.atEdge)
                EXPECT_NEAR (double (r.aEnd - r.aStart), double (c.cutBars * c.bar), 1.0) << describe (result, songRate);
        EXPECT_EQ (unmatchedSpans (result), 0) << describe (result, songRate);
    }
}

namespace
{
    // One line of speech: syllables of 0.12 to 0.3 s, each a voiced sound on
    // a gliding pitch of 90 to 240 Hz with its harmonics shaped by two
    // formants, some led by a burst of noise, at a level of its own.
    std::vector<float> makeLine (double seconds, uint64_t seed, double rate)
    {
        Rng rng (seed);
        std::vector<float> line (size_t (seconds * rate), 0.0f);
        const double level = rng.uniform (0.15, 0.3);
        for (auto at = int64_t (0); at < int64_t (line.size());)
        {
            const auto n = std::min<int64_t> (int64_t (line.size()) - at, int64_t (rng.uniform (0.12, 0.3) * rate));
            const double f0 = rng.uniform (90.0, 240.0), glide = rng.uniform (-0.3, 0.3);
            const double f1 = rng.uniform (300.0, 900.0), f2 = rng.uniform (900.0, 2500.0);
            const bool burst = rng.uniform (0.0, 1.0) < 0.4;
            double phase = 0.0;
            for (int64_t i = 0; i < n; ++i)
            {
                const double x = double (i) / double (n);
                phase += f0 * (1.0 + glide * x) / rate;
                double v = 0.0;
                for (int h = 1; h <= 12; ++h)
                {
                    const double f = h * f0;
                    const double weight = std::exp (-std::pow ((f - f1) / 250.0, 2.0)) + 0.6 * std::exp (-std::pow ((f - f2) / 400.0, 2.0)) + 0.2 / h;
                    v += weight * std::sin (2.0 * M_PI * h * phase);
                }
                v *= std::sin (M_PI * x);
                if (burst && x < 0.15)
                    v += 0.8 * rng.gaussian() * (0.15 - x) / 0.15;
                line[size_t (at + i)] = float (level * v);
            }
            at += n;
        }
        return line;
    }

    // Room tone: pink noise (Kellet's filter) at rms dB below full scale, the
    // same in both channels' mix but not alike in each.
    juce::AudioBuffer<float> makeRoomTone (int64_t n, double rmsDb, uint64_t seed)
    {
        juce::AudioBuffer<float> out (2, int (n));
        Rng rng (seed);
        for (int c = 0; c < 2; ++c)
        {
            double b0 = 0.0, b1 = 0.0, b2 = 0.0, sum = 0.0;
            float* x = out.getWritePointer (c);
            for (int64_t i = 0; i < n; ++i)
            {
                const double w = rng.gaussian();
                b0 = 0.99765 * b0 + w * 0.0990460;
                b1 = 0.96300 * b1 + w * 0.2965164;
                b2 = 0.57000 * b2 + w * 1.0526913;
                x[i] = float (b0 + b1 + b2 + w * 0.1848);
                sum += double (x[i]) * double (x[i]);
            }
            out.applyGain (c, 0, int (n), float (juce::Decibels::decibelsToGain (rmsDb) / std::sqrt (sum / double (n))));
        }
        return out;
    }

    // Lines one after another, each after a pause of 0.3 to 1.3 s, over room
    // tone at -64 dBFS; the lines' starts and ends in samples.
    juce::AudioBuffer<float> makeDialogue (double seconds, const std::vector<double>& lineSeconds, uint64_t seed,
                                           std::vector<std::pair<int64_t, int64_t>>& lines)
    {
        const auto n = int64_t (seconds * songRate);
        auto out = makeRoomTone (n, -64.0, seed);
        Rng rng (seed + 1);
        int64_t at = 0;
        for (size_t k = 0; at < n; ++k)
        {
            at += int64_t (rng.uniform (0.3, 1.3) * songRate);
            const double length = k < lineSeconds.size() ? lineSeconds[k] : rng.uniform (1.0, 4.0);
            const auto line = makeLine (length, seed * 100 + k, songRate);
            const auto len = std::min<int64_t> (int64_t (line.size()), n - at);
            if (len <= 0)
                break;
            const float pan = float (rng.uniform (-0.2, 0.2));
            out.addFrom (0, int (at), line.data(), int (len), 1.0f - pan);
            out.addFrom (1, int (at), line.data(), int (len), 1.0f + pan);
            lines.emplace_back (at, at + len);
            at += len;
        }
        return out;
    }
}

TEST (AlignRealCases, DialogueNullsAroundPausesCutOverRoomTone)
{
    // A word of 1.46 s between two pause cuts, then two more pause cuts
    // further on, each crossfaded over 5 ms: B keeps every word in A's order,
    // and the cuts, of room tone far under the speech, are not listed.
    std::vector<std::pair<int64_t, int64_t>> lines;
    const auto a = makeDialogue (75.0, { 3.2, 2.5, 4.1, 1.8, 3.6, 2.2, 1.46, 3.9 }, 7, lines);
    const auto fade = int64_t (0.005 * songRate);
    // Cuts in the pauses around the seventh line (the word), and in the
    // pauses before the tenth and twelfth.
    auto pauseCut = [&] (size_t line, double keepBefore, double keepAfter)
    {
        const int64_t from = lines[line - 1].second + int64_t (keepBefore * songRate);
        const int64_t to = lines[line].first - int64_t (keepAfter * songRate);
        return std::make_pair (from, to);
    };
    const std::vector<std::pair<int64_t, int64_t>> cuts { pauseCut (6, 0.05, 0.05), pauseCut (7, 0.08, 0.06),
                                                          pauseCut (9, 0.1, 0.05), pauseCut (11, 0.06, 0.1) };
    std::vector<Piece> pieces;
    Edited edited;
    int64_t from = 0, at = 0;
    for (const auto& [cutFrom, cutTo] : cuts)
    {
        pieces.push_back ({ &a, from, cutFrom - from });
        edited.unchanged.push_back ({ at + fade, at + cutFrom - from - fade, from + fade });
        at += cutFrom - from;
        from = cutTo;
    }
    pieces.push_back ({ &a, from, a.getNumSamples() - from });
    edited.unchanged.push_back ({ at + fade, at + a.getNumSamples() - from, from + fade });
    edited.b = crossfaded (pieces, fade);

    const auto result = align (*makeCapture (a, songRate), *makeCapture (edited.b, songRate), {});
    EXPECT_EQ (unnulled (a, edited, result, songRate), "") << describe (result, songRate);
    EXPECT_EQ (innerRemoved (result), 0) << describe (result, songRate);
    EXPECT_EQ (unmatchedSpans (result), 0) << describe (result, songRate);
}

namespace
{
    constexpr double cdRate = 44100.0;

    // Music recorded over a noise floor, as from a bounce: makeDenseMusic
    // and makeMusic's drums over noise 54 dB under full scale.
    juce::AudioBuffer<float> recorded (double seconds, uint64_t seed)
    {
        const auto n = int64_t (seconds * cdRate);
        auto out = makeDenseMusic (n, 2, cdRate, seed);
        const auto drums = makeMusic (n, 2, cdRate, seed + 1);
        Rng rng (seed + 2);
        for (int c = 0; c < 2; ++c)
            for (int64_t i = 0; i < n; ++i)
                out.getWritePointer (c)[i] = 0.6f * out.getSample (c, int (i)) + 0.5f * drums.getSample (c, int (i))
                                             + 0.002f * float (rng.gaussian());
        return out;
    }

    juce::AudioBuffer<float> pinkNoise (double seconds, double rmsDb, uint64_t seed)
    {
        return makeRoomTone (int64_t (seconds * cdRate), rmsDb, seed);
    }
}

TEST (AlignRealCases, RecordedMusicEditsReadAsWhatTheyAre)
{
    // Game music as users compare it: a piece that opens on digital silence
    // and fades into a quiet intro, cut inside the intro; a cut followed a
    // couple of seconds later by an insert, a minute into a piece after an
    // earlier insert; noise put in over quiet music, far louder than it.
    auto fadingIn = recorded (40.0, 11);
    {
        // 1.5 s of digital silence, then 1.6 s of intro at -46 dB that fades
        // in over 0.5 s from 200 dB under that (a decoder's first samples
        // after silence), then the piece.
        const auto silence = int64_t (1.5 * cdRate), intro = int64_t (3.1 * cdRate), fade = int64_t (0.5 * cdRate);
        for (int c = 0; c < 2; ++c)
            for (int64_t i = 0; i < intro; ++i)
            {
                const double rise = std::min (1.0, double (i - silence) / double (fade));
                const double g = i < silence ? 0.0 : 0.005 * std::pow (10.0, -10.0 * (1.0 - rise));
                fadingIn.getWritePointer (c)[i] *= float (g);
            }
    }
    const auto noise = pinkNoise (4.0, -20.0, 41);
    auto quiet = recorded (40.0, 51);
    quiet.applyGain (0.01f);

    struct Case
    {
        const char* name;
        const juce::AudioBuffer<float>* a;
        std::vector<Piece> b;                      // stretches of a, or of other audio
        std::vector<int64_t> removedLengths;       // of each part of A listed as removed, in order
        double seamTolerance;                      // seconds, of the new stretches' ends
    };
    const auto at = [] (double s) { return int64_t (std::llround (s * cdRate)); };
    const std::vector<Case> cases {
        { "a 0.79 s cut in a quiet intro that fades in from digital silence", &fadingIn,
          { { &fadingIn, 0, at (2.315) }, { &fadingIn, at (3.106), at (40.0) - at (3.106) } }, { at (3.106) - at (2.315) },
          0.0 },
        { "noise 20 dB over quiet music", &quiet,
          { { &quiet, 0, at (19.518) }, { &noise, 0, at (3.5) }, { &quiet, at (19.518), at (40.0) - at (19.518) } }, {},
          0.002 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Edited edited;
        std::vector<std::pair<int64_t, int64_t>> inserts;
        int64_t pos = 0;
        for (const auto& p : c.b)
        {
            if (p.source == c.a)
                edited.unchanged.push_back ({ pos, pos + p.length, p.start });
            else
                inserts.emplace_back (pos, pos + p.length);
            pos += p.length;
        }
        edited.b = join (c.b, 2);
        const auto result = align (*makeCapture (*c.a, cdRate), *makeCapture (edited.b, cdRate), {});

        EXPECT_EQ (unnulled (*c.a, edited, result, cdRate), "") << describe (result, cdRate);
        // Each cut removed with its length, to a sample (a seam at a
        // fractional offset rounds either way).
        std::vector<int64_t> removed;
        for (const auto& r : result.removed)
            if (! r.atEdge)
                removed.push_back (r.aEnd - r.aStart);
        EXPECT_EQ (removed.size(), c.removedLengths.size()) << describe (result, cdRate);
        for (size_t i = 0; i < std::min (removed.size(), c.removedLengths.size()); ++i)
            EXPECT_NEAR (double (removed[i]), double (c.removedLengths[i]), 1.0) << describe (result, cdRate);
        std::vector<const Span*> unmatched;
        for (const auto& s : result.spans)
            if (! s.matched)
                unmatched.push_back (&s);
        EXPECT_EQ (unmatched.size(), inserts.size()) << describe (result, cdRate);
        for (size_t i = 0; i < std::min (unmatched.size(), inserts.size()); ++i)
        {
            EXPECT_NEAR (double (unmatched[i]->bStart), double (inserts[i].first), c.seamTolerance * cdRate);
            EXPECT_NEAR (double (unmatched[i]->bEnd), double (inserts[i].second), c.seamTolerance * cdRate);
        }
    }
}

TEST (AlignRealCases, AnExcerptThatNullsNowhereKeepsItsPlace)
{
    // B is 20 s from the middle of A, dark and under hiss 12 dB down, as a
    // rough bounce of it: no tile nulls at any lag, so nothing tells the
    // excerpt's place but what the coarse stage found, and it stays there
    // (the low-pass delays it by a few samples).
    const auto a = recorded (40.0, 61);
    const auto from = int64_t (10.0 * cdRate), n = int64_t (20.0 * cdRate);
    juce::AudioBuffer<float> b (2, int (n));
    const double k = std::exp (-2.0 * M_PI * 400.0 / cdRate);
    Rng rng (62);
    for (int c = 0; c < 2; ++c)
    {
        double y = 0.0;
        for (int64_t i = 0; i < n; ++i)
        {
            y = k * y + (1.0 - k) * a.getSample (c, int (from + i));
            b.setSample (c, int (i), float (y + 0.02 * rng.gaussian()));
        }
    }
    const auto result = align (*makeCapture (a, cdRate), *makeCapture (b, cdRate), {});
    ASSERT_FALSE (result.spans.empty());
    for (const auto& s : result.spans)
    {
        EXPECT_TRUE (s.matched) << describe (result, cdRate);
        EXPECT_NEAR (s.offset, double (from), 20.0) << describe (result, cdRate);
    }
}
