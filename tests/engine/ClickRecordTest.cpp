// The flag record and the steps of the check that work on lists of flags
// alone: which flags are shown, how candidates merge, how sure clicks pair
// and which starts from silence survive. Exact comparisons throughout: these
// steps only move, copy and compare fields.

#include "engine/check/ClickDetect.h"
#include "engine/check/GlitchStages.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace kvr;
using Kind = Click::Kind;

namespace
{
    using kvr::test::rate;

    // Builds a flag on one channel whose mask holds only that channel's bit. The jump defaults to
    // -20 dB, and every other field keeps its default.
    Click flag (Kind kind, int64_t position, int channel = 0, float jumpDb = -20.0f)
    {
        Click c;
        c.kind = kind;
        c.position = position;
        c.channel = channel;
        c.channelMask = Click::maskFor (channel);
        c.jumpDb = jumpDb;
        return c;
    }

    // A Click-kind flag on channel 0 marked definite: the kind of flag that pairing clears and
    // that filtering shows at sensitivity 0.
    Click sureClick (int64_t position)
    {
        auto c = flag (Kind::Click, position);
        c.definite = true;
        return c;
    }
}

TEST (ClickRecord, KindsAndDefaults)
{
    // The kind values and the 4-byte size are fixed, so any stored or passed-on kind must keep
    // these numbers.
    EXPECT_EQ (uint32_t (Kind::CutToSilence), 0u);
    EXPECT_EQ (uint32_t (Kind::CutFromSilence), 1u);
    EXPECT_EQ (uint32_t (Kind::Click), 2u);
    EXPECT_EQ (uint32_t (Kind::Clip), 3u);
    EXPECT_EQ (uint32_t (Kind::Over), 4u);
    EXPECT_EQ (uint32_t (Kind::TruePeak), 5u);
    EXPECT_EQ (uint32_t (Kind::ZeroDbfs), 6u);
    static_assert (sizeof (Kind) == 4);

    const Click c;
    EXPECT_EQ (c.position, 0);
    EXPECT_EQ (c.channelMask, 0u);
    EXPECT_FALSE (c.definite);
    EXPECT_EQ (c.end, 0);
    EXPECT_EQ (c.count, 0);

    const ClickSettings s;
    EXPECT_EQ (s.sensitivity, 0.0f);
    EXPECT_EQ (s.truePeakCeilingDb, -1.0f);
    const PeakLevels p;
    EXPECT_EQ (p.peakDb, -200.0f);
    EXPECT_EQ (p.truePeakDb, -200.0f);
}

TEST (ClickRecord, MaskBitsStopAtChannel31)
{
    struct Case { int channel; uint32_t mask; };
    // Channels 0 to 31 map to bit 1 << channel. Channel 32 and above, and negative channels, get
    // no bit at all.
    for (auto c : { Case { 0, 1u }, Case { 3, 8u }, Case { 31, 0x80000000u }, Case { 32, 0u }, Case { 40, 0u },
                    Case { -1, 0u } })
        EXPECT_EQ (Click::maskFor (c.channel), c.mask) << c.channel;
}

TEST (ClickFilter, SensitivityStepsAndCeiling)
{
    auto splice = [] (float jumpDb, float scoreDb)
    {
        auto c = flag (Kind::Click, 100, 0, jumpDb);
        c.scoreDb = scoreDb;
        return c;
    };
    auto truePeak = [] (float levelDb)
    {
        auto c = flag (Kind::TruePeak, 100, 0, 0.0f);
        c.levelDb = levelDb;
        return c;
    };

    struct Case { const char* what; Click flag; float sensitivity; float ceiling; bool shown; };
    // At sensitivity 0, only definite clicks pass among the Click flags. At 0.25 a splice needs
    // jumpDb of at least -30 and scoreDb of at least 30.5, and both limits are inclusive. At 1
    // even a -60 dB jump with a 14 dB score shows. Cuts, clips, overs and 0 dBFS flags show at any
    // setting. A true peak shows only when it is strictly above the ceiling.
    const Case cases[] = {
        { "sure click at 0", sureClick (100), 0.0f, -1.0f, true },
        { "splice at 0", splice (0.0f, 60.0f), 0.0f, -1.0f, false },
        { "splice at 0.24", splice (0.0f, 60.0f), 0.24f, -1.0f, false },
        { "splice at 0.25 on both limits", splice (-30.0f, 30.5f), 0.25f, -1.0f, true },
        { "splice at 0.25 just under the score", splice (-30.0f, 30.4f), 0.25f, -1.0f, false },
        { "splice at 0.25 just under the jump", splice (-30.1f, 40.0f), 0.25f, -1.0f, false },
        { "weakest splice at 1", splice (-60.0f, 14.0f), 1.0f, -1.0f, true },
        { "cut to silence", flag (Kind::CutToSilence, 100), 0.0f, -1.0f, true },
        { "cut from silence", flag (Kind::CutFromSilence, 100), 0.0f, -1.0f, true },
        { "clip", flag (Kind::Clip, 100), 0.0f, -1.0f, true },
        { "over", flag (Kind::Over, 100), 0.0f, -1.0f, true },
        { "0 dBFS", flag (Kind::ZeroDbfs, 100), 0.0f, -1.0f, true },
        { "true peak at the ceiling", truePeak (-1.0f), 0.0f, -1.0f, false },
        { "true peak 0.01 dB above", truePeak (-0.99f), 0.0f, -1.0f, true },
        { "true peak above a low ceiling", truePeak (-4.0f), 0.0f, -5.0f, true },
    };
    for (const auto& c : cases)
    {
        const std::vector<Click> in { c.flag };
        // The braces fill ClickSettings in the order sensitivity, then true peak ceiling.
        const auto out = filterClicks (in, { c.sensitivity, c.ceiling }).value();
        EXPECT_EQ (out.size(), c.shown ? 1u : 0u) << c.what;
    }

    // An empty list with default settings comes back empty.
    EXPECT_TRUE (filterClicks ({}, {}).value().empty());
}

