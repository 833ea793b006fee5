// The host processor and the host stand-in.
//
// renderBlock: one RenderAudio block of stereo, 1024 and 4096 samples, MONITOR
// A and DIFF, of the captured range itself (B from the capture, the host's
// input compared with it on one channel a block), against readA of the same
// block alone (what every rendering block must do anyway): the ratio is the
// processor's own cost per block (its buffers, the check of its input, the
// DIFF, the block log every 64th block).
//
// placedPass: one offline render pass of three minutes of stereo in blocks of
// 1024 whose range is not B's own (B three minutes too), so that the host's
// input is placed in B by the session's search, with the product's pauses
// while a search runs: a range wholly outside B (outside), one whose first
// second is not B and whose rest is B from its start (entering), and B itself
// (inside); for B of music (material 0), music whose last 40 % is a quiet
// held chord at -46 dBFS (material 1, the other audio another quiet chord),
// and music whose last 40 % is a noise floor peaking at -56 dBFS (material 2,
// the other audio other such noise). On a first pass (pass 0) the search
// state starts afresh (a new capture B in the slot): the first block is
// scanned for alone, and B's index is made beside the searches after it. A
// second pass (pass 1) renders the same range again over the same capture,
// as a user renders a clip twice: the index is whole, and a range inside B
// is placed in place from its first block. Counters per pass: the time until the first block's answer
// (first_ms), and the blocks rendered placed (MONITOR A: an unplaced block is
// silence). The goal: outside costs no more than twice inside.
//
// firstAnswer against plainScanOfHour: the first answer about a block on an
// hour of 96 kHz stereo, which no index is made beside, against one scan of a
// channel; the goal is 1.5 times that at most.
//
// lookupOutside: one lookup in the index of a channel of each B for every
// block of the other audio of its material, alone on this thread.
//
// leadInLookup: single searches of blocks whose sound starts after a lead-in
// of digital silence, a dither floor or a constant level (900 of 1024, 3155
// and 3500 of 4096 samples), in B and from another take, against a B of 60 s
// (and 600 s) holding long stretches of each, made as the session makes them
// (the render thread's share, then the search thread's), beside the plain
// scan of the same block: the goals are x_scan <= 2 and render_ms <= 1.
// leadInPass: render and preview passes of 60 s in blocks of 4096 over such
// a B.
//
// hourSearch: the same for blocks of 1024 over an hour of one channel: a
// programmed hi-hat stem at 96 and 48 kHz (another take's blocks, with a
// kick under the hat or the hat 5 % louder, and the stem's own, found at
// every hit) and square waves of period 100 and 1000 (B's own block, found
// twice at once by the scan, and one with its last sample moved, which
// compares nearly whole at every period). The goals: render_max_ms and
// render_first_ms (the first block, after the caches were swept) <= 1, and
// x_scan_max <= 2 but where the scan takes microseconds; plainScanOfHourSearch
// is the scan of a block of each hour that is nowhere in it.
//
// keyIndex: the index of one channel of each B (and of the hour) made alone,
// with the bytes it holds per sample of the channel (the capture's own: 4).
//
// hostCompare: `kvr-host compare` of 10 minutes of stereo 48 kHz 24-bit WAV
// files (the demo's planted changes spread over ten minutes), the whole
// process as a user runs it (start, load the bundle, decode, both analysis
// passes, the scans and the comparison, the report), with its own stage times
// (KVR_PROFILE) as counters; against align + compare + regions of the same
// pair already in memory (engineOnly), and against a sox null test of the
// files (soxNull: B subtracted from A, levels measured). e2e_x is the whole
// process over the engine alone; the goal is 1.3.
//
// sessionOnly sits between the two: the same pair decoded, loaded into a
// session's slots as the end of a capture publishes them, and waited for as
// kvr-host waits (the comparison, both slots' scans, AUTO's regions): what
// the plug-in does once the host has handed it the audio. hostCompare over
// sessionOnly is then the host's own share (process, bundle, files, passes,
// report); sessionOnly over engineOnly the scans that kvr-host waits for to
// print the flags and peaks, and what they take from the comparison running
// beside them.
//
// cpu_s is the CPU time of all the threads of a run (the child's for
// processes). On a machine shared with other work the wall times move with
// its load, the CPU times far less: compare both, over repetitions run
// interleaved, by their medians.
//
//   ./build/bench/kvr_bench --benchmark_filter='renderBlock|readABlock|placedPass|firstAnswer|plainScanOfHour|lookupOutside|keyIndex|leadIn|hourSearch'
//   ./build/bench/kvr_bench --benchmark_filter='hostCompare|sessionOnly|engineOnly|soxNull'
//       --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true   (one line)

