// The search for a host block in a channel of capture B: the scan and the
// index of B's keys each give the answer of comparing the block with B at
// every start, which the tests work out the slow way. The blocks are cut
// from B and moved within the tolerance (at random, and so that the block's
// loudest sample changes place), or are not in B at all.

#include "session/PlacementSearch.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace
{
using namespace kvr;
using placement::Found;
using placement::KeyIndex;
using placement::tolerance;

// Long enough that quiet and loud passages, and many places of each, sit
// side by side.
constexpr int bLength = 1 << 18;
using kvr::test::rate;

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
    bool periodic = false;   // every block recurs: none can be placed

    friend void PrintTo (const Material& m, std::ostream* os)
    {
        *os << m.what;
    }
};

class PlacementSearch : public ::testing::TestWithParam<Material>
{
};

TEST_P (PlacementSearch, TheScanAndTheIndexGiveTheAnswerOfEveryStart)
{
    const auto b = GetParam().make();
    const std::atomic<bool> stop { false };
    const auto index = KeyIndex::build (b.data(), bLength, stop);
    ASSERT_NE (index, nullptr);
    // Every step-th place whose key and signature lie in B.
    EXPECT_EQ (index->size(), size_t ((bLength - KeyIndex::reach + KeyIndex::step - 1) / KeyIndex::step));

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

                const Found scanned = placement::scanFor (placement::Samples (b.data(), bLength), block.data(), length, stop);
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
                const auto looked = index->find (placement::Samples (b.data(), bLength), block.data(), length, SIZE_MAX, stop);
                if (! looked)
                    continue;
                lookedUp += usual;
                EXPECT_EQ (looked->count, truth.count);
                if (truth.count == 1)
                {
                    EXPECT_EQ (looked->start, truth.start);
                }
            }
    // Usable blocks of a host's usual size are all looked up.
    EXPECT_EQ (lookedUp, asked);
    EXPECT_EQ (placed > 0, ! GetParam().periodic);
}

INSTANTIATE_TEST_SUITE_P (
    Session, PlacementSearch,
    ::testing::Values (
        Material { "music", [] { return music (5); } },
        Material { "music with a repeated stretch",
                   []
                   {
                       auto b = music (6);
                       std::copy (b.begin() + 10000, b.begin() + 15000, b.begin() + 60000);
                       return b;
                   } },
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
                   } },
        Material { "music clipped hard",
                   []
                   {
                       auto b = music (8);
                       for (auto& v : b)
                           v = std::clamp (v * 3.0f, -0.9f, 0.9f);
                       return b;
                   } },
        Material { "music with stretches of silence and of a quiet hum",
                   []
                   {
                       auto b = music (9);
                       for (int i = 20000; i < 40000; ++i)
                           b[size_t (i)] = 0.0f;
                       for (int i = 50000; i < 70000; ++i)
                           b[size_t (i)] = 0.01f * std::sin (0.0078f * float (i));
                       return b;
                   } },
        Material { "music ending in a quiet held chord",
                   []
                   {
                       auto b = music (10);
                       const auto chord = channelOf (test::makeHeldChord (bLength / 2, 1, rate, 11, -46.0f));
                       std::copy (chord.begin(), chord.end(), b.begin() + bLength / 2);
                       return b;
                   } },
        Material { "music with a stretch of quiet noise",
                   []
                   {
                       // A few cells wide: each sample tells little, and a
                       // fifth of them lie near an edge.
                       auto b = music (12);
                       test::Rng noise (13);
                       for (int i = bLength / 4; i < bLength / 2; ++i)
                           b[size_t (i)] = float (noise.uniform (-0.0015, 0.0015));
                       return b;
                   } },
        Material { "music with samples on the edges of cells",
                   []
                   {
                       // Every fourth sample moved onto the edge of its cell,
                       // or a tolerance either side of it: the block's samples
                       // there touch two cells, B's lie in either.
                       auto b = music (14);
                       test::Rng rng (15);
                       for (int i = 0; i < bLength; i += 4)
                       {
                           // The edge below |v|: a fine cell's, or the
                           // bits of a coarse one's with the rest cleared.
                           const float v = b[size_t (i)], m = std::abs (v);
                           const float below = m < KeyIndex::coarseFrom
                                                   ? std::floor (m / KeyIndex::fineWidth) * KeyIndex::fineWidth
                                                   : std::bit_cast<float> (std::bit_cast<uint32_t> (m) & ~0x7ffffu);
                           const float edge = std::copysign (below, v);
                           const double by[] = { 0.0, -1.0, 1.0, -0.5, 0.5 };
                           b[size_t (i)] = edge + float (by[int (rng.uniform (0.0, 5.0))]) * tolerance;
                       }
                       return b;
                   } },
        Material { "music with a constant level and a slow ramp",
                   []
                   {
                       // One key throughout the level; along the ramp each
                       // sample crosses an edge now and then.
                       auto b = music (16);
                       for (int i = 30000; i < 60000; ++i)
                           b[size_t (i)] = 0.003f;
                       for (int i = 100000; i < 160000; ++i)
                           b[size_t (i)] = -0.02f + 0.04f * float (i - 100000) / 60000.0f;
                       return b;
                   } },
        Material { "a square wave, one level throughout",
                   []
                   {
                       std::vector<float> b ((size_t) bLength);
                       for (int i = 0; i < bLength; ++i)
                           b[size_t (i)] = (i / 100) % 2 == 0 ? 0.5f : -0.5f;
                       return b;
                   },
                   true }),
    [] (const auto& info) { return juce::String (info.param.what).replaceCharacter (' ', '_')
                                       .replaceCharacter (',', '_').toStdString(); });