TEST (ClickFilter, KeepsOrderAndFields)
{
    // With default settings, only the non-definite Click at 10 is dropped. The survivors keep
    // their input order, which here is not position order, and their fields.
    std::vector<Click> in { flag (Kind::Over, 30), flag (Kind::Click, 10), sureClick (20), flag (Kind::Clip, 5) };
    in[0].levelDb = 1.5f;
    const auto out = filterClicks (in, {}).value();
    ASSERT_EQ (out.size(), 3u);
    EXPECT_EQ (out[0].position, 30);
    EXPECT_EQ (out[0].levelDb, 1.5f);
    EXPECT_EQ (out[1].position, 20);
    EXPECT_EQ (out[2].position, 5);
}

TEST (ClickPairing, DefiniteRuleLimits)
{
    struct Case { float score, asymmetry, step, after; bool definite; };
    // A click is definite only with a score of at least 30, asymmetry of at most 6, a step within
    // ±3 and an after value of at most 4. Each limit is inclusive, and each failing case moves
    // exactly one value 0.1 past its limit.
    for (auto c : { Case { 30.0f, 6.0f, -3.0f, 4.0f, true }, Case { 30.0f, 6.0f, 3.0f, 4.0f, true },
                    Case { 29.9f, 6.0f, -3.0f, 4.0f, false }, Case { 30.0f, 6.1f, -3.0f, 4.0f, false },
                    Case { 30.0f, 6.0f, -3.1f, 4.0f, false }, Case { 30.0f, 6.0f, 3.1f, 4.0f, false },
                    Case { 30.0f, 6.0f, -3.0f, 4.1f, false } })
        EXPECT_EQ (glitch::isDefiniteClick (c.score, c.asymmetry, c.step, c.after), c.definite)
            << c.score << " " << c.asymmetry << " " << c.step << " " << c.after;
}

TEST (ClickPairing, SureClicksWithinASecondBecomeSpliceCandidates)
{
    struct Case
    {
        const char* what;
        std::vector<int64_t> sure;
        std::vector<bool> stillDefinite;
    };
    // At 48 kHz, sure clicks up to 48,000 samples apart, inclusive, all lose definite. In the
    // third case, 149000 and 179000 pair, while 100000 lies 49,000 from its neighbour and stays
    // sure. In the chain, each click has a neighbour 40,000 away, so none stays.
    const Case cases[] = {
        { "47,000 apart", { 100000, 147000 }, { false, false } },
        { "49,000 apart", { 100000, 149000 }, { true, true } },
        { "exactly one second", { 100000, 148000 }, { false, false } },
        { "a third 30,000 after the second", { 100000, 149000, 179000 }, { true, false, false } },
        { "a chain", { 0, 40000, 80000, 120000 }, { false, false, false, false } },
        { "alone", { 5000 }, { true } },
    };
    for (const auto& c : cases)
    {
        std::vector<Click> flags;
        for (auto p : c.sure)
        {
            flags.push_back (sureClick (p));
            // Other flags in between change nothing.
            flags.push_back (flag (Kind::Click, p + 10));
            // This stop never takes part in the pairing, and the plain click after each sure one
            // must stay non-definite.
            flags.push_back (flag (Kind::CutToSilence, p + 20));
        }
        glitch::pairDefinite (flags, rate);
        for (size_t i = 0; i < c.sure.size(); ++i)
        {
            // Every sure click is followed by two other flags, so sure click i sits at index 3 *
            // i.
            EXPECT_EQ (flags[3 * i].definite, c.stillDefinite[i]) << c.what << " #" << i;
            EXPECT_FALSE (flags[3 * i + 1].definite) << c.what;
        }
    }
}

