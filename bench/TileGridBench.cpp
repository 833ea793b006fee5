// The tile grid and the difference envelopes on up to 10 minutes of stereo at
// 48 kHz (B a compressed A), for all channels together and for one channel,
// both of which the region finder makes. A grid spreads over the machine's
// workers (up to 8), an envelope runs on one thread. "s_per_audio_min" is the
// time per minute of audio.

#include "engine/regions/EnvelopeGrid.h"
#include "engine/regions/TileGrid.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/TestMaterial.h"

#include <benchmark/benchmark.h>

#include <map>

using namespace kvr;

namespace
{
    constexpr double rate = 48000.0;

    /** The measured map of the first minutes of the material, made once per length. */
    const DiffMap& mapOf (int minutes)
    {
        static std::map<int, DiffMap> maps;
        auto found = maps.find (minutes);
        if (found == maps.end())
        {
            const auto n = int64_t (minutes * 60 * rate);
            const auto a = test::makeMusic (n, 2, rate, 1);
            const auto b = test::compressed (a, rate, -30.0, 4.0);
            found = maps.emplace (minutes, test::measured (b, a, rate, test::wholeMatch (n))).first;
        }
        return found->second;
    }

    void perAudioMinute (benchmark::State& state, double minutes)
    {
        state.counters["s_per_audio_min"] = benchmark::Counter (minutes, benchmark::Counter::kIsIterationInvariantRate
                                                                             | benchmark::Counter::kInvert);
    }

    void gridStereo (benchmark::State& state)
    {
        const int minutes = int (state.range (0)), channel = int (state.range (1));
        const auto& map = mapOf (minutes);
        for (auto _ : state)
            benchmark::DoNotOptimize (computeGrid (map, channel, Compensation {}));
        state.counters["tiles"] = double (map.frames) * map.bands;
        perAudioMinute (state, minutes);
    }

    void envelopeStereo (benchmark::State& state)
    {
        const int minutes = int (state.range (0)), channel = int (state.range (1));
        const auto& map = mapOf (minutes);
        for (auto _ : state)
            benchmark::DoNotOptimize (computeEnvelope (map, channel, Compensation {}));
        state.counters["tiles"] = double (map.frames) * map.bands;
        perAudioMinute (state, minutes);
    }

    void lengthsAndChannels (benchmark::internal::Benchmark* b)
    {
        for (int channel : { -1, 0 })
            for (int minutes : { 1, 10 })
                b->Args ({ minutes, channel });
        b->Unit (benchmark::kMillisecond)->UseRealTime();
    }
}

BENCHMARK (gridStereo)->Apply (lengthsAndChannels);
BENCHMARK (envelopeStereo)->Apply (lengthsAndChannels);
