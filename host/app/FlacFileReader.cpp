// FLAC through libFLAC's own stream decoder, whose error callback is the only
// place that says a frame was damaged or lost (see AudioFileReader.h). Before
// the host announces the clip, the frames' headers are walked: the length a
// file's STREAMINFO announces is a claim (2^36 samples in a file of 384 KB, or
// 1 over two seconds of whole frames), and the host sizes its capture by the
// length it announces. The walk also says where decoding can start: the
// frames are read as their headers give them, not as STREAMINFO's length and
// block sizes would place them.

#include "host/app/AudioFileCodecs.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace kvr::host::detail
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

    /** What STREAMINFO says of every frame. */
    struct StreamInfo
    {
        unsigned rate = 0;
        int channels = 0;
        int bits = 0;
        int minBlock = 0, maxBlock = 0;
        std::int64_t total = 0;   // 0: the header does not say
    };

    /** A frame header, as parsed and checked. */
    struct FrameHeader
    {
        bool variable = false;      // numbered by its first sample, not by its index
        std::uint64_t number = 0;
        int blockSize = 0;
        unsigned rate = 0;          // 0: STREAMINFO's
        int channels = 0;
        int bits = 0;               // 0: STREAMINFO's
    };

    std::uint8_t crc8 (const std::uint8_t* bytes, size_t n)
    {
        std::uint8_t crc = 0;   // polynomial x^8 + x^2 + x + 1
        for (size_t i = 0; i < n; ++i)
        {
            crc ^= bytes[i];
            for (int bit = 0; bit < 8; ++bit)
                crc = std::uint8_t ((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        }
        return crc;
    }

    /** The header a frame starts with at b (n bytes there, 16 suffice); none
        unless every field is legal and its checksum matches. */
    std::optional<FrameHeader> frameHeader (const std::uint8_t* b, size_t n)
    {
        if (n < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8)
            return std::nullopt;
        FrameHeader h;
        h.variable = (b[1] & 1) != 0;
        const int sizeCode = b[2] >> 4, rateCode = b[2] & 0x0F;
        const int channelCode = b[3] >> 4, bitsCode = (b[3] >> 1) & 7;
        if (sizeCode == 0 || rateCode == 15 || channelCode > 10 || bitsCode == 3 || (b[3] & 1) != 0)
            return std::nullopt;
        h.channels = channelCode < 8 ? channelCode + 1 : 2;
        constexpr int bitsOf[] = { 0, 8, 12, 0, 16, 20, 24, 32 };
        h.bits = bitsOf[bitsCode];

        // The number, coded as UTF-8 is (36 bits at most).
        size_t at = 4;
        const int lead = b[at++];
        int more = 0;
        if (lead < 0x80)
            h.number = std::uint64_t (lead);
        else
        {
            while (more < 7 && (lead & (0x40 >> more)) != 0)
                ++more;
            if (lead < 0xC0 || more > 6 || (more == 6 && ! h.variable))
                return std::nullopt;
            h.number = std::uint64_t (lead & (0x3F >> more));
            if (n < at + size_t (more) + 4)
                return std::nullopt;
            for (int i = 0; i < more; ++i, ++at)
            {
                if ((b[at] & 0xC0) != 0x80)
                    return std::nullopt;
                h.number = (h.number << 6) | std::uint64_t (b[at] & 0x3F);
            }
        }
        const size_t extra = (sizeCode == 6 ? 1 : sizeCode == 7 ? 2 : 0) + (rateCode == 12 ? 1 : rateCode >= 13 ? 2 : 0);
        if (n < at + extra + 1)
            return std::nullopt;
        if (sizeCode == 1)
            h.blockSize = 192;
        else if (sizeCode <= 5)
            h.blockSize = 576 << (sizeCode - 2);
        else if (sizeCode == 6)
            h.blockSize = b[at++] + 1;
        else if (sizeCode == 7)
        {
            h.blockSize = ((b[at] << 8) | b[at + 1]) + 1;
            at += 2;
        }
        else
            h.blockSize = 256 << (sizeCode - 8);
        constexpr unsigned rates[] = { 0, 88200, 176400, 192000, 8000, 16000, 22050, 24000,
                                       32000, 44100, 48000, 96000 };
        if (rateCode < 12)
            h.rate = rates[rateCode];
        else if (rateCode == 12)
            h.rate = unsigned (b[at++]) * 1000;
        else
        {
            h.rate = unsigned ((b[at] << 8) | b[at + 1]) * (rateCode == 14 ? 10 : 1);
            at += 2;
        }
        if (crc8 (b, at) != b[at])
            return std::nullopt;
        return h;
    }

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
        ~Decoder()
        {
            if (decoder != nullptr)
                FLAC__stream_decoder_delete (decoder);
            if (file != nullptr)
                std::fclose (file);
        }

        Decoder (const Decoder&) = delete;
        Decoder& operator= (const Decoder&) = delete;

        /** Opens the file and reads its metadata; false when it is no FLAC
            stream libFLAC can start on, with why set when the system would
            not open the file. */
        bool open (const juce::File& path, juce::String& why)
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

        /** Where the first frame starts in the file; -1 unknown. */
        juce::int64 firstFrame() const
        {
            FLAC__uint64 position = 0;
            return FLAC__stream_decoder_get_decode_position (decoder, &position) ? juce::int64 (position) : -1;
        }

        /** Decoding goes on from the frame at point; what was decoded and
            reported before is dropped. */
        bool startAt (const SeekPoint& point)
        {
            FLAC__stream_decoder_flush (decoder);
            damage.clear();
            firstError.reset();
            frame.setSize (channels, 0);
            nextSample = point.sample;
            return ::fseeko (file, off_t (point.offset), SEEK_SET) == 0;
        }

        /** Decodes the next frame into frame, placed at nextSample: false
            when the decoder stopped. A frame that was not delivered, or
            that is damaged, leaves frame as it was and says so in damage.
            A frame that libFLAC spoilt (see keep) leaves nextSample at -1:
            decoding starts again from a seek point, each frame decoded on
            its own from then on. */
        bool decodeNext()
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

        /** Decodes the frame at offset on its own. Its numbers are not
            looked at, nothing of it is kept, and the next read seeks. */
        FrameCheck check (juce::int64 offset)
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

        // libFLAC writes a frame it decoded, but also, before it and with
        // no error, silence for the frames it finds missing by its own
        // numbering: the frame's first sample from its number and
        // STREAMINFO's block size, against the end of the frame it decoded
        // before. Where STREAMINFO's block size is larger than the frames'
        // (or the first frame larger than the rest), it finds a gap before
        // every frame, and the silence it writes there is written over the
        // frame's own samples. Only a frame decoded right after the decoder
        // was flushed has no frame before it to be measured against.
        void keep (const FLAC__Frame& header, const FLAC__int32* const buffer[])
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

        /** The decoder flushed, to start again where it stands. */
        bool startHere()
        {
            FLAC__uint64 position = 0;
            return FLAC__stream_decoder_get_decode_position (decoder, &position) && FLAC__stream_decoder_flush (decoder)
                   && ::fseeko (file, off_t (position), SEEK_SET) == 0;
        }

        void place (const Delivered& h)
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

        void report (const juce::String& what)
        {
            if (damage.isEmpty())
                damage = "damaged at " + seconds (std::max<std::int64_t> (nextSample, 0), rate) + ": " + what;
        }

        static FLAC__StreamDecoderReadStatus readBytes (const FLAC__StreamDecoder*, FLAC__byte bytes[], size_t* n,
                                                        void* self)
        {
            auto& d = *static_cast<Decoder*> (self);
            auto* f = d.file;
            // A decoder flushed before every frame reads again what it read
            // ahead: it reads little at a time.
            *n = std::fread (bytes, 1, d.alone ? std::min (*n, aloneReach) : *n, f);
            if (*n > 0)
                return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
            return std::ferror (f) != 0 ? FLAC__STREAM_DECODER_READ_STATUS_ABORT
                                        : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        }

        static FLAC__StreamDecoderTellStatus tellBytes (const FLAC__StreamDecoder*, FLAC__uint64* at, void* self)
        {
            const auto position = ::ftello (static_cast<Decoder*> (self)->file);
            if (position < 0)
                return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
            *at = FLAC__uint64 (position);
            return FLAC__STREAM_DECODER_TELL_STATUS_OK;
        }

        static FLAC__bool atEnd (const FLAC__StreamDecoder*, void* self)
        {
            return std::feof (static_cast<Decoder*> (self)->file) != 0;
        }

        static FLAC__StreamDecoderWriteStatus written (const FLAC__StreamDecoder*, const FLAC__Frame* header,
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
                    d.damage = "ran out of memory decoding it at "
                               + seconds (std::max<std::int64_t> (d.nextSample, 0), d.rate);
                return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
            }
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }

        static void metadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* self)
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

        static void failed (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self)
        {
            auto& d = *static_cast<Decoder*> (self);
            if (d.damage.isEmpty())
                d.firstError = status;
            d.report (describe (status));
        }

        /** The most bytes read at a time while each frame is decoded on its
            own: a few frames of the usual size. */
        static constexpr size_t aloneReach = size_t (1) << 14;

        std::FILE* file = nullptr;
        bool hasInfo = false;
        std::optional<Delivered> delivered;   // the last frame libFLAC wrote since decoding was asked for
        int writes = 0;                       // and how many it wrote
        bool alone = false;                   // each frame is decoded right after a flush
    };

    //==========================================================================
    // The frames of a FLAC stream, walked by their headers alone: each
    // header holds the frame's number, size, rate and channels, and a
    // checksum of its own, so that the length a file really holds, and where
    // its rate or channels change, is known before anything is decoded and
    // at the cost of reading the file once.

    /** What a stream's frames hold: the samples of the frames that follow
        one another from its first, where decoding can start, and why it
        cannot be read as one clip when that is found (its rate changes,
        frames are missing, repeated or out of order). */
    struct FrameWalk
    {
        std::int64_t held = 0;
        unsigned rate = 0;                       // the first frame's; 0 when there is none
        bool variable = false;                   // numbered by their first samples
        std::vector<SeekPoint> points;           // the first frame's, then one every seekSpacing samples or more
        bool cutShort = false;                   // the file ends inside a last frame, not counted in held
        juce::int64 after = 0;                   // the bytes after the last frame, when it is whole
        bool tagAfter = false;                   // and they are an ID3v1 tag
        std::optional<std::int64_t> missingTo;   // frames missing from held to there
        juce::String refusal;
        juce::String unreadable;                 // why the file could not be read
    };

    /** FLAC's frame checksum (x^16 + x^15 + x^2 + 1) over a frame's bytes
        from its first, read from the file as far as it is asked: 0 where the
        frame ends, its own two bytes included, and past it where whole
        frames follow. */
    class FrameChecksum
    {
    public:
        FrameChecksum (const juce::File& file, juce::int64 frameStart) : path (file), start (frameStart), at (frameStart) {}

        /** Whether the frame ends at offset, at or past where it was asked
            last. */
        bool closesAt (juce::int64 offset)
        {
            if (in == nullptr)
                in = std::make_unique<juce::FileInputStream> (path);
            if (! in->openedOk() || ! in->setPosition (at))
                return false;
            std::array<std::uint8_t, 1 << 14> buffer;
            while (at < offset)
            {
                const int got = in->read (buffer.data(), int (std::min<juce::int64> (offset - at, juce::int64 (buffer.size()))));
                if (got <= 0)
                    return false;
                for (int i = 0; i < got; ++i)
                    crc = std::uint16_t ((crc << 8) ^ table()[(crc >> 8) ^ buffer[size_t (i)]]);
                at += got;
            }
            return crc == 0 && at - start > minimumFrame;
        }

    private:
        /** A header of 6 bytes, a subframe's header and the checksum. */
        static constexpr juce::int64 minimumFrame = 8;

        static const std::uint16_t* table()
        {
            static const auto crcTable = [] {
                std::array<std::uint16_t, 256> t {};
                for (unsigned i = 0; i < 256; ++i)
                {
                    unsigned value = i << 8;
                    for (int bit = 0; bit < 8; ++bit)
                        value = (value & 0x8000) != 0 ? (value << 1) ^ 0x8005 : value << 1;
                    t[i] = std::uint16_t (value);
                }
                return t;
            }();
            return crcTable.data();
        }

        juce::File path;
        std::unique_ptr<juce::FileInputStream> in;
        juce::int64 start, at;
        std::uint16_t crc = 0;
    };

    class FrameWalker
    {
    public:
        FrameWalker (const StreamInfo& streamInfo, Decoder& frameDecoder)
            : info (streamInfo), decoder (frameDecoder), nominalBlock (streamInfo.maxBlock)
        {
        }

        /** Walks the frames from firstFrame, the byte after the metadata, to
            the end of the file. */
        FrameWalk walk (const juce::File& file, juce::int64 firstFrame)
        {
            juce::FileInputStream in (file);
            if (! in.openedOk() || ! in.setPosition (firstFrame))
            {
                result.unreadable = "cannot be read (" + in.getStatus().getErrorMessage() + ")";
                return result;
            }
            metadataEnd = firstFrame;
            path = file;
            // A header is 16 bytes at most: one that starts near the end of
            // what has been read waits for the next read.
            constexpr size_t chunk = size_t (1) << 20;
            std::vector<std::uint8_t> buffer (chunk + headerReach);
            juce::int64 base = firstFrame;   // the file offset of buffer[0]
            size_t have = 0;
            for (bool end = false; ! end && ! stopped();)
            {
                const int got = in.read (buffer.data() + have, int (buffer.size() - have));
                end = got <= 0;
                have += size_t (std::max (got, 0));
                const size_t limit = end ? have : have - std::min (have, headerReach);
                for (size_t at = 0; at < limit && ! stopped();)
                {
                    const auto* hit = static_cast<const std::uint8_t*> (std::memchr (buffer.data() + at, 0xFF, limit - at));
                    if (hit == nullptr)
                        break;
                    const auto p = size_t (hit - buffer.data());
                    if (const auto header = frameHeader (hit, have - p))
                        take (*header, base + juce::int64 (p));
                    at = p + 1;
                }
                std::memmove (buffer.data(), buffer.data() + limit, have - limit);
                base += juce::int64 (limit);
                have -= limit;
            }
            finish (in);
            return result;
        }

        /** The most bytes a frame's header takes. */
        static constexpr size_t headerReach = 16;

    private:
        bool stopped() const { return result.refusal.isNotEmpty() || result.missingTo.has_value(); }

        /** The first sample of a frame. */
        std::int64_t firstSample (const FrameHeader& h) const
        {
            return h.variable ? std::int64_t (h.number) : std::int64_t (h.number) * nominalBlock;
        }

        static bool follows (const FrameHeader& a, const FrameHeader& b)
        {
            return a.variable == b.variable && b.number == a.number + (a.variable ? std::uint64_t (a.blockSize) : 1u);
        }

        /** Whether a frame has the rate, channels, sample size and block size
            the stream's header gives every frame. */
        bool asAnnounced (const FrameHeader& h) const
        {
            return (h.rate == 0 ? info.rate : h.rate) == frameRate.value_or (info.rate) && h.channels == info.channels
                   && (h.bits == 0 || h.bits == info.bits) && (info.maxBlock < 16 || h.blockSize <= info.maxBlock);
        }

        /** Whether the frame taken last ends at offset (the metadata, before
            a frame is taken). */
        bool lastEndsAt (juce::int64 offset)
        {
            return taken ? last->closesAt (offset) : offset == metadataEnd;
        }

        // A frame's bytes may look like a header, about once in 2^25 bytes,
        // and like the one expected next, as the stream announced it, about
        // once in 2^37: that one is taken on its word. Any other is a
        // frame's only where the frame before it ends (that frame's
        // checksum closes there), or where the next header follows it. A
        // frame whose own bytes are damaged is one whose checksum does not
        // close: the frame after it is then known by its follower.
        void take (const FrameHeader& h, juce::int64 offset)
        {
            if (h.variable != variable.value_or (h.variable))
                return;   // not numbered as the stream's frames are: no frame of it
            if (pending)
            {
                const auto waiting = *std::exchange (pending, std::nullopt);
                if (follows (waiting, h))
                {
                    confirmed (waiting, pendingStart);
                    if (stopped())
                        return;
                }
            }
            if ((h.number == expected && asAnnounced (h)) || lastEndsAt (offset))
                confirmed (h, offset);
            else
            {
                pending = h;
                pendingStart = offset;
            }
        }

        /** A frame that lies where the one before it ends, or that the next
            one follows: taken when it is the one expected, else the reason
            the stream is not one clip. */
        void confirmed (const FrameHeader& h, juce::int64 offset)
        {
            const auto at = seconds (result.held, double (info.rate));
            if (h.number > expected)
            {
                result.missingTo = firstSample (h);
                return;
            }
            if (h.number < expected)
            {
                result.refusal = "damaged at " + at + ": a frame there holds the audio from "
                                 + seconds (firstSample (h), double (info.rate))
                                 + " again (frames repeated or out of order)";
                return;
            }
            // Frames that all disagree with STREAMINFO's rate are read at
            // STREAMINFO's, as libFLAC reads them, with a warning: only a
            // change between frames is one.
            const auto rate = h.rate == 0 ? info.rate : h.rate;
            if (frameRate && rate != *frameRate)
                result.refusal = "its sample rate changes at " + at + ", from " + hertz (*frameRate) + " to "
                                 + hertz (rate) + ", and a clip plays at one rate";
            else if (h.channels != info.channels)
                result.refusal = "damaged at " + at + ": a frame holds " + juce::String (h.channels)
                                 + " channels, the stream " + juce::String (info.channels);
            // libFLAC decodes such a frame at its own size, but a stream's
            // samples are all of one size: flac's own test refuses it.
            else if (h.bits != 0 && h.bits != info.bits)
                result.refusal = "damaged at " + at + ": a frame holds " + juce::String (h.bits)
                                 + "-bit samples, the stream " + juce::String (info.bits) + "-bit";
            else
                accept (h, offset);
        }

        void accept (const FrameHeader& h, juce::int64 offset)
        {
            if (! variable)
            {
                variable = h.variable;
                nominalBlock = h.blockSize;
                frameRate = h.rate == 0 ? info.rate : h.rate;
                result.variable = h.variable;
                result.rate = *frameRate;
            }
            if (result.points.empty() || result.held >= result.points.back().sample + seekSpacing)
                result.points.push_back ({ offset, result.held });
            result.held += h.blockSize;
            expected = h.number + (h.variable ? std::uint64_t (h.blockSize) : 1u);
            lastStart = offset;
            last.emplace (path, offset);
            lastBlock = h.blockSize;
            taken = true;
        }

        /** After the last header: a frame left waiting that decodes whole
            is one; the last frame is decoded to find where it ends, and
            whether what follows it is a tag or bytes that are no frame. */
        void finish (juce::FileInputStream& in)
        {
            if (! stopped() && pending && decoder.check (pendingStart).kind == FrameCheck::Kind::whole)
                confirmed (*pending, pendingStart);
            if (stopped() || ! taken)
                return;
            const auto lastFrame = decoder.check (lastStart);
            if (lastFrame.kind == FrameCheck::Kind::whole)
            {
                result.after = in.getTotalLength() - lastFrame.end;
                char tag[3] {};
                result.tagAfter = result.after == 128 && in.setPosition (lastFrame.end) && in.read (tag, 3) == 3
                                  && std::memcmp (tag, "TAG", 3) == 0;
            }
            // A damaged last frame is refused when it is read, as a damaged
            // frame anywhere else is; one cut short by the file's end is
            // not read.
            else if (lastFrame.kind == FrameCheck::Kind::cutShort)
            {
                result.cutShort = true;
                result.held -= lastBlock;
            }
        }

        const StreamInfo info;
        Decoder& decoder;
        FrameWalk result;
        std::optional<bool> variable;         // the numbering of the first frame taken
        std::optional<unsigned> frameRate;    // and its rate
        std::int64_t nominalBlock;            // fixed numbering: the samples of every frame but the last
        std::uint64_t expected = 0;           // the number the next frame carries
        juce::File path;
        juce::int64 metadataEnd = 0;          // where the first frame lies
        bool taken = false;                   // a frame has been taken:
        juce::int64 lastStart = 0;            // the last one
        std::optional<FrameChecksum> last;    // its checksum
        int lastBlock = 0;                    // and its samples
        std::optional<FrameHeader> pending;   // a header that waits for the next to follow it
        juce::int64 pendingStart = 0;
    };

    class FlacFile final : public AudioFileReader
    {
    public:
        FlacFile (std::unique_ptr<Decoder> opened, std::vector<SeekPoint> seekPoints, std::int64_t length,
                  juce::String warning)
            : AudioFileReader (opened->rate, opened->channels, length, std::move (warning)), d (std::move (opened)),
              points (std::move (seekPoints))
        {
        }

        bool read (float* const* out, std::int64_t start, int n, juce::String& why) override
        {
            for (int done = 0; done < n;)
            {
                const std::int64_t at = start + done;
                if (at >= d->frameStart && at < d->frameStart + d->frame.getNumSamples())
                {
                    const int offset = int (at - d->frameStart);
                    const int k = std::min (n - done, d->frame.getNumSamples() - offset);
                    for (int c = 0; c < numChannels(); ++c)
                        std::copy_n (d->frame.getReadPointer (c, offset), k, out[c] + done);
                    done += k;
                }
                else if (! (d->nextSample >= 0 && at >= d->nextSample && at - d->nextSample < seekSpacing
                                ? decodeNext (why)
                                : seek (at, why)))
                {
                    return false;
                }
            }
            return true;
        }

    private:
        bool decodeNext (juce::String& why)
        {
            const auto before = d->nextSample;
            const bool decoded = d->decodeNext();
            if (d->nextSample < 0 && d->damage.isEmpty())
                return true;   // to be decoded again, from a seek point
            if (d->damage.isNotEmpty())
                return fail (d->damage, why);
            if (! decoded)
                return fail ("damaged at " + seconds (before, sampleRate()) + ": the decoder stopped ("
                                 + FLAC__stream_decoder_get_resolved_state_string (d->decoder) + ")",
                             why);
            if (d->nextSample == before)   // the end of the stream, or of the file
                return fail ("damaged: its audio ends at " + seconds (before, sampleRate()) + ", short of the "
                                 + seconds (length(), sampleRate()) + " its header announces",
                             why);
            return true;
        }

        /** Starts decoding at the last seek point at or before at, and
            decodes up to the frame that holds it. */
        bool seek (std::int64_t at, juce::String& why)
        {
            const auto after = std::upper_bound (points.begin(), points.end(), at,
                                                 [] (std::int64_t sample, const SeekPoint& p) { return sample < p.sample; });
            if (after == points.begin() || ! d->startAt (*std::prev (after)))
                return fail ("damaged: no audio found at " + seconds (at, sampleRate()), why);
            while (d->nextSample <= at)
            {
                if (! decodeNext (why))
                    return false;
                if (d->nextSample < 0)
                    return seek (at, why);   // once: the decoder now decodes each frame on its own
            }
            return true;
        }

        // After a failure the decoder's position is unknown: the next read seeks.
        bool fail (const juce::String& reason, juce::String& why)
        {
            why = reason;
            d->damage.clear();
            d->firstError.reset();
            d->frame.setSize (numChannels(), 0);
            d->nextSample = -1;
            return false;
        }

        std::unique_ptr<Decoder> d;
        const std::vector<SeekPoint> points;
    };

    /** The length to read and what the user should hear about it, from what
        STREAMINFO announces and what the frames hold; empty, with error set,
        when the file is refused. */
    std::optional<std::int64_t> heldLength (const Decoder& decoder, const FrameWalk& frames, juce::String& warning,
                                            juce::String& error)
    {
        const auto announced = decoder.announced;   // 0: a stream written without knowing its length
        const double rate = decoder.rate;
        if (frames.missingTo)
        {
            error = "damaged at " + seconds (frames.held, rate) + ": its audio from there to "
                    + seconds (*frames.missingTo, rate) + " is missing (frames lost or corrupt)";
            return std::nullopt;
        }
        // Bytes after the last whole frame that are neither a tag nor a
        // header cut short: a frame whose header is damaged.
        const bool unreadableAfter = frames.after >= juce::int64 (FrameWalker::headerReach) && ! frames.tagAfter;
        if (announced > frames.held && unreadableAfter)
        {
            error = "damaged at " + seconds (frames.held, rate) + ": its audio from there to "
                    + seconds (announced, rate) + " cannot be read (a frame's header is corrupt)";
            return std::nullopt;
        }
        if (frames.rate != 0 && frames.rate != decoder.info.rate)
            warning = "its header gives " + hertz (rate) + " and every frame " + hertz (frames.rate) + ": read at "
                      + hertz (rate) + ", as its header gives";
        const auto add = [&warning] (const juce::String& more) { warning << (warning.isEmpty() ? "" : "; ") << more; };
        if (announced > 0 && frames.held > announced)
        {
            const auto [claims, holds] = lengths (announced, frames.held, rate);
            add ("its header claims " + claims + " of audio but its frames hold " + holds + ": read as its frames hold");
        }
        else if (announced > 0 && frames.held < announced)
        {
            if (frames.held == 0)
            {
                error = "damaged: its header claims " + seconds (announced, rate) + " of audio but the file holds none";
                return std::nullopt;
            }
            const auto [claims, holds] = lengths (announced, frames.held, rate);
            add ("its header claims " + claims + " of audio but the file holds " + holds + ": read to the end of the file");
        }
        else if (announced == 0 && frames.cutShort)
        {
            add ("it ends inside a frame, at " + seconds (frames.held, rate)
                 + " (the file was cut short): read to the end of its last whole frame");
        }
        else if (announced == 0 && unreadableAfter)
        {
            add ("after its audio, at " + seconds (frames.held, rate) + ", it holds " + juce::String (frames.after)
                 + " bytes that are no frame: read to there");
        }
        return frames.held;
    }
} // namespace

