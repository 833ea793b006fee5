/*
 * Exercises ScratchBuffer, which backs each channel with a float file in the process folder that
 * Scratch hands out, unlinked as soon as it is open and then mapped into memory. Each test sets up
 * a test::TempHome so the folder roots point into a temporary tree, makes a set, drives grow, trim
 * and refer, and inspects /proc/self/fd and the process's mappings to see what the set holds. The
 * fixed values from sampleAt let fill and holds prove that growing and trimming keep the data.
 * expectNothingLeft checks that once a set is gone no descriptor, mapping or folder of it remains,
 * and platform::overrideDiskSpace replaces the free-space and reservation answers.
 */
#include "engine/capture/Scratch.h"
#include "engine/capture/ScratchBuffer.h"
#include "platform/DiskSpace.h"
#include "tests/support/StorageFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace kvr;

namespace
{
    // Every cache file is named "<ms>-<serial>-chNN.f32".
    constexpr const char* cacheFileEnd = ".f32";

    float sampleAt (int channel, int64_t i)
    {
        // Each value is an integer below 2^24 scaled by a power of two, so a float stores it
        // exactly, and the two channels filled here never share a value: channel 1, sample 5 gives
        // (1000003 + 5) × 0.25 = 250002.
        return float (channel * 1000003 + i % 999983) * 0.25f;
    }

    void fill (juce::AudioBuffer<float>& buffer, int64_t from)
    {
        // Starts at from so that, after a growth, only the new tail is written and the old samples
        // stay for holds to check.
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int64_t i = from; i < buffer.getNumSamples(); ++i)
                buffer.getWritePointer (c)[i] = sampleAt (c, i);
    }

    // Exact: the files hold the very floats written.
    bool holds (const juce::AudioBuffer<float>& buffer, int64_t length)
    {
        // Comparing floats with != is sound here because every value from sampleAt is exactly
        // representable, so any altered sample fails.
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int64_t i = 0; i < length; ++i)
                if (buffer.getReadPointer (c)[i] != sampleAt (c, i))
                    return false;
        return true;
    }

    // Size of the file behind the open descriptor whose target names part.
    int64_t openFileSize (const std::string& part)
    {
        // Unlinked files still show in /proc/self/fd as links whose targets end in " (deleted)".
        // stat through the link follows it to the open file, so its size is read although no name
        // is left. The error_code keeps read_symlink from throwing for a descriptor that closes
        // during the scan, and -1 means no match.
        for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
        {
            std::error_code failed;
            if (std::filesystem::read_symlink (entry.path(), failed).string().find (part) == std::string::npos)
                continue;
            struct stat info {};
            if (::stat (entry.path().c_str(), &info) == 0)
                return info.st_size;
        }
        return -1;
    }

    // Checks for three traces a set could leave: an open cache descriptor, a mapping of a cache
    // file and the process folder on disk. when labels the step that failed.
    void expectNothingLeft (const juce::File& processFolder, const char* when)
    {
        EXPECT_TRUE (test::openFilesNamed (cacheFileEnd).empty()) << when;
        EXPECT_TRUE (test::mappingsNamed (cacheFileEnd).empty()) << when;
        EXPECT_FALSE (processFolder.exists()) << when;
    }
}

