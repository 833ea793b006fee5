#include "engine/compare/EditTrack.h"
#include "engine/compare/PitchTrack.h"
#include "engine/compare/TimingTrack.h"
#include "tests/support/TestMaterial.h"
#include "tests/support/TrackFixtures.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace kvr;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int minutes = 10;

    // Ten minutes of music and B: 1 ms late and 1 dB louder throughout, so that
    // every frame takes the full path of every track (no "same signal" or
    // "no difference" shortcut).
    struct Material
    {
        int channels = 0;
        juce::AudioBuffer<float> aOnB, b;
        Alignment alignment;
        std::shared_ptr<PitchTrack> pitch;
        std::shared_ptr<TimingTrack> timing;
    };

    // One pair at a time: ten minutes of stereo is 230 MB a buffer.
    const Material& material (int channels)
    {
        static std::unique_ptr<Material> held;
        if (held == nullptr || held->channels != channels)
        {
            held.reset();
            auto m = std::make_unique<Material>();
            const int n = int (rate) * 60 * minutes;
            m->channels = channels;
            m->aOnB = test::makeMusic (n, channels, rate, 21);
            m->b = test::scaled (test::delayed (m->aOnB, 48), 1.122f);
            m->alignment = test::wholeMatch (n);
            m->pitch = measurePitch (m->b, m->aOnB, m->alignment, rate, {});
            m->timing = measureTiming (m->b, m->aOnB, m->alignment, rate, m->pitch->hop, {});
            held = std::move (m);
        }
        return *held;
    }

    // Seconds of work per minute of audio.
    void perAudioMinute (benchmark::State& state)
    {
        state.counters["s_per_audio_min"] = benchmark::Counter (double (minutes),
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }

    void pitchTrack (benchmark::State& state)
    {
        const auto& m = material (int (state.range (0)));
        for (auto _ : state)
            benchmark::DoNotOptimize (measurePitch (m.b, m.aOnB, m.alignment, rate, {}));
        perAudioMinute (state);
    }

    void timingTrack (benchmark::State& state)
    {
        const auto& m = material (int (state.range (0)));
        for (auto _ : state)
            benchmark::DoNotOptimize (measureTiming (m.b, m.aOnB, m.alignment, rate, m.pitch->hop, {}));
        perAudioMinute (state);
    }

    void editTrack (benchmark::State& state)
    {
        const auto& m = material (int (state.range (0)));
        for (auto _ : state)
            benchmark::DoNotOptimize (measureEdit (m.b, m.aOnB, m.alignment, rate, m.pitch.get(), m.timing.get(), 1.0f, {}));
        perAudioMinute (state);
    }

    // The three in the order the comparison runs them.
    void allThreeTracks (benchmark::State& state)
    {
        const auto& m = material (int (state.range (0)));
        for (auto _ : state)
        {
            const auto pitch = measurePitch (m.b, m.aOnB, m.alignment, rate, {});
            const auto timing = measureTiming (m.b, m.aOnB, m.alignment, rate, pitch->hop, {});
            benchmark::DoNotOptimize (measureEdit (m.b, m.aOnB, m.alignment, rate, pitch.get(), timing.get(), 1.0f, {}));
        }
        perAudioMinute (state);
    }
}

// Mono first, then stereo: the material is made once per channel count.
BENCHMARK (pitchTrack)->Arg (1)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (timingTrack)->Arg (1)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (editTrack)->Arg (1)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (allThreeTracks)->Arg (1)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (pitchTrack)->Arg (2)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (timingTrack)->Arg (2)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (editTrack)->Arg (2)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (allThreeTracks)->Arg (2)->Unit (benchmark::kMillisecond)->UseRealTime();