// The cells a key is made of: what the index's proof stands on. A cell
// never falls as the value rises, no two tolerances' worth of values spans
// more than two cells, and the edges, the signs and the values that are no
// numbers fall where they should.
TEST (PlacementSearchIndex, CellsRiseWithTheValueAndAreWiderThanAMatch)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr int last = 16 + 11 * 16;   // sixteen fine cells, then sixteen an octave up to 32
    const struct
    {
        float v;
        int cell;
    } edges[] = {
        { std::numeric_limits<float>::quiet_NaN(), 0 },
        { -std::numeric_limits<float>::quiet_NaN(), 0 },
        { 0.0f, 0 },
        { -0.0f, 0 },
        { std::numeric_limits<float>::denorm_min(), 0 },
        { -std::numeric_limits<float>::denorm_min(), -1 },
        { std::nextafter (KeyIndex::fineWidth, 0.0f), 0 },
        { KeyIndex::fineWidth, 1 },
        { -KeyIndex::fineWidth, -2 },
        { std::nextafter (KeyIndex::coarseFrom, 0.0f), 15 },
        { KeyIndex::coarseFrom, 16 },
        { KeyIndex::coarseFrom * 1.0625f, 17 },
        { KeyIndex::coarseFrom * 2.0f, 32 },
        { -0.5f, -1 - (16 + 5 * 16) },
        { std::nextafter (32.0f, 0.0f), last - 1 },
        { 32.0f, last },
        { 1e30f, last },
        { inf, last },
        { -inf, -1 - last },
    };
    for (const auto& e : edges)
        EXPECT_EQ (KeyIndex::cellOf (e.v), e.cell) << e.v;

    // Every 9973rd float of either sign, in order of value.
    std::vector<float> values;
    for (uint64_t bits = 0; bits <= 0x7f800000u; bits += 9973)
    {
        const float v = std::bit_cast<float> (uint32_t (bits));
        values.push_back (v);
        values.push_back (-v);
    }
    std::sort (values.begin(), values.end());
    for (size_t i = 0; i + 1 < values.size(); ++i)
    {
        const float v = values[i];
        ASSERT_LE (KeyIndex::cellOf (v), KeyIndex::cellOf (values[i + 1])) << v;
        if (std::abs (v) < 31.0f)
        {
            ASSERT_LE (KeyIndex::cellOf (v + 4.0f * tolerance) - KeyIndex::cellOf (v), 1) << v;
        }
    }
}