TEST (ScratchBuffer, GrownTrimmedReadBackAndGoneWithoutTrace)
{
    test::TempHome temp;
    // processFolderName only builds the path; it is used to match the set's folder and to see that
    // the folder is gone.
    const auto processFolder = Scratch::processFolderName (temp.defaultRoot());
    {
        juce::String error;
        auto set = ScratchBuffer::create (2, 1000, error);
        ASSERT_NE (set, nullptr) << error;
        EXPECT_EQ (set->getNumChannels(), 2);
        EXPECT_EQ (set->getCapacity(), 1000);
        EXPECT_EQ (set->getFolder(), processFolder.getFullPathName());
        EXPECT_FALSE (processFolder.exists()) << "files unlinked as soon as open, the empty folder dropped";

        // Two descriptors, closed on exec, of files whose names are gone.
        const auto open = test::openFilesNamed (cacheFileEnd);
        ASSERT_EQ (open.size(), 2u);
        for (const auto& target : open)
            EXPECT_NE (target.find ("(deleted)"), std::string::npos) << target;
        EXPECT_EQ (test::mappingsNamed (cacheFileEnd).size(), 2u);
        for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
        {
            std::error_code failed;
            if (std::filesystem::read_symlink (entry.path(), failed).string().find (cacheFileEnd) != std::string::npos)
            {
                EXPECT_TRUE (::fcntl (std::stoi (entry.path().filename().string()), F_GETFD) & FD_CLOEXEC);
            }
        }

        juce::AudioBuffer<float> audio;
        // refer points audio at the set's storage for the given length, so fill writes straight
        // into the channel files.
        set->refer (audio, 1000);
        ASSERT_EQ (audio.getNumSamples(), 1000);
        EXPECT_EQ (audio.getReadPointer (1)[999], 0.0f) << "new files read as zeros";
        fill (audio, 0);

        const float* before = audio.getReadPointer (0);
        // Asking for less than the capacity succeeds without change, and the channel pointer is
        // expected to stay where it was.
        EXPECT_TRUE (set->grow (800, error));
        EXPECT_EQ (set->getCapacity(), 1000);
        set->refer (audio, 1000);
        EXPECT_EQ (audio.getReadPointer (0), before) << "no growth, same mapping";

        // 300000 samples of four bytes make each file 1,200,000 bytes, the size checked on channel
        // 1's file below.
        ASSERT_TRUE (set->grow (300000, error)) << error;
        EXPECT_EQ (set->getCapacity(), 300000);
        set->refer (audio, 300000);
        EXPECT_TRUE (holds (audio, 1000)) << "growing keeps the samples";
        fill (audio, 1000);
        EXPECT_EQ (openFileSize ("-ch01.f32"), 1200000);

        const float* mapped = audio.getReadPointer (1);
        // 250001 samples × 4 bytes = 1,000,004 bytes. Trimming shrinks the file but leaves the
        // mapping at its address, so the pointer taken before the trim still reads every kept
        // sample.
        set->trim (250001);
        EXPECT_EQ (set->getCapacity(), 250001);
        EXPECT_EQ (openFileSize ("-ch01.f32"), 1000004);
        set->refer (audio, 250001);
        EXPECT_EQ (audio.getReadPointer (1), mapped) << "trimming keeps the mapping where it was";
        EXPECT_TRUE (holds (audio, 250001));
    }
    // The set was destroyed at the closing brace, so its files, mappings and folder should all be
    // gone.
    expectNothingLeft (processFolder, "after destruction");
}

TEST (ScratchBuffer, SizesAtTheirLimits)
{
    test::TempHome temp;
    juce::String error;
    // Zero channels and zero samples are raised to one of each rather than refused.
    auto set = ScratchBuffer::create (0, 0, error);
    ASSERT_NE (set, nullptr) << error;
    EXPECT_EQ (set->getNumChannels(), 1);
    EXPECT_EQ (set->getCapacity(), 1);

    ASSERT_TRUE (set->grow (10000, error));
    juce::AudioBuffer<float> audio;
    struct Case { int64_t length, samples; };
    // A length below zero reads as no samples, and a length past the capacity is cut to it: -5
    // gives 0 and 10001 gives 10000, while the channel count stays 1.
    for (auto c : { Case { -5, 0 }, Case { 0, 0 }, Case { 7, 7 }, Case { 10000, 10000 }, Case { 10001, 10000 } })
    {
        set->refer (audio, c.length);
        EXPECT_EQ (audio.getNumChannels(), 1);
        EXPECT_EQ (audio.getNumSamples(), c.samples) << c.length;
    }

    set->trim (20000);
    EXPECT_EQ (set->getCapacity(), 10000) << "trimming never enlarges";
    // Trim floors at one sample, so the file keeps 4 bytes.
    set->trim (0);
    EXPECT_EQ (set->getCapacity(), 1) << "at least one sample stays";
    EXPECT_EQ (openFileSize ("-ch00.f32"), 4);

    // Sizes whose bytes no file offset can hold are refused, not wrapped.
    EXPECT_FALSE (set->grow (INT64_MAX / 2, error));
    // INT64_MAX / 2 samples at four bytes each is about twice INT64_MAX in bytes, more than a
    // 64-bit offset holds, so the set must report it rather than size the file to a wrapped value.
    EXPECT_TRUE (error.startsWith ("Could not size a cache file in ")) << error;
    // Resetting a set after a refused growth must still release its file and folder.
    set.reset();
    expectNothingLeft (Scratch::processFolderName (temp.defaultRoot()), "after the refused size");
}