#include "aax/KVR_HostProcessor.h"
#include "aax/KVR_Parameters.h"
#include "engine/compare/DiffMap.h"
#include "engine/regions/Regions.h"
#include "host/aaxhost/ParameterDriver.h"
#include "host/material/DemoPair.h"
#include "session/PlacementSearch.h"
#include "tests/session/SessionAccess.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace
{
using namespace kvr;

constexpr double rate = 48000.0;
constexpr int sourceA = 0, sourceDiff = 2;

//==============================================================================
// One plug-in instance with a comparison of ten seconds of stereo (or of
// length samples) published.
struct RenderRig
{
    explicit RenderRig (int samples = 480000) : length (samples)
    {
        params.initialize();
        params.setSampleRate (float (rate));
        processor->Initialize (&params);
        Session* session = nullptr;
        std::uint32_t written = 0;
        params.customData (0x73657373, 8, &session, &written);
        auto made = std::make_shared<Comparison>();
        made->b = test::makeMusicCapture (length, 2, rate, 1);
        made->a = test::makeMusicCapture (length, 2, rate, 2);
        made->alignment = std::make_shared<Alignment>();
        made->diffMap = std::make_shared<DiffMap>();
        made->diffMap->levelDb = -1.5f;
        made->aOnB = std::make_shared<juce::AudioBuffer<float>> (made->a->audio);
        {
            const std::lock_guard<std::mutex> hold (session->mutex);
            SessionTestAccess::comparisonResult (*session) = made;
        }
        comparison = made;
        this->session = session;
    }

    ~RenderRig() { processor.reset(); }

    /** One render pass over input[0, samples) in blocks of n, as the host
        runs one; tookSeconds hears each block's position and how long its
        RenderAudio took. */
    void pass (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int samples, int n,
               const std::function<void (int, double)>& tookSeconds)
    {
        std::int64_t start = 0, end = 0;
        processor->InitOutputBounds (0, samples + 3, &start, &end);
        processor->PreRender (2, 2, n);
        for (int position = 0; position < samples; position += n)
        {
            const auto began = std::chrono::steady_clock::now();
            const float* in[] = { input.getReadPointer (0, position), input.getReadPointer (1, position) };
            float* out[] = { output.getWritePointer (0, position), output.getWritePointer (1, position) };
            std::int32_t window = std::min (n, samples - position);
            processor->SetLocation (position);
            processor->RenderAudio (in, 2, out, 2, &window);
            tookSeconds (position, std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count());
        }
        processor->PostRender();
    }

    const int length;
    test::TempHome home;   // the block log goes here
    host::ParameterDriver params { std::unique_ptr<AAX_IEffectParameters> (KVR_Parameters::Create()) };
    std::unique_ptr<AAX_IHostProcessor> processor { KVR_HostProcessor::Create() };
    std::shared_ptr<const Comparison> comparison;
    Session* session = nullptr;
};

void renderBlock (benchmark::State& state)
{
    const int n = int (state.range (0));
    RenderRig rig;
    rig.session->monitorSource = int (state.range (1));
    juce::AudioBuffer<float> input (rig.comparison->b->audio), output (2, n);
    std::int64_t start = 0, end = 0;
    rig.processor->InitOutputBounds (0, rig.length, &start, &end);
    rig.processor->PreRender (2, 2, n);
    std::int64_t position = 0;
    for (auto _ : state)
    {
        if (position + n > rig.length)
            position = 0;
        const float* in[] = { input.getReadPointer (0, int (position)), input.getReadPointer (1, int (position)) };
        float* out[] = { output.getWritePointer (0), output.getWritePointer (1) };
        std::int32_t window = n;
        rig.processor->SetLocation (position);
        rig.processor->RenderAudio (in, 2, out, 2, &window);
        benchmark::DoNotOptimize (output.getReadPointer (0));
        position += n;
    }
    rig.processor->PostRender();
    state.SetItemsProcessed (state.iterations() * n);
}

void readABlock (benchmark::State& state)
{
    const int n = int (state.range (0));
    RenderRig rig;
    juce::AudioBuffer<float> output (2, n);
    std::int64_t position = 0;
    for (auto _ : state)
    {
        if (position + n > rig.length)
            position = 0;
        float* out[] = { output.getWritePointer (0), output.getWritePointer (1) };
        rig.comparison->readA (position, n, out, 2, 0.84f);
        benchmark::DoNotOptimize (output.getReadPointer (0));
        position += n;
    }
    state.SetItemsProcessed (state.iterations() * n);
}

constexpr int threeMinutes = 3 * 60 * 48000;

// The kinds of B placed in: (0) three minutes of stereo music, (1) the same
// music whose last 40 % is a quiet held chord at -46 dBFS, as a song's tail
// or a pad leaves it, and (2) the music whose last 40 % is a noise floor
// peaking at -56 dBFS, barely above what can be placed. The host's input
// outside B is other music for the first and other audio of the same kind
// and level for the others.
juce::AudioBuffer<float> quietNoise (int length, uint64_t seed)
{
    juce::AudioBuffer<float> noise (2, length);
    test::Rng rng (seed);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            noise.setSample (c, i, float (rng.uniform (-0.0015, 0.0015)));
    return noise;
}

juce::AudioBuffer<float> placementB (int material)
{
    auto b = test::makeMusic (threeMinutes, 2, rate, 1);
    if (material > 0)
    {
        const int from = threeMinutes * 3 / 5;
        const auto tail = material == 1 ? test::makeHeldChord (threeMinutes - from, 2, rate, 31, -46.0f)
                                        : quietNoise (threeMinutes - from, 33);
        for (int c = 0; c < 2; ++c)
            b.copyFrom (c, from, tail, c, 0, threeMinutes - from);
    }
    return b;
}

const juce::AudioBuffer<float>& placementOther (int material)
{
    static const auto music = test::makeMusic (threeMinutes, 2, rate, 3);
    static const auto chord = test::makeHeldChord (threeMinutes, 2, rate, 32, -46.0f);
    static const auto noise = quietNoise (threeMinutes, 34);
    return material == 0 ? music : material == 1 ? chord : noise;
}

void placedPass (benchmark::State& state)
{
    constexpr int n = 1024;
    constexpr int length = threeMinutes;
    constexpr int before = int (rate);   // entering: samples of the range before B
    const int where = int (state.range (0));   // 0 outside, 1 entering, 2 inside
    const int material = int (state.range (1));
    const bool again = state.range (2) == 1;
    RenderRig rig (length);
    rig.session->monitorSource = sourceA;
    const auto b = placementB (material);

    // The host's input: other audio, then (entering) B from its start, or B.
    juce::AudioBuffer<float> input (placementOther (material));
    if (where == 1)
        for (int c = 0; c < 2; ++c)
            input.copyFrom (c, before, b, c, 0, length - before);
    if (where == 2)
        input.makeCopyOf (b);
    juce::AudioBuffer<float> output (2, length);

    double firstSeconds = 0.0;
    int64_t placed = 0;
    // A new capture B, in the slot as a capture leaves it.
    const auto newB = [&]
    {
        auto made = std::make_shared<Comparison> (*rig.comparison);
        made->b = test::makeCapture (b, rate);
        const std::lock_guard<std::mutex> hold (rig.session->mutex);
        rig.session->captures[B] = made->b;
        SessionTestAccess::comparisonResult (*rig.session) = made;
    };
    const auto pass = [&] (bool timed)
    {
        rig.pass (input, output, length, n, [&] (int position, double seconds)
                  { firstSeconds += position == 0 && timed ? seconds : 0.0; });
    };
    if (again)
    {
        newB();
        pass (false);
        while (SessionTestAccess::indexing (*rig.session))
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    for (auto _ : state)
    {
        state.PauseTiming();
        if (! again)
            newB();
        output.clear();
        state.ResumeTiming();
        pass (true);
        state.PauseTiming();
        for (int position = 0; position + n <= length; position += n)
            placed += output.getMagnitude (0, position, n) > 0.0f;
        state.ResumeTiming();
    }
    const auto passes = double (state.iterations());
    state.counters["first_ms"] = 1000.0 * firstSeconds / passes;
    state.counters["placed"] = double (placed) / passes;
    state.counters["blocks"] = double (length / n);
    const char* wheres[] = { "outside B", "entering B after 1 s", "inside B" };
    const char* materials[] = { ", music", ", B ends in a quiet chord", ", B ends in quiet noise" };
    state.SetLabel (std::string (wheres[where]) + materials[material] + (again ? ", a second pass" : ""));
}

// The first answer about a block on a long B: one hour of 96 kHz stereo (a
// tone under a little noise: what it holds changes nothing of a scan), a
// block it does not hold, from the first previewOffsetFor to the search's
// end. Against one plain scan of a channel for the same block (scanFor
// alone, on this thread): the goal is 1.5 times that at most. B's index is
// made only after the first answer.
std::shared_ptr<const CapturedAudio> hourAt96k()
{
    static const auto made = []
    {
        constexpr int64_t samples = int64_t (3600) * 96000;
        juce::AudioBuffer<float> audio (2, int (samples));
        for (int c = 0; c < 2; ++c)
        {
            float* x = audio.getWritePointer (c);
            uint64_t state = 0x9e3779b97f4a7c15ull * uint64_t (c + 1);
            for (int64_t i = 0; i < samples; ++i)
            {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                const float noise = float (state >> 40) / float (1 << 24) - 0.5f;
                x[i] = 0.5f * std::sin (float (2.0 * M_PI * 1000.0 / 96000.0) * float (i % 96000)) + 0.001f * noise;
            }
        }
        return test::makeCapture (std::move (audio), 96000.0);
    }();
    return made;
}

const std::vector<float>& blockElsewhere()
{
    static const auto made = []
    {
        const auto other = test::makeMusic (1024, 1, 96000.0, 12);
        return std::vector<float> (other.getReadPointer (0), other.getReadPointer (0) + 1024);
    }();
    return made;
}

void firstAnswer (benchmark::State& state)
{
    const auto b = hourAt96k();
    const auto& probe = blockElsewhere();
    const float* inputs[] = { probe.data(), probe.data() };
    for (auto _ : state)
    {
        Session session;
        {
            const std::lock_guard<std::mutex> hold (session.mutex);
            session.captures[B] = b;
        }
        const auto began = std::chrono::steady_clock::now();
        if (session.previewOffsetFor (b, inputs, 2, 1024, 0) != INT64_MIN || ! session.searching.load())
        {
            state.SkipWithError ("no search started");
            return;
        }
        session.waitForSearch (std::chrono::seconds (60));
        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count());
        if (session.searchOutcome.load() != Session::SearchOutcome::notFound)
        {
            state.SkipWithError ("the block was found");
            return;
        }
        state.PauseTiming();
        {
            const std::lock_guard<std::mutex> hold (session.mutex);
            session.captures[B].reset();
        }
        state.ResumeTiming();
    }
    state.SetLabel ("1 h of 96 kHz stereo");
}

void plainScanOfHour (benchmark::State& state)
{
    const auto b = hourAt96k();
    const auto& probe = blockElsewhere();
    const std::atomic<bool> stop { false };
    for (auto _ : state)
    {
        const auto began = std::chrono::steady_clock::now();
        const auto found = placement::scanFor (placement::Samples (b->audio.getReadPointer (0), b->audio.getNumSamples()),
                                               probe.data(), int64_t (probe.size()), stop);
        benchmark::DoNotOptimize (found);
        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count());
    }
    state.SetLabel ("1 h of 96 kHz stereo, one channel");
}