// What the index cannot answer it says so, rather than answering wrong.
TEST (PlacementSearchIndex, SaysWhenItCannotAnswer)
{
    const auto b = music (5);
    const std::atomic<bool> stop { false };
    const auto index = KeyIndex::build (b.data(), bLength, stop);
    ASSERT_NE (index, nullptr);

    // Shorter than a window and its reach.
    EXPECT_FALSE (index->find (placement::Samples (b.data(), bLength), b.data() + 1000, KeyIndex::shortest - 1, SIZE_MAX, stop));
    // More buckets and places to look at than the budget allows.
    EXPECT_FALSE (index->find (placement::Samples (b.data(), bLength), b.data() + 1000, 1024, 0, stop));
    // Longer than B: nowhere in it.
    const auto longer = music (6);
    const auto whole = index->find (placement::Samples (b.data(), 1000), longer.data(), 2000, SIZE_MAX, stop);
    ASSERT_TRUE (whole);
    EXPECT_EQ (whole->count, 0);

    // Stopped while it is made: no index.
    const std::atomic<bool> stopped { true };
    EXPECT_EQ (KeyIndex::build (b.data(), bLength, stopped), nullptr);
}

// Blocks against a B where a lookup could go astray: sound after a lead-in
// (digital silence, a dither floor, a constant level) that B holds long
// stretches of; a tone and square waves, whose blocks match at every period
// or nearly (one differing in its last sample compares nearly whole at each
// one); a hi-hat one-shot at humanised places over a -100 dBFS floor, which
// a louder take or a kick under it resembles at every hit; a chorus whose
// head recurs with other endings. What the search reads of B, counted by
// B's view as it reads, is at most twice what the scan reads (the scan's
// own early end at a second match included) and the head start, and within
// the render thread's share when it runs there; its answer is the scan's.
// A block the index tells apart costs a small share of the scan.
TEST (PlacementSearchIndex, ASearchReadsAtMostTwiceWhatTheScanReads)
{
    using placement::BlockSearch;
    using placement::Reads;
    using placement::Samples;
    namespace workOf = placement::workOf;

    constexpr int silenceEnd = 1 << 17, ditherEnd = 200000, levelEnd = 240000;
    constexpr float levelValue = 0.0051f;
    // 16-bit triangular dither: two steps either way.
    const auto ditherSample = [] (test::Rng& rng)
    { return float ((rng.uniform (-1.0, 1.0) + rng.uniform (-1.0, 1.0)) / 32768.0); };
    const auto leadIns = [&]
    {
        auto made = music (20);
        test::Rng rng (21);
        for (int i = silenceEnd - (1 << 16); i < silenceEnd; ++i)
            made[size_t (i)] = 0.0f;
        for (int i = 150000; i < ditherEnd; ++i)
            made[size_t (i)] = ditherSample (rng);
        for (int i = 205000; i < levelEnd; ++i)
            made[size_t (i)] = levelValue;
        return made;
    }();
    // A bit-exact 1 kHz tone.
    std::vector<float> tone ((size_t) bLength);
    for (int i = 0; i < bLength; ++i)
        tone[size_t (i)] = 0.5f * float (std::sin (2.0 * M_PI * double (i % 48) / 48.0));
    const auto square = [] (int period)
    {
        std::vector<float> made ((size_t) bLength);
        for (int i = 0; i < bLength; ++i)
            made[size_t (i)] = (i % period) < period / 2 ? 0.5f : -0.5f;
        return made;
    };
    const auto square100 = square (100), square1000 = square (1000);
    // One 2400-sample one-shot (decaying noise) every 6000 samples, each
    // hit up to 300 samples early or late, over noise at -100 dBFS.
    constexpr int hatLength = 2400;
    test::Rng hatRng (24);
    std::vector<float> hat (hatLength);
    for (int i = 0; i < hatLength; ++i)
        hat[size_t (i)] = float (hatRng.uniform (-0.5, 0.5)) * std::exp (-float (i) / 400.0f);
    std::vector<int> hits;
    std::vector<float> hats ((size_t) bLength);
    for (auto& v : hats)
        v = float (hatRng.uniform (-1.0e-5, 1.0e-5));
    for (int at = 1000; at + 300 + hatLength < bLength; at += 6000)
    {
        hits.push_back (at + int (hatRng.uniform (-300.0, 300.0)));
        for (int i = 0; i < hatLength; ++i)
            hats[size_t (hits.back() + i)] += hat[size_t (i)];
    }
    // Eight-second choruses: a common head of 7000 samples, then 1192 of
    // their own, louder.
    constexpr int chorusLength = 8192, headLength = 7000;
    std::vector<float> choruses ((size_t) bLength);
    {
        const auto head = music (25);
        const auto tails = music (26);
        for (int at = 0; at + chorusLength <= bLength; at += chorusLength)
            for (int i = 0; i < chorusLength; ++i)
                choruses[size_t (at + i)] = i < headLength ? head[size_t (i)] : 2.0f * tails[size_t (at + i)];
    }

    struct Row
    {
        std::string what;
        const std::vector<float>* b;
        std::vector<float> block;
        bool toldApart;   // the index answers for a small share of the scan
    };
    std::vector<Row> rows;
    const auto cut = [] (const std::vector<float>& from, int at, int length)
    { return std::vector<float> (from.begin() + at, from.begin() + at + length); };
    const auto other = music (22);
    test::Rng rng (23);
    const char* const leads[] = { "silence", "dither", "a level" };
    const int ends[] = { silenceEnd, ditherEnd, levelEnd };
    for (int lead = 0; lead < 3; ++lead)
        for (const auto& [leadIn, length] : { std::pair { 851, 1024 }, { 900, 1024 }, { 3155, 4096 }, { 3500, 4096 },
                                              { 30000, 32768 } })
            for (const bool inB : { true, false })
            {
                std::vector<float> block ((size_t) length);
                for (int i = 0; i < length; ++i)
                    block[size_t (i)] = inB ? leadIns[size_t (ends[lead] - leadIn + i)]
                                        : i >= leadIn ? other[size_t (i)]
                                        : lead == 0   ? 0.0f
                                        : lead == 1   ? ditherSample (rng)
                                                      : levelValue;
                // Sound far enough from the start to hold a window tells a
                // block of a host's usual size apart.
                rows.push_back ({ std::to_string (leadIn) + " of " + std::to_string (length) + " samples of "
                                      + leads[lead] + (inB ? ", in B" : ", not in B"),
                                  &leadIns, block, length <= 4096 && length - leadIn >= KeyIndex::shortest });
            }
    auto offTone = cut (tone, 1000, 8192);
    offTone.back() += 0.01f;
    rows.push_back ({ "a tone", &tone, cut (tone, 1000, 8192), false });
    rows.push_back ({ "a tone, the last sample off", &tone, offTone, false });
    for (const auto* b : { &square100, &square1000 })
    {
        const auto period = b == &square100 ? "100" : "1000";
        auto moved = cut (*b, 100000, 4096);
        moved.back() = -moved.back();
        rows.push_back ({ std::string ("a square of period ") + period, b, cut (*b, 100000, 1024), false });
        rows.push_back ({ std::string ("a square of period ") + period + ", the last sample moved", b, moved, false });
    }
    for (const int length : { 1024, 4096 })
    {
        const int at = hits[20] + 200;
        auto louder = cut (hats, at, length), kicked = louder;
        for (int i = 0; i < length; ++i)
        {
            louder[size_t (i)] *= 1.05f;
            kicked[size_t (i)] += 0.3f * std::exp (-float (i) / 2000.0f) * std::sin (0.008f * float (i));
        }
        const auto n = std::to_string (length);
        rows.push_back ({ "the hi-hat, " + n, &hats, cut (hats, at, length), false });
        rows.push_back ({ "the hi-hat 5 % louder, " + n, &hats, louder, false });
        rows.push_back ({ "the hi-hat with a kick, " + n, &hats, kicked, false });
    }
    rows.push_back ({ "a chorus among others of the same head", &choruses, cut (choruses, 20 * chorusLength, chorusLength),
                      true });

    const std::atomic<bool> stop { false };
    std::map<const std::vector<float>*, std::shared_ptr<const KeyIndex>> indexes;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        const auto& x = *row.b;
        auto& index = indexes[row.b];
        if (index == nullptr)
            index = KeyIndex::build (x.data(), bLength, stop);
        ASSERT_NE (index, nullptr);
        const auto length = int64_t (row.block.size());

        Reads scanReads;
        const auto truth = placement::scanFor (Samples (x.data(), bLength, &scanReads), row.block.data(), length, stop);
        const auto scanWork = workOf::of (scanReads);

        Reads reads;
        BlockSearch search (index, row.block);
        const auto found = search.run (Samples (x.data(), bLength, &reads), SIZE_MAX, stop);
        ASSERT_TRUE (found);
        EXPECT_EQ (found->count, truth.count);
        if (truth.count == 1)
        {
            EXPECT_EQ (found->start, truth.start);
        }
        EXPECT_LE (workOf::of (reads), 2 * scanWork + BlockSearch::firstLookup (length))
            << "the scan's " << scanWork;
        if (row.toldApart)
        {
            EXPECT_LE (4 * workOf::of (reads), scanWork);
        }

        // On the render thread: within its share, or not at all.
        Reads renderReads;
        BlockSearch rendered (index, row.block);
        const auto atOnce = rendered.run (Samples (x.data(), bLength, &renderReads), placement::renderWork, stop);
        EXPECT_LE (workOf::of (renderReads), placement::renderWork);
        if (atOnce)
        {
            EXPECT_EQ (atOnce->count, truth.count);
            if (truth.count == 1)
            {
                EXPECT_EQ (atOnce->start, truth.start);
            }
        }
    }
}

