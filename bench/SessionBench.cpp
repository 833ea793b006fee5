// The capture road against a plain copy: 10 minutes of stereo 48 kHz fed to
// the session in blocks of 1024 or 65536 samples, held in memory (allocated
// at the announced length, every sample checked for being finite) or in cache
// files (the memory budget cut to a few samples so that the capture goes to
// files from its start). The plain copy moves the same blocks with memcpy into
// a buffer allocated and touched beforehand, or into one allocated for each
// pass (whose pages the system makes, zeroed, as they are first written: the
// cost every new capture pays), with 4 KiB or, like the road, 2 MiB pages.
// Timed: beginCapture and every appendCapture; making and destroying the
// session (which frees the capture) are left out, and so is finishCapture,
// whose publish starts the scans.
// Cache files go to a folder of their own under the temporary folder.
// Run with --benchmark_filter=CaptureRoad.

#include "engine/capture/Scratch.h"
#include "session/Session.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

using namespace kvr;

namespace
{
    constexpr int channels = 2;
    constexpr int64_t samples = 10 * 60 * 48000;

    // Music-like enough for the copy: no value repeats within a block.
    const std::vector<std::vector<float>>& source()
    {
        static const auto audio = []
        {
            std::vector<std::vector<float>> channelsOf ((size_t) channels, std::vector<float> ((size_t) samples));
            for (int c = 0; c < channels; ++c)
                for (int64_t i = 0; i < samples; ++i)
                    channelsOf[(size_t) c][(size_t) i] = float ((i * 7919 + c * 104729) % 65521) / 65521.0f - 0.5f;
            return channelsOf;
        }();
        return audio;
    }

    struct CacheFolder
    {
        juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("kvr-bench-session-" + juce::String ((int) ::getpid()), {},
                                                          false);

        explicit CacheFolder (bool inFiles)
        {
            folder.createDirectory();
            Scratch::setOverrideRoot (folder);
            Scratch::overrideRamBudgetFloats (inFiles ? 1024 : 0);
        }

        ~CacheFolder()
        {
            Scratch::overrideRamBudgetFloats (0);
            Scratch::setOverrideRoot ({});
            folder.deleteRecursively();
        }
    };

    double secondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }

    // state.range (0): block size; state.range (1): 1 = cache files.
    void captureRoad (benchmark::State& state)
    {
        const int block = (int) state.range (0);
        const bool inFiles = state.range (1) != 0;
        const auto& audio = source();
        const CacheFolder cache (inFiles);

        for (auto _ : state)
        {
            auto session = std::make_unique<Session>();
            const auto start = std::chrono::steady_clock::now();
            session->beginCapture (48000.0, channels, samples, -1);
            for (int64_t at = 0; at < samples; at += block)
            {
                const float* blockData[channels] = { audio[0].data() + at, audio[1].data() + at };
                session->appendCapture (blockData, channels, (int) std::min<int64_t> (block, samples - at));
            }
            state.SetIterationTime (secondsSince (start));
            const auto error = session->takeLastError();
            if (error.isNotEmpty())
            {
                state.SkipWithError (error.toRawUTF8());
                break;
            }
            session.reset();
        }
        state.SetBytesProcessed (state.iterations() * samples * channels * (int64_t) sizeof (float));
    }

    // Asks for 2 MiB pages for the whole of a fresh buffer, as the capture
    // road does for its own.
    void adviseLargePages (float* data, size_t bytes)
    {
        constexpr uintptr_t largePage = uintptr_t (2) << 20;
        const auto first = reinterpret_cast<uintptr_t> (data);
        const uintptr_t from = (first + largePage - 1) & ~(largePage - 1);
        const uintptr_t to = (first + bytes) & ~(largePage - 1);
        if (to > from)
            ::madvise (reinterpret_cast<void*> (from), to - from, MADV_HUGEPAGE);
    }

    // state.range (0): block size; state.range (1): 0 = into a buffer
    // allocated and touched beforehand; 1 = into one allocated (timed) for
    // each pass, as every capture's must be; 2 = the same, with 2 MiB pages.
    void plainCopy (benchmark::State& state)
    {
        const int block = (int) state.range (0);
        const bool fresh = state.range (1) != 0;
        const bool largePages = state.range (1) == 2;
        const auto& audio = source();
        const auto bytes = (size_t) samples * sizeof (float);
        std::vector<float*> target ((size_t) channels);
        for (auto& channel : target)
            channel = static_cast<float*> (std::calloc (1, bytes));
        for (auto* channel : target)
            std::memset (channel, 1, bytes);   // touched: the system has made every page

        for (auto _ : state)
        {
            if (fresh)
                for (auto* channel : target)
                    std::free (channel);
            const auto start = std::chrono::steady_clock::now();
            if (fresh)
                for (auto*& channel : target)
                {
                    channel = static_cast<float*> (std::calloc (1, bytes));
                    if (largePages)
                        adviseLargePages (channel, bytes);
                }
            for (int64_t at = 0; at < samples; at += block)
            {
                const auto n = (size_t) std::min<int64_t> (block, samples - at);
                for (int c = 0; c < channels; ++c)
                    std::memcpy (target[(size_t) c] + at, audio[(size_t) c].data() + at, n * sizeof (float));
            }
            benchmark::ClobberMemory();
            state.SetIterationTime (secondsSince (start));
        }
        for (auto* channel : target)
            std::free (channel);
        state.SetBytesProcessed (state.iterations() * samples * channels * (int64_t) sizeof (float));
    }
}

BENCHMARK (plainCopy)->Name ("CaptureRoad/memcpy")->ArgNames ({ "block", "fresh" })
    ->Args ({ 1024, 0 })->Args ({ 65536, 0 })->Args ({ 1024, 1 })->Args ({ 65536, 1 })->Args ({ 1024, 2 })
    ->Args ({ 65536, 2 })->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (captureRoad)->Name ("CaptureRoad/session")->ArgNames ({ "block", "files" })
    ->Args ({ 1024, 0 })->Args ({ 65536, 0 })->Args ({ 1024, 1 })->Args ({ 65536, 1 })->UseManualTime()
    ->Unit (benchmark::kMillisecond);