TEST (ScratchBuffer, FreeSpaceIsCheckedWithAMargin)
{
    test::TempHome temp;
    const auto folder = Scratch::processFolderName (temp.defaultRoot()).getFullPathName();

    // free is the byte count the overridden query returns, with 0 standing for unknown. An empty
    // error means the set is made.
    struct Case { const char* what; int channels; int64_t samples, free; juce::String error; };
    const Case cases[] = {
        { "80 MB needed, 1.05 GB free: refused", 2, 10000000, 1050000000,
          "Not enough free space for the cache files on " + folder
              + ": this selection needs about 0.1 GB more, 1.1 GB free." },
        { "80 MB needed, 1.1 GB free: made", 2, 10000000, 1100000000, {} },
        { "free space unknown: only the reservation can refuse", 2, 10000000, 0, {} },
        { "ten gigabytes and more in six significant digits", 1, 3086419753, 12500000000,
          "Not enough free space for the cache files on " + folder
              + ": this selection needs about 12.3457 GB more, 12.5 GB free." },
    };
    // 2 channels × 10,000,000 samples × 4 bytes is 80 MB, refused with 1.05 GB free but made with
    // 1.1 GB, so the required margin falls between those two answers. The smaller amounts print
    // rounded to one decimal (0.08 as 0.1, 1.05 as 1.1). The last case prints in six significant
    // digits: 3,086,419,753 × 4 = 12,345,679,012 bytes, shown as 12.3457.
    for (const auto& c : cases)
    {
        // The first function answers free space for a folder and the second the reservation. An
        // empty function leaves that query to the platform.
        platform::overrideDiskSpace ([&] (const juce::File&) { return c.free; }, {});
        juce::String error;
        auto set = ScratchBuffer::create (c.channels, c.samples, error);
        // A made set and an empty error go together, and a refusal must leave nothing behind
        // either.
        EXPECT_EQ (set == nullptr, c.error.isNotEmpty()) << c.what;
        EXPECT_EQ (error, c.error) << c.what;
        set.reset();
        expectNothingLeft (juce::File (folder), c.what);
    }

    // Growing asks only for the growth.
    platform::overrideDiskSpace ([] (const juce::File&) { return int64_t (1100000000); }, {});
    juce::String error;
    auto set = ScratchBuffer::create (2, 10000000, error);
    ASSERT_NE (set, nullptr) << error;
    EXPECT_TRUE (set->grow (22000000, error)) << "24 MB more and the margin fit";
    // The step from 22,000,000 to 40,000,000 samples asks for 18,000,000 × 2 × 4 = 144 MB, printed
    // as 0.1 GB, which with the margin no longer fits in 1.1 GB.
    EXPECT_FALSE (set->grow (40000000, error));
    EXPECT_EQ (error, "Not enough free space for the cache files on " + folder
                          + ": this selection needs about 0.1 GB more, 1.1 GB free.");
    EXPECT_EQ (set->getCapacity(), 22000000) << "a refused growth keeps the old capacity";
    EXPECT_TRUE (test::mappingsNamed (cacheFileEnd).empty()) << "and leaves nothing mapped";
    set.reset();
    expectNothingLeft (juce::File (folder), "after a refused growth");
}

TEST (ScratchBuffer, AFullVolumeRefusesTheReservation)
{
    test::TempHome temp;
    const auto folder = Scratch::processFolderName (temp.defaultRoot()).getFullPathName();

    struct Case { const char* what; int answer; bool made; };
    // ENOSPC from the reservation refuses the set with the short message naming only the folder.
    // EOPNOTSUPP, from a filesystem without reservations, lets the set be made.
    for (auto c : { Case { "no space left", ENOSPC, false }, Case { "no reservations here", EOPNOTSUPP, true } })
    {
        // Free space is left to the platform here, so only the reservation's answer decides.
        platform::overrideDiskSpace ({}, [&] (int, int64_t, int64_t) { return c.answer; });
        juce::String error;
        auto set = ScratchBuffer::create (3, 4096, error);
        EXPECT_EQ (set != nullptr, c.made) << c.what;
        EXPECT_EQ (error, c.made ? juce::String() : "Not enough free space for the cache files on " + folder + ".")
            << c.what;
        set.reset();
        expectNothingLeft (juce::File (folder), c.what);
    }
}

