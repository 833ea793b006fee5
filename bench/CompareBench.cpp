// The whole comparison, align then compare, on 1, 10 and 30 minutes of stereo
// 48 kHz material whose B has three edits (two 2 s cuts and a 4 s insert)
// and a compressor, so that every stage has work. Its peer, in the same run
// and on the same pair: a plain null test with sox (B subtracted from A,
// levels measured) on 32-bit float WAV files in a temporary folder. sox
// neither aligns nor measures anything but the residual; the ratio says what
// the full job costs over the cheapest check.
//
// Counters: seconds per minute of audio; align and each stage of compare in
// ms (from compare's own stage marks in the log hook; the level, tone and
// dynamics estimates have no mark and count in "tone", and estimates_ms times
// them again, apart, on the comparison's map); the peak memory align and
// compare add (MB); for sox its own peak (MB) and full_job_x, the whole job's
// time over sox's.
//
//   ./build/bench/kvr_bench --benchmark_filter=Compare

#include "bench/ProcessMemory.h"
#include "engine/alignment/Alignment.h"
#include "engine/compare/Comparison.h"
#include "engine/toolkit/DiagLog.h"
#include "engine/compare/DiffMap.h"
#include "engine/compare/LevelToneDynamics.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/TestMaterial.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

using namespace kvr;

namespace
{
    constexpr double rate = 48000.0;

    const std::vector<std::string> stages { "aOnB render", "tiles 1", "tone",  "dynamics", "tiles 2",
                                            "pitch",       "single source", "timing", "edit" };

    // One length at a time: half an hour of A and B is 1.4 GB in memory and
    // as much again in the WAV files, which go with the material.
    struct Material
    {
        int minutes = 0;
        std::shared_ptr<const CapturedAudio> a, b;
        juce::File folder;

        ~Material()
        {
            if (folder != juce::File())
                folder.deleteRecursively();
        }

        juce::File aFile() const { return folder.getChildFile ("a.wav"); }
        juce::File bFile() const { return folder.getChildFile ("b.wav"); }
    };

    std::unique_ptr<Material> current;
    std::map<int, double> fullJobSeconds;   // by minutes, for the peer's ratio

    // 32-bit float WAV: what sox reads without conversion loss.
    void writeWav (const juce::AudioBuffer<float>& x, const juce::File& file)
    {
        file.deleteFile();
        std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
        std::unique_ptr<juce::AudioFormatWriter> writer (
            juce::WavAudioFormat().createWriterFor (stream.get(), rate, (unsigned int) x.getNumChannels(), 32, {}, 0));
        if (writer == nullptr)
            return;
        stream.release();   // the writer owns it now
        writer->writeFromAudioSampleBuffer (x, 0, x.getNumSamples());
    }

    const Material& materialFor (int minutes)
    {
        if (current == nullptr || current->minutes != minutes)
        {
            current.reset();
            auto m = std::make_unique<Material>();
            m->minutes = minutes;
            auto a = test::makeMusic (int64_t (minutes * 60 * rate), 2, rate, 31);
            auto b = test::compressed (test::withFewEdits (a, rate, 32), rate, -30.0, 4.0);
            m->folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("kvr-compare-bench", {}, false);
            m->folder.createDirectory();
            writeWav (a, m->aFile());
            writeWav (b, m->bFile());
            m->a = test::makeCapture (std::move (a), rate);
            m->b = test::makeCapture (std::move (b), rate);
            current = std::move (m);
        }
        return *current;
    }



    /** The "compare: <stage> at <n> ms" marks of one run, as each stage's own ms. */
    class StageTimes
    {
    public:
        StageTimes()
        {
            diagLog = [this] (const juce::String& line)
            {
                static const std::regex mark ("compare: (.+) at (\\d+) ms");
                std::smatch m;
                const auto text = line.toStdString();
                if (std::regex_match (text, m, mark))
                {
                    const std::lock_guard<std::mutex> guard (lock);
                    marks.emplace_back (m[1].str(), std::stod (m[2].str()));
                }
            };
        }

        ~StageTimes() { diagLog = nullptr; }

        void clear()
        {
            const std::lock_guard<std::mutex> guard (lock);
            marks.clear();
        }

        std::map<std::string, double> durations() const
        {
            const std::lock_guard<std::mutex> guard (lock);
            std::map<std::string, double> ms;
            double previous = 0.0;
            for (const auto& [stage, at] : marks)
            {
                ms[stage] = at - previous;
                previous = at;
            }
            return ms;
        }