// The index of one channel of each B alone (and of the hour's tone), made
// on this thread, with the bytes it holds per sample of the channel (a
// capture holds 4).
void keyIndex (benchmark::State& state)
{
    const int material = int (state.range (0));
    const bool hour = material == 3;
    const auto b = hour ? juce::AudioBuffer<float>() : placementB (material);
    const float* x = hour ? hourAt96k()->audio.getReadPointer (0) : b.getReadPointer (0);
    const int64_t n = hour ? hourAt96k()->audio.getNumSamples() : threeMinutes;
    const std::atomic<bool> stop { false };
    size_t bytes = 0;
    for (auto _ : state)
    {
        const auto index = placement::KeyIndex::build (x, n, stop);
        bytes = index != nullptr ? index->bytes() : 0;
        benchmark::DoNotOptimize (index.get());
    }
    state.counters["bytes_per_sample"] = double (bytes) / double (n);
    const char* labels[] = { "music", "music ending in a quiet chord", "music ending in quiet noise",
                             "1 h of a 96 kHz tone" };
    state.SetLabel (labels[material]);
    state.SetItemsProcessed (state.iterations() * n);
}

// One lookup in the index of a channel of each B (made once) for every block
// of 1024 of the other audio of its material, alone on this thread, the block
// copied first as the session copies its probe: what placedPass outside B
// costs a block beyond its render, without the render's own traffic through
// the caches. Counters: the blocks the index answered.
void lookupOutside (benchmark::State& state)
{
    constexpr int n = 1024;
    const int material = int (state.range (0));
    const auto b = placementB (material);
    const auto& other = placementOther (material);
    const std::atomic<bool> stop { false };
    const auto index = placement::KeyIndex::build (b.getReadPointer (0), threeMinutes, stop);
    std::vector<float> probe (n);
    int64_t answered = 0;
    for (auto _ : state)
        for (int position = 0; position + n <= threeMinutes; position += n)
        {
            std::copy_n (other.getReadPointer (0, position), n, probe.data());
            const auto found = index->find (placement::Samples (b.getReadPointer (0), threeMinutes), probe.data(), n,
                                            placement::renderWork, stop);
            answered += found.has_value();
            benchmark::DoNotOptimize (found);
        }
    state.counters["answered"] = double (answered) / double (state.iterations());
    state.SetItemsProcessed (state.iterations() * (threeMinutes / n));
    const char* labels[] = { "music", "music ending in a quiet chord", "music ending in quiet noise" };
    state.SetLabel (labels[material]);
}

