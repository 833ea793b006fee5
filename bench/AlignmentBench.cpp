// kvr::align on 1, 10, 30 and 60 minutes of stereo 48 kHz material with three
// edits (two 2 s cuts and a 4 s insert), and its peer on the same material:
// scipy's FFT cross-correlation of the whole captures mixed to mono, run by the
// system python3 on raw float files. Counters: seconds per minute of audio,
// the peak memory align adds (MB), and what was found.
//
//   ./build/bench/kvr_bench --benchmark_filter=Align

#include "bench/AudioFiles.h"
#include "bench/ProcessMemory.h"
#include "engine/alignment/Alignment.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/TestMaterial.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

using namespace kvr;

namespace
{
    constexpr double rate = 48000.0;

    // One length at a time: an hour of stereo A and B is 2.8 GB, and as much
    // again in the raw files for the peer, which go with the material.
    struct Material
    {
        int minutes = 0;
        std::shared_ptr<const CapturedAudio> a, b;
        std::string aFile, bFile;

        ~Material()
        {
            for (const auto& f : { aFile, bFile })
                if (! f.empty())
                    std::remove (f.c_str());
        }
    };

    std::unique_ptr<Material> current;

    void writeRaw (const juce::AudioBuffer<float>& x, const std::string& path)
    {
        std::ofstream out (path, std::ios::binary);
        bench::writeInterleavedFloats (out, x);
    }

    const Material& materialFor (int minutes)
    {
        if (current == nullptr || current->minutes != minutes)
        {
            current.reset();
            auto m = std::make_unique<Material>();
            m->minutes = minutes;
            auto a = test::makeMusic (int64_t (minutes * 60 * rate), 2, rate, 11);
            auto b = test::withFewEdits (a, rate, 12);
            const auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory);
            m->aFile = dir.getChildFile ("kvr_align_bench_a.raw").getFullPathName().toStdString();
            m->bFile = dir.getChildFile ("kvr_align_bench_b.raw").getFullPathName().toStdString();
            writeRaw (a, m->aFile);
            writeRaw (b, m->bFile);
            m->a = test::makeCapture (std::move (a), rate);
            m->b = test::makeCapture (std::move (b), rate);
            current = std::move (m);
        }
        return *current;
    }



    void alignMinutes (benchmark::State& state)
    {
        const int minutes = int (state.range (0));
        const auto& m = materialFor (minutes);
        Alignment result;
        double peakMb = 0.0;
        for (auto _ : state)
        {
            const bench::PeakMemory memory;
            result = align (*m.a, *m.b, {});
            peakMb = memory.addedMb();
            benchmark::DoNotOptimize (result.spans.data());
        }
        state.counters["s_per_min"] = benchmark::Counter (double (state.iterations()) * minutes,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["peak_MB"] = peakMb;
        state.counters["spans"] = double (result.spans.size());
        state.counters["edits"] = result.numEdits();
    }

    void scipyMinutes (benchmark::State& state)
    {
        const int minutes = int (state.range (0));
        const auto& m = materialFor (minutes);
        const auto script = juce::File (__FILE__).getSiblingFile ("scipy_xcorr.py").getFullPathName().toStdString();
        const std::string command = "/usr/bin/python3 '" + script + "' '" + m.aFile + "' '" + m.bFile + "' 2";
        double peakMb = 0.0;
        long long lag = 0;
        for (auto _ : state)
        {
            FILE* pipe = popen (command.c_str(), "r");
            double seconds = -1.0;
            if (pipe != nullptr)
            {
                char line[256] = {};
                if (std::fgets (line, sizeof line, pipe) != nullptr)
                    std::sscanf (line, "lag %lld seconds %lf peak_mb %lf", &lag, &seconds, &peakMb);
                pclose (pipe);
            }
            if (seconds < 0.0)
            {
                state.SkipWithError ("scipy_xcorr.py failed (is python3-scipy installed?)");
                return;
            }
            state.SetIterationTime (seconds);
        }
        state.counters["s_per_min"] = benchmark::Counter (double (state.iterations()) * minutes,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["peak_MB"] = peakMb;
        state.counters["lag"] = double (lag);
    }
}

// Align and its peer take turns on each length, so the material is made once.
BENCHMARK (alignMinutes)->Name ("Align/minutes")->Arg (1)->Iterations (3)->Unit (benchmark::kMillisecond);
BENCHMARK (scipyMinutes)->Name ("AlignPeerScipyCorrelate/minutes")->Arg (1)->Iterations (3)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (alignMinutes)->Name ("Align/minutes")->Arg (10)->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK (scipyMinutes)->Name ("AlignPeerScipyCorrelate/minutes")->Arg (10)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (alignMinutes)->Name ("Align/minutes")->Arg (30)->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK (scipyMinutes)->Name ("AlignPeerScipyCorrelate/minutes")->Arg (30)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (alignMinutes)->Name ("Align/minutes")->Arg (60)->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK (scipyMinutes)->Name ("AlignPeerScipyCorrelate/minutes")->Arg (60)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
