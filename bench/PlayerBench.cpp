// The player's audio thread: time per 512-sample block at 48 kHz through
// JUCE's transport (rate conversion included) for B, A, DIFF and DIFF in a
// crossfade, stereo and 7.1, shown as "rt%", the share of the block's
// 10.7 ms; against the same transport over a plain memory source of the same
// B. And the message thread's longest wait to hand over a material while the
// audio thread renders without pause.
//
//   ./build/bench/kvr_bench --benchmark_filter='Player|TransportOverMemory'

#include "ui/player/Player.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
using kvr::Player;

constexpr int blockSize = 512;
constexpr double rate = 48000.0;
constexpr int seconds = 10;

void juceOnce()
{
    // The source's release timer needs a message manager; this thread is
    // its message thread.
    static auto* juce = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juce);
}

std::shared_ptr<const kvr::CapturedAudio> capture (int channels)
{
    const juce::StringArray stereo { "L", "R" };
    const juce::StringArray surround { "L", "R", "C", "LFE", "Lsr", "Rsr", "Lss", "Rss" };
    juce::Random random (channels);
    auto c = std::make_shared<kvr::CapturedAudio>();
    c->sampleRate = rate;
    c->layout = { channels == 2 ? "stereo" : "7.1", channels == 2 ? stereo : surround };
    c->audio.setSize (channels, seconds * (int) rate);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < c->audio.getNumSamples(); ++i)
            c->audio.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);
    return c;
}

std::shared_ptr<const kvr::Comparison> comparisonOf (std::shared_ptr<const kvr::CapturedAudio> b)
{
    auto c = std::make_shared<kvr::Comparison>();
    c->a = b;
    c->b = b;
    c->aOnB = std::make_shared<juce::AudioBuffer<float>> (b->audio);
    c->aOnB->applyGain (0.9f);
    return c;
}

std::shared_ptr<const Player::Material> materialOf (std::shared_ptr<const kvr::Comparison> comparison)
{
    auto m = std::make_shared<Player::Material>();
    m->comparison = std::move (comparison);
    m->gain = 1.0f;
    m->prepareDownmix (Player::Source::chunk);
    return m;
}

using Clock = std::chrono::steady_clock;

void reportShare (benchmark::State& state, Clock::duration elapsed)
{
    // Time per block over the block's own duration, in percent.
    const double perBlock = std::chrono::duration<double> (elapsed).count() / (double) state.iterations();
    state.counters["rt%"] = 100.0 * perBlock / (blockSize / rate);
}

enum class Listening
{
    b,
    a,
    diff,
    diffCrossfading
};

void PlayerBlock (benchmark::State& state, Listening listening)
{
    juceOnce();
    const auto b = capture ((int) state.range (0));
    Player::Source source;
    source.set (materialOf (comparisonOf (b)));
    source.timelineEnd = b->audio.getNumSamples();

    juce::AudioTransportSource transport;
    transport.setSource (&source, 0, nullptr, rate, 2);
    transport.prepareToPlay (blockSize, rate);
    transport.start();

    const int first = listening == Listening::b ? Player::B : listening == Listening::a ? Player::A : Player::Diff;
    source.listen = first;
    juce::AudioBuffer<float> out (2, blockSize);
    const juce::AudioSourceChannelInfo info (&out, 0, blockSize);
    transport.getNextAudioBlock (info);   // the first crossfade, from B, ends here
    transport.getNextAudioBlock (info);

    const auto wrapAt = b->audio.getNumSamples() - 4 * blockSize;
    bool flip = false;
    const auto start = Clock::now();
    for (auto _ : state)
    {
        if (listening == Listening::diffCrossfading)
            source.listen = (flip = ! flip) ? Player::A : Player::Diff;   // every block starts a crossfade
        transport.getNextAudioBlock (info);
        benchmark::DoNotOptimize (out.getReadPointer (0));
        if (source.position.load() > wrapAt)
            source.setNextReadPosition (0);
    }
    reportShare (state, Clock::now() - start);
    transport.setSource (nullptr);
}