//==============================================================================
// Blocks whose sound starts after a lead-in, as a clip after digital silence
// or a phrase after a dither floor begins.
//
// B (leadInB): 60 s (or 600 s) of mono: music, then long stretches of digital
// silence (a third of it), a 16-bit dither floor and a constant level of
// 0.0051, each followed by music. A block in B is cut where a stretch ends
// (its lead-in is B's own), a block not in B is a lead-in of its own kind
// followed by other music.
constexpr float leadLevel = 0.0051f;

float ditherSample (test::Rng& rng)
{
    return float ((rng.uniform (-1.0, 1.0) + rng.uniform (-1.0, 1.0)) / 32768.0);
}

struct LeadInB
{
    juce::AudioBuffer<float> audio;
    int ends[3];   // where the silence, the dither floor and the level end
};

const LeadInB& leadInB (bool long600)
{
    const auto make = [] (int seconds)
    {
        const int n = seconds * 48000;
        LeadInB made { test::makeMusic (n, 1, rate, 41), {} };
        float* x = made.audio.getWritePointer (0);
        test::Rng rng (42);
        // Fractions of B: silence over [0.25, 0.6), dither over [0.62, 0.8),
        // the level over [0.82, 0.95).
        const auto at = [n] (double f) { return int (f * n); };
        std::fill (x + at (0.25), x + at (0.6), 0.0f);
        for (int i = at (0.62); i < at (0.8); ++i)
            x[i] = ditherSample (rng);
        std::fill (x + at (0.82), x + at (0.95), leadLevel);
        made.ends[0] = at (0.6);
        made.ends[1] = at (0.8);
        made.ends[2] = at (0.95);
        return made;
    };
    static const auto sixty = make (60);
    if (! long600)
        return sixty;
    static const auto six = make (600);
    return six;
}

const int leadIns[][2] = { { 900, 1024 }, { 3155, 4096 }, { 3500, 4096 } };

std::vector<float> leadInBlock (const LeadInB& b, int lead, int shape, bool inB, test::Rng& rng)
{
    const int leadIn = leadIns[shape][0], length = leadIns[shape][1];
    std::vector<float> block ((size_t) length);
    if (inB)
    {
        std::copy_n (b.audio.getReadPointer (0, b.ends[lead] - leadIn), length, block.begin());
        return block;
    }
    static const auto other = test::makeMusic (8192, 1, rate, 43);
    for (int i = 0; i < length; ++i)
        block[size_t (i)] = i >= leadIn ? other.getSample (0, i)
                            : lead == 0 ? 0.0f
                            : lead == 1 ? ditherSample (rng)
                                        : leadLevel;
    return block;
}

// This thread's CPU time: on a machine shared with other work a wall time
// may hold another program's turn on the core.
double threadCpuSeconds()
{
    timespec now {};
    ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return double (now.tv_sec) + double (now.tv_nsec) / 1e9;
}

// A block searched for as the session searches once B's index is whole: on
// the render thread within its share, then on the search thread from where
// that left off; here both on this thread, the block copied first as the
// session copies its probe. The answer, the render thread's share of the
// time (in this thread's CPU time), the whole time, and whether the render
// thread answered.
struct SessionSearch
{
    placement::Found found;
    double renderSeconds = 0.0, seconds = 0.0;
    bool atOnce = false;
};

SessionSearch searchAsTheSession (const std::shared_ptr<const placement::KeyIndex>& index, const float* x, int64_t n,
                                  const std::vector<float>& block, bool renderCpu = true)
{
    using clock = std::chrono::steady_clock;
    const auto since = [] (clock::time_point t) { return std::chrono::duration<double> (clock::now() - t).count(); };
    const std::atomic<bool> stop { false };
    const placement::Samples b (x, n);
    SessionSearch made;
    const auto began = clock::now();
    // Reading the CPU clock takes a call into the system: the whole is
    // timed without it when asked.
    const double cpuBegan = renderCpu ? threadCpuSeconds() : 0.0;
    placement::BlockSearch search (index, block);
    auto found = search.looksUp() ? search.run (b, placement::renderWork, stop) : std::nullopt;
    made.renderSeconds = renderCpu ? threadCpuSeconds() - cpuBegan : since (began);
    made.atOnce = found.has_value();
    if (! found)
        found = search.run (b, SIZE_MAX, stop);
    made.seconds = since (began);
    made.found = *found;
    return made;
}

/** The plain scan of the block, timed: its seconds. */
double timedScan (const float* x, int64_t n, const std::vector<float>& block, placement::Found& found)
{
    const std::atomic<bool> stop { false };
    const auto began = std::chrono::steady_clock::now();
    found = placement::scanFor (placement::Samples (x, n), block.data(), int64_t (block.size()), stop);
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count();
}

/** Times the session's search of block against the plain scan, each
    iteration both, as searchedLikeTheSession's rows report them. */
void searchBesideTheScan (benchmark::State& state, const std::shared_ptr<const placement::KeyIndex>& index,
                          const float* x, int64_t n, const std::vector<float>& block)
{
    double seconds = 0.0, scanSeconds = 0.0, renderSeconds = 0.0, slowestRender = 0.0, firstRender = -1.0;
    double worstRatio = 0.0;
    int64_t atOnce = 0;
    for (auto _ : state)
    {
        auto searched = searchAsTheSession (index, x, n, block);
        searched.seconds = searchAsTheSession (index, x, n, block, false).seconds;
        state.SetIterationTime (searched.seconds);
        seconds += searched.seconds;
        renderSeconds += searched.renderSeconds;
        slowestRender = std::max (slowestRender, searched.renderSeconds);
        if (firstRender < 0.0)
            firstRender = searched.renderSeconds;
        atOnce += searched.atOnce;
        placement::Found scanned;
        const double scan = timedScan (x, n, block, scanned);
        scanSeconds += scan;
        worstRatio = std::max (worstRatio, searched.seconds / scan);
        if (scanned.count != searched.found.count || (scanned.count == 1 && scanned.start != searched.found.start))
        {
            state.SkipWithError ("the search's answer is not the scan's");
            return;
        }
    }
    const auto iterations = double (state.iterations());
    state.counters["render_ms"] = 1000.0 * renderSeconds / iterations;
    state.counters["render_max_ms"] = 1000.0 * slowestRender;
    state.counters["render_first_ms"] = 1000.0 * firstRender;
    state.counters["scan_ms"] = 1000.0 * scanSeconds / iterations;
    state.counters["x_scan"] = seconds / scanSeconds;
    state.counters["x_scan_max"] = worstRatio;
    state.counters["at_once"] = double (atOnce) / iterations;
}