// The loudest magnitude, which picks the channel a block is searched in, is
// that of the loudest sample: NaN never counts, and lengths that leave a
// remainder past whole vectors read it too.
TEST (PlacementSearch, TheLoudestMagnitudeIsTheLoudestSamples)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const auto block = [] (int length, std::initializer_list<std::pair<int, float>> set)
    {
        std::vector<float> b ((size_t) length, 0.25f);
        for (const auto& [i, v] : set)
            b[size_t (i)] = v;
        return b;
    };
    const struct
    {
        const char* what;
        std::vector<float> x;
        float loudest;
        int64_t at;   // the first place that holds it
    } cases[] = {
        { "one sample", { -0.5f }, 0.5f, 0 },
        { "only NaN", { nan, -nan, nan }, 0.0f, 0 },
        { "NaN beside a quieter number", block (17, { { 3, nan }, { 9, -0.75f } }), 0.75f, 9 },
        { "the last sample past whole vectors", block (1023, { { 1022, -0.9f } }), 0.9f, 1022 },
        { "the first sample", block (1024, { { 0, 0.8f } }), 0.8f, 0 },
        { "an infinity", block (100, { { 50, -inf }, { 51, nan } }), inf, 50 },
        { "a denormal alone", { 0.0f, -std::numeric_limits<float>::denorm_min() },
          std::numeric_limits<float>::denorm_min(), 1 },
        { "the first of two in one stretch", block (200, { { 70, -0.9f }, { 66, 0.9f } }), 0.9f, 66 },
        { "the first of two stretches apart", block (200, { { 130, 0.9f }, { 5, -0.9f } }), 0.9f, 5 },
        { "a louder stretch after a nearly as loud one",
          block (1024, { { 10, 0.8f }, { 700, -std::nextafter (0.8f, 1.0f) } }), std::nextafter (0.8f, 1.0f), 700 },
        { "a NaN in a later stretch than the loudest", block (300, { { 20, -0.6f }, { 250, nan } }), 0.6f, 20 },
        { "a NaN in a stretch before the loudest", block (300, { { 3, -nan }, { 299, 0.6f } }), 0.6f, 299 },
        { "an empty block", {}, 0.0f, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto n = (int64_t) c.x.size();
        EXPECT_EQ (placement::loudestOf (c.x.data(), n), c.loudest);
        const auto peak = placement::peakOf (c.x.data(), n);
        EXPECT_EQ (peak.magnitude, c.loudest);
        EXPECT_EQ (placement::placeOf (c.x.data(), n, peak), c.at);
        EXPECT_EQ (placement::loudestIndex (c.x.data(), n), c.at);
    }
}

