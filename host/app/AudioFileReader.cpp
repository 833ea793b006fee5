#include "host/app/AudioFileReader.h"

#include "host/app/AudioFileCodecs.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <optional>

namespace kvr::host
{
namespace detail
{
    juce::String rateRefusal (double sampleRate)
    {
        if (sampleRate >= lowestSessionRate && sampleRate <= maxCaptureRate)
            return {};
        const auto hertz = [] (double rate) {
            return (std::isfinite (rate) ? juce::String (std::llround (rate)) : juce::String (rate)) + " Hz";
        };
        return "its sample rate, " + hertz (sampleRate) + ", lies outside what a host session holds ("
               + hertz (lowestSessionRate) + " to " + hertz (maxCaptureRate) + ")";
    }

    juce::String seconds (std::int64_t samples, double sampleRate)
    {
        return juce::String (double (samples) / sampleRate, 3) + " s";
    }
} // namespace detail

namespace
{
    using detail::seconds;

    /** Extensions whose format a damaged file still claims. */
    juce::String claimedFormat (const juce::File& file)
    {
        const auto extension = file.getFileExtension().toLowerCase();
        if (extension == ".wav" || extension == ".wave" || extension == ".bwf")
            return "WAV";
        if (extension == ".aif" || extension == ".aiff" || extension == ".aifc")
            return "AIFF";
        if (extension == ".flac")
            return "FLAC";
        if (extension == ".ogg" || extension == ".oga")
            return "Ogg Vorbis";
        return {};
    }

    //==========================================================================
    /** A file stream that notes the first read, once watched, that brought
        fewer bytes than asked for: where the file ended. */
    class WatchedFileStream final : public juce::InputStream
    {
    public:
        explicit WatchedFileStream (const juce::File& file) : in (file) {}

        bool openedOk() const { return in.openedOk(); }

        /** From now on, note a short read; forgets the last one. */
        void watch()
        {
            watching = true;
            shortAt.reset();
        }
        std::optional<juce::int64> shortReadAt() const { return shortAt; }

        juce::int64 getTotalLength() override { return in.getTotalLength(); }
        bool isExhausted() override { return in.isExhausted(); }
        juce::int64 getPosition() override { return in.getPosition(); }
        bool setPosition (juce::int64 position) override { return in.setPosition (position); }

        int read (void* destBuffer, int maxBytesToRead) override
        {
            const auto from = in.getPosition();
            const int got = in.read (destBuffer, maxBytesToRead);
            if (watching && got < maxBytesToRead && ! shortAt)
                shortAt = from + std::max (got, 0);
            return got;
        }

    private:
        juce::FileInputStream in;
        bool watching = false;
        std::optional<juce::int64> shortAt;
    };

    /** Where a WAV or AIFF file's sample data starts (-1: nowhere), found by
        walking the chunks as JUCE's readers do, and whether its chunk leaves
        the size unset, as a WAV file still being written does (0 or
        0xFFFFFFFF). */
    struct DataChunk
    {
        juce::int64 start = -1;
        bool sizeUnset = false;
    };

    constexpr int fourCC (const char (&id)[5])
    {
        return int (juce::uint32 (juce::uint8 (id[0])) | juce::uint32 (juce::uint8 (id[1])) << 8
                    | juce::uint32 (juce::uint8 (id[2])) << 16 | juce::uint32 (juce::uint8 (id[3])) << 24);
    }

    DataChunk findWavData (juce::InputStream& in)
    {
        DataChunk data;
        const int first = in.readInt();
        const bool rf64 = first == fourCC ("RF64");
        if (! rf64 && first != fourCC ("RIFF"))
            return data;
        juce::uint64 end = juce::uint64 (juce::uint32 (in.readInt())) + 8;
        if (in.readInt() != fourCC ("WAVE"))
            return data;
        juce::uint64 dataSize64 = 0;
        if (rf64)
        {
            // The 64-bit sizes come first, in the ds64 chunk.
            if (in.readInt() != fourCC ("ds64"))
                return data;
            const auto length = juce::uint32 (in.readInt());
            const auto chunkEnd = in.getPosition() + length + (length & 1);
            end = juce::uint64 (in.readInt64()) + 8;
            dataSize64 = juce::uint64 (in.readInt64());
            in.setPosition (chunkEnd);
        }
        while (juce::uint64 (in.getPosition()) < end && ! in.isExhausted())
        {
            const int type = in.readInt();
            const auto length = juce::uint32 (in.readInt());
            const auto start = in.getPosition();
            juce::uint64 size = length;
            if (type == fourCC ("data"))
            {
                if (rf64 && dataSize64 > 0)
                    size = dataSize64;
                data = { start, size == 0 || size == 0xFFFFFFFFu };
            }
            if (size >= juce::uint64 (in.getTotalLength()))
                break;   // past the end of the file: no chunk follows
            in.setPosition (start + juce::int64 (size + (size & 1)));
        }
        return data;
    }