// A block as the session searches for it once B's index is whole, beside
// the plain scan of the same block. Counters: render_ms (the render
// thread's share, on average; render_max_ms the slowest, render_first_ms
// the first, on caches the index has not warmed), scan_ms (the plain scan),
// x_scan (the search over the scan; x_scan_max the worst single one),
// at_once (the share the render thread answered).
void leadInLookup (benchmark::State& state)
{
    const int lead = int (state.range (0)), shape = int (state.range (1));
    const bool inB = state.range (2) == 1, long600 = state.range (3) == 1;
    const auto& b = leadInB (long600);
    const float* x = b.audio.getReadPointer (0);
    const int64_t n = b.audio.getNumSamples();
    const std::atomic<bool> stop { false };
    const auto index = placement::KeyIndex::build (x, n, stop);
    test::Rng rng (44);
    const auto block = leadInBlock (b, lead, shape, inB, rng);
    searchBesideTheScan (state, index, x, n, block);
    const char* leads[] = { "silence", "dither", "level 0.0051" };
    state.SetLabel (std::string (long600 ? "600 s B, " : "") + leads[lead] + " lead-in " + std::to_string (leadIns[shape][0])
                    + " of " + std::to_string (leadIns[shape][1]) + (inB ? ", in B" : ", another take"));
}

//==============================================================================
// An hour of one channel where a lookup has much to look at: a programmed
// hi-hat stem (one 2400-sample one-shot at 28,799 humanised places over a
// -100 dBFS floor) at 96 kHz and at 48 kHz, and square waves of period 100
// and 1000 at 96 kHz. One is held at a time (each is over a gigabyte), with
// its index.
struct Hour
{
    int which = -1;
    std::vector<float> x;
    std::shared_ptr<const placement::KeyIndex> index;
    std::vector<int> hits;   // where the hat's one-shots start
};

constexpr int hatLength = 2400, hatHits = 28799;

const std::vector<float>& oneShot()
{
    static const auto made = []
    {
        test::Rng rng (61);
        std::vector<float> hat (hatLength);
        for (int i = 0; i < hatLength; ++i)
            hat[size_t (i)] = float (rng.uniform (-0.5, 0.5)) * std::exp (-float (i) / 400.0f);
        return hat;
    }();
    return made;
}

const Hour& hourOf (int which)
{
    static Hour held;
    if (held.which == which)
        return held;
    held = {};
    const bool hat = which < 2;
    const double at = which == 1 ? 48000.0 : 96000.0;
    const auto n = size_t (3600.0 * at);
    held.x.resize (n);
    if (hat)
    {
        test::Rng rng (62);
        for (auto& v : held.x)
            v = float (rng.uniform (-1.0e-5, 1.0e-5));
        const auto spacing = double (n - hatLength) / double (hatHits + 1);
        const auto& shot = oneShot();
        for (int h = 1; h <= hatHits; ++h)
        {
            const auto start = size_t (spacing * h + rng.uniform (-0.02, 0.02) * at);
            held.hits.push_back (int (start));
            for (int i = 0; i < hatLength; ++i)
                held.x[start + size_t (i)] += shot[size_t (i)];
        }
    }
    else
    {
        const size_t period = which == 2 ? 100 : 1000;
        for (size_t i = 0; i < n; ++i)
            held.x[i] = i % period < period / 2 ? 0.5f : -0.5f;
    }
    const std::atomic<bool> stop { false };
    held.index = placement::KeyIndex::build (held.x.data(), int64_t (n), stop);
    held.which = which;
    return held;
}

// Reads through a buffer larger than the last-level cache, so that the next
// search finds neither B, its index nor their page tables cached.
void evictCaches()
{
    static std::vector<std::uint64_t> sweep (size_t (256) << 17);   // 256 MB
    std::uint64_t sum = 0;
    for (size_t i = 0; i < sweep.size(); i += 8)
        sum += sweep[i] += 1;
    benchmark::DoNotOptimize (sum);
}

