// libFLAC's stream decoder over a file of our own (FlacDecoder.h): its error
// callback is the only place that says a frame was damaged or lost.

#include "host/app/FlacDecoder.h"

#include "host/app/AudioFileCodecs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace kvr::host::detail::flac
{
namespace
{
    juce::String describe (FLAC__StreamDecoderErrorStatus status)
    {
        switch (status)
        {
            case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: return "the decoder lost sync";
            case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: return "a frame's header is corrupt";
            case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH: return "a frame's checksum does not match";
            case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM: return "a frame the decoder cannot parse";
            default: return "a metadata block is corrupt";
        }
    }
} // namespace

Decoder::~Decoder()
{
    if (decoder != nullptr)
        FLAC__stream_decoder_delete (decoder);
    if (file != nullptr)
        std::fclose (file);
}

bool Decoder::open (const juce::File& path, juce::String& why)
{
    file = std::fopen (path.getFullPathName().toRawUTF8(), "rb");
    if (file == nullptr)
    {
        why = "cannot be read (" + juce::String (std::strerror (errno)) + ")";
        return false;
    }
    decoder = FLAC__stream_decoder_new();
    return decoder != nullptr
           && FLAC__stream_decoder_init_stream (decoder, readBytes, nullptr, tellBytes, nullptr, atEnd, written,
                                                metadata, failed, this)
                  == FLAC__STREAM_DECODER_INIT_STATUS_OK
           && FLAC__stream_decoder_process_until_end_of_metadata (decoder) && hasInfo;
}

juce::int64 Decoder::firstFrame() const
{
    FLAC__uint64 position = 0;
    return FLAC__stream_decoder_get_decode_position (decoder, &position) ? juce::int64 (position) : -1;
}

bool Decoder::startAt (const SeekPoint& point)
{
    FLAC__stream_decoder_flush (decoder);
    damage.clear();
    firstError.reset();
    frame.setSize (channels, 0);
    nextSample = point.sample;
    return ::fseeko (file, off_t (point.offset), SEEK_SET) == 0;
}

bool Decoder::decodeNext()
{
    if (alone && ! startHere())
        return false;
    delivered.reset();
    writes = 0;
    const bool decoded = FLAC__stream_decoder_process_single (decoder);
    if (writes > 1 && ! alone)
    {
        alone = true;
        frame.setSize (channels, 0);
        nextSample = -1;
        return decoded;
    }
    if (delivered)
        place (*delivered);
    return decoded;
}

FrameCheck Decoder::check (juce::int64 offset)
{
    FrameCheck result;
    if (startAt ({ offset, 0 }))
    {
        delivered.reset();
        FLAC__stream_decoder_process_single (decoder);
        FLAC__uint64 end = 0;
        if (delivered && damage.isEmpty() && FLAC__stream_decoder_get_decode_position (decoder, &end))
            result = { FrameCheck::Kind::whole, juce::int64 (end) };
        // The decoder loses sync where a frame's bytes run out: that
        // is the file's end. Any other error comes from a byte it read.
        else if (damage.isEmpty() || firstError == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC)
            result.kind = FrameCheck::Kind::cutShort;
    }
    damage.clear();
    firstError.reset();
    frame.setSize (channels, 0);
    nextSample = -1;
    return result;
}

// libFLAC writes a frame it decoded, but also, before it and with
// no error, silence for the frames it finds missing by its own
// numbering: the frame's first sample from its number and
// STREAMINFO's block size, against the end of the frame it decoded
// before. Where STREAMINFO's block size is larger than the frames'
// (or the first frame larger than the rest), it finds a gap before
// every frame, and the silence it writes there is written over the
// frame's own samples. Only a frame decoded right after the decoder
// was flushed has no frame before it to be measured against.
void Decoder::keep (const FLAC__Frame& header, const FLAC__int32* const buffer[])
{
    ++writes;
    const int n = int (header.header.blocksize);
    delivered = Delivered { std::int64_t (header.header.number.sample_number), n, int (header.header.channels) };
    if (delivered->channels != channels)
        return;
    const double scale = 1.0 / double (1ull << (header.header.bits_per_sample - 1));   // to [-1, 1)
    frame.setSize (channels, n, false, false, true);
    for (int c = 0; c < channels; ++c)
    {
        float* d = frame.getWritePointer (c);
        for (int i = 0; i < n; ++i)
            d[i] = float (double (buffer[c][i]) * scale);
    }
}

bool Decoder::startHere()
{
    FLAC__uint64 position = 0;
    return FLAC__stream_decoder_get_decode_position (decoder, &position) && FLAC__stream_decoder_flush (decoder)
           && ::fseeko (file, off_t (position), SEEK_SET) == 0;
}

void Decoder::place (const Delivered& h)
{
    const auto first = nextSample;
    // Frames numbered by their first samples say when frames were
    // lost; libFLAC reports those of a fixed size that it skips.
    if (variable && h.number != first)
        report ("the audio up to " + seconds (h.number, rate) + " is missing");
    nextSample = first + h.blockSize;
    if (h.channels != channels)
        report ("a frame holds " + juce::String (h.channels) + " channels, the stream " + juce::String (channels));
    if (damage.isEmpty())
        frameStart = first;
}

void Decoder::report (const juce::String& what)
{
    if (damage.isEmpty())
        damage = "damaged at " + seconds (std::max<std::int64_t> (nextSample, 0), rate) + ": " + what;
}

FLAC__StreamDecoderReadStatus Decoder::readBytes (const FLAC__StreamDecoder*, FLAC__byte bytes[], size_t* n, void* self)
{
    auto& d = *static_cast<Decoder*> (self);
    auto* f = d.file;
    // A decoder flushed before every frame reads again what it read
    // ahead: it reads little at a time.
    *n = std::fread (bytes, 1, d.alone ? std::min (*n, aloneReach) : *n, f);
    if (*n > 0)
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    return std::ferror (f) != 0 ? FLAC__STREAM_DECODER_READ_STATUS_ABORT : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

FLAC__StreamDecoderTellStatus Decoder::tellBytes (const FLAC__StreamDecoder*, FLAC__uint64* at, void* self)
{
    const auto position = ::ftello (static_cast<Decoder*> (self)->file);
    if (position < 0)
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *at = FLAC__uint64 (position);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__bool Decoder::atEnd (const FLAC__StreamDecoder*, void* self)
{
    return std::feof (static_cast<Decoder*> (self)->file) != 0;
}

FLAC__StreamDecoderWriteStatus Decoder::written (const FLAC__StreamDecoder*, const FLAC__Frame* header,
                                                 const FLAC__int32* const buffer[], void* self)
{
    auto& d = *static_cast<Decoder*> (self);
    try
    {
        d.keep (*header, buffer);
    }
    catch (const std::bad_alloc&)
    {
        // Nothing may unwind through libFLAC's C frames: the read
        // fails with the reason instead.
        if (d.damage.isEmpty())
            d.damage = "ran out of memory decoding it at " + seconds (std::max<std::int64_t> (d.nextSample, 0), d.rate);
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void Decoder::metadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* self)
{
    if (block->type != FLAC__METADATA_TYPE_STREAMINFO)
        return;
    auto& d = *static_cast<Decoder*> (self);
    if (d.hasInfo)
    {
        d.secondInfo = true;   // libFLAC would take it over the first
        return;
    }
    const auto& info = block->data.stream_info;
    d.rate = double (info.sample_rate);
    d.channels = int (info.channels);
    d.announced = std::int64_t (info.total_samples);
    d.info = { info.sample_rate, int (info.channels), int (info.bits_per_sample), int (info.min_blocksize),
               int (info.max_blocksize), d.announced };
    d.hasInfo = true;
}

void Decoder::failed (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self)
{
    auto& d = *static_cast<Decoder*> (self);
    if (d.damage.isEmpty())
        d.firstError = status;
    d.report (describe (status));
}

} // namespace kvr::host::detail::flac