    DataChunk findAiffData (juce::InputStream& in)
    {
        DataChunk data;
        if (in.readInt() != fourCC ("FORM"))
            return data;
        const auto end = in.readIntBigEndian() + in.getPosition();
        const int kind = in.readInt();
        if (kind != fourCC ("AIFF") && kind != fourCC ("AIFC"))
            return data;
        while (in.getPosition() < end && ! in.isExhausted())
        {
            const int type = in.readInt();
            const auto length = juce::uint32 (in.readIntBigEndian());
            const auto start = in.getPosition();
            if (type == fourCC ("SSND"))
            {
                // Its data follows an offset and a block size.
                const auto offset = juce::uint32 (in.readIntBigEndian());
                data = { start + 8 + offset, false };
            }
            const auto chunkEnd = start + length;
            in.setPosition (chunkEnd + (chunkEnd & 1));
        }
        return data;
    }

    //==========================================================================
    /** WAV or AIFF through JUCE's reader, bounded by what the file holds. */
    class PcmFile final : public AudioFileReader
    {
    public:
        PcmFile (std::unique_ptr<juce::AudioFormatReader> opened, WatchedFileStream& in, juce::int64 dataStart,
                 int bytesPerFrame, juce::String warning)
            : AudioFileReader (opened->sampleRate, int (opened->numChannels), opened->lengthInSamples, std::move (warning)),
              reader (std::move (opened)), stream (in), dataStart (dataStart), bytesPerFrame (bytesPerFrame)
        {
        }

        bool read (float* const* out, std::int64_t start, int n, juce::String& why) override
        {
            stream.watch();
            const bool done = reader->read (out, numChannels(), start, n);
            if (const auto end = stream.shortReadAt())
            {
                why = "cut short since it was opened: its audio now ends at "
                      + seconds ((*end - dataStart) / bytesPerFrame, sampleRate()) + " of the "
                      + seconds (length(), sampleRate()) + " it held";
                return false;
            }
            if (! done)
                why = "the audio could not be read";
            return done;
        }

    private:
        std::unique_ptr<juce::AudioFormatReader> reader;
        WatchedFileStream& stream;   // the reader's own
        const juce::int64 dataStart;
        const int bytesPerFrame;
    };

    std::unique_ptr<AudioFileReader> openPcmFile (const juce::File& file, juce::AudioFormat& format,
                                                  DataChunk (*findData) (juce::InputStream&), juce::String& error)
    {
        const auto claimed = claimedFormat (file);
        auto owned = std::make_unique<WatchedFileStream> (file);
        auto& stream = *owned;
        std::unique_ptr<juce::AudioFormatReader> reader (
            owned->openedOk() ? format.createReaderFor (owned.get(), false) : nullptr);
        if (reader == nullptr)
        {
            error = "damaged, or not a " + claimed + " file KELVARO reads";
            return nullptr;
        }
        owned.release();   // the reader's now
        if (reader->numChannels < 1)
        {
            error = "damaged: its header gives " + juce::String (reader->numChannels) + " channels";
            return nullptr;
        }
        if (error = detail::rateRefusal (reader->sampleRate); error.isNotEmpty())
            return nullptr;

        // What the file holds bounds the length its header gives.
        juce::FileInputStream header (file);
        const auto data = findData (header);
        const int bytesPerFrame = int (reader->numChannels * reader->bitsPerSample / 8);
        juce::String warning;
        if (data.start >= 0 && bytesPerFrame > 0 && reader->getFormatName() == format.getFormatName())
        {
            const auto held = std::max<juce::int64> (file.getSize() - data.start, 0) / bytesPerFrame;
            if (data.sizeUnset && held > 0)
                warning = "its data chunk gives no size (as a recording still being written leaves it): read to the "
                          "end of the file, " + seconds (held, reader->sampleRate);
            else if (reader->lengthInSamples > held)
                warning = "its header claims " + seconds (reader->lengthInSamples, reader->sampleRate)
                          + " of audio but the file holds " + seconds (held, reader->sampleRate)
                          + ": read to the end of the file";
            if (warning.isNotEmpty())
                reader->lengthInSamples = held;
        }
        return std::make_unique<PcmFile> (std::move (reader), stream, data.start, std::max (bytesPerFrame, 1),
                                          warning);
    }
} // namespace

std::unique_ptr<AudioFileReader> openAudioFileReader (const juce::File& file, juce::String& error)
{
    if (juce::WavAudioFormat wav; wav.canHandleFile (file))
        return openPcmFile (file, wav, findWavData, error);
    if (juce::AiffAudioFormat aiff; aiff.canHandleFile (file))
        return openPcmFile (file, aiff, findAiffData, error);
    if (juce::FlacAudioFormat().canHandleFile (file))
        return detail::openFlacFile (file, error);
    if (juce::OggVorbisAudioFormat().canHandleFile (file))
        return detail::openVorbisFile (file, error);

    const auto claimed = claimedFormat (file);
    error = claimed.isEmpty() ? "not an audio file KELVARO reads (WAV, AIFF, FLAC, Ogg Vorbis)"
                              : "damaged, or not a " + claimed + " file KELVARO reads";
    return nullptr;
}

} // namespace kvr::host
