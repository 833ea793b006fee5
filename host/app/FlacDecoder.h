#pragma once

// libFLAC's stream decoder over a FLAC file of our own, shared by the FLAC
// reader (FlacFileReader.cpp) and the walk of a stream's frames
// (FlacFrameWalk.h): what the stream's header says, where decoding can
// start, and frames decoded in order or each on its own.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <cstdio>
#include <optional>

namespace kvr::host::detail::flac
{

/** What STREAMINFO says of every frame. */
struct StreamInfo
{
    unsigned rate = 0;
    int channels = 0;
    int bits = 0;
    int minBlock = 0, maxBlock = 0;
    std::int64_t total = 0;   // 0: the header does not say
};

/** Where decoding can start: a frame's first byte, and its first sample. */
struct SeekPoint
{
    juce::int64 offset = 0;
    std::int64_t sample = 0;
};

/** Seek points lie at least this many samples apart, so that how many
    there are is bounded by the audio, not by how small its frames are;
    a seek decodes at most about this much before the sample asked for. */
constexpr std::int64_t seekSpacing = std::int64_t (1) << 16;

/** What one frame, decoded on its own, turned out to be. */
struct FrameCheck
{
    enum class Kind
    {
        whole,      // it decodes, its checksum matches: it ends at end
        cutShort,   // the file ends inside it
        damaged     // the decoder found it corrupt
    };
    Kind kind = Kind::damaged;
    juce::int64 end = 0;
};

/** libFLAC's decoder over a file of our own, and what its callbacks
    deliver: the stream's header, the last frame decoded and the first
    error since it was last asked. Frames are numbered here from where
    decoding was started, as the walk found them: libFLAC numbers frames
    of a fixed size by STREAMINFO's block sizes, which may be wrong in a
    file whose frames are whole, and seeks by its length, which may be
    short of what they hold. At a fixed address, as the callbacks' client
    data. */
class Decoder
{
public:
    Decoder() = default;
    ~Decoder();

    Decoder (const Decoder&) = delete;
    Decoder& operator= (const Decoder&) = delete;

    /** Opens the file and reads its metadata; false when it is no FLAC
        stream libFLAC can start on, with why set when the system would
        not open the file. */
    bool open (const juce::File& path, juce::String& why);

    /** Where the first frame starts in the file; -1 unknown. */
    juce::int64 firstFrame() const;

    /** Decoding goes on from the frame at point; what was decoded and
        reported before is dropped. */
    bool startAt (const SeekPoint& point);

    /** Decodes the next frame into frame, placed at nextSample: false
        when the decoder stopped. A frame that was not delivered, or
        that is damaged, leaves frame as it was and says so in damage.
        A frame that libFLAC spoilt (see keep) leaves nextSample at -1:
        decoding starts again from a seek point, each frame decoded on
        its own from then on. */
    bool decodeNext();

    /** Decodes the frame at offset on its own. Its numbers are not
        looked at, nothing of it is kept, and the next read seeks. */
    FrameCheck check (juce::int64 offset);

    FLAC__StreamDecoder* decoder = nullptr;
    double rate = 0.0;
    int channels = 0;
    std::int64_t announced = 0;          // 0: the header does not say
    StreamInfo info;
    bool secondInfo = false;             // a STREAMINFO block after the first
    bool variable = false;               // the walk found frames numbered by their first samples

    juce::AudioBuffer<float> frame;      // the last frame decoded
    std::int64_t frameStart = 0;
    std::int64_t nextSample = 0;         // the first sample of the next frame; -1 unknown
    juce::String damage;                 // the first thing the decoder reported since it was cleared
    std::optional<FLAC__StreamDecoderErrorStatus> firstError;   // the decoder's error, when that was it

private:
    /** A frame's header as libFLAC delivered it. */
    struct Delivered
    {
        std::int64_t number = 0;   // its first sample, as libFLAC counts
        int blockSize = 0;
        int channels = 0;
    };

    void keep (const FLAC__Frame& header, const FLAC__int32* const buffer[]);

    /** The decoder flushed, to start again where it stands. */
    bool startHere();

    void place (const Delivered& h);
    void report (const juce::String& what);

    static FLAC__StreamDecoderReadStatus readBytes (const FLAC__StreamDecoder*, FLAC__byte bytes[], size_t* n,
                                                    void* self);
    static FLAC__StreamDecoderTellStatus tellBytes (const FLAC__StreamDecoder*, FLAC__uint64* at, void* self);
    static FLAC__bool atEnd (const FLAC__StreamDecoder*, void* self);
    static FLAC__StreamDecoderWriteStatus written (const FLAC__StreamDecoder*, const FLAC__Frame* header,
                                                   const FLAC__int32* const buffer[], void* self);
    static void metadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* self);
    static void failed (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self);

    /** The most bytes read at a time while each frame is decoded on its
        own: a few frames of the usual size. */
    static constexpr size_t aloneReach = size_t (1) << 14;

    std::FILE* file = nullptr;
    bool hasInfo = false;
    std::optional<Delivered> delivered;   // the last frame libFLAC wrote since decoding was asked for
    int writes = 0;                       // and how many it wrote
    bool alone = false;                   // each frame is decoded right after a flush
};

} // namespace kvr::host::detail::flac
