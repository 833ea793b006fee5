// The search for a host block in a channel of capture B: the scan and the
// index of B's peaks each give the answer of comparing the block with B at
// every start, which the tests work out the slow way. The blocks are cut
// from B and moved within the tolerance (at random, and so that the block's
// loudest sample changes place), or are not in B at all.

#include "session/PlacementSearch.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{
using namespace kvr;
using placement::Found;
using placement::PeakIndex;
using placement::tolerance;

// Four of the index's stretches, so that dense and sparse ones sit side by side.
constexpr int bLength = 4 * int (PeakIndex::stretchLength);
constexpr double rate = 48000.0;

std::vector<float> channelOf (const juce::AudioBuffer<float>& audio)
{
    return { audio.getReadPointer (0), audio.getReadPointer (0) + audio.getNumSamples() };
}

std::vector<float> music (uint64_t seed)
{
    return channelOf (test::makeMusic (bLength, 1, rate, seed));
}

// The answer of a comparison at every start.
Found everyStart (const std::vector<float>& b, const std::vector<float>& block)
{
    Found found;
    const auto n = (int64_t) b.size(), length = (int64_t) block.size();
    for (int64_t s = 0; s + length <= n && found.count < 2; ++s)
    {
        bool same = true;
        for (int64_t i = 0; i < length && same; ++i)
            same = std::abs (b[size_t (s + i)] - block[size_t (i)]) <= tolerance;
        if (same && ++found.count == 1)
            found.start = s;
    }
    return found;
}

// The runs of B an index holds, counted by its definition stretch by
// stretch: the places loud enough and within the margin of the loudest
// sample of their neighbourhood, consecutive ones of one cell counted once
// (up to 32768 of them).
// A stretch needing more runs than the index allows is dense: -1.
std::vector<int64_t> runsByStretch (const std::vector<float>& b)
{
    constexpr int r = PeakIndex::peakRadius;
    const int n = int (b.size());
    std::vector<int64_t> runs;
    int lastCell = 0, last = -2, runStart = 0;
    for (int p = 0; p < n; ++p)
    {
        if (p % PeakIndex::stretchLength == 0)
            runs.push_back (0);
        const float m = std::abs (b[size_t (p)]);
        float around = 0.0f;
        for (int q = std::max (0, p - r); q <= std::min (n - 1, p + r); ++q)
            around = std::max (around, std::abs (b[size_t (q)]));
        if (m < PeakIndex::indexFloor || m + PeakIndex::peakMargin < around)
            continue;
        const int cell = int (std::clamp (std::floor (b[size_t (p)] * PeakIndex::cellsPerUnit), -32768.0f, 32767.0f));
        if (last != p - 1 || cell != lastCell || p % PeakIndex::stretchLength == 0 || p - runStart == 32768)
        {
            ++runs.back();
            runStart = p;
        }
        last = p;
        lastCell = cell;
    }
    for (auto& count : runs)
        if (count > PeakIndex::mostRunsPerStretch)
            count = -1;
    return runs;
}

enum class Shape
{
    exact,        // B's own samples
    jittered,     // each sample moved at random by up to 0.9 of the tolerance
    peakMoved,    // the loudest sample 0.95 of the tolerance quieter, every other one that much louder
    oneOff,       // one sample 0.01 away: nowhere in B
    elsewhere,    // other music
    quietChord    // another held chord at -46 dBFS
};

std::vector<float> blockOf (const std::vector<float>& b, int64_t start, int length, Shape shape, test::Rng& rng)
{
    std::vector<float> block (b.begin() + start, b.begin() + start + length);
    const auto k = placement::loudestIndex (block.data(), length);
    for (int i = 0; i < length; ++i)
    {
        auto& v = block[size_t (i)];
        const float louder = v < 0.0f ? -0.95f * tolerance : 0.95f * tolerance;
        switch (shape)
        {
            case Shape::exact: break;
            case Shape::jittered: v += float (rng.uniform (-0.9, 0.9)) * tolerance; break;
            case Shape::peakMoved: v += i == k ? -louder : louder; break;
            case Shape::oneOff: v += i == length / 3 ? 0.01f : 0.0f; break;
            case Shape::elsewhere:
            case Shape::quietChord: break;
        }
    }
    if (shape == Shape::elsewhere)
    {
        static const auto other = music (999);
        block.assign (other.begin() + start, other.begin() + start + length);
    }
    if (shape == Shape::quietChord)
    {
        static const auto other = channelOf (test::makeHeldChord (bLength, 1, rate, 998, -46.0f));
        block.assign (other.begin() + start, other.begin() + start + length);
    }
    return block;
}

struct Material
{
    const char* what;
    std::vector<float> (*make)();
    int denseStretches;   // how many of B's stretches are too dense to index
    bool periodic = false;   // every block recurs: none can be placed
};

void PrintTo (const Material& m, std::ostream* os)
{
    *os << m.what;
}

class PlacementSearch : public ::testing::TestWithParam<Material>
{
};