std::unique_ptr<AudioFileReader> openFlacFile (const juce::File& file, juce::String& error)
{
    auto decoder = std::make_unique<Decoder>();
    if (! decoder->open (file, error))
    {
        if (error.isEmpty())
            error = "damaged, or not a FLAC file KELVARO reads";
        return nullptr;
    }
    if (decoder->secondInfo)
    {
        error = "damaged: it holds a second stream information (STREAMINFO) block";
        return nullptr;
    }
    if (error = rateRefusal (decoder->rate); error.isNotEmpty())
        return nullptr;
    if (decoder->damage.isNotEmpty())
    {
        error = decoder->damage;
        return nullptr;
    }
    const auto firstFrame = decoder->firstFrame();
    if (firstFrame < 0)
    {
        error = "damaged, or not a FLAC file KELVARO reads";
        return nullptr;
    }

    // libFLAC numbers frames of a fixed size by the first it decodes when
    // STREAMINFO's smallest and largest block sizes differ, and cannot
    // number any other before it: the walk decodes frames of its own.
    decoder->check (firstFrame);
    auto frames = FrameWalker (decoder->info, *decoder).walk (file, firstFrame);
    if (frames.unreadable.isNotEmpty() || frames.refusal.isNotEmpty())
    {
        error = frames.unreadable.isNotEmpty() ? frames.unreadable : frames.refusal;
        return nullptr;
    }
    decoder->variable = frames.variable;

    juce::String warning;
    const auto length = heldLength (*decoder, frames, warning, error);
    if (! length)
        return nullptr;
    return std::make_unique<FlacFile> (std::move (decoder), std::move (frames.points), *length, warning);
}

} // namespace kvr::host::detail
