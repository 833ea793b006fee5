/*
 * Checks engine pieces that involve no audio analysis: the scratch memory budget derived from
 * physical memory, the defaults of a new capture record, the seeded test material, and the global
 * diagLog hook while several threads set and call it. The tests are independent of one another.
 * The only state they share is diagLog, which the last test leaves empty.
 */
#include "engine/capture/CapturedAudio.h"
#include "engine/toolkit/DiagLog.h"
#include "engine/capture/Scratch.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kvr;

TEST (MemoryBudget, FollowsPhysicalMemoryAboveItsFloor)
{
    constexpr int64_t gb = 1024ll * 1024 * 1024;
    struct Case { int64_t memory, budget; };
    // The expected budgets equal memory / 48 floats (a twelfth of memory in 4-byte floats),
    // rounded down. For example, 32 GB gives 34359738368 / 48 = 715827882. Below about 17.9 GB,
    // and for 0, the 400,000,000 floor wins.
    for (auto c : { Case { 8 * gb, 400000000 }, Case { 16 * gb, 400000000 }, Case { 24 * gb, 536870912 },
                    Case { 32 * gb, 715827882 }, Case { 64 * gb, 1431655765 }, Case { 0, 400000000 } })
        EXPECT_EQ (Scratch::ramBudgetFloatsFor (c.memory), c.budget) << c.memory / gb << " GB";

    // Whatever this machine's memory, its own budget can never fall under the floor.
    EXPECT_GE (Scratch::ramBudgetFloats(), 400000000);
}

TEST (CapturedAudio, NewRecordIsEmptyAt48k)
{
    CapturedAudio capture;
    EXPECT_EQ (capture.sampleRate, 48000.0);
    EXPECT_EQ (capture.audio.getNumChannels(), 0);
    EXPECT_EQ (capture.audio.getNumSamples(), 0);
    EXPECT_TRUE (capture.label.isEmpty());
    EXPECT_TRUE (capture.layout.name.isEmpty());
    EXPECT_EQ (capture.scratch, nullptr);
    EXPECT_TRUE (capture.cache.empty());
}

TEST (TestMaterial, SeededAndUnrepeating)
{
    const auto a = test::makeMusic (48000 * 4, 2, 48000.0, 3);
    const auto same = test::makeMusic (48000 * 4, 2, 48000.0, 3);
    const auto other = test::makeMusic (48000 * 4, 2, 48000.0, 4);
    ASSERT_EQ (a.getNumChannels(), 2);
    // getMagnitude reads all channels over the whole length, so the generator's peak across the
    // buffer is 0.5.
    EXPECT_NEAR (a.getMagnitude (0, a.getNumSamples()), 0.5f, 1e-6f);

    bool equal = true, differs = false, channelsDiffer = false;
    for (int i = 0; i < a.getNumSamples(); ++i)
    {
        equal = equal && a.getSample (0, i) == same.getSample (0, i);
        differs = differs || a.getSample (0, i) != other.getSample (0, i);
        channelsDiffer = channelsDiffer || a.getSample (0, i) != a.getSample (1, i);
    }
    EXPECT_TRUE (equal);
    EXPECT_TRUE (differs);
    EXPECT_TRUE (channelsDiffer);

    // No second of it looks like another: the correlation of two different
    // one-second stretches stays far from 1.
    const float* x = a.getReadPointer (0);
    // The material is four seconds long, so seconds 0 and 2 (samples 96000 to 143999) both lie
    // inside channel 0.
    auto energy = [&] (int from) { double e = 0; for (int i = 0; i < 48000; ++i) e += double (x[from + i]) * x[from + i]; return e; };
    double cross = 0;
    for (int i = 0; i < 48000; ++i)
        cross += double (x[i]) * x[96000 + i];
    EXPECT_LT (std::abs (cross) / std::sqrt (energy (0) * energy (96000)), 0.5);
}

TEST (DiagLogThreads, SetAndCallFromManyThreads)
{
    std::atomic<int> lines { 0 };
    std::atomic<bool> done { false };
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back ([&]
        {
            // Each caller tests the hook before calling it, and the main thread swaps it at the
            // same time.
            while (! done)
                if (diagLog)
                    diagLog ("align test");
        });

    for (int round = 0; round < 200; ++round)
    {
        // The count in lines is never checked: a caller may or may not catch the hook while it is
        // set.
        diagLog = [&] (const juce::String&) { ++lines; };
        diagLog = nullptr;
    }
    done = true;
    for (auto& t : callers)
        t.join();
    // Set only once the callers are gone: a hook that writes one string is
    // no hook for several threads at once.
    juce::String last;
    diagLog = [&] (const juce::String& s) { last = s; };
    diagLog ("compare: done");
    EXPECT_EQ (last, "compare: done");
    diagLog = nullptr;
    EXPECT_FALSE (diagLog);
    diagLog ("nobody listens");   // an empty hook does nothing
    EXPECT_EQ (last, "compare: done");
}