// Blocks of 1024 searched for as the session searches, beside the plain scan
// of each: for the hi-hat stems, 64 blocks of another take over the hits
// (with a kick under the hat, or the hat 5 % louder: nowhere in B) and the
// stem's own (found at every hit); for the squares, a block of B (found at
// once, twice, by the scan) and one with its last sample moved (nowhere,
// and nearly everywhere). Counters as leadInLookup's, over the blocks;
// render_median_ms the median render-thread share, render_first_ms that of
// the first block after the caches were swept, x_scan_median the median of
// each block's search over its scan (the search timed a second time, on the
// wall clock alone, as the scan is).
void hourSearch (benchmark::State& state)
{
    constexpr int n = 1024, blocks = 64;
    const int which = int (state.range (0)), kind = int (state.range (1));
    const auto& hour = hourOf (which);
    const auto length = int64_t (hour.x.size());
    std::vector<std::vector<float>> made;
    for (int i = 0; i < blocks; ++i)
    {
        const int64_t at = which < 2 ? hour.hits[size_t (i * (hatHits / blocks))] + 100 : length / 2 + 7 * i;
        std::vector<float> block (hour.x.begin() + at, hour.x.begin() + at + n);
        for (int j = 0; j < n; ++j)
        {
            if (which < 2 && kind == 0)
                block[size_t (j)] += 0.3f * std::exp (-float (j) / 2000.0f) * std::sin (0.004f * float (j));
            if (which < 2 && kind == 1)
                block[size_t (j)] *= 1.05f;
        }
        if (which >= 2 && kind == 1)
            block.back() = -block.back();
        made.push_back (std::move (block));
    }
    std::vector<double> renders, ratios;
    double seconds = 0.0, scanSeconds = 0.0, first = -1.0;
    int64_t atOnce = 0, searched = 0;
    for (auto _ : state)
    {
        const auto& block = made[size_t (searched % blocks)];
        if (searched == 0)
            evictCaches();
        auto result = searchAsTheSession (hour.index, hour.x.data(), length, block);
        result.seconds = searchAsTheSession (hour.index, hour.x.data(), length, block, false).seconds;
        placement::Found scanned;
        const double scan = timedScan (hour.x.data(), length, block, scanned);
        if (scanned.count != result.found.count || (scanned.count == 1 && scanned.start != result.found.start))
        {
            state.SkipWithError ("the search's answer is not the scan's");
            return;
        }
        state.SetIterationTime (result.seconds);
        if (first < 0.0)
            first = result.renderSeconds;
        renders.push_back (result.renderSeconds);
        seconds += result.seconds;
        scanSeconds += scan;
        ratios.push_back (result.seconds / scan);
        atOnce += result.atOnce;
        ++searched;
    }
    std::sort (renders.begin(), renders.end());
    std::sort (ratios.begin(), ratios.end());
    state.counters["render_median_ms"] = 1000.0 * renders[renders.size() / 2];
    state.counters["render_max_ms"] = 1000.0 * renders.back();
    state.counters["render_first_ms"] = 1000.0 * first;
    state.counters["scan_ms"] = 1000.0 * scanSeconds / double (searched);
    state.counters["x_scan"] = seconds / scanSeconds;
    state.counters["x_scan_median"] = ratios[ratios.size() / 2];
    state.counters["x_scan_max"] = ratios.back();
    state.counters["at_once"] = double (atOnce) / double (searched);
    const char* materials[] = { "hi-hat stem, 1 h at 96 kHz", "hi-hat stem, 1 h at 48 kHz",
                                "square of period 100, 1 h at 96 kHz", "square of period 1000, 1 h at 96 kHz" };
    const char* hatKinds[] = { ", the take with a kick", ", the hat 5 % louder", ", the stem's own" };
    const char* squareKinds[] = { ", B's own", ", the last sample moved" };
    state.SetLabel (std::string (materials[which]) + (which < 2 ? hatKinds[kind] : squareKinds[kind]));
}

// The plain scan of a block of the other take over each hour, for the rows
// above.
void plainScanOfHourSearch (benchmark::State& state)
{
    const int which = int (state.range (0));
    const auto& hour = hourOf (which);
    const int64_t at = which < 2 ? hour.hits[100] + 100 : int64_t (hour.x.size()) / 2;
    std::vector<float> block (hour.x.begin() + at, hour.x.begin() + at + 1024);
    block[0] += 0.01f;
    for (auto _ : state)
    {
        placement::Found found;
        state.SetIterationTime (timedScan (hour.x.data(), int64_t (hour.x.size()), block, found));
        benchmark::DoNotOptimize (found);
    }
}

// A render pass of 60 s in blocks of 4096 over leadInB's stereo twin: inside
// B (the host's input is B), or outside (another take: other music with
// lead-ins of its own kind at the same places), offline (the render waits
// for each search) or previewing (it never waits). Counters: pass_ms is the
// pass (the iteration time), max_block_ms its slowest block (while
// previewing: the render thread's lookup with the rest of the block), and
// placed the blocks rendered placed.
void leadInPass (benchmark::State& state)
{
    constexpr int n = 4096;
    const bool outside = state.range (0) == 0, preview = state.range (1) == 1;
    const auto& mono = leadInB (false);
    const int length = mono.audio.getNumSamples();
    juce::AudioBuffer<float> b (2, length);
    for (int c = 0; c < 2; ++c)
        b.copyFrom (c, 0, mono.audio, 0, 0, length);
    RenderRig rig (length);
    rig.session->monitorSource = sourceA;
    juce::AudioBuffer<float> input (b);
    if (outside)
    {
        // The same stretches, other music and dither.
        const auto other = test::makeMusic (length, 1, rate, 45);
        test::Rng rng (46);
        const float* in = mono.audio.getReadPointer (0);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < length; ++i)
            {
                const float v = in[i];
                const bool dither = v != 0.0f && std::abs (v) < 0.0002f;
                input.setSample (c, i, v == 0.0f || v == leadLevel ? v : dither ? ditherSample (rng) : other.getSample (0, i));
            }
    }
    juce::AudioBuffer<float> output (2, length);
    double slowest = 0.0;
    int64_t placed = 0;
    // B in the slot with its index whole, as after the first renders.
    auto made = std::make_shared<Comparison> (*rig.comparison);
    made->b = test::makeCapture (b, rate);
    {
        const std::lock_guard<std::mutex> hold (rig.session->mutex);
        rig.session->captures[B] = made->b;
        SessionTestAccess::comparisonResult (*rig.session) = made;
    }
    const auto pass = [&]
    {
        rig.session->previewing = preview;
        rig.pass (input, output, length, n, [&] (int, double seconds) { slowest = std::max (slowest, seconds); });
    };
    {
        // The index is made beside the first searches (of a block of music).
        const bool was = preview;
        rig.session->previewing = false;
        const float* in[] = { b.getReadPointer (0, length / 10), b.getReadPointer (1, length / 10) };
        rig.session->previewOffsetFor (made->b, in, 2, n, 0);
        rig.session->waitForSearch (std::chrono::seconds (60));
        rig.session->previewOffsetFor (made->b, in, 2, n, 0);
        while (SessionTestAccess::indexing (*rig.session))
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        rig.session->previewing = was;
    }
    for (auto _ : state)
    {
        state.PauseTiming();
        output.clear();
        // Each pass starts with no offset kept, as a pass over another
        // range of the same B would.
        SessionTestAccess::knownOffset (*rig.session).exchange (INT64_MIN);
        if (preview)
            rig.session->waitForSearch (std::chrono::seconds (120));
        state.ResumeTiming();
        pass();
        state.PauseTiming();
        for (int position = 0; position + n <= length; position += n)
            placed += output.getMagnitude (0, position, n) > 0.0f;
        state.ResumeTiming();
    }
    state.counters["max_block_ms"] = 1000.0 * slowest;
    state.counters["placed"] = double (placed) / double (state.iterations());
    state.counters["blocks"] = double (length / n);
    state.SetLabel (std::string (outside ? "another take" : "inside B") + (preview ? ", preview" : ", render")
                    + ", B of 60 s with lead-ins of silence, dither and a level");
}

