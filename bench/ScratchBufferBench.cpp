// Cache files against a plain write of the same size. Both write stereo
// float blocks of 64 Ki samples in order; the cache files start at 30 % of
// the length, grow as the capture road grows them (twice the capacity, or
// what is needed), are trimmed to the samples received and released. The
// plain write maps two files of the final size once and copies into them.
// Files live in a folder of their own under the temporary folder, which is
// removed afterwards. Run with --benchmark_filter=Cache; needs 5 GB free.

#include "engine/capture/CapturedAudio.h"
#include "engine/capture/Scratch.h"
#include "engine/capture/ScratchBuffer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace kvr;

namespace
{
    // range (0) counts these units, so Arg (4) means 4 GiB written across both channels.
    constexpr int64_t gigabyte = 1 << 30;
    constexpr int channels = 2;
    constexpr int64_t blockSamples = 1 << 16;

    // Points Scratch at a folder of this process under the temporary folder while the benchmark
    // runs. It clears the override before deleting the folder.
    struct BenchFolder
    {
        juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("kvr-bench-" + juce::String ((int) ::getpid()), {}, false);

        BenchFolder()
        {
            folder.createDirectory();
            Scratch::setOverrideRoot (folder);
        }

        ~BenchFolder()
        {
            Scratch::setOverrideRoot ({});
            folder.deleteRecursively();
        }
    };

    // A sawtooth repeating every 977 samples, in -0.5 to 0.5, copied into every block of both
    // channels.
    std::vector<float> sourceBlock()
    {
        std::vector<float> block ((size_t) blockSamples);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = float (i % 977) / 977.0f - 0.5f;
        return block;
    }

    void cacheFilesCaptureRoad (benchmark::State& state)
    {
        const int64_t totalBytes = state.range (0) * gigabyte;
        // At 4 bytes a float, Arg (1) gives 2^30 / 4 / 2 = 134,217,728 samples a channel.
        const int64_t samples = totalBytes / 4 / channels;
        const auto block = sourceBlock();
        BenchFolder temp;

        for (auto _ : state)
        {
            juce::String error;
            // 30 % of the length: 40,265,318 samples for Arg (1).
            int64_t capacity = samples * 3 / 10;
            auto set = ScratchBuffer::create (channels, capacity, error);
            if (set == nullptr)
            {
                state.SkipWithError (error.toRawUTF8());
                break;
            }
            juce::AudioBuffer<float> audio;
            set->refer (audio, capacity);
            for (int64_t at = 0; at < samples; at += blockSamples)
            {
                const int64_t n = std::min (blockSamples, samples - at);
                // Grows on the first block that no longer fits, to twice the capacity or at least
                // at + n. For Arg (1) that is 80,530,636, then 161,061,272, unless maxSamples is
                // lower.
                if (at + n > capacity)
                {
                    capacity = std::min (std::max (2 * capacity, at + n), CapturedAudio::maxSamples);
                    if (! set->grow (capacity, error))
                    {
                        state.SkipWithError (error.toRawUTF8());
                        return;
                    }
                    // audio is pointed at the buffer again at the new capacity before the next
                    // block is copied in.
                    set->refer (audio, capacity);
                }
                for (int c = 0; c < channels; ++c)
                    std::memcpy (audio.getWritePointer (c) + at, block.data(), size_t (n) * sizeof (float));
            }
            // Cuts back to the samples written. Reading the last sample keeps the copies from
            // being dropped.
            set->trim (samples);
            set->refer (audio, samples);
            benchmark::DoNotOptimize (audio.getReadPointer (channels - 1)[samples - 1]);
            // Released inside the timed loop, so freeing the files is part of each run.
            set.reset();
        }
        state.SetBytesProcessed (state.iterations() * totalBytes);
    }

    void plainMappedWrite (benchmark::State& state)
    {
        const int64_t totalBytes = state.range (0) * gigabyte;
        const int64_t bytes = totalBytes / channels;
        const auto block = sourceBlock();
        BenchFolder temp;

        for (auto _ : state)
        {
            std::vector<int> fds;
            std::vector<char*> maps;
            for (int c = 0; c < channels; ++c)
            {
                const auto path = temp.folder.getChildFile ("plain-" + juce::String (c)).getFullPathName();
                // O_EXCL refuses an existing file. Unlinking at once leaves only the descriptor
                // and the mapping to hold it.
                const int fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                ::unlink (path.toRawUTF8());
                // The file is sized once to its final length before mapping. A failed open,
                // truncate or map skips the benchmark.
                void* map = fd >= 0 && ::ftruncate (fd, bytes) == 0
                                ? ::mmap (nullptr, (size_t) bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                                : MAP_FAILED;
                if (map == MAP_FAILED)
                {
                    state.SkipWithError ("could not map a plain file");
                    return;
                }
                fds.push_back (fd);
                maps.push_back (static_cast<char*> (map));
            }
            const int64_t blockBytes = blockSamples * (int64_t) sizeof (float);
            // Channels take turns per block. The last block is clipped to the bytes left.
            for (int64_t at = 0; at < bytes; at += blockBytes)
                for (int c = 0; c < channels; ++c)
                    std::memcpy (maps[(size_t) c] + at, block.data(), (size_t) std::min (blockBytes, bytes - at));
            // Reading the last byte keeps the copies from being optimised away.
            benchmark::DoNotOptimize (maps[channels - 1][bytes - 1]);
            for (int c = 0; c < channels; ++c)
            {
                ::munmap (maps[(size_t) c], (size_t) bytes);
                ::close (fds[(size_t) c]);
            }
        }
        state.SetBytesProcessed (state.iterations() * totalBytes);
    }
}

// One iteration per repetition, since each run writes whole gigabytes. The three repetitions give
// a spread.
BENCHMARK (cacheFilesCaptureRoad)->Name ("CacheFiles/captureRoad")->Arg (1)->Arg (4)->Iterations (1)->Repetitions (3)
    ->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (plainMappedWrite)->Name ("CacheFiles/plainMappedWrite")->Arg (1)->Arg (4)->Iterations (1)->Repetitions (3)
    ->UseRealTime()->Unit (benchmark::kMillisecond);