    private:
        mutable std::mutex lock;
        std::vector<std::pair<std::string, double>> marks;
    };

    void compareMinutes (benchmark::State& state)
    {
        const int minutes = int (state.range (0));
        const auto& m = materialFor (minutes);
        StageTimes times;
        double peakMb = 0.0, alignMs = 0.0, estimatesMs = 0.0, total = 0.0;
        std::map<std::string, double> stageMs;
        bool complete = true;
        for (auto _ : state)
        {
            times.clear();
            const bench::PeakMemory memory;
            const double start = juce::Time::getMillisecondCounterHiRes();
            auto alignment = std::make_shared<const Alignment> (align (*m.a, *m.b, {}));
            const double aligned = juce::Time::getMillisecondCounterHiRes();
            auto result = compare (m.a, m.b, alignment, {}, {});
            const double done = juce::Time::getMillisecondCounterHiRes();
            // The first run's peak: later runs reuse heap the first one freed.
            peakMb = std::max (peakMb, memory.addedMb());
            complete = complete && result != nullptr;
            alignMs = aligned - start;
            total += (done - start) / 1000.0;
            stageMs = times.durations();
            if (result != nullptr)
            {
                state.PauseTiming();
                DiffMap map = *result->diffMap;
                result.reset();
                const double before = juce::Time::getMillisecondCounterHiRes();
                estimateLevelToneDynamics (map);
                estimatesMs = juce::Time::getMillisecondCounterHiRes() - before;
                state.ResumeTiming();
            }
        }
        if (! complete)
        {
            state.SkipWithError ("compare gave no result");
            return;
        }
        fullJobSeconds[minutes] = total / double (state.iterations());
        state.counters["s_per_audio_min"] = benchmark::Counter (double (state.iterations()) * minutes,
                                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["peak_MB"] = peakMb;
        state.counters["align_ms"] = alignMs;
        state.counters["estimates_ms"] = estimatesMs;
        for (size_t i = 0; i < stages.size(); ++i)
            state.counters[std::to_string (i + 1) + "_" + stages[i]] = stageMs[stages[i]];
    }

    /** Runs sox on the pair, output discarded; its wall time and its own peak. */
    bool runSox (const Material& m, double& seconds, double& peakMb)
    {
        const std::string a = m.aFile().getFullPathName().toStdString(), b = m.bFile().getFullPathName().toStdString();
        std::vector<std::string> args { "sox", "-m", "-v", "1", a, "-v", "-1", b, "-n", "stats" };
        std::vector<char*> argv;
        for (auto& s : args)
            argv.push_back (s.data());
        argv.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
        const double start = juce::Time::getMillisecondCounterHiRes();
        pid_t pid = 0;
        const int spawned = posix_spawnp (&pid, "sox", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        if (spawned != 0)
            return false;
        int status = 0;
        rusage usage {};
        if (wait4 (pid, &status, 0, &usage) != pid || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
            return false;
        seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        peakMb = double (usage.ru_maxrss) / 1024.0;
        return true;
    }

    void soxNullMinutes (benchmark::State& state)
    {
        const int minutes = int (state.range (0));
        const auto& m = materialFor (minutes);
        double peakMb = 0.0, total = 0.0;
        for (auto _ : state)
        {
            double seconds = 0.0;
            if (! runSox (m, seconds, peakMb))
            {
                state.SkipWithError ("sox failed (is sox installed?)");
                return;
            }
            state.SetIterationTime (seconds);
            total += seconds;
        }
        state.counters["s_per_audio_min"] = benchmark::Counter (double (state.iterations()) * minutes,
                                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["peak_MB"] = peakMb;
        if (const auto it = fullJobSeconds.find (minutes); it != fullJobSeconds.end() && total > 0.0)
            state.counters["full_job_x"] = it->second / (total / double (state.iterations()));
    }
}

// The whole job and its peer take turns on each length, so the material is
// made once; it and its folder go when the next length is made, or at exit.
BENCHMARK (compareMinutes)->Name ("CompareAlignAndCompare/minutes")->Arg (1)->Iterations (3)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (soxNullMinutes)->Name ("ComparePeerSoxNull/minutes")->Arg (1)->Iterations (3)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (compareMinutes)->Name ("CompareAlignAndCompare/minutes")->Arg (10)->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (soxNullMinutes)->Name ("ComparePeerSoxNull/minutes")->Arg (10)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (compareMinutes)->Name ("CompareAlignAndCompare/minutes")->Arg (30)->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (soxNullMinutes)->Name ("ComparePeerSoxNull/minutes")->Arg (30)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
