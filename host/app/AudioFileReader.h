#pragma once

// The one door through which kvr-host reads audio files (WAV, AIFF, FLAC, Ogg
// Vorbis): a file is read as the audio it holds, or refused with the reason.
//
// JUCE's readers alone cannot do this: each of them fills with silence what
// it cannot read and still reports success.
// - The WAV and AIFF readers take the length from the header and never look
//   at the file's: a data chunk that claims 10 s over 1 s of audio reads as
//   10 s, the last 9 s zeros, and a streaming size (0 or 0xFFFFFFFF) as
//   nothing or as six hours. A file cut short after it was opened reads as
//   zeros where its bytes are gone.
// - The FLAC reader drops libFLAC's decoder errors: a damaged frame decodes
//   as silence, a lost one as nothing, and what follows moves earlier.
// - The Ogg reader, at a hole in the stream, fills the rest of the block it
//   was reading with silence.
// So WAV and AIFF go through JUCE's readers (their sample formats) with the
// length bounded by what the file holds and every read checked for bytes
// that did not arrive, and FLAC and Ogg Vorbis are decoded here with libFLAC
// and libvorbisfile, whose decoders say when a stream is damaged or shorter
// than it announces.
//
// A header whose sample rate a host session cannot hold is refused before
// any audio is decoded: a session's every buffer is sized by the rate, and a
// file of 192 KB claiming 1 GHz would ask for nearly 19 GiB. So is a channel
// count that no track holds: JUCE's WAV and AIFF readers move their samples
// through a buffer of 5760 bytes, and a frame that does not fit in it (2881
// channels of 16 bits, one changed byte in a header) is read forever, 0 bytes
// at a time.
//
// JUCE's WAV and AIFF readers also believe every chunk's size and read the
// metadata chunks whole: a 'bext' chunk claiming 2 GiB in a file of 65 KB
// costs 2 GiB, a sampler chunk claiming 2^31 loops minutes of map inserts.
// KELVARO reads no metadata, so those readers are handed a header made here
// from the checked format and the sample data's place, and never see another
// chunk. And they accept sample layouts they do not decode (12 bits in a
// 16-bit word, floating point of 16 bits: silence or garbage): only the ones
// they decode exactly get through.

#include "engine/toolkit/UsableRate.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace kvr::host
{

/** The lowest sample rate a host session holds, inclusive: the lowest that
    people bounce at. The highest is the capture's, kvr::maxCaptureRate. */
constexpr double lowestSessionRate = 8000.0;

/** The most channels a track of a host session holds. The widest of the
    stem formats the plug-in's layouts know is seventh-order ambisonics,
    (7 + 1)^2 channels: they know seven ambisonic stems, first to seventh
    order (session/ChannelLayouts.cpp); the widest named layout, 9.1.6, has
    16. */
constexpr int mostSessionChannels = 64;

class AudioFileReader
{
public:
    virtual ~AudioFileReader() = default;

    double sampleRate() const { return rate; }
    int numChannels() const { return channels; }

    /** Samples per channel: what the header announces, bounded for WAV and
        AIFF by what the file holds (a FLAC or Ogg stream shorter than it
        announces fails its reads instead). */
    std::int64_t length() const { return samples; }

    /** What the user should hear about how the file was read, empty when it
        read as its header says: a data chunk that runs past the end of the
        file, read to the end of the file instead; samples that are not
        finite, read as 0. */
    const juce::String& warning() const { return note; }

    /** The speakers a WAV file's WAVE_FORMAT_EXTENSIBLE header names (its
        channel mask, bit 0 front left ... in the file's channel order); none
        when the header has no mask. */
    std::optional<std::uint32_t> speakerMask() const { return speakers; }

    /** Whether a WAV file's header says its channels are ambisonic
        components (its extensible sub-format), whatever its mask names. */
    bool ambisonic() const { return ambisonics; }

    /** n samples of every channel from start into channels (numChannels
        pointers, in the file's order), with 0 <= start and start + n <=
        length(). False when the file did not deliver them (damaged, or cut
        short since it was opened), with why saying so and where; what
        channels then hold is not to be used. One caller at a time. */
    virtual bool read (float* const* channels, std::int64_t start, int n, juce::String& why) = 0;

protected:
    AudioFileReader (double sampleRate, int numChannels, std::int64_t length, juce::String warning = {},
                     std::optional<std::uint32_t> speakerMask = std::nullopt, bool ambisonic = false)
        : rate (sampleRate), channels (numChannels), samples (length), note (std::move (warning)), speakers (speakerMask),
          ambisonics (ambisonic)
    {
    }

private:
    double rate;
    int channels;
    std::int64_t samples;
    juce::String note;
    std::optional<std::uint32_t> speakers;
    bool ambisonics;
};

/** Opens an existing, readable, non-empty file as the format its first
    bytes name (RIFF, RF64 or BW64 WAVE; FORM AIFF or AIFC; fLaC; OggS),
    whatever its name says; null, with the reason in error, when it is no
    audio file KELVARO reads, its header is damaged, its sample rate or
    channel count lies outside what a host session holds, or its samples are
    in a layout KELVARO does not decode exactly. Nothing is decoded before
    those are checked. Memory that runs out is an error like the others ("ran
    out of memory opening it"), never an exception. */
std::unique_ptr<AudioFileReader> openAudioFileReader (const juce::File& file, juce::String& error);

} // namespace kvr::host
