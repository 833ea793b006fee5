#pragma once

// The audio a clip on the host's timeline plays: a file read through the
// door of AudioFileReader.h (WAV, AIFF, FLAC, Ogg Vorbis), or samples held in
// memory (the demo). A host hands its plug-ins channels in its own order
// (L C R Ls Rs LFE for 5.1), where files keep WAV's speaker order (L R C LFE
// Ls Rs): a clip reads in the host's order and reports the stem format that
// names it.
//
// One reader at a time: the pass that plays the clip. Positions are samples at
// the clip's own rate.

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kvr::host
{

/** The host's order of a clip's channels: its stem format, and which file
    channel each host channel reads. */
struct HostOrder
{
    int stemIndex = -1;               // -1: the host names no stem format
    std::vector<int> fileChannel;     // host channel h plays file channel fileChannel[h]

    /** The stem format a controller reports for it: index in the upper 16
        bits, channel count in the lower; none for index -1. */
    std::optional<std::uint32_t> stemFormat() const;

    /** The host's order for a file of that many channels: the stem of the
        file's own layout when the host has one with the same channel names,
        else the file's order under no stem format. */
    static HostOrder forFileChannels (int numChannels);

    /** The host's order for a file whose header names its speakers (a WAV
        channel mask, channels in the mask's bit order): the stem whose
        channels are those speakers. A mask of 0 names no speakers: the file
        reads as one without a mask (forFileChannels). A mask that names no
        stem's speakers, or whose speakers are not as many as the channels,
        gives what a host does with a layout it does not know: the file's
        order under no stem format. */
    static HostOrder forSpeakerMask (std::uint32_t mask, int numChannels);

    /** The host's order for a file of ambisonic components (ACN order, as
        the host's ambisonic stems hold them): the host's stem of that order
        for (order + 1)^2 channels, first to seventh; the file's order under
        no stem format for any other count. */
    static HostOrder forAmbisonics (int numChannels);
};

class ClipAudio
{
public:
    virtual ~ClipAudio() = default;

    /** The clip's name (a file's name, or "demo A"), and the full path of
        the file it plays (empty for samples in memory). */
    const juce::String& name() const { return clipName; }
    const juce::String& origin() const { return clipOrigin; }

    double sampleRate() const { return rate; }
    int numChannels() const { return int (order.fileChannel.size()); }
    std::int64_t length() const { return samples; }
    const HostOrder& hostOrder() const { return order; }

    /** What the user should hear about how the clip's file was read, empty
        when it read as its header says (see AudioFileReader::warning). */
    const juce::String& warning() const { return note; }

    /** n samples of every channel from start into dst (numChannels pointers, in
        the host's order); positions outside the clip read as silence. False
        when the source failed to deliver, with readFailure() saying why
        (memory that ran out included: it throws nothing). */
    bool read (float* const* dst, std::int64_t start, int n);

    /** Why the last read that failed did ("damaged at 2.048 s: ..."); empty
        before any failed. */
    juce::String readFailure() const;

    /** Seconds spent decoding so far, over every read. */
    double decodeSeconds() const { return decodeNanos.load() * 1e-9; }

protected:
    ClipAudio (juce::String name, juce::String origin, double sampleRate, std::int64_t length, HostOrder order,
               juce::String warning = {})
        : clipName (std::move (name)), clipOrigin (std::move (origin)), rate (sampleRate), samples (length),
          order (std::move (order)), note (std::move (warning))
    {
    }

    /** Reads [start, start + n) inside the clip into the file's channels;
        false, with why, when the source failed to deliver. */
    virtual bool readFileOrder (float* const* fileChannels, std::int64_t start, int n, juce::String& why) = 0;

private:
    juce::String clipName, clipOrigin;
    double rate;
    std::int64_t samples;
    HostOrder order;
    juce::String note;
    mutable std::mutex readLock;
    std::vector<float*> fileChannels;   // readLock
    juce::String failure;               // readLock
    std::atomic<std::int64_t> decodeNanos { 0 };
};

/** Opens an audio file for a clip; null, with the reason in error ("no such
    file", "holds no audio", "damaged, or not a WAV file KELVARO reads", "its
    sample rate, 1000000000 Hz, lies outside what a host session holds ...",
    a length longer than the plug-in captures, ...), when it cannot be
    played. Memory that runs out is such a reason, never an exception. */
std::unique_ptr<ClipAudio> openAudioFile (const juce::File& file, juce::String& error);

/** A clip of samples in memory, in the host's order. */
std::unique_ptr<ClipAudio> memoryClip (juce::AudioBuffer<float> audio, double sampleRate, juce::String name);

} // namespace kvr::host
