#pragma once

// The cache files of one capture too long for memory (or of the comparison's
// rendering of A for one): one file of raw 32-bit floats per channel, in the
// machine's byte order and without a header, memory-mapped so that readers
// see an ordinary multichannel buffer. The files are made in the process
// folder and deleted from it as soon as they are open: only the descriptors
// and the mappings keep their data, so nothing outlives the process however
// it ends.
//
// Error texts are for the user: the session shows them as the reason a
// capture was refused. Whatever fails, nothing is left on disk or mapped once
// the set is gone.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kvr
{

class ScratchBuffer
{
public:
    /** A set of max(1, channels) files of max(1, capacity) samples each, all
        mapped and zero-filled. Null when it fails, with error set to one of:
        "No folder for the scratch files: tried ..." (no usable folder),
        "Could not make a cache file in ...", "Not enough free space for the
        cache files on ...", "Could not size a cache file in ..." or "Could not
        map a cache file in ...". Safe to call from several threads at once. */
    static std::unique_ptr<ScratchBuffer> create (int channels, int64_t capacity, juce::String& error);

    /** Unmaps, closes and deletes every file, then removes the process folder
        when that has been left empty. */
    ~ScratchBuffer();

    ScratchBuffer (const ScratchBuffer&) = delete;
    ScratchBuffer& operator= (const ScratchBuffer&) = delete;

    /** Makes every file hold at least capacity samples. True when they already
        did (nothing changes, the mappings stay) or were enlarged (the contents
        are kept but the mappings move: refer again). False with a free-space,
        sizing or mapping text in error; the set is then unmapped and only fit
        to be discarded. */
    bool grow (int64_t capacity, juce::String& error);

    /** Cuts every file to min(length, capacity) samples, at least 1. The
        mappings stay where they are (only their tail is given up), so pointers
        taken before remain valid for the samples kept. Cannot fail: a file the
        system would not cut stays longer than needed, which does no harm. */
    void trim (int64_t length);

    /** Makes buffer refer, without copying and without owning it, to the first
        min(max(length, 0), capacity) samples of every file, channel c being
        file c. Memory the buffer owned is released. */
    void refer (juce::AudioBuffer<float>& buffer, int64_t length) const;

    /** Resizes every file to capacity samples and maps it again; grow and
        create use it. False with an error text, and then no file is mapped
        and the capacity is unchanged. */
    bool mapAll (int64_t capacity, juce::String& error);

    /** Removes every mapping. */
    void unmapAll();

    int getNumChannels() const noexcept { return (int) chans.size(); }
    int64_t getCapacity() const noexcept { return capacity; }
    /** Full path of the folder the files were made in. */
    const juce::String& getFolder() const noexcept { return folder; }

private:
    ScratchBuffer() = default;

    struct Chan
    {
        juce::File path;           // where the file was made; the name is gone once it is open
        int fd = -1;
        float* data = nullptr;     // start of the mapping, null when not mapped
        int64_t mappedBytes = 0;
    };

    std::vector<Chan> chans;
    int64_t capacity = 0;          // samples per channel every file holds and every mapping covers
    juce::String folder;
};

} // namespace kvr
