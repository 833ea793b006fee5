// The region finder on 1, 10 and 30 minutes of stereo at 48 kHz, in OVERALL
// and DETAIL mode: the user's wait after every change of sensitivity or mode.
// B is A through a 4:1 compressor above -30 dB, compared without correction,
// so that the estimates read a dynamics difference and DETAIL re-tests the
// marked frames on the signals. The comparison is built once per length from
// the measured map, its estimates and the pitch, timing and edit tracks.
// "s_per_audio_min" is the time per minute of audio.

#include "engine/Comparison.h"
#include "engine/Regions.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/RegionFixtures.h"
#include "tests/support/SpanFixtures.h"
#include "tests/support/TestMaterial.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace kvr;

namespace
{
    constexpr double rate = 48000.0;

    // One comparison at a time: thirty minutes of stereo is 350 MB a buffer.
    const Comparison& comparisonOf (int minutes)
    {
        static std::shared_ptr<Comparison> held;
        static int heldMinutes = 0;
        if (held == nullptr || heldMinutes != minutes)
        {
            held.reset();
            const auto n = int64_t (minutes) * 60 * int64_t (rate);
            const auto a = test::makeMusic (n, 2, rate, 1);
            held = test::comparisonOfPair (a, test::compressed (a, rate, -30.0, 4.0), test::wholeMatch (n), rate);
            heldMinutes = minutes;
        }
        return *held;
    }

    void findRegionsStereo (benchmark::State& state)
    {
        const int minutes = int (state.range (0));
        const auto& comparison = comparisonOf (minutes);
        DiffSettings settings;
        settings.detail = state.range (1) != 0;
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

BENCHMARK (findRegionsStereo)
    ->ArgsProduct ({ { 1, 10, 30 }, { 0, 1 } })
    ->ArgNames ({ "minutes", "detail" })
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();
