// The session's background work, timed where the user or the host waits.
//
// SessionPreviewSearch: the first placement search of a host block that B
// does not hold (B's channels indexed, then the block looked up: the longest
// an offline render waits for a block), over 10 minutes of stereo 48 kHz and
// 3 hours of mono 96 kHz, from previewOffsetFor to the search's end. Its peer
// scans the same channel for the probe's loudest value alone, one compare per
// sample: items/s of both, and their ratio is what the first search costs
// beyond that.
//
// SessionSettingsChange: from updateSettings to the new regions published,
// on a published comparison of 10 minutes of stereo 48 kHz (the region
// finder's benchmark material: B with three edits through a 4:1 compressor).
// A sensitivity change in OVERALL, a mode change (OVERALL to DETAIL and
// back, each mode visited before), and the same sensitivity change made
// through findRegions directly, which rebuilds the grids and envelopes on
// every call. The first visit of a mode, or a change of level matching,
// costs what findRegions costs (findRegionsStereo).
//
// SessionComparison: align + compare + regions of the same 10 minutes driven
// through the session (captures in the slots, startComparison, the worker to
// its end) against the same engine calls made directly on this thread; run
// alternately, the medians of the repetitions compared. Beside the wall time,
// process_cpu_s is the CPU time of every thread of the process (user and
// system), which a machine busy with other work disturbs far less.
//
//   ./build/bench/kvr_bench --benchmark_filter=SessionPreviewSearch
//   ./build/bench/kvr_bench --benchmark_filter=SessionSettingsChange
//   ./build/bench/kvr_bench --benchmark_filter=SessionComparison --benchmark_repetitions=5

