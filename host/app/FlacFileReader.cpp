// FLAC through libFLAC's own stream decoder, whose error callback is the only
// place that says a frame was damaged or lost (see AudioFileReader.h).

#include "host/app/AudioFileCodecs.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <new>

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

    /** libFLAC's decoder and what its callbacks deliver: the stream's header,
        the last frame decoded and the first error since it was last asked.
        At a fixed address, as the callbacks' client data. */
    class Decoder
    {
    public:
        Decoder() = default;
        ~Decoder()
        {
            if (decoder != nullptr)
                FLAC__stream_decoder_delete (decoder);
        }

        Decoder (const Decoder&) = delete;
        Decoder& operator= (const Decoder&) = delete;

        /** Opens the file and reads its metadata; false when it is no FLAC
            stream libFLAC can start on. */
        bool open (const juce::File& file)
        {
            decoder = FLAC__stream_decoder_new();
            return decoder != nullptr
                   && FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), written, metadata, failed,
                                                      this)
                          == FLAC__STREAM_DECODER_INIT_STATUS_OK
                   && FLAC__stream_decoder_process_until_end_of_metadata (decoder) && hasInfo;
        }

        /** Decodes the whole stream, counting its samples, then stands at its
            start again; -1 when decoding reported damage (in damage). */
        std::int64_t countSamples()
        {
            counting = true;
            FLAC__stream_decoder_process_until_end_of_stream (decoder);
            counting = false;
            const auto total = nextSample;
            if (damage.isNotEmpty() || ! FLAC__stream_decoder_reset (decoder)
                || ! FLAC__stream_decoder_process_until_end_of_metadata (decoder))
                return -1;
            nextSample = 0;
            return total;
        }

        FLAC__StreamDecoder* decoder = nullptr;
        double rate = 0.0;
        int channels = 0;
        std::int64_t announced = 0;          // 0: the header does not say

        juce::AudioBuffer<float> frame;      // the last frame decoded
        std::int64_t frameStart = 0;
        std::int64_t nextSample = 0;         // the first sample of the next frame; -1 unknown
        bool seeking = false;
        juce::String damage;                 // the first thing the decoder reported since it was cleared

    private:
        void take (const FLAC__Frame& header, const FLAC__int32* const buffer[])
        {
            const auto first = std::int64_t (header.header.number.sample_number);
            const int n = int (header.header.blocksize);
            // A seek delivers the frame from the sample asked for; otherwise
            // each frame starts where the last one ended, or frames were lost.
            if (! seeking && first != nextSample)
                report ("the audio up to " + seconds (first, rate) + " is missing");
            nextSample = first + n;
            if (int (header.header.channels) != channels)
                report ("a frame holds " + juce::String (header.header.channels) + " channels, the stream "
                        + juce::String (channels));
            if (counting || damage.isNotEmpty())
                return;
            const double scale = 1.0 / double (1ull << (header.header.bits_per_sample - 1));   // to [-1, 1)
            frame.setSize (channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
            {
                float* d = frame.getWritePointer (c);
                for (int i = 0; i < n; ++i)
                    d[i] = float (double (buffer[c][i]) * scale);
            }
            frameStart = first;
        }

        void report (const juce::String& what)
        {
            if (damage.isEmpty())
                damage = "damaged at " + seconds (std::max<std::int64_t> (nextSample, 0), rate) + ": " + what;
        }

        static FLAC__StreamDecoderWriteStatus written (const FLAC__StreamDecoder*, const FLAC__Frame* header,
                                                       const FLAC__int32* const buffer[], void* self)
        {
            auto& d = *static_cast<Decoder*> (self);
            try
            {
                d.take (*header, buffer);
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
            const auto& info = block->data.stream_info;
            d.rate = double (info.sample_rate);
            d.channels = int (info.channels);
            d.announced = std::int64_t (info.total_samples);
            d.hasInfo = true;
        }

        static void failed (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self)
        {
            static_cast<Decoder*> (self)->report (describe (status));
        }

        bool hasInfo = false;
        bool counting = false;
    };

    class FlacFile final : public AudioFileReader
    {
    public:
        FlacFile (std::unique_ptr<Decoder> opened, std::int64_t length)
            : AudioFileReader (opened->rate, opened->channels, length), d (std::move (opened))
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
                else if (! (at == d->nextSample ? decodeNext (why) : seek (at, why)))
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
            const bool decoded = FLAC__stream_decoder_process_single (d->decoder);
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

        bool seek (std::int64_t at, juce::String& why)
        {
            d->seeking = true;
            const bool found = FLAC__stream_decoder_seek_absolute (d->decoder, FLAC__uint64 (at));
            d->seeking = false;
            if (found && d->damage.isEmpty() && at >= d->frameStart && at < d->frameStart + d->frame.getNumSamples())
                return true;
            if (! found)
                FLAC__stream_decoder_flush (d->decoder);   // what a failed seek asks for before decoding again
            return fail (d->damage.isNotEmpty() ? d->damage : "damaged: no audio found at " + seconds (at, sampleRate()),
                         why);
        }

        // After a failure the decoder's position is unknown: the next read seeks.
        bool fail (const juce::String& reason, juce::String& why)
        {
            why = reason;
            d->damage.clear();
            d->frame.setSize (numChannels(), 0);
            d->nextSample = -1;
            return false;
        }

        std::unique_ptr<Decoder> d;
    };
} // namespace

std::unique_ptr<AudioFileReader> openFlacFile (const juce::File& file, juce::String& error)
{
    auto decoder = std::make_unique<Decoder>();
    if (! decoder->open (file))
    {
        error = "damaged, or not a FLAC file KELVARO reads";
        return nullptr;
    }
    if (error = rateRefusal (decoder->rate); error.isNotEmpty())
        return nullptr;
    if (decoder->damage.isNotEmpty())
    {
        error = decoder->damage;
        return nullptr;
    }
    auto length = decoder->announced;
    if (length == 0)   // a stream written without knowing its length: count it
        if (length = decoder->countSamples(); length < 0)
        {
            error = decoder->damage.isNotEmpty() ? decoder->damage : "damaged: the decoder could not start again";
            return nullptr;
        }
    return std::make_unique<FlacFile> (std::move (decoder), length);
}

} // namespace kvr::host::detail