TEST (ScratchBuffer, FilesThatCannotBeMadeAreNamedAndNothingStays)
{
    test::TempHome temp;
    const auto folder = Scratch::processFolderName (temp.defaultRoot());

    // Room for a few more descriptors than the process holds: the folder and
    // its probe can be made, but not a file for every channel.
    rlimit saved {};
    ASSERT_EQ (::getrlimit (RLIMIT_NOFILE, &saved), 0);
    // Counts the descriptors open now. The directory iterator holds one of its own during the
    // count, so the figure can be one high, but four more still leave far fewer than the 64
    // channel files need.
    const auto inUse = (rlim_t) std::distance (std::filesystem::directory_iterator ("/proc/self/fd"),
                                               std::filesystem::directory_iterator());
    rlimit low = saved;
    low.rlim_cur = inUse + 4;
    ASSERT_EQ (::setrlimit (RLIMIT_NOFILE, &low), 0);
    juce::String error;
    auto set = ScratchBuffer::create (64, 16, error);
    ::setrlimit (RLIMIT_NOFILE, &saved);

    // The limit was restored right after create so that these checks can open /proc entries again.
    // The error carries the system's text for EMFILE.
    EXPECT_EQ (set, nullptr);
    EXPECT_EQ (error, "Could not make a cache file in " + folder.getFullPathName() + " (Too many open files).");
    expectNothingLeft (folder, "after the failed channel");

    // A folder that cannot be had at all gives the folder text.
    test::putFileInTheWay (temp.cacheHome());
    // With a file at the cache home the default root cannot be made, and no other root is set, so
    // the error lists the default root alone.
    set = ScratchBuffer::create (2, 16, error);
    EXPECT_EQ (set, nullptr);
    EXPECT_EQ (error, "No folder for the scratch files: tried " + temp.defaultRoot().getFullPathName() + " (not there)");
}

TEST (ScratchBuffer, NamedForTimeSerialAndChannel)
{
    test::TempHome temp;
    // create is expected to use serial + 1 in the names of all eleven channel files.
    const auto serial = Scratch::nextFileSerial();
    const auto start = juce::Time::currentTimeMillis();
    juce::String error;
    auto set = ScratchBuffer::create (11, 1, error);
    ASSERT_NE (set, nullptr) << error;
    const auto end = juce::Time::currentTimeMillis();

    auto open = test::openFilesNamed (cacheFileEnd);
    // Sorting works because the names differ only in the two-digit channel, so ch00 comes first
    // and ch10 last.
    std::sort (open.begin(), open.end());
    ASSERT_EQ (open.size(), 11u);
    // Targets of unlinked files carry " (deleted)", which is cut off before the file name is
    // taken.
    const auto name = juce::File (juce::String (open[10]).upToFirstOccurrenceOf (" (deleted)", false, false)).getFileName();
    // <hex ms>-<serial>-chNN.f32, channels padded to two digits.
    const auto stem = name.upToFirstOccurrenceOf ("-", false, false);
    EXPECT_TRUE (stem.containsOnly ("0123456789abcdef")) << name;
    // The hexadecimal milliseconds must fall between the clock readings taken before and after
    // create.
    EXPECT_GE (stem.getHexValue64(), start);
    EXPECT_LE (stem.getHexValue64(), end);
    EXPECT_EQ (name.fromFirstOccurrenceOf ("-", false, false), juce::String (serial + 1) + "-ch10.f32");
    EXPECT_TRUE (juce::String (open[0]).contains (juce::String (serial + 1) + "-ch00.f32")) << open[0];
}

TEST (ScratchBufferThreads, ConcurrentCreatesNeverFail)
{
    test::TempHome temp;
    // Six makers each make forty sets in turn while the tidier sweeps and drops folders. A create
    // or grow that fails during that race is counted.
    constexpr int makers = 6, rounds = 40;
    std::atomic<int> failures { 0 };
    std::atomic<bool> done { false };

    // Meanwhile another thread sweeps and drops folders as the message thread
    // and the destructors do.
    std::thread tidier ([&]
    {
        while (! done)
        {
            Scratch::sweepKnownRoots();
            Scratch::dropEmptyFolders();
            Scratch::bytesFree();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < makers; ++t)
        threads.emplace_back ([&, t]
        {
            for (int r = 0; r < rounds; ++r)
            {
                juce::String error;
                auto set = ScratchBuffer::create (2, 256 + t, error);
                // Growing from 256 + t to 4096 samples makes every set enlarge its files after
                // creation.
                if (set == nullptr || ! set->grow (4096, error))
                {
                    ++failures;
                    continue;
                }
                juce::AudioBuffer<float> audio;
                set->refer (audio, 4096);
                // Writes the last sample so the grown part of the mapping is touched before trim
                // cuts the capacity to 100 + r.
                audio.getWritePointer (1)[4095] = float (t);
                set->trim (100 + r);
            }
        });
    for (auto& t : threads)
        t.join();
    // done is set only after every maker has joined, so the tidier runs for the whole of their
    // work.
    done = true;
    tidier.join();

    EXPECT_EQ (failures.load(), 0);
    expectNothingLeft (Scratch::processFolderName (temp.defaultRoot()), "after every set is gone");
}
