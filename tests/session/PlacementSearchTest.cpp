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

constexpr int bLength = 96000;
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

// The places of B an index holds, counted by its definition: loud enough,
// and within the margin of the loudest sample of the neighbourhood.
size_t peaksOf (const std::vector<float>& b)
{
    constexpr int r = PeakIndex::peakRadius;
    const int n = int (b.size());
    size_t count = 0;
    for (int p = 0; p < n; ++p)
    {
        const float m = std::abs (b[size_t (p)]);
        float around = 0.0f;
        for (int q = std::max (0, p - r); q <= std::min (n - 1, p + r); ++q)
            around = std::max (around, std::abs (b[size_t (q)]));
        count += m >= PeakIndex::indexFloor && m + PeakIndex::peakMargin >= around;
    }
    return count;
}

enum class Shape
{
    exact,        // B's own samples
    jittered,     // each sample moved at random by up to 0.9 of the tolerance
    peakMoved,    // the loudest sample 0.95 of the tolerance quieter, every other one that much louder
    oneOff,       // one sample 0.01 away: nowhere in B
    elsewhere     // other music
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
            case Shape::elsewhere: break;
        }
    }
    if (shape == Shape::elsewhere)
    {
        static const auto other = music (999);
        block.assign (other.begin() + start, other.begin() + start + length);
    }
    return block;
}

struct Material
{
    const char* what;
    std::vector<float> (*make)();
    bool indexed;   // whether B is one an index can be made of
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
    ASSERT_EQ (index != nullptr, GetParam().indexed);
    const auto peaks = peaksOf (b);
    if (index != nullptr)
    {
        EXPECT_EQ (index->size(), peaks);
    }
    EXPECT_EQ (peaks <= size_t (bLength / 16), GetParam().indexed);

    test::Rng rng (7);
    const int lengths[] = { 129, 300, 1024, 4096 };
    const Shape shapes[] = { Shape::exact, Shape::jittered, Shape::peakMoved, Shape::oneOff, Shape::elsewhere };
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
                if (index == nullptr)
                    continue;
                const auto looked = index->find (b.data(), bLength, block.data(), length, SIZE_MAX);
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
    if (index != nullptr)
    {
        EXPECT_GE (lookedUp, asked * 9 / 10);
        EXPECT_GT (placed, 0);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Session, PlacementSearch,
    ::testing::Values (
        Material { "music", [] { return music (5); }, true },
        Material { "music with a repeated stretch",
                   []
                   {
                       auto b = music (6);
                       std::copy (b.begin() + 10000, b.begin() + 15000, b.begin() + 60000);
                       return b;
                   },
                   true },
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
                   true },
        Material { "music clipped hard",
                   []
                   {
                       auto b = music (8);
                       for (auto& v : b)
                           v = std::clamp (v * 3.0f, -0.9f, 0.9f);
                       return b;
                   },
                   true },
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
                   true },
        Material { "a square wave, one level throughout",
                   []
                   {
                       std::vector<float> b ((size_t) bLength);
                       for (int i = 0; i < bLength; ++i)
                           b[size_t (i)] = (i / 100) % 2 == 0 ? 0.5f : -0.5f;
                       return b;
                   },
                   false }),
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
    EXPECT_FALSE (index->find (b.data(), bLength, b.data() + 1000, PeakIndex::shortest - 1, SIZE_MAX));
    // More places to compare than the budget allows.
    EXPECT_FALSE (index->find (b.data(), bLength, b.data() + 1000, 1024, 0));
    // Longer than B: nowhere in it.
    const auto longer = music (6);
    const auto whole = index->find (b.data(), 1000, longer.data(), 2000, SIZE_MAX);
    ASSERT_TRUE (whole);
    EXPECT_EQ (whole->count, 0);

    // Stopped while it is made: no index.
    const std::atomic<bool> stopped { true };
    EXPECT_EQ (PeakIndex::build (b.data(), bLength, stopped), nullptr);
}

} // namespace
