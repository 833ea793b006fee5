// FLAC through libFLAC's own stream decoder, whose error callback is the only
// place that says a frame was damaged or lost (see AudioFileReader.h). Before
// the host announces the clip, the frames' headers are walked: the length a
// file's STREAMINFO announces is a claim (2^36 samples in a file of 384 KB, or
// 1 over two seconds of whole frames), and the host sizes its capture by the
// length it announces. The walk also says where decoding can start: the
// frames are read as their headers give them, not as STREAMINFO's length and
// block sizes would place them. The decoder is FlacDecoder.h's, the walk
// FlacFrameWalk.h's.

#include "host/app/AudioFileCodecs.h"
#include "host/app/FlacDecoder.h"
#include "host/app/FlacFrameWalk.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kvr::host::detail
{
namespace
{
    using flac::Decoder;
    using flac::FrameWalk;
    using flac::SeekPoint;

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
                else if (! (d->nextSample >= 0 && at >= d->nextSample && at - d->nextSample < flac::seekSpacing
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
        const bool unreadableAfter = frames.after >= juce::int64 (flac::frameHeaderReach) && ! frames.tagAfter;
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
    auto frames = flac::walkFrames (file, firstFrame, decoder->info, *decoder);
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