// A block's first starts are screened from B's opening samples in order of
// value: the starts marked are those whose sample passes the scan's screen,
// over NaN, infinities, signed zeros, repeated values and the ends of the
// tolerance, for starts whose samples cross the bands those are kept in.
TEST (PlacementSearchIndex, TheOpeningMarksTheStartsTheScanScreensIn)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    constexpr int opening = KeyIndex::openingSamples, band = KeyIndex::openingBand;
    auto b = music (30);
    // 16-bit steps, so that values repeat, and values no sum orders simply.
    for (auto& v : b)
        v = std::round (v * 32768.0f) / 32768.0f;
    const std::pair<int, float> set[] = { { 40, nan }, { 41, -nan }, { 900, inf }, { 1500, -inf }, { 1501, -0.0f },
                                          { 1502, 0.0f }, { 1503, 0.0f }, { 1020, 0.3f + tolerance },
                                          { 1021, 0.3f - tolerance }, { 1022, std::nextafter (0.3f + tolerance, 1.0f) },
                                          { 1023, 0.3f }, { 1024, 0.3f }, { 1025, std::nextafter (0.3f - tolerance, 0.0f) },
                                          { 5000, 0.3f } };
    for (const auto& [at, v] : set)
        b[size_t (at)] = v;
    const std::atomic<bool> stop { false };
    const auto index = KeyIndex::build (b.data(), bLength, stop);
    ASSERT_NE (index, nullptr);

    const struct
    {
        const char* what;
        float value;
        int64_t k, last;
    } rows[] = {
        { "a value, its ends and one past them, over two bands", 0.3f, 300, 1023 },
        { "a value at a band's last sample, over one start", 0.3f, 1023, 0 },
        { "the first start at a band's first sample", 0.3f, band, 1023 },
        { "a value a tolerance below another", 0.3f - tolerance, 1100, 1023 },
        { "the opening's last sample", b[size_t (opening - 1)], opening - 1024, 1023 },
        { "infinity", inf, 400, 1023 },
        { "minus infinity", -inf, 1000, 600 },
        { "zero among signed zeros", -0.0f, 1000, 1023 },
        { "NaN", nan, 0, 1023 },
        { "a 16-bit step of music", b[3000], 2500, 1023 },
        { "a loud value of music", b[size_t (placement::loudestIndex (b.data(), 4096))], 0, 1023 },
    };
    const auto expectMarks = [&b] (const KeyIndex& of, float value, int64_t k, int64_t last)
    {
        std::uint64_t starts[16];
        ASSERT_TRUE (of.screenOpening (value, k, last, starts));
        for (int64_t s = 0; s <= last; ++s)
        {
            const bool screened = std::abs (b[size_t (s + k)] - value) <= tolerance;
            EXPECT_EQ ((starts[s / 64] >> (s % 64) & 1) != 0, screened) << "start " << s;
        }
        for (int64_t s = last + 1; s < (last + 64) / 64 * 64; ++s)
            EXPECT_EQ (starts[s / 64] >> (s % 64) & 1, 0u) << "start " << s;
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        expectMarks (*index, row.value, row.k, row.last);
    }

    std::uint64_t starts[16];
    // A difference of exactly the tolerance passes, one a step past it not.
    std::vector<float> edges (3000, 0.5f);
    const std::pair<int, float> planted[] = { { 10, 0.0f }, { 20, 2 * tolerance }, { 30, std::nextafter (2 * tolerance, 1.0f) },
                                              { 40, -std::numeric_limits<float>::denorm_min() }, { 50, -tolerance } };
    for (const auto& [at, v] : planted)
        edges[size_t (at)] = v;
    ASSERT_TRUE (KeyIndex::build (edges.data(), 3000, stop)->screenOpening (tolerance, 5, 1023, starts));
    EXPECT_EQ (starts[0], (uint64_t (1) << 5) | (uint64_t (1) << 15) | (uint64_t (1) << 35));
    for (int w = 1; w < 16; ++w)
        EXPECT_EQ (starts[w], 0u);

    EXPECT_FALSE (index->screenOpening (0.3f, opening - 1023, 1023, starts)) << "past the opening";
    const std::vector<float> level ((size_t) bLength, 0.25f);
    EXPECT_FALSE (KeyIndex::build (level.data(), bLength, stop)->screenOpening (0.25f, 0, 1023, starts))
        << "a level throughout, where the scan's own screen is as fast";
    const auto shortB = KeyIndex::build (b.data(), 3000, stop);
    EXPECT_TRUE (shortB->screenOpening (0.3f, 1000, 1023, starts));
    // A short B's last band is part of one: its values, below and above
    // them all, up to its last sample.
    for (const float value : { b[2048], b[2500], b[2999], b[3000], -1.0f, 1.0f, 0.3f })
    {
        SCOPED_TRACE ("a short B's last band, " + std::to_string (value));
        expectMarks (*shortB, value, 1976, 1023);
    }
    EXPECT_FALSE (shortB->screenOpening (0.3f, 1977, 1023, starts)) << "past a short B";
}