#include "engine/alignment/Alignment.h"
#include "engine/compare/Comparison.h"
#include "engine/regions/Regions.h"
#include "session/Session.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/TestMaterial.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using namespace kvr;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int64_t tenMinutes = 10 * 60 * 48000;

    double secondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }

    // User and system time of all the process's threads so far.
    double processCpuSeconds()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        const auto seconds = [] (const timeval& t) { return double (t.tv_sec) + 1.0e-6 * double (t.tv_usec); };
        return seconds (usage.ru_utime) + seconds (usage.ru_stime);
    }

    //==========================================================================
    // A long B for the search, filled cheaply: uniform noise up to ±0.5 (the
    // search's cost does not depend on what the samples sound like, only on
    // how often the probe's loudest value turns up, which noise makes about
    // as rare as music does).
    std::shared_ptr<const CapturedAudio> noiseCapture (int channels, int64_t samples, double sampleRate, uint64_t seed)
    {
        auto capture = std::make_shared<CapturedAudio>();
        capture->sampleRate = sampleRate;
        capture->audio.setSize (channels, (int) samples, false, false, false);
        for (int c = 0; c < channels; ++c)
        {
            uint64_t state = seed * 0x9e3779b97f4a7c15ull + uint64_t (c);
            float* x = capture->audio.getWritePointer (c);
            for (int64_t i = 0; i < samples; ++i)
            {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                x[i] = float (state >> 40) / float (1 << 24) - 0.5f;
            }
        }
        return capture;
    }

    struct SearchMaterial
    {
        std::shared_ptr<const CapturedAudio> b;
        std::vector<float> probe;   // from another seed: found nowhere in b
    };

    // One at a time: three hours of mono 96 kHz is 4 GB.
    const SearchMaterial& searchMaterial (int which)
    {
        static std::unique_ptr<SearchMaterial> held;
        static int heldWhich = -1;
        if (heldWhich != which)
        {
            held.reset();
            held = std::make_unique<SearchMaterial>();
            held->b = which == 0 ? test::makeMusicCapture (tenMinutes, 2, rate, 11)
                                 : noiseCapture (1, int64_t (3) * 3600 * 96000, 96000.0, 11);
            const auto other = test::makeMusic (1024, 1, rate, 12);
            held->probe.assign (other.getReadPointer (0), other.getReadPointer (0) + 1024);
            heldWhich = which;
        }
        return *held;
    }

    // state.range (0): 0 = 10 minutes stereo 48 kHz, 1 = 3 hours mono 96 kHz.
    void previewSearch (benchmark::State& state)
    {
        const auto& m = searchMaterial ((int) state.range (0));
        const float* inputs[1] = { m.probe.data() };
        for (auto _ : state)
        {
            Session session;
            const auto start = std::chrono::steady_clock::now();
            if (session.previewOffsetFor (m.b, inputs, 1, (int) m.probe.size(), 0) != INT64_MIN
                || ! session.searching.load())
            {
                state.SkipWithError ("no search started");
                break;
            }
            while (session.searching.load())
                std::this_thread::yield();
            state.SetIterationTime (secondsSince (start));
            if (session.searchOutcome.load() != Session::SearchOutcome::notFound)
            {
                state.SkipWithError ("the probe was found");
                break;
            }
        }
        state.SetItemsProcessed (state.iterations() * m.b->audio.getNumSamples());
        state.SetLabel (state.range (0) == 0 ? "10 min stereo 48 kHz" : "3 h mono 96 kHz");
    }

    // The floor: every sample of the searched channel compared once with the
    // probe's loudest value.
    void plainScan (benchmark::State& state)
    {
        const auto& m = searchMaterial ((int) state.range (0));
        float t = 0.0f;
        for (float v : m.probe)
            t = std::abs (v) > std::abs (t) ? v : t;
        const float* x = m.b->audio.getReadPointer (0);
        const int64_t n = m.b->audio.getNumSamples();
        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            int64_t hits = 0;
            for (int64_t i = 0; i < n; ++i)
                hits += std::abs (x[i] - t) <= 0.0001f;
            benchmark::DoNotOptimize (hits);
            state.SetIterationTime (secondsSince (start));
        }
        state.SetItemsProcessed (state.iterations() * n);
        state.SetLabel (state.range (0) == 0 ? "10 min stereo 48 kHz" : "3 h mono 96 kHz");
    }

    //==========================================================================
    struct ComparisonMaterial
    {
        std::shared_ptr<const CapturedAudio> a, b;
    };

    const ComparisonMaterial& comparisonMaterial()
    {
        static const ComparisonMaterial m = []
        {
            const auto music = test::makeMusic (tenMinutes, 2, rate, 1);
            return ComparisonMaterial {
                test::makeCapture (music, rate),
                test::makeCapture (test::compressed (test::withFewEdits (music, rate, 2), rate, -30.0, 4.0), rate)
            };
        }();
        return m;
    }

    // The captures go straight into the slots, as a publish puts them but
    // without the scans, which would share the machine with the comparison.
    void putInSlots (Session& session, const ComparisonMaterial& m)
    {
        const std::lock_guard<std::mutex> hold (session.mutex);
        session.captures[A] = m.a;
        session.captures[B] = m.b;
    }

    // A session with the comparison published, made once and kept to the
    // end of the process (no worker runs once it is made).
    Session& comparedSession()
    {
        static Session* const session = []
        {
            auto* s = new Session();
            putInSlots (*s, comparisonMaterial());
            s->startComparison();
            s->waitForAnalysis();
            return s;
        }();
        return *session;
    }

    // state.range (0): 0 = sensitivity in OVERALL, 1 = mode (OVERALL and
    // DETAIL in turn).
    void settingsChange (benchmark::State& state)
    {
        auto& session = comparedSession();
        const bool mode = state.range (0) != 0;
        session.updateSettings ([] (DiffSettings& s) { s.detail = true; });    // both modes visited
        session.updateSettings ([] (DiffSettings& s) { s.detail = false; });
        if (session.comparison() == nullptr || session.regions() == nullptr)
        {
            state.SkipWithError ("no comparison");
            return;
        }
        int step = 0;
        for (auto _ : state)
        {
            ++step;
            const auto start = std::chrono::steady_clock::now();
            if (mode)
                session.updateSettings ([step] (DiffSettings& s) { s.detail = step % 2 == 1; });
            else
                session.updateSettings ([step] (DiffSettings& s) { s.sensitivityDb = step % 2 == 1 ? -31.0f : -30.0f; });
            state.SetIterationTime (secondsSince (start));
        }
        session.updateSettings ([] (DiffSettings& s) { s = DiffSettings {}; });
        state.counters["regions"] = double (session.regions()->size());
        state.SetLabel (mode ? "mode" : "sensitivity");
    }

    void settingsChangeDirect (benchmark::State& state)
    {
        const auto comparison = comparedSession().comparison();
        int step = 0;
        for (auto _ : state)
        {
            DiffSettings settings;
            settings.sensitivityDb = ++step % 2 == 1 ? -31.0f : -30.0f;
            const auto start = std::chrono::steady_clock::now();
            const auto regions = findRegions (*comparison, settings);
            benchmark::DoNotOptimize (regions.data());
            state.SetIterationTime (secondsSince (start));
        }
        state.SetLabel ("sensitivity, findRegions");
    }

    //==========================================================================
    void comparisonThroughSession (benchmark::State& state)
    {
        const auto& m = comparisonMaterial();
        size_t found = 0;
        double cpu = 0.0;
        for (auto _ : state)
        {
            Session session;
            putInSlots (session, m);
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = processCpuSeconds();
            session.startComparison();
            session.waitForAnalysis();
            cpu += processCpuSeconds() - cpuStart;
            state.SetIterationTime (secondsSince (start));
            const auto regions = session.regions();
            if (regions == nullptr)
            {
                state.SkipWithError ("nothing published");
                break;
            }
            found = regions->size();
        }
        state.counters["regions"] = double (found);
        state.counters["process_cpu_s"] = cpu / double (std::max<int64_t> (1, state.iterations()));
    }

    void comparisonDirect (benchmark::State& state)
    {
        const auto& m = comparisonMaterial();
        size_t found = 0;
        double cpu = 0.0;
        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = processCpuSeconds();
            auto alignment = std::make_shared<const Alignment> (align (*m.a, *m.b, {}));
            std::shared_ptr<const Comparison> comparison = compare (m.a, m.b, alignment, DiffSettings {}, {});
            const auto regions = findRegions (*comparison, DiffSettings {});
            cpu += processCpuSeconds() - cpuStart;
            state.SetIterationTime (secondsSince (start));
            found = regions.size();
        }
        state.counters["regions"] = double (found);
        state.counters["process_cpu_s"] = cpu / double (std::max<int64_t> (1, state.iterations()));
    }
}

BENCHMARK (previewSearch)->Name ("SessionPreviewSearch/search")->ArgName ("material")->Arg (0)->Arg (1)
    ->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (plainScan)->Name ("SessionPreviewSearch/plainScan")->ArgName ("material")->Arg (0)->Arg (1)
    ->UseManualTime()->Unit (benchmark::kMillisecond);

BENCHMARK (settingsChange)->Name ("SessionSettingsChange/session")->ArgName ("mode")->Arg (0)->Arg (1)
    ->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (settingsChangeDirect)->Name ("SessionSettingsChange/findRegions")->Iterations (3)
    ->UseManualTime()->Unit (benchmark::kMillisecond);

// Alternated so that both meet the same load on a shared machine.
BENCHMARK (comparisonDirect)->Name ("SessionComparison/direct")->Iterations (1)->UseManualTime()
    ->Unit (benchmark::kMillisecond);
BENCHMARK (comparisonThroughSession)->Name ("SessionComparison/session")->Iterations (1)->UseManualTime()
    ->Unit (benchmark::kMillisecond);