TEST_P (PlacementSearch, TheScanAndTheIndexGiveTheAnswerOfEveryStart)
{
    const auto b = GetParam().make();
    const std::atomic<bool> stop { false };
    const auto index = PeakIndex::build (b.data(), bLength, stop);
    ASSERT_NE (index, nullptr);

    // What it holds is what its definition holds.
    const auto runs = runsByStretch (b);
    std::vector<uint32_t> dense;
    int64_t sparseRuns = 0;
    for (size_t s = 0; s < runs.size(); ++s)
    {
        if (runs[s] < 0)
            dense.push_back (uint32_t (s));
        else
            sparseRuns += runs[s];
    }
    EXPECT_EQ (index->denseStretches(), dense);
    EXPECT_EQ (int64_t (index->size()), sparseRuns);
    EXPECT_EQ (int (dense.size()), GetParam().denseStretches);

    test::Rng rng (7);
    const int lengths[] = { 129, 300, 1024, 4096 };
    const Shape shapes[] = { Shape::exact, Shape::jittered, Shape::peakMoved, Shape::oneOff, Shape::elsewhere,
                             Shape::quietChord };
    int placed = 0, lookedUp = 0, asked = 0;
    for (const int length : lengths)
        for (const auto shape : shapes)
            for (int draw = 0; draw < 8; ++draw)
            {
                // The first and last draws sit at B's ends.
                const int64_t start = draw == 0 ? 0
                                      : draw == 7 ? bLength - length
                                                  : int64_t (rng.uniform (0.0, double (bLength - length)));
                const auto block = blockOf (b, start, length, shape, rng);
                SCOPED_TRACE ("length " + std::to_string (length) + ", shape " + std::to_string (int (shape))
                              + ", start " + std::to_string (start));
                const Found truth = everyStart (b, block);

                const Found scanned = placement::scanFor (b.data(), bLength, block.data(), length, stop);
                EXPECT_EQ (scanned.count, truth.count);
                if (truth.count == 1)
                {
                    EXPECT_EQ (scanned.start, truth.start);
                }

                // Silence is never searched for.
                const bool usual = length >= 1024
                                   && std::abs (block[size_t (placement::loudestIndex (block.data(), length))])
                                          >= placement::usable;
                asked += usual;
                placed += truth.count == 1;
                const auto looked = index->find (b.data(), bLength, block.data(), length, SIZE_MAX, stop);
                if (! looked)
                    continue;
                lookedUp += usual;
                EXPECT_EQ (looked->count, truth.count);
                if (truth.count == 1)
                {
                    EXPECT_EQ (looked->start, truth.start);
                }
            }
    // Usable blocks of a host's usual size are looked up, all but the rare
    // one whose peaks all lie near its ends.
    EXPECT_GE (lookedUp, asked * 9 / 10);
    EXPECT_EQ (placed > 0, ! GetParam().periodic);
}

INSTANTIATE_TEST_SUITE_P (
    Session, PlacementSearch,
    ::testing::Values (
        Material { "music", [] { return music (5); }, 0 },
        Material { "music with a repeated stretch",
                   []
                   {
                       auto b = music (6);
                       std::copy (b.begin() + 10000, b.begin() + 15000, b.begin() + 60000);
                       return b;
                   },
                   0 },
        Material { "music whose every peak has a neighbour nearly as loud",
                   []
                   {
                       // Moved within the tolerance, the neighbour becomes the
                       // louder: the block is then looked up by a place of B
                       // that is no peak of B's own.
                       auto b = music (7);
                       for (int p = 64; p + 64 < bLength; ++p)
                       {
                           bool peak = true;
                           for (int q = p - 64; q <= p + 64 && peak; ++q)
                               peak = q == p || std::abs (b[size_t (q)]) < std::abs (b[size_t (p)]);
                           if (peak)
                               b[size_t (p + 1)] = b[size_t (p)] - std::copysign (1.8f * tolerance, b[size_t (p)]);
                       }
                       return b;
                   },
                   0 },
        Material { "music clipped hard",
                   []
                   {
                       auto b = music (8);
                       for (auto& v : b)
                           v = std::clamp (v * 3.0f, -0.9f, 0.9f);
                       return b;
                   },
                   0 },
        Material { "music with stretches of silence and of a quiet hum",
                   []
                   {
                       auto b = music (9);
                       for (int i = 20000; i < 40000; ++i)
                           b[size_t (i)] = 0.0f;
                       for (int i = 50000; i < 70000; ++i)
                           b[size_t (i)] = 0.01f * std::sin (0.0078f * float (i));
                       return b;
                   },
                   0 },
        Material { "music ending in a quiet held chord",
                   []
                   {
                       auto b = music (10);
                       const auto chord = channelOf (test::makeHeldChord (bLength / 2, 1, rate, 11, -46.0f));
                       std::copy (chord.begin(), chord.end(), b.begin() + bLength / 2);
                       return b;
                   },
                   0 },
        Material { "music with a stretch of quiet noise, too dense to index",
                   []
                   {
                       // Every other place of noise near its own peak level
                       // is within the margin of its neighbourhood's loudest.
                       auto b = music (12);
                       test::Rng noise (13);
                       for (int i = int (PeakIndex::stretchLength); i < 2 * int (PeakIndex::stretchLength); ++i)
                           b[size_t (i)] = float (noise.uniform (-0.0015, 0.0015));
                       return b;
                   },
                   1 },
        Material { "a square wave, one level throughout",
                   []
                   {
                       std::vector<float> b ((size_t) bLength);
                       for (int i = 0; i < bLength; ++i)
                           b[size_t (i)] = (i / 100) % 2 == 0 ? 0.5f : -0.5f;
                       return b;
                   },
                   0, true }),
    [] (const auto& info) { return juce::String (info.param.what).replaceCharacter (' ', '_')
                                       .replaceCharacter (',', '_').toStdString(); });