//==============================================================================
// Ten minutes of the demo's pair as 24-bit WAV files, made once.
struct Pair
{
    Pair()
    {
        material::DemoPlan plan;
        plan.aSeconds = 600.0;
        plan.cutAt = 100.0;
        plan.boostFrom = 200.0;
        plan.boostTo = 300.0;
        plan.insertAt = 400.0;
        plan.clickAt = 520.0;
        auto demo = material::makeDemoPair (plan);
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kvr-host-bench", {}, false);
        folder.createDirectory();
        write (demo.a, a());
        write (demo.b, b());
    }

    ~Pair() { folder.deleteRecursively(); }

    juce::File a() const { return folder.getChildFile ("a.wav"); }
    juce::File b() const { return folder.getChildFile ("b.wav"); }

    static void write (const juce::AudioBuffer<float>& x, const juce::File& file)
    {
        std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
        std::unique_ptr<juce::AudioFormatWriter> writer (
            juce::WavAudioFormat().createWriterFor (stream.get(), rate, unsigned (x.getNumChannels()), 24, {}, 0));
        if (writer == nullptr)
            return;
        stream.release();
        writer->writeFromAudioSampleBuffer (x, 0, x.getNumSamples());
    }

    /** The file decoded as a capture, as the passes would leave it. */
    static std::shared_ptr<const CapturedAudio> decoded (const juce::File& file)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        juce::AudioBuffer<float> audio (int (reader->numChannels), int (reader->lengthInSamples));
        reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        return test::makeCapture (std::move (audio), reader->sampleRate);
    }

    juce::File folder;
};

Pair& pair()
{
    static Pair made;
    return made;
}

std::map<std::string, double> seconds;   // each benchmark's mean, for the ratios

