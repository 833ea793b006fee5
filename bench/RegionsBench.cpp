// The region finder on 1, 10 and 30 minutes of stereo at 48 kHz, in OVERALL
// and DETAIL mode: the user's wait after every change of sensitivity or mode.
// The comparison is the one the session would hold: align, then compare with
// the default settings, of A against a B with three edits (two 2 s cuts and
// a 4 s insert) through a 4:1 compressor above -30 dB, made once per length.
// "s_per_audio_min" is the time per minute of audio; "regions" how many were
// listed.
//
//   ./build/bench/kvr_bench --benchmark_filter=findRegions

#include "engine/alignment/Alignment.h"
#include "engine/compare/Comparison.h"
#include "engine/regions/Regions.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/TestMaterial.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace kvr;

namespace
{
    constexpr double rate = 48000.0;

    // One comparison at a time: half an hour of stereo is 350 MB a buffer.
    const Comparison& comparisonOf (int minutes)
    {
        static std::shared_ptr<const Comparison> held;
        static int heldMinutes = 0;
        if (held == nullptr || heldMinutes != minutes)
        {
            held.reset();
            const auto n = int64_t (minutes) * 60 * int64_t (rate);
            const auto music = test::makeMusic (n, 2, rate, 1);
            const auto a = test::makeCapture (music, rate);
            const auto b = test::makeCapture (test::compressed (test::withFewEdits (music, rate, 2), rate, -30.0, 4.0), rate);
            auto alignment = std::make_shared<const Alignment> (align (*a, *b, {}));
            held = compare (a, b, alignment, DiffSettings {}, {});
            heldMinutes = minutes;
        }
        return *held;
    }

    void findRegionsStereo (benchmark::State& state)
    {
        const int minutes = int (state.range (1));
        const auto& comparison = comparisonOf (minutes);
        DiffSettings settings;
        settings.detail = state.range (0) != 0;
        size_t found = 0;
        for (auto _ : state)
        {
            const auto regions = findRegions (comparison, settings);
            found = regions.size();
            benchmark::DoNotOptimize (regions.data());
        }
        state.SetLabel (settings.detail ? "DETAIL" : "OVERALL");
        state.counters["regions"] = double (found);
        state.counters["s_per_audio_min"] = benchmark::Counter (double (minutes),
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
}

// The mode varies fastest, so each length's comparison is made once.
BENCHMARK (findRegionsStereo)
    ->ArgsProduct ({ { 0, 1 }, { 1, 10, 30 } })
    ->ArgNames ({ "detail", "minutes" })
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();