TEST (ClickMerge, GapsAndTheKeptRecord)
{
    // At 48 kHz the merge gaps are 960 samples (20 ms) for clicks and 240
    // (5 ms) for cuts.
    struct Case
    {
        const char* what;
        std::vector<Click> candidates;
        std::vector<int64_t> positions;   // of the merged list
    };
    // Worked gaps: 1720 - 1000 = 720 < 960 merges, while 960 exactly stays apart, so the gap must
    // be strictly smaller. For cuts, 192 < 240 merges and 240 does not. Different kinds at one
    // position never merge. In the run, each step of 900 chains the three clicks into one record,
    // kept at the strongest jump (-10 dB at 1900).
    const Case cases[] = {
        { "clicks 15 ms apart", { flag (Kind::Click, 1000), flag (Kind::Click, 1720) }, { 1000 } },
        { "clicks 25 ms apart", { flag (Kind::Click, 1000), flag (Kind::Click, 2200) }, { 1000, 2200 } },
        { "clicks exactly 20 ms apart", { flag (Kind::Click, 1000), flag (Kind::Click, 1960) }, { 1000, 1960 } },
        { "cuts 4 ms apart", { flag (Kind::CutToSilence, 1000), flag (Kind::CutToSilence, 1192) }, { 1000 } },
        { "cuts 5 ms apart", { flag (Kind::CutToSilence, 1000), flag (Kind::CutToSilence, 1240) }, { 1000, 1240 } },
        { "different kinds at one position",
          { flag (Kind::CutToSilence, 1000), flag (Kind::CutFromSilence, 1000), flag (Kind::Click, 1000) },
          { 1000, 1000, 1000 } },
        { "a run moves to its strongest",
          { flag (Kind::Click, 1000, 0, -30.0f), flag (Kind::Click, 1900, 0, -10.0f),
            flag (Kind::Click, 2800, 0, -20.0f) },
          { 1900 } },
    };
    for (const auto& c : cases)
    {
        // The merged list is compared position by position, so its order matters as well as its
        // size.
        const auto merged = glitch::mergeCandidates (c.candidates, rate);
        ASSERT_EQ (merged.size(), c.positions.size()) << c.what;
        for (size_t i = 0; i < merged.size(); ++i)
            EXPECT_EQ (merged[i].position, c.positions[i]) << c.what;
    }
}

TEST (ClickMerge, CutsOnTwoChannelsBecomeOneRecord)
{
    auto weak = flag (Kind::CutToSilence, 10000, 0, -20.0f);
    weak.levelDb = -10.0f;
    auto strong = flag (Kind::CutToSilence, 10144, 1, -12.0f);   // 3 ms later
    strong.levelDb = -8.0f;
    // The 144-sample gap is under the 240-sample cut limit. The masks are ORed to 3, and the
    // record with the stronger jump supplies channel, position and level.
    auto merged = glitch::mergeCandidates ({ strong, weak }, rate);
    ASSERT_EQ (merged.size(), 1u);
    EXPECT_EQ (merged[0].channelMask, 3u);
    EXPECT_EQ (merged[0].channel, 1);
    EXPECT_EQ (merged[0].position, 10144);
    EXPECT_EQ (merged[0].levelDb, -8.0f);

    // Equal jumps: the earlier stays.
    strong.jumpDb = weak.jumpDb;
    // The list gives the later record first, so when the jumps are equal, "earlier" means earlier
    // in position, not earlier in the list.
    merged = glitch::mergeCandidates ({ strong, weak }, rate);
    ASSERT_EQ (merged.size(), 1u);
    EXPECT_EQ (merged[0].position, 10000);
    EXPECT_EQ (merged[0].channelMask, 3u);
}