double cpuSeconds (const rusage& usage)
{
    return double (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/** CPU time of every thread of this process so far. */
double processCpuSeconds()
{
    rusage usage {};
    ::getrusage (RUSAGE_SELF, &usage);
    return cpuSeconds (usage);
}

/** Runs a program with its output read and dropped (its standard error kept);
    the wall time, the child's CPU time and the exit status. */
int runProcess (std::vector<std::string> args, const char* program, double& wall, double& cpu, std::string& err,
                bool profile = false)
{
    int errPipe[2];
    if (::pipe2 (errPipe, O_CLOEXEC) != 0)
        return -1;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        environment.emplace_back (*e);
    if (profile)
        environment.emplace_back ("KVR_PROFILE=1");
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, errPipe[1], 2);
    const double began = juce::Time::getMillisecondCounterHiRes();
    pid_t pid = 0;
    const int spawned = ::posix_spawnp (&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    ::close (errPipe[1]);
    if (spawned != 0)
    {
        ::close (errPipe[0]);
        return -1;
    }
    char chunk[4096];
    for (ssize_t n; (n = ::read (errPipe[0], chunk, sizeof chunk)) > 0;)
        err.append (chunk, size_t (n));
    ::close (errPipe[0]);
    int status = 0;
    rusage usage {};
    while (::wait4 (pid, &status, 0, &usage) < 0 && errno == EINTR)
    {
    }
    wall = (juce::Time::getMillisecondCounterHiRes() - began) / 1000.0;
    cpu = cpuSeconds (usage);
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

void hostCompare (benchmark::State& state)
{
    const auto& files = pair();
    test::TempHome home;
    std::map<std::string, double> stages;
    double total = 0.0, cpuTotal = 0.0;
    for (auto _ : state)
    {
        double wall = 0.0, cpu = 0.0;
        std::string err;
        const int status = runProcess ({ KVR_HOST_PROGRAM, "compare", files.a().getFullPathName().toStdString(),
                                         files.b().getFullPathName().toStdString(), "--json" },
                                       KVR_HOST_PROGRAM, wall, cpu, err, true);
        if (status != 0)
        {
            state.SkipWithError (("kvr-host failed: " + err).c_str());
            return;
        }
        state.SetIterationTime (wall);
        total += wall;
        cpuTotal += cpu;
        static const std::regex stage ("(decode|analysis passes|scans|comparison|total) ([0-9.]+) s");
        for (std::sregex_iterator it (err.begin(), err.end(), stage), stop; it != stop; ++it)
            stages[(*it)[1].str()] += std::stod ((*it)[2].str());
    }
    const double iterations = double (state.iterations());
    seconds["host"] = total / iterations;
    seconds["hostCpu"] = cpuTotal / iterations;
    state.counters["cpu_s"] = seconds["hostCpu"];
    for (const auto& [name, sum] : stages)
        state.counters[name + "_s"] = sum / iterations;
    if (seconds.count ("engine") != 0)
    {
        state.counters["e2e_x"] = seconds["host"] / seconds["engine"];
        state.counters["cpu_x"] = seconds["hostCpu"] / seconds["engineCpu"];
    }
    if (seconds.count ("session") != 0)
        state.counters["over_session_x"] = seconds["host"] / seconds["session"];
}

// What the plug-in's session does with the pair once it holds it, waited for
// as kvr-host waits: the comparison, both slots' flags and peaks, and the
// regions again when AUTO's mode differs from the one they were found in.
void sessionOnly (benchmark::State& state)
{
    const auto a = Pair::decoded (pair().a()), b = Pair::decoded (pair().b());
    test::TempHome home;   // the session's log goes here
    double total = 0.0, cpuTotal = 0.0, scansTotal = 0.0;
    for (auto _ : state)
    {
        Session session;
        const double began = juce::Time::getMillisecondCounterHiRes();
        const double cpuBefore = processCpuSeconds();
        session.loadCapture (A, a);
        session.loadCapture (B, b);
        double scansDone = 0.0;
        const auto scanned = [&session] {
            return session.clicks (A) != nullptr && session.clicks (B) != nullptr && session.peakLevels (A)
                   && session.peakLevels (B);
        };
        // The scans have no join of their own: looked at every millisecond,
        // as finely as the seconds here need.
        while (! scanned() || session.analysisRunning.load())
        {
            if (const auto error = session.takeLastError(); error.isNotEmpty())
            {
                state.SkipWithError (error.toRawUTF8());
                return;
            }
            if (scansDone == 0.0 && scanned())
                scansDone = juce::Time::getMillisecondCounterHiRes();
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        if (scansDone == 0.0)
            scansDone = juce::Time::getMillisecondCounterHiRes();
        session.waitForAnalysis();
        const auto comparison = session.comparison();
        if (comparison == nullptr || session.regions() == nullptr)
        {
            state.SkipWithError ("no comparison");
            return;
        }
        if (session.settings().detail != comparison->suitsDetail)
            session.updateSettings ([detail = comparison->suitsDetail] (DiffSettings& s) { s.detail = detail; });
        benchmark::DoNotOptimize (session.regions());
        const double ended = juce::Time::getMillisecondCounterHiRes();
        const double wall = (ended - began) / 1000.0;
        state.SetIterationTime (wall);
        total += wall;
        cpuTotal += processCpuSeconds() - cpuBefore;
        scansTotal += (scansDone - began) / 1000.0;
    }
    const double iterations = double (state.iterations());
    seconds["session"] = total / iterations;
    state.counters["cpu_s"] = cpuTotal / iterations;
    state.counters["scans_s"] = scansTotal / iterations;
    if (seconds.count ("engine") != 0)
        state.counters["over_engine_x"] = seconds["session"] / seconds["engine"];
}

void engineOnly (benchmark::State& state)
{
    const auto a = Pair::decoded (pair().a()), b = Pair::decoded (pair().b());
    double total = 0.0, cpuTotal = 0.0;
    for (auto _ : state)
    {
        const double began = juce::Time::getMillisecondCounterHiRes();
        const double cpuBefore = processCpuSeconds();
        auto alignment = std::make_shared<const Alignment> (align (*a, *b, {}));
        auto comparison = compare (a, b, alignment, {}, {});
        if (comparison == nullptr)
        {
            state.SkipWithError ("no comparison");
            return;
        }
        DiffSettings settings;
        settings.detail = comparison->suitsDetail;
        const auto regions = findRegions (*comparison, settings);
        benchmark::DoNotOptimize (regions.data());
        const double wall = (juce::Time::getMillisecondCounterHiRes() - began) / 1000.0;
        state.SetIterationTime (wall);
        total += wall;
        cpuTotal += processCpuSeconds() - cpuBefore;
    }
    seconds["engine"] = total / double (state.iterations());
    seconds["engineCpu"] = cpuTotal / double (state.iterations());
    state.counters["cpu_s"] = seconds["engineCpu"];
}

void soxNull (benchmark::State& state)
{
    const auto& files = pair();
    double total = 0.0;
    for (auto _ : state)
    {
        double wall = 0.0, cpu = 0.0;
        std::string err;
        if (runProcess ({ "sox", "-m", "-v", "1", files.a().getFullPathName().toStdString(), "-v", "-1",
                          files.b().getFullPathName().toStdString(), "-n", "stats" },
                        "sox", wall, cpu, err)
            != 0)
        {
            state.SkipWithError ("sox failed (is sox installed?)");
            return;
        }
        state.SetIterationTime (wall);
        total += wall;
    }
    seconds["sox"] = total / double (state.iterations());
    if (seconds.count ("host") != 0)
        state.counters["host_over_sox_x"] = seconds["host"] / seconds["sox"];
}
} // namespace

BENCHMARK (renderBlock)->ArgsProduct ({ { 1024, 4096 }, { sourceA, sourceDiff } })->ArgNames ({ "n", "monitor" });
BENCHMARK (readABlock)->Arg (1024)->Arg (4096)->ArgName ("n");
BENCHMARK (placedPass)->ArgsProduct ({ { 0, 1, 2 }, { 0, 1, 2 }, { 0, 1 } })->ArgNames ({ "where", "material", "pass" })
    ->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (firstAnswer)->Unit (benchmark::kMillisecond)->Iterations (3)->UseManualTime();
BENCHMARK (plainScanOfHour)->Unit (benchmark::kMillisecond)->Iterations (3)->UseManualTime();
BENCHMARK (lookupOutside)->DenseRange (0, 2)->ArgName ("material")->Unit (benchmark::kMillisecond);
BENCHMARK (keyIndex)->DenseRange (0, 3)->ArgName ("material")->Unit (benchmark::kMillisecond);
BENCHMARK (leadInLookup)
    ->ArgsProduct ({ { 0, 1, 2 }, { 0, 1, 2 }, { 1, 0 }, { 0 } })
    ->Args ({ 0, 0, 1, 1 })
    ->Args ({ 0, 0, 0, 1 })
    ->ArgNames ({ "lead", "shape", "inB", "long" })
    ->Unit (benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK (hourSearch)
    ->Args ({ 0, 0 })->Args ({ 0, 1 })->Args ({ 0, 2 })->Args ({ 1, 0 })->Args ({ 1, 1 })->Args ({ 2, 0 })->Args ({ 3, 0 })
    ->ArgNames ({ "material", "block" })->Unit (benchmark::kMillisecond)->Iterations (64)->UseManualTime();
// A square's block with its last sample moved compares nearly whole at every
// period: the scan of the hour takes seconds.
BENCHMARK (hourSearch)->Args ({ 2, 1 })->Args ({ 3, 1 })->ArgNames ({ "material", "block" })
    ->Unit (benchmark::kMillisecond)->Iterations (3)->UseManualTime();
BENCHMARK (plainScanOfHourSearch)->DenseRange (0, 3)->ArgName ("material")->Unit (benchmark::kMillisecond)
    ->Iterations (5)->UseManualTime();
BENCHMARK (leadInPass)->ArgsProduct ({ { 0, 1 }, { 0, 1 } })->ArgNames ({ "inside", "preview" })
    ->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime();
BENCHMARK (engineOnly)->Unit (benchmark::kSecond)->Iterations (3)->UseManualTime();
BENCHMARK (sessionOnly)->Unit (benchmark::kSecond)->Iterations (3)->UseManualTime();
BENCHMARK (hostCompare)->Unit (benchmark::kSecond)->Iterations (3)->UseManualTime();
BENCHMARK (soxNull)->Unit (benchmark::kSecond)->Iterations (3)->UseManualTime();
