// kvr::align where the coarse stage's own grid is what makes it hard: half an
// hour, whose coarse rate is about 1.1 kHz, so that a cut of one second leaves
// everything after it half a coarse sample off the grid, on material joined
// from pieces of different character (a voice among them, whose few harmonics
// a pitch period away read almost as well as its own place). Unchanged audio
// must sit at its true offset however long A is.
//
// The material is at 11.025 kHz, a quarter of CD's rate: half an hour gets the
// same coarse rate there as at 44.1 kHz (1102.5 Hz, a factor of 10 instead of
// 40), so the cut lies as far off the grid and the voice is read as the coarse
// stage reads it at 44.1 kHz, from a quarter of the samples to make, hold and
// align (a third of the memory and time of the same half hour at 44.1 kHz).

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
    // A second is 1102.5 samples of half an hour's coarse rate.
    constexpr double sampleRate = 11025.0;

    juce::AudioBuffer<float> lowNoise (int64_t n, uint64_t seed)
    {
        juce::AudioBuffer<float> out (2, int (n));
        Rng rng (seed);
        const double k = std::exp (-2.0 * M_PI * 300.0 / sampleRate);
        for (int c = 0; c < 2; ++c)
        {
            double s = 0.0;
            for (int64_t i = 0; i < n; ++i)
            {
                s = k * s + (1.0 - k) * rng.gaussian();
                out.getWritePointer (c)[i] = float (3.0 * s);
            }
        }
        return out;
    }

    // Music with rests of 0.5 to 3 s between its phrases.
    juce::AudioBuffer<float> withRests (int64_t n, uint64_t seed)
    {
        auto out = makeMusic (n, 2, sampleRate, seed);
        Rng rng (seed + 99);
        for (int64_t i = 0; i < n;)
        {
            const int64_t on = int64_t (rng.uniform (0.3, 1.5) * sampleRate);
            const int64_t off = int64_t (rng.uniform (0.5, 3.0) * sampleRate);
            for (int c = 0; c < 2; ++c)
                for (int64_t j = i + on; j < std::min (n, i + on + off); ++j)
                    out.getWritePointer (c)[j] = 0.0f;
            i += on + off;
        }
        return out;
    }

    // Two-second bars, the fourth of every four another bar, each copied
    // bit-identically.
    juce::AudioBuffer<float> bars (int64_t n, uint64_t seed)
    {
        const auto bar = makeMusic (int64_t (2.0 * sampleRate), 2, sampleRate, seed);
        const auto other = makeMusic (int64_t (2.0 * sampleRate), 2, sampleRate, seed + 1);
        juce::AudioBuffer<float> out (2, int (n));
        for (int64_t at = 0, k = 0; at < n; at += bar.getNumSamples(), ++k)
        {
            const auto& source = k % 4 == 3 ? other : bar;
            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, int (at), source, c, 0, int (std::min<int64_t> (source.getNumSamples(), n - at)));
        }
        return out;
    }

    juce::AudioBuffer<float> pieceOf (int kind, int64_t n, uint64_t seed)
    {
        switch (kind)
        {
            case 0: return makeMusic (n, 2, sampleRate, seed);
            case 1: return makeDenseMusic (n, 2, sampleRate, seed);
            case 2: return makeVoice (n, 2, sampleRate, seed);
            case 3: return makeVoice (n, 2, sampleRate, seed + 7);
            case 4: return lowNoise (n, seed);
            case 5: return withRests (n, seed);
            case 6:
            {
                auto x = makeDenseMusic (n, 2, sampleRate, seed);
                x.applyGain (0.03f);
                return x;
            }
            case 7: return bars (n, seed);
            default:
            {
                auto x = makeDenseMusic (n, 2, sampleRate, seed);
                const auto y = makeMusic (n, 2, sampleRate, seed + 5);
                for (int c = 0; c < 2; ++c)
                    x.addFrom (c, 0, y, c, 0, int (n), 0.5f);
                return x;
            }
        }
    }

    // Pieces of 40 to 80 s one after another, of a kind each drawn from the
    // nine above: a playlist, as a game's score or an album is delivered.
    juce::AudioBuffer<float> playlist (int64_t total, uint64_t seed)
    {
        juce::AudioBuffer<float> out (2, int (total));
        Rng rng (seed);
        for (int64_t at = 0, k = 0; at < total; ++k)
        {
            const int kind = int (rng.uniform (0.0, 9.0));
            const int64_t n = std::min<int64_t> (total - at, int64_t (rng.uniform (40.0, 80.0) * sampleRate));
            const auto piece = pieceOf (kind, n, seed * 100 + uint64_t (k));
            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, int (at), piece, c, 0, int (n));
            at += n;
        }
        return out;
    }

}

TEST (AlignLengths, UnchangedAudioSitsAtItsTrueOffsetAtAnyLength)
{
    struct Case
    {
        const char* name;
        double minutes;
        uint64_t seed;
        int64_t cutAt, cut;   // samples
    };
    // Everything after the cut lies half a coarse sample off the grid. The
    // voice that starts 27:04 into A is where it showed: a lag a pitch period
    // away had won 27:19 to 27:56.
    const std::vector<Case> cases {
        { "half an hour of pieces, a second cut at 20:00", 30.0, 1, int64_t (1200 * sampleRate), int64_t (sampleRate) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto a = playlist (int64_t (c.minutes * 60.0 * sampleRate), c.seed);
        const int64_t n = a.getNumSamples();
        juce::AudioBuffer<float> b (2, int (n - c.cut));
        for (int ch = 0; ch < 2; ++ch)
        {
            b.copyFrom (ch, 0, a, ch, 0, int (c.cutAt));
            b.copyFrom (ch, int (c.cutAt), a, ch, int (c.cutAt + c.cut), int (n - c.cutAt - c.cut));
        }
        const auto result = align (*makeCapture (std::move (a), sampleRate), *makeCapture (std::move (b), sampleRate),
                                   {});

        // B is A to the cut and A a second later after it, sample for sample:
        // two spans meeting at the cut, and the cut removed, nothing else.
        ASSERT_EQ (result.spans.size(), 2u) << describe (result, sampleRate);
        EXPECT_TRUE (result.spans[0].matched && result.spans[1].matched) << describe (result, sampleRate);
        EXPECT_EQ (result.spans[0].offset, 0.0) << describe (result, sampleRate);
        EXPECT_EQ (result.spans[1].offset, double (c.cut)) << describe (result, sampleRate);
        EXPECT_EQ (result.spans[1].bStart, c.cutAt) << describe (result, sampleRate);
        ASSERT_EQ (result.removed.size(), 1u) << describe (result, sampleRate);
        EXPECT_FALSE (result.removed[0].atEdge);
        EXPECT_EQ (result.removed[0].aStart, c.cutAt);
        EXPECT_EQ (result.removed[0].aEnd, c.cutAt + c.cut);
        EXPECT_EQ (result.numEdits(), 1);
    }
}