// Screened from the opening, a block's first starts cost the work the scan
// counts for them and end where it ends, at a block's second match there.
TEST (PlacementSearchIndex, TheFirstStartsCostWhatTheScanCounts)
{
    using placement::BlockSearch;
    using placement::Samples;
    constexpr int length = 1024, loop = 700;
    // B's first 700 samples over and over up to 2424: a block from s is
    // found at s % 700 and at s % 700 + 700, both first starts when s % 700
    // is at most 323.
    auto b = music (31);
    for (int i = loop; i < 2 * loop + length; ++i)
        b[size_t (i)] = b[size_t (i - loop)];
    const std::atomic<bool> stop { false };
    const auto index = KeyIndex::build (b.data(), bLength, stop);
    ASSERT_NE (index, nullptr);
    for (const int at : { 0, 1, 255, 256, 323, 700, 1000 })
    {
        SCOPED_TRACE ("a block from " + std::to_string (at));
        const std::vector<float> block (b.begin() + at, b.begin() + at + length);
        std::uint64_t starts[16];
        const auto k = placement::loudestIndex (block.data(), length);
        ASSERT_TRUE (index->screenOpening (block[size_t (k)], k, BlockSearch::firstScan - 1, starts))
            << "screened from the opening";
        BlockSearch scanned (nullptr, block), screened (index, block);
        const auto fromScan = scanned.run (Samples (b.data(), bLength), SIZE_MAX, stop);
        const auto fromOpening = screened.run (Samples (b.data(), bLength), SIZE_MAX, stop);
        ASSERT_TRUE (fromScan && fromOpening);
        EXPECT_EQ (fromScan->count, 2);
        EXPECT_EQ (fromOpening->count, 2);
        EXPECT_EQ (screened.spent(), scanned.spent());
    }
}

} // namespace

// Whatever B holds, the index keeps at most 10/128 of the channel's own bytes
// (4 a sample), and its opening samples in order: materials of one key
// throughout, of few keys, and of many.
TEST (PlacementSearchIndex, HoldsAtMostASmallShareOfItsChannel)
{
    constexpr int n = 1 << 19;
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
        { "a square wave of 6 samples, just over the floor", square (3, 0.0005f) },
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
        const auto index = KeyIndex::build (c.b.data(), n, stop);
        ASSERT_NE (index, nullptr);
        // One bucket's end and the filter's last word past the share, and
        // the opening samples with their places and guides.
        constexpr auto guides = KeyIndex::openingSamples / KeyIndex::openingStep
                                + KeyIndex::openingSamples / KeyIndex::openingStride;
        EXPECT_LE (index->bytes(), n * sizeof (float) * 10 / 128 + sizeof (KeyIndex) + 2 * sizeof (uint32_t)
                                       + sizeof (uint64_t) + KeyIndex::openingSamples * (sizeof (float) + 2)
                                       + guides * sizeof (float));
    }
}
