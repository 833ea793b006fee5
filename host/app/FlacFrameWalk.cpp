// The walk of a FLAC stream's frame headers (FlacFrameWalk.h): a header is
// taken for a frame's where the frame before it ends, where the next header
// follows it, or where it is the one expected next.

#include "host/app/FlacFrameWalk.h"

#include "host/app/AudioFileCodecs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace kvr::host::detail::flac
{
namespace
{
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
            std::vector<std::uint8_t> buffer (chunk + frameHeaderReach);
            juce::int64 base = firstFrame;   // the file offset of buffer[0]
            size_t have = 0;
            for (bool end = false; ! end && ! stopped();)
            {
                const int got = in.read (buffer.data() + have, int (buffer.size() - have));
                end = got <= 0;
                have += size_t (std::max (got, 0));
                const size_t limit = end ? have : have - std::min (have, frameHeaderReach);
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
} // namespace

FrameWalk walkFrames (const juce::File& file, juce::int64 firstFrame, const StreamInfo& info, Decoder& decoder)
{
    return FrameWalker (info, decoder).walk (file, firstFrame);
}

} // namespace kvr::host::detail::flac