TEST (CutOpening, StartsFromSilenceNeedAStopWithinTwoSeconds)
{
    struct Case { const char* what; std::vector<int64_t> stops; int64_t start; bool kept; };
    // At 48 kHz, two seconds is 96,000 samples. A gap of 90,000 keeps the start, and 96,000
    // exactly drops it, so the gap must be strictly less. A stop at the same position gives a gap
    // of 0, which is not after the stop. A start at sample 0 needs no stop.
    const Case cases[] = {
        { "stop 90,000 before", { 10000 }, 100000, true },
        { "stop 96,000 before", { 4000 }, 100000, false },
        { "nearest stop decides", { 4000, 50000 }, 100000, true },
        { "stop at the same position", { 100000 }, 100000, false },
        { "stop only after", { 120000 }, 100000, false },
        { "none", {}, 100000, false },
        { "start of the capture", {}, 0, true },
    };
    for (const auto& c : cases)
    {
        std::vector<Click> flags;
        for (auto p : c.stops)
            flags.push_back (flag (Kind::CutToSilence, p));
        flags.push_back (flag (Kind::CutFromSilence, c.start));
        flags.push_back (flag (Kind::Click, c.start + 1));
        // The flags go to the rule sorted by position, as the random test below also does.
        std::sort (flags.begin(), flags.end(), glitch::byPosition);

        ASSERT_TRUE (glitch::applyOpeningRule (flags, rate, {})) << c.what;
        const auto starts = std::count_if (flags.begin(), flags.end(),
                                           [] (const Click& f) { return f.kind == Kind::CutFromSilence; });
        EXPECT_EQ (starts, c.kept ? 1 : 0) << c.what;
        // Only starts are removed: the stops and the click after the start always remain.
        EXPECT_EQ (flags.size(), c.stops.size() + (c.kept ? 2 : 1)) << c.what;
    }
}

TEST (CutOpening, ReportsBeforeEvery256thRecord)
{
    std::vector<Click> flags;
    for (int i = 0; i < 600; ++i)
        flags.push_back (flag (Kind::Click, i * 1000));

    std::vector<float> seen;
    EXPECT_TRUE (glitch::applyOpeningRule (flags, rate, [&] (float p) { seen.push_back (p); return true; }));
    // 600 records give exactly two reports, before records 256 and 512, each with progress 0.98.
    // The rule never removes a flag that is not a start.
    EXPECT_EQ (seen, (std::vector<float> { 0.98f, 0.98f }));
    EXPECT_EQ (flags.size(), 600u);

    // A report that returns false makes the rule return false.
    EXPECT_FALSE (glitch::applyOpeningRule (flags, rate, [] (float) { return false; }));
}

TEST (ClickPairing, SameAsAWalkOverAllPairs)
{
    // The pairing and the opening rule look only at neighbours; the walks
    // they stand for look at every pair. Seeded random lists, dense enough
    // that most flags have several others within their window.
    test::Rng rng (21);
    // Kinds are drawn from the first three values (cut to silence, cut from silence, click). 200
    // flags spread over 2,000,000 samples average about five per second.
    for (int trial = 0; trial < 50; ++trial)
    {
        std::vector<Click> flags;
        for (int i = 0; i < 200; ++i)
        {
            const auto kind = Kind (rng.next() % 3);
            auto f = flag (kind, int64_t (rng.next() % 2000000));
            f.definite = kind == Kind::Click && rng.next() % 2 == 0;
            flags.push_back (f);
        }
        std::sort (flags.begin(), flags.end(), glitch::byPosition);

        auto expected = flags;
        // At 48 kHz these are 48,000 and 96,000 samples.
        const int64_t second = int64_t (rate), twoSeconds = int64_t (2 * rate);
        // The reference checks every pair against the unchanged input. Any two definite clicks
        // within one second, inclusive, both lose definite, so a chain clears every member.
        for (size_t i = 0; i < flags.size(); ++i)
            if (flags[i].kind == Kind::Click && flags[i].definite)
                for (size_t j = i + 1; j < flags.size() && flags[j].position - flags[i].position <= second; ++j)
                    if (flags[j].kind == Kind::Click && flags[j].definite)
                        expected[i].definite = expected[j].definite = false;
        auto paired = flags;
        glitch::pairDefinite (paired, rate);
        for (size_t i = 0; i < flags.size(); ++i)
            EXPECT_EQ (paired[i].definite, expected[i].definite) << "trial " << trial << " flag " << i;

        std::vector<Click> opened;
        for (const auto& f : flags)
        {
            // The reference keeps every flag that is not a start, and starts at sample 0. Any
            // other start needs a stop strictly before it and less than two seconds away.
            bool keep = f.kind != Kind::CutFromSilence || f.position == 0;
            for (const auto& g : flags)
                keep = keep || (g.kind == Kind::CutToSilence && f.position - g.position > 0
                                && f.position - g.position < twoSeconds);
            if (keep)
                opened.push_back (f);
        }
        auto ruled = flags;
        ASSERT_TRUE (glitch::applyOpeningRule (ruled, rate, {}));
        ASSERT_EQ (ruled.size(), opened.size()) << "trial " << trial;
        for (size_t i = 0; i < ruled.size(); ++i)
            EXPECT_TRUE (ruled[i].position == opened[i].position && ruled[i].kind == opened[i].kind) << "trial " << trial;
    }
}
