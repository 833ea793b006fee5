// Ogg Vorbis through libvorbisfile, whose reads say when the stream has a hole
// or ends early (see AudioFileReader.h).

#include "host/app/AudioFileCodecs.h"

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <algorithm>

namespace kvr::host::detail
{
namespace
{
    class VorbisFile final : public AudioFileReader
    {
    public:
        /** vf: opened, seekable, with a rate a session holds. */
        VorbisFile (std::unique_ptr<OggVorbis_File> opened, int channels)
            : AudioFileReader (double (ov_info (opened.get(), -1)->rate), channels, ov_pcm_total (opened.get(), -1)),
              vf (std::move (opened))
        {
        }

        ~VorbisFile() override { ov_clear (vf.get()); }

        bool read (float* const* out, std::int64_t start, int n, juce::String& why) override
        {
            if (start != position)
            {
                if (ov_pcm_seek (vf.get(), start) != 0)
                    return fail ("damaged: no audio found at " + seconds (start, sampleRate()), why);
                position = start;
            }
            for (int done = 0; done < n;)
            {
                float** pcm = nullptr;
                int link = 0;
                const long got = ov_read_float (vf.get(), &pcm, n - done, &link);
                if (got == OV_HOLE)
                    return fail ("damaged at " + seconds (position, sampleRate())
                                     + ": the stream is interrupted there (pages missing or corrupt)",
                                 why);
                if (got < 0)
                    return fail ("damaged at " + seconds (position, sampleRate()) + ": the decoder stopped ("
                                     + juce::String (got) + ")",
                                 why);
                if (got == 0)
                    return fail ("damaged: its audio ends at " + seconds (position, sampleRate()) + ", short of the "
                                     + seconds (length(), sampleRate()) + " it announces",
                                 why);
                if (const auto* info = ov_info (vf.get(), link); info == nullptr || info->channels != numChannels())
                    return fail ("damaged at " + seconds (position, sampleRate()) + ": its channel count changes there",
                                 why);
                for (int c = 0; c < numChannels(); ++c)
                    std::copy_n (pcm[c], got, out[c] + done);
                done += int (got);
                position += got;
            }
            return true;
        }

    private:
        // After a failure the decoder's position is unknown: the next read seeks.
        bool fail (const juce::String& reason, juce::String& why)
        {
            why = reason;
            position = -1;
            return false;
        }

        std::unique_ptr<OggVorbis_File> vf;
        std::int64_t position = 0;   // where the next ov_read_float starts; -1 unknown
    };
} // namespace

std::unique_ptr<AudioFileReader> openVorbisFile (const juce::File& file, juce::String& error)
{
    auto vf = std::make_unique<OggVorbis_File>();
    if (ov_fopen (file.getFullPathName().toRawUTF8(), vf.get()) != 0)
    {
        error = "damaged, or not an Ogg Vorbis file KELVARO reads";
        return nullptr;
    }
    // From here on vf holds the open file: every way out clears it.
    const auto* info = ov_info (vf.get(), -1);
    if (info == nullptr || info->channels < 1 || ! ov_seekable (vf.get()) || ov_pcm_total (vf.get(), -1) < 0)
        error = "damaged, or not an Ogg Vorbis file KELVARO reads";
    else if (error = channelRefusal (info->channels); error.isEmpty())
        error = rateRefusal (double (info->rate));
    if (error.isNotEmpty())
    {
        ov_clear (vf.get());
        return nullptr;
    }
    const int channels = info->channels;
    return std::make_unique<VorbisFile> (std::move (vf), channels);
}

} // namespace kvr::host::detail