void TransportOverMemory (benchmark::State& state)
{
    const auto b = capture ((int) state.range (0));
    juce::AudioBuffer<float> samples (b->audio);
    juce::MemoryAudioSource memory (samples, false, true);
    juce::AudioTransportSource transport;
    transport.setSource (&memory, 0, nullptr, rate, 2);
    transport.prepareToPlay (blockSize, rate);
    transport.start();

    juce::AudioBuffer<float> out (2, blockSize);
    const juce::AudioSourceChannelInfo info (&out, 0, blockSize);
    const auto start = Clock::now();
    for (auto _ : state)
    {
        transport.getNextAudioBlock (info);
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    reportShare (state, Clock::now() - start);
    transport.setSource (nullptr);
}

/** The message thread hands over materials (Source::set: the wait for the
    lock, then the swap) while the audio thread renders DIFF 7.1 blocks back
    to back and tries the lock at every one (argument 1), or with no audio
    thread at all (argument 0: what the clock and the scheduler alone add).
    Percentiles and the longest handover, in microseconds. */
void PlayerMaterialHandover (benchmark::State& state)
{
    juceOnce();
    const bool rendering = state.range (0) != 0;
    const auto b = capture (8);
    const std::shared_ptr<const Player::Material> materials[2] = { materialOf (comparisonOf (b)),
                                                                   materialOf (comparisonOf (b)) };
    Player::Source source;
    source.listen = Player::Diff;
    source.set (materials[1]);
    source.set (materials[0]);   // the first replacement starts JUCE's timer thread: not timed
    source.timelineEnd = b->audio.getNumSamples();
    juce::AudioTransportSource transport;
    transport.setSource (&source, 0, nullptr, rate, 2);
    transport.prepareToPlay (blockSize, rate);
    transport.start();

    std::atomic<bool> done { false };
    std::atomic<juce::int64> blocks { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> out (2, blockSize);
        const juce::AudioSourceChannelInfo info (&out, 0, blockSize);
        const auto wrapAt = b->audio.getNumSamples() - 4 * blockSize;
        while (rendering && ! done.load())
        {
            transport.getNextAudioBlock (info);
            blocks.fetch_add (1);
            if (source.position.load() > wrapAt)
                source.setNextReadPosition (0);
        }
    });
    while (rendering && blocks.load() == 0)
        std::this_thread::yield();

    std::vector<double> us;
    us.reserve ((size_t) state.max_iterations);
    size_t n = 0;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        source.set (materials[++n % 2]);
        us.push_back (std::chrono::duration<double, std::micro> (Clock::now() - start).count());
    }
    done = true;
    audio.join();
    transport.setSource (nullptr);

    std::sort (us.begin(), us.end());
    const auto at = [&] (double q) { return us[std::min (us.size() - 1, (size_t) (q * (double) us.size()))]; };
    state.counters["p50_us"] = at (0.5);
    state.counters["p99_us"] = at (0.99);
    state.counters["p99.9_us"] = at (0.999);
    state.counters["longest_us"] = us.back();
    state.counters["blocks"] = (double) blocks.load();
}
} // namespace

BENCHMARK_CAPTURE (PlayerBlock, B, Listening::b)->Arg (2)->Arg (8);
BENCHMARK_CAPTURE (PlayerBlock, A, Listening::a)->Arg (2)->Arg (8);
BENCHMARK_CAPTURE (PlayerBlock, Diff, Listening::diff)->Arg (2)->Arg (8);
BENCHMARK_CAPTURE (PlayerBlock, DiffCrossfading, Listening::diffCrossfading)->Arg (2)->Arg (8);
BENCHMARK (TransportOverMemory)->Arg (2)->Arg (8);
BENCHMARK (PlayerMaterialHandover)->Arg (0)->Arg (1)->Iterations (200000);