// What the index cannot answer it says so, rather than answering wrong.
TEST (PlacementSearchIndex, SaysWhenItCannotAnswer)
{
    const auto b = music (5);
    const std::atomic<bool> stop { false };
    const auto index = PeakIndex::build (b.data(), bLength, stop);
    ASSERT_NE (index, nullptr);

    // Shorter than a peak's neighbourhood.
    EXPECT_FALSE (index->find (b.data(), bLength, b.data() + 1000, PeakIndex::shortest - 1, SIZE_MAX, stop));
    // More places to compare than the budget allows.
    EXPECT_FALSE (index->find (b.data(), bLength, b.data() + 1000, 1024, 0, stop));
    // Only rising: no anchor.
    std::vector<float> ramp (1024);
    for (int i = 0; i < 1024; ++i)
        ramp[size_t (i)] = 0.001f * float (i) / 1024.0f + 0.1f;
    EXPECT_FALSE (index->find (b.data(), bLength, ramp.data(), 1024, SIZE_MAX, stop));
    // Longer than B: nowhere in it.
    const auto longer = music (6);
    const auto whole = index->find (b.data(), 1000, longer.data(), 2000, SIZE_MAX, stop);
    ASSERT_TRUE (whole);
    EXPECT_EQ (whole->count, 0);

    // Stopped while it is made: no index.
    const std::atomic<bool> stopped { true };
    EXPECT_EQ (PeakIndex::build (b.data(), bLength, stopped), nullptr);
}

} // namespace

// Whatever B holds, the index keeps at most 9/128 of the channel's own bytes
// (4 a sample): the materials with the most places near their peaks.
TEST (PlacementSearchIndex, HoldsAtMostASmallShareOfItsChannel)
{
    constexpr int n = 8 * int (PeakIndex::stretchLength);
    const auto tone = [] (double hz, float peak)
    {
        std::vector<float> b ((size_t) n);
        for (int i = 0; i < n; ++i)
            b[size_t (i)] = peak * float (std::sin (2.0 * M_PI * hz * i / rate));
        return b;
    };
    const auto square = [] (int half, float level)
    {
        std::vector<float> b ((size_t) n);
        for (int i = 0; i < n; ++i)
            b[size_t (i)] = (i / half) % 2 == 0 ? level : -level;
        return b;
    };
    const auto noise = [] (float peak, uint64_t seed)
    {
        test::Rng rng (seed);
        std::vector<float> b ((size_t) n);
        for (auto& v : b)
            v = float (rng.uniform (-peak, peak));
        return b;
    };
    struct Case
    {
        const char* what;
        std::vector<float> b;
    };
    const Case cases[] = {
        { "a 1 kHz tone at -6 dBFS", tone (1000.0, 0.5f) },
        { "a 50 Hz tone at -6 dBFS", tone (50.0, 0.5f) },
        { "a 440 Hz tone at -46 dBFS", tone (440.0, 0.005f) },
        { "a 12 kHz tone at -20 dBFS", tone (12000.0, 0.1f) },
        { "a square wave of 2 samples", square (1, 0.5f) },
        { "a square wave of 200 samples", square (100, 0.5f) },
        { "a square wave of 6 samples, just over the floor", square (3, PeakIndex::indexFloor) },
        { "a constant level", std::vector<float> ((size_t) n, 0.25f) },
        { "noise at -6 dBFS", noise (0.5f, 1) },
        { "noise at -50 dBFS", noise (0.003f, 2) },
        { "noise at -58 dBFS", noise (0.0013f, 3) },
        { "noise just over the floor", noise (0.0006f, 4) },
        { "a quiet held chord", channelOf (test::makeHeldChord (n, 1, rate, 5, -46.0f)) },
        { "music", channelOf (test::makeMusic (n, 1, rate, 6)) },
    };
    const std::atomic<bool> stop { false };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto index = PeakIndex::build (c.b.data(), n, stop);
        ASSERT_NE (index, nullptr);
        const size_t stretches = n / PeakIndex::stretchLength;
        EXPECT_LE (index->bytes(), n * sizeof (float) * 9 / 128 + sizeof (PeakIndex) + stretches * sizeof (uint32_t));
    }
}
