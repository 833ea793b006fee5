#include "host/app/AudioFileReader.h"

#include "host/app/AudioFileCodecs.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace kvr::host
{
namespace detail
{
    juce::String hertz (double rate)
    {
        // As the file holds it: a rate just under a bound must not print as
        // the bound.
        if (std::abs (rate) < 1e15 && rate == std::floor (rate))
            return juce::String (std::llround (rate)) + " Hz";
        char text[40];
        const auto printed = std::to_chars (text, text + sizeof (text), rate);
        return juce::String (text, size_t (printed.ptr - text)) + " Hz";
    }

    juce::String rateRefusal (double sampleRate)
    {
        if (sampleRate >= lowestSessionRate && sampleRate <= maxCaptureRate)
            return {};
        const auto held = " (" + hertz (lowestSessionRate) + " to " + hertz (maxCaptureRate) + ")";
        if (! std::isfinite (sampleRate))
            return juce::String ("its sample rate is ") + (std::isnan (sampleRate) ? "not a number" : "infinite")
                   + ", which no host session holds" + held;
        return "its sample rate, " + hertz (sampleRate) + ", lies outside what a host session holds" + held;
    }

    juce::String channelRefusal (std::int64_t numChannels)
    {
        if (numChannels < 1)
            return "damaged: its header gives " + juce::String (numChannels) + " channels";
        if (numChannels > mostSessionChannels)
            return "its header gives " + juce::String (numChannels)
                   + " channels, more than a track of a host session holds (1 to "
                   + juce::String (mostSessionChannels) + ")";
        return {};
    }

    juce::String seconds (std::int64_t samples, double sampleRate)
    {
        return juce::String (double (samples) / sampleRate, 3) + " s";
    }

    std::pair<juce::String, juce::String> lengths (std::int64_t a, std::int64_t b, double sampleRate)
    {
        auto first = seconds (a, sampleRate), second = seconds (b, sampleRate);
        if (first == second && a != b)
        {
            first = juce::String (a) + " samples (" + first + ")";
            second = juce::String (b) + " samples (" + second + ")";
        }
        return { first, second };
    }
} // namespace detail

namespace
{
    using detail::lengths;
    using detail::seconds;

    /** The format a file's first bytes name, whatever its name says. */
    enum class Container
    {
        wav,    // RIFF, RF64 or BW64, of kind WAVE
        aiff,   // FORM, of kind AIFF or AIFC
        flac,   // fLaC, after an ID3v2 tag when one leads
        ogg,    // OggS
        unknown
    };

    /** Why the system would not open a file, as a reason for refusing it. */
    juce::String unopened (const juce::FileInputStream& in)
    {
        return "cannot be read (" + in.getStatus().getErrorMessage() + ")";
    }

    /** unreadable: set when the file could not be opened (too many files
        open, say), which says nothing of its format. */
    Container containerOf (const juce::File& file, juce::String& unreadable)
    {
        juce::FileInputStream in (file);
        if (! in.openedOk())
        {
            unreadable = unopened (in);
            return Container::unknown;
        }
        juce::uint8 head[12] {};
        if (in.read (head, 12) < 4)
            return Container::unknown;
        const auto is = [&head] (size_t at, const char* id) { return std::memcmp (head + at, id, 4) == 0; };
        if ((is (0, "RIFF") || is (0, "RF64") || is (0, "BW64")) && is (8, "WAVE"))
            return Container::wav;
        if (is (0, "FORM") && (is (8, "AIFF") || is (8, "AIFC")))
            return Container::aiff;
        if (is (0, "fLaC"))
            return Container::flac;
        if (is (0, "OggS"))
            return Container::ogg;
        if (std::memcmp (head, "ID3", 3) == 0)
        {
            // A tag some taggers put before a FLAC stream, as libFLAC allows:
            // 10 bytes of header whose last 4 give the size in 7 bits each,
            // then 10 of footer when its flags say so.
            const auto size = 10
                              + ((juce::int64 (head[6] & 0x7f) << 21) | (juce::int64 (head[7] & 0x7f) << 14)
                                 | (juce::int64 (head[8] & 0x7f) << 7) | juce::int64 (head[9] & 0x7f))
                              + ((head[5] & 0x10) != 0 ? 10 : 0);
            char magic[4] {};
            if (in.setPosition (size) && in.read (magic, 4) == 4 && std::memcmp (magic, "fLaC", 4) == 0)
                return Container::flac;
        }
        return Container::unknown;
    }

    /** The format a file's extension claims, for a file whose bytes name
        none: "a WAV", "an AIFF"; empty for an extension of no audio format. */
    juce::String claimedFormat (const juce::File& file)
    {
        const auto extension = file.getFileExtension().toLowerCase();
        if (extension == ".wav" || extension == ".wave" || extension == ".bwf")
            return "a WAV";
        if (extension == ".aif" || extension == ".aiff" || extension == ".aifc")
            return "an AIFF";
        if (extension == ".flac")
            return "a FLAC";
        if (extension == ".ogg" || extension == ".oga")
            return "an Ogg Vorbis";
        return {};
    }


    //==========================================================================
    // The header of a WAV or AIFF file, walked here as JUCE's readers walk it
    // but believing no size past the end of the file and reading nothing but
    // the format and where the samples are.

    constexpr int fourCC (const char (&id)[5])
    {
        return int (juce::uint32 (juce::uint8 (id[0])) | juce::uint32 (juce::uint8 (id[1])) << 8
                    | juce::uint32 (juce::uint8 (id[2])) << 16 | juce::uint32 (juce::uint8 (id[3])) << 24);
    }

    /** A chunk's id as the user reads it: its four characters when they are
        printable, else its bytes in hex. */
    juce::String chunkName (int id)
    {
        juce::String text, hex;
        bool printable = true;
        for (int i = 0; i < 4; ++i)
        {
            const auto byte = juce::uint8 (juce::uint32 (id) >> (8 * i));
            printable = printable && byte >= 0x20 && byte < 0x7f;
            text += juce::String::charToString (juce::juce_wchar (byte));
            hex += juce::String::toHexString (byte).paddedLeft ('0', 2);
        }
        return printable ? "'" + text + "'" : "0x" + hex;
    }

    bool refuse (juce::String& error, const juce::String& why)
    {
        error = why;
        return false;
    }

    /** The reason for a chunk other than the sample data's that claims more
        bytes than the file holds after its start. */
    juce::String overrun (int id, juce::uint64 size, juce::int64 left)
    {
        return "damaged: its " + chunkName (id) + " chunk claims " + juce::String (juce::int64 (size))
               + " bytes, more than the " + juce::String (left) + " left in the file";
    }

    bool decodedBits (int bits)
    {
        return bits == 8 || bits == 16 || bits == 24 || bits == 32;
    }

    /** Why samples of that many bits, stored in words of that many, are not
        read: JUCE's readers take 8-, 16-, 24- and 32-bit integers and 32-bit
        floats, each filling its word, and read anything else as silence or
        garbage. */
    juce::String layoutRefusal (int sampleBits, int wordBits, bool floating)
    {
        auto what = juce::String (sampleBits) + "-bit " + (floating ? "floating-point " : "") + "samples";
        if (wordBits > sampleBits)
            what << " in " << (wordBits == 8 || (wordBits >= 80 && wordBits < 90) ? "an " : "a ") << wordBits
                 << "-bit word";
        return what + " are not a layout KELVARO reads (it reads 8-, 16-, 24- and 32-bit integers and 32-bit "
                      "floating point)";
    }

    /** What a WAV or AIFF header says, once checked: a layout JUCE's readers
        decode exactly, and where its samples are. */
    struct PcmLayout
    {
        bool aiff = false;
        int channels = 0;
        int bits = 0;                        // of each sample, filling its word: 8, 16, 24 or 32
        bool floating = false;               // 32-bit floating point
        juce::uint32 wavRate = 0;            // WAV: as its format chunk gives it
        juce::uint8 aiffRate[10] {};         // AIFF: as its COMM chunk gives it (80-bit extended)
        int aiffCompression = 0;             // AIFC: its compression type; 0 for AIFF
        juce::int64 dataStart = -1;          // where the samples start in the file
        juce::uint64 dataBytes = 0;          // as their chunk gives them
        bool sizeUnset = false;              // WAV: 0 or 0xFFFFFFFF, as a recording still being written leaves it
        juce::uint64 headerFrames = 0;       // AIFF: what the COMM chunk announces
        std::optional<std::uint32_t> speakerMask;
        bool ambisonic = false;              // WAV: its sub-format says its channels are ambisonic components
        juce::String note;                   // a field the header got wrong, read past: what the user should hear

        int bytesPerFrame() const { return channels * bits / 8; }
    };

    /** Reads up to n bytes of a chunk's body (zeros past the end of the file). */
    std::vector<juce::uint8> body (juce::InputStream& in, juce::uint64 size, size_t n)
    {
        std::vector<juce::uint8> bytes (n, 0);
        in.read (bytes.data(), int (std::min<juce::uint64> (size, n)));
        return bytes;
    }

    // The sub-formats of WAVE_FORMAT_EXTENSIBLE that JUCE's reader takes, as
    // their 16 bytes stand in the file.
    constexpr juce::uint8 pcmGuid[16] = { 0x01, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
    constexpr juce::uint8 floatGuid[16] = { 0x03, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
    constexpr juce::uint8 ambisonicGuid[16] = { 0x01, 0, 0, 0, 0x21, 0x07, 0xd3, 0x11,
                                                0x86, 0x44, 0xc8, 0xc1, 0xca, 0, 0, 0 };

    const juce::String notWav = "damaged, or not a WAV file KELVARO reads";
    const juce::String notAiff = "damaged, or not an AIFF file KELVARO reads";

    bool readWavFormat (juce::InputStream& in, juce::uint64 size, PcmLayout& layout, juce::String& error)
    {
        if (size < 16)
            return refuse (error, notWav + ": its format chunk is too short");
        const auto b = body (in, size, 40);
        const int tag = juce::ByteOrder::littleEndianShort (&b[0]);
        const int channels = juce::ByteOrder::littleEndianShort (&b[2]);
        const auto rate = juce::ByteOrder::littleEndianInt (&b[4]);
        const auto byteRate = juce::ByteOrder::littleEndianInt (&b[8]);
        int blockAlign = juce::ByteOrder::littleEndianShort (&b[12]);
        const int bits = juce::ByteOrder::littleEndianShort (&b[14]);

        if (channels == 0)
            return refuse (error, notWav + ": its header gives 0 channels");
        if (error = detail::channelRefusal (channels); error.isNotEmpty())
            return false;
        if (error = detail::rateRefusal (double (rate)); error.isNotEmpty())
            return false;
        layout.channels = channels;
        layout.wavRate = rate;

        int sampleBits = bits;
        bool floating = false;
        if (tag == 0xfffe)   // WAVE_FORMAT_EXTENSIBLE
        {
            if (size < 40)
                return refuse (error, notWav + ": its extensible format chunk is too short");
            const int valid = juce::ByteOrder::littleEndianShort (&b[18]);
            layout.speakerMask = juce::ByteOrder::littleEndianInt (&b[20]);
            const auto* guid = &b[24];
            if (std::memcmp (guid, floatGuid, 16) == 0)
                floating = true;
            else if (std::memcmp (guid, ambisonicGuid, 16) == 0)
                layout.ambisonic = true;
            else if (std::memcmp (guid, pcmGuid, 16) != 0)
                return refuse (error, "its samples are coded in a format KELVARO does not read (an extensible WAV "
                                      "sub-format other than PCM and floating point)");
            // The valid bits stand left-justified in the word: read as the
            // word, they are exact. More than the word holds is damage.
            if (valid > bits)
                return refuse (error, "damaged: its header gives " + juce::String (valid) + " valid bits in a "
                                          + juce::String (bits) + "-bit word");
            if (valid > 0)
                sampleBits = valid;
        }
        else if (tag == 3)
            floating = true;
        else if (tag != 1)
            return refuse (error, "its samples are coded in a format KELVARO does not read (WAV format 0x"
                                      + juce::String::toHexString (tag).paddedLeft ('0', 4)
                                      + "; it reads PCM and floating point)");

        // A block size that the byte rate does not back is a writer's slip
        // (JUCE's reader never looks at it): the samples lie packed, as the
        // rate says. One that it backs is the layout, and is checked.
        if (const int packed = channels * ((bits + 7) / 8);
            bits >= 1 && blockAlign != packed && (blockAlign == 0 || juce::uint64 (byteRate) != juce::uint64 (rate) * juce::uint64 (blockAlign)))
        {
            layout.note = "its header gives a block of " + juce::String (blockAlign) + " bytes, where "
                          + juce::String (channels) + (channels == 1 ? " sample" : " samples") + " of "
                          + juce::String (bits) + " bits take " + juce::String (packed) + ": read with blocks of "
                          + juce::String (packed) + " bytes";
            blockAlign = packed;
        }
        // JUCE's reader sizes a frame by the bits alone: the block must be
        // exactly that, each sample filling its word.
        if (bits < 1 || blockAlign % channels != 0 || blockAlign / channels * 8 < bits)
            return refuse (error, "damaged: its header gives a block of " + juce::String (blockAlign)
                                      + " bytes, which does not hold " + juce::String (channels) + " samples of "
                                      + juce::String (bits) + " bits");
        const int wordBits = blockAlign / channels * 8;
        const bool exact = wordBits == bits && (floating ? bits == 32 && sampleBits == 32 : decodedBits (bits));
        if (! exact)
            return refuse (error, layoutRefusal (sampleBits, wordBits, floating));
        layout.bits = bits;
        layout.floating = floating;
        return true;
    }

    bool readWavHeader (juce::InputStream& in, juce::int64 fileSize, PcmLayout& layout, juce::String& error)
    {
        // The outer chunk's size bounds nothing here: a recording left in
        // progress leaves it 0, and its chunks are still where they are.
        const int first = in.readInt();
        const bool rf64 = first == fourCC ("RF64") || first == fourCC ("BW64");   // one layout, two names
        in.readInt();
        if ((! rf64 && first != fourCC ("RIFF")) || in.readInt() != fourCC ("WAVE"))
            return refuse (error, notWav);
        juce::uint64 at = 12;
        juce::uint64 dataSize64 = 0;
        if (rf64)
        {
            // The 64-bit sizes come first, in the ds64 chunk.
            const int id = in.readInt();
            const auto length = juce::uint32 (in.readInt());
            if (id != fourCC ("ds64") || length < 28)
                return refuse (error, notWav + ": its ds64 chunk, which gives an RF64 file's sizes, is missing or "
                                               "too short");
            if (juce::int64 (length) > fileSize - 20)
                return refuse (error, overrun (id, length, fileSize - 20));
            in.readInt64();   // the outer chunk's size
            dataSize64 = juce::uint64 (in.readInt64());
            at = 20 + juce::uint64 (length) + (length & 1);
        }

        bool haveFormat = false;
        juce::int64 emptyData = -1;   // a data chunk of size 0 met before the format
        while (at + 8 <= juce::uint64 (fileSize) && ! (haveFormat && layout.dataStart >= 0))
        {
            in.setPosition (juce::int64 (at));
            const int id = in.readInt();
            juce::uint64 size = juce::uint32 (in.readInt());
            const auto start = juce::int64 (at + 8);
            const auto left = fileSize - start;
            if (id == fourCC ("data"))
            {
                if (rf64 && dataSize64 > 0)
                    size = dataSize64;
                if (size == 0 && ! haveFormat)
                {
                    // Samples come after their format: this one is empty
                    // (a writer's place-holder), and the walk goes on.
                    emptyData = start;
                    at = juce::uint64 (start);
                    continue;
                }
                layout.dataStart = start;
                layout.dataBytes = size;
                layout.sizeUnset = size == 0 || size == 0xFFFFFFFFu;
                if (layout.sizeUnset || size > juce::uint64 (left))
                    break;   // the samples run to the end of the file: no chunk follows
            }
            else if (size > juce::uint64 (left))
            {
                return refuse (error, overrun (id, size, left));
            }
            else if (id == fourCC ("fmt "))
            {
                if (! readWavFormat (in, size, layout, error))
                    return false;
                haveFormat = true;
            }
            at = juce::uint64 (start) + size + (size & 1);
        }
        if (! haveFormat)
            return refuse (error, notWav + ": it has no format chunk");
        if (layout.dataStart < 0 && emptyData >= 0)
            layout.dataStart = emptyData;   // no samples, as its header says
        if (layout.dataStart < 0)
            return refuse (error, "damaged: it has no data chunk");
        return true;
    }

    /** An AIFF rate: an 80-bit extended float, whose integer bit may be
        clear (an unnormalised number, still a number). */
    double aiffRate (const juce::uint8* bytes)
    {
        const int exponent = ((bytes[0] & 0x7f) << 8) | bytes[1];
        const auto mantissa = juce::ByteOrder::bigEndianInt64 (bytes + 2);
        double magnitude = std::ldexp (double (mantissa), exponent - 16383 - 63);
        if (exponent == 0x7fff)   // all ones: infinite, or not a number when a fraction bit is set
            magnitude = (mantissa << 1) == 0 ? std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::quiet_NaN();
        return (bytes[0] & 0x80) != 0 ? -magnitude : magnitude;
    }

    /** A positive finite rate as an 80-bit extended float, normalised, as
        JUCE's AIFF reader reads one. */
    void putAiffRate (double rate, juce::uint8* bytes)
    {
        const int e = std::ilogb (rate);
        const auto mantissa = std::uint64_t (std::ldexp (rate, 63 - e));
        const int exponent = 16383 + e;
        bytes[0] = juce::uint8 (exponent >> 8);
        bytes[1] = juce::uint8 (exponent);
        for (int i = 0; i < 8; ++i)
            bytes[2 + i] = juce::uint8 (mantissa >> (56 - 8 * i));
    }

    bool readAiffFormat (juce::InputStream& in, juce::uint64 size, PcmLayout& layout, bool aifc, juce::String& error)
    {
        if (size < 18 || (aifc && size < 22))
            return refuse (error, notAiff + ": its common (COMM) chunk is too short");
        const auto b = body (in, size, 22);
        const int channels = juce::int16 (juce::ByteOrder::bigEndianShort (&b[0]));
        layout.headerFrames = juce::ByteOrder::bigEndianInt (&b[2]);
        const int bits = juce::int16 (juce::ByteOrder::bigEndianShort (&b[6]));
        std::memcpy (layout.aiffRate, &b[8], 10);
        const int compression = aifc ? int (juce::ByteOrder::littleEndianInt (&b[18])) : 0;

        if (channels == 0)
            return refuse (error, notAiff + ": its header gives 0 channels");
        if (error = detail::channelRefusal (channels); error.isNotEmpty())
            return false;
        if (error = detail::rateRefusal (aiffRate (layout.aiffRate)); error.isNotEmpty())
            return false;
        layout.channels = channels;
        layout.aiffCompression = compression;

        bool floating = false;
        if (compression == fourCC ("fl32") || compression == fourCC ("FL32"))
            floating = true;
        else if (compression != 0 && compression != fourCC ("NONE") && compression != fourCC ("twos")
                 && compression != fourCC ("sowt"))
            return refuse (error, "its samples are coded as " + chunkName (compression)
                                      + ", a format KELVARO does not read (it reads PCM and 32-bit floating point)");
        // Samples stand left-justified in whole bytes.
        if (bits < 1)
            return refuse (error, "damaged: its header gives " + juce::String (bits) + "-bit samples");
        if (floating ? bits != 32 : ! decodedBits (bits))
            return refuse (error, layoutRefusal (bits, (bits + 7) / 8 * 8, floating));
        layout.bits = bits;
        layout.floating = floating;
        return true;
    }

    bool readAiffHeader (juce::InputStream& in, juce::int64 fileSize, PcmLayout& layout, juce::String& error)
    {
        layout.aiff = true;
        if (in.readInt() != fourCC ("FORM"))
            return refuse (error, notAiff);
        const auto end = juce::uint64 (juce::uint32 (in.readIntBigEndian())) + 8;
        const int kind = in.readInt();
        if (kind != fourCC ("AIFF") && kind != fourCC ("AIFC"))
            return refuse (error, notAiff);

        bool haveFormat = false;
        juce::uint64 at = 12;
        const auto limit = std::min (end, juce::uint64 (fileSize));
        while (at + 8 <= limit && ! (haveFormat && layout.dataStart >= 0))
        {
            in.setPosition (juce::int64 (at));
            const int id = in.readInt();
            const juce::uint64 size = juce::uint32 (in.readIntBigEndian());
            const auto start = juce::int64 (at + 8);
            const auto left = fileSize - start;
            if (id == fourCC ("SSND"))
            {
                // Its samples follow an offset and a block size.
                const juce::uint64 offset = juce::uint32 (in.readIntBigEndian());
                if (size < 8 || offset > size - 8)
                    return refuse (error, "damaged: its sound data (SSND) chunk gives its samples an offset past "
                                          "its end");
                layout.dataStart = start + 8 + juce::int64 (offset);
                layout.dataBytes = size - 8 - offset;
                if (size > juce::uint64 (left))
                    break;   // the samples run to the end of the file: no chunk follows
            }
            else if (size > juce::uint64 (left))
            {
                return refuse (error, overrun (id, size, left));
            }
            else if (id == fourCC ("COMM"))
            {
                if (! readAiffFormat (in, size, layout, kind == fourCC ("AIFC"), error))
                    return false;
                haveFormat = true;
            }
            at = juce::uint64 (start) + size + (size & 1);
        }
        if (! haveFormat)
            return refuse (error, notAiff + ": it has no common (COMM) chunk");
        if (layout.dataStart < 0 && layout.headerFrames > 0)
            return refuse (error, "damaged: it has no sound data (SSND) chunk");
        if (layout.dataStart < 0)
            layout.dataStart = fileSize;   // no samples, as its header says
        return true;
    }

    /** The header JUCE's reader is handed: the checked format and the sample
        data's chunk, nothing else, the data's chunk last and the outer
        chunk's size ending with it, so that the reader stops there. */
    juce::MemoryBlock readerHeader (const PcmLayout& layout, std::int64_t length)
    {
        const auto dataBytes = juce::uint32 (std::min<std::int64_t> (length * layout.bytesPerFrame(), 0xFFFFFFF0));
        juce::MemoryOutputStream out;
        if (layout.aiff)
        {
            const bool aifc = layout.aiffCompression != 0;
            const int comm = aifc ? 22 : 18;
            out.writeInt (fourCC ("FORM"));
            out.writeIntBigEndian (4 + 8 + comm + 8 + 8);
            out.writeInt (aifc ? fourCC ("AIFC") : fourCC ("AIFF"));
            out.writeInt (fourCC ("COMM"));
            out.writeIntBigEndian (comm);
            out.writeShortBigEndian (short (layout.channels));
            out.writeIntBigEndian (int (juce::uint32 (std::min<std::int64_t> (length, 0xFFFFFFFF))));
            out.writeShortBigEndian (short (layout.bits));
            juce::uint8 rate[10];
            putAiffRate (aiffRate (layout.aiffRate), rate);
            out.write (rate, 10);
            if (aifc)
                out.writeInt (layout.aiffCompression);
            out.writeInt (fourCC ("SSND"));
            out.writeIntBigEndian (int (juce::uint32 (std::min<juce::uint64> (juce::uint64 (dataBytes) + 8, 0xFFFFFFFF))));
            out.writeIntBigEndian (0);   // offset
            out.writeIntBigEndian (0);   // block size
        }
        else
        {
            const int bytesPerFrame = layout.bytesPerFrame();
            out.writeInt (fourCC ("RIFF"));
            out.writeInt (4 + 8 + 16 + 8);
            out.writeInt (fourCC ("WAVE"));
            out.writeInt (fourCC ("fmt "));
            out.writeInt (16);
            out.writeShort (short (layout.floating ? 3 : 1));
            out.writeShort (short (layout.channels));
            out.writeInt (int (layout.wavRate));
            out.writeInt (int (juce::uint32 (juce::uint64 (layout.wavRate) * juce::uint64 (bytesPerFrame))));
            out.writeShort (short (bytesPerFrame));
            out.writeShort (short (layout.bits));
            out.writeInt (fourCC ("data"));
            out.writeInt (int (dataBytes));
        }
        return out.getMemoryBlock();
    }

    //==========================================================================
    /** What JUCE's reader reads: the header made here, then the file's
        samples from where they start, as far as the length goes. Notes the
        first read of samples, once watched, that brought fewer bytes than
        asked for, and where the file's samples then end. */
    class SampleStream final : public juce::InputStream
    {
    public:
        SampleStream (const juce::File& file, juce::MemoryBlock readerHeader, juce::int64 dataStart, juce::int64 dataBytes)
            : in (file), header (std::move (readerHeader)), start (dataStart), bytes (dataBytes)
        {
        }

        bool openedOk() const { return in.openedOk(); }
        const juce::FileInputStream& file() const { return in; }

        /** From now on, note a short read; forgets the last one. */
        void watch()
        {
            watching = true;
            shortAt.reset();
        }
        /** The bytes of samples the file held at the short read. */
        std::optional<juce::int64> shortReadAt() const { return shortAt; }

        juce::int64 getTotalLength() override { return juce::int64 (header.getSize()) + bytes; }
        bool isExhausted() override { return position >= getTotalLength(); }
        juce::int64 getPosition() override { return position; }
        bool setPosition (juce::int64 newPosition) override
        {
            position = juce::jlimit<juce::int64> (0, getTotalLength(), newPosition);
            return true;
        }

        int read (void* destBuffer, int maxBytesToRead) override
        {
            auto* out = static_cast<char*> (destBuffer);
            const auto wanted = int (std::min<juce::int64> (std::max (maxBytesToRead, 0), getTotalLength() - position));
            int done = 0;
            const auto headerSize = juce::int64 (header.getSize());
            if (position < headerSize)
            {
                done = int (std::min<juce::int64> (wanted, headerSize - position));
                std::memcpy (out, static_cast<const char*> (header.getData()) + position, size_t (done));
                position += done;
            }
            if (done < wanted)
            {
                const auto offset = position - headerSize;
                const int asked = wanted - done;
                const int got = in.setPosition (start + offset) ? std::max (in.read (out + done, asked), 0) : 0;
                if (watching && got < asked && ! shortAt)
                {
                    // Where the file ends now: the read may have begun past
                    // the cut.
                    const auto held = std::max<juce::int64> (in.getTotalLength() - start, 0);
                    shortAt = std::min (offset + got, held);
                }
                done += got;
                position += got;
            }
            return done;
        }

    private:
        juce::FileInputStream in;
        const juce::MemoryBlock header;
        const juce::int64 start, bytes;
        juce::int64 position = 0;
        bool watching = false;
        std::optional<juce::int64> shortAt;
    };

    /** How many of the 32-bit floats in [start, start + bytes) of the file
        are not finite (all exponent bits set: infinite or not a number). */
    std::int64_t countNonFinite (const juce::File& file, juce::int64 start, juce::int64 bytes, bool littleEndian)
    {
        juce::FileInputStream in (file);
        if (! in.openedOk() || ! in.setPosition (start))
            return 0;
        std::vector<juce::uint8> buffer (size_t (1) << 20);
        std::int64_t count = 0;
        while (bytes > 0)
        {
            const int got = in.read (buffer.data(), int (std::min<juce::int64> (bytes, juce::int64 (buffer.size()))));
            if (got <= 0)
                break;   // no progress: the file ends here
            for (int i = 0; i + 4 <= got; i += 4)
            {
                const auto word = littleEndian ? juce::ByteOrder::littleEndianInt (&buffer[size_t (i)])
                                               : juce::ByteOrder::bigEndianInt (&buffer[size_t (i)]);
                count += (word & 0x7f800000u) == 0x7f800000u ? 1 : 0;
            }
            if (got % 4 != 0)
                break;
            bytes -= got;
        }
        return count;
    }

    /** The length to read and what the user should hear about it: what the
        header claims, bounded by what the file holds. */
    std::int64_t boundedLength (const PcmLayout& layout, juce::int64 fileSize, double rate, juce::String& warning)
    {
        const auto bytesPerFrame = juce::uint64 (layout.bytesPerFrame());
        const auto held = juce::uint64 (std::max<juce::int64> (fileSize - layout.dataStart, 0)) / bytesPerFrame;
        const auto frames = [] (juce::uint64 n) {
            return std::int64_t (std::min<juce::uint64> (n, juce::uint64 (std::numeric_limits<std::int64_t>::max())));
        };
        if (layout.sizeUnset)
        {
            if (held > 0)
                warning = "its data chunk gives no size (as a recording still being written leaves it): read to the "
                          "end of the file, " + seconds (frames (held), rate);
            return frames (held);
        }
        const auto inChunk = layout.dataBytes / bytesPerFrame;
        const auto claimed = layout.aiff ? std::min (layout.headerFrames, inChunk) : inChunk;
        if (claimed > held)
        {
            const auto [claims, holds] = lengths (frames (claimed), frames (held), rate);
            warning = "its header claims " + claims + " of audio but the file holds " + holds
                      + ": read to the end of the file";
            return frames (held);
        }
        if (layout.aiff && layout.headerFrames > claimed)
        {
            // The COMM chunk announces more than the sound data chunk holds.
            const auto [claims, holds] = lengths (frames (layout.headerFrames), frames (claimed), rate);
            warning = "its header claims " + claims + " of audio but its sound data (SSND) chunk holds " + holds
                      + ": read to the end of that chunk";
        }
        return frames (claimed);
    }

    //==========================================================================
    /** WAV or AIFF through JUCE's reader, bounded by what the file holds. */
    class PcmFile final : public AudioFileReader
    {
    public:
        /** rate: the file's own; JUCE's AIFF reader keeps only its whole
            hertz. */
        PcmFile (std::unique_ptr<juce::AudioFormatReader> opened, SampleStream& in, const PcmLayout& layout,
                 double rate, juce::String warning)
            : AudioFileReader (rate, layout.channels, opened->lengthInSamples, std::move (warning), layout.speakerMask,
                               layout.ambisonic),
              reader (std::move (opened)), stream (in), bytesPerFrame (layout.bytesPerFrame()), floating (layout.floating)
        {
        }

        bool read (float* const* out, std::int64_t start, int n, juce::String& why) override
        {
            stream.watch();
            const bool done = reader->read (out, numChannels(), start, n);
            if (const auto end = stream.shortReadAt())
            {
                why = "cut short since it was opened: its audio now ends at "
                      + seconds (*end / bytesPerFrame, sampleRate()) + " of the " + seconds (length(), sampleRate())
                      + " it held";
                return false;
            }
            if (! done)
            {
                why = "the audio could not be read";
                return false;
            }
            // As the plug-in does with what a host hands it: every stage
            // after it assumes finite samples.
            if (floating)
                for (int c = 0; c < numChannels(); ++c)
                    for (int i = 0; i < n; ++i)
                        if (! std::isfinite (out[c][i]))
                            out[c][i] = 0.0f;
            return true;
        }

    private:
        std::unique_ptr<juce::AudioFormatReader> reader;
        SampleStream& stream;   // the reader's own
        const int bytesPerFrame;
        const bool floating;
    };

    std::unique_ptr<AudioFileReader> openPcmFile (const juce::File& file, bool aiff, juce::String& error)
    {
        const auto fileSize = file.getSize();
        PcmLayout layout;
        {
            juce::FileInputStream header (file);
            if (! header.openedOk())
            {
                error = unopened (header);
                return nullptr;
            }
            const bool read = aiff ? readAiffHeader (header, fileSize, layout, error)
                                   : readWavHeader (header, fileSize, layout, error);
            if (! read)
                return nullptr;
        }
        const double rate = aiff ? aiffRate (layout.aiffRate) : double (layout.wavRate);
        juce::String warning;
        const auto length = boundedLength (layout, fileSize, rate, warning);
        if (layout.note.isNotEmpty())
            warning = layout.note + (warning.isEmpty() ? "" : "; ") + warning;

        if (layout.floating)
            if (const auto nonFinite = countNonFinite (file, layout.dataStart, length * layout.bytesPerFrame(), ! aiff);
                nonFinite > 0)
            {
                warning << (warning.isEmpty() ? "" : "; ") << nonFinite
                        << (nonFinite == 1 ? " of its samples is" : " of its samples are")
                        << " not finite (infinite or not a number): read as 0";
            }

        auto stream = std::make_unique<SampleStream> (file, readerHeader (layout, length), layout.dataStart,
                                                      length * layout.bytesPerFrame());
        auto& samples = *stream;
        if (! stream->openedOk())
        {
            error = unopened (stream->file());
            return nullptr;
        }
        juce::AudioFormatReader* made = aiff ? juce::AiffAudioFormat().createReaderFor (stream.get(), false)
                                               : juce::WavAudioFormat().createReaderFor (stream.get(), false);
        if (made != nullptr)
            stream.release();   // the reader's now
        std::unique_ptr<juce::AudioFormatReader> reader (made);
        if (reader == nullptr || reader->numChannels != unsigned (layout.channels)
            || reader->bitsPerSample != unsigned (layout.bits) || reader->usesFloatingPointData != layout.floating)
        {
            error = aiff ? notAiff : notWav;
            return nullptr;
        }
        reader->lengthInSamples = length;
        return std::make_unique<PcmFile> (std::move (reader), samples, layout, rate, warning);
    }
} // namespace

std::unique_ptr<AudioFileReader> openAudioFileReader (const juce::File& file, juce::String& error)
{
    try
    {
        juce::String unreadable;
        const auto container = containerOf (file, unreadable);
        if (unreadable.isNotEmpty())
        {
            error = unreadable;
            return nullptr;
        }
        switch (container)
        {
            case Container::wav: return openPcmFile (file, false, error);
            case Container::aiff: return openPcmFile (file, true, error);
            case Container::flac: return detail::openFlacFile (file, error);
            case Container::ogg: return detail::openVorbisFile (file, error);
            case Container::unknown: break;
        }
    }
    catch (const std::bad_alloc&)
    {
        error = "ran out of memory opening it";
        return nullptr;
    }

    const auto claimed = claimedFormat (file);
    error = claimed.isEmpty() ? "not an audio file KELVARO reads (WAV, AIFF, FLAC, Ogg Vorbis)"
                              : "damaged, or not " + claimed + " file KELVARO reads";
    return nullptr;
}

} // namespace kvr::host
