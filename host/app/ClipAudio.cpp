#include "host/app/ClipAudio.h"

#include "host/app/AudioFileReader.h"
#include "host/app/FileArgument.h"
#include "engine/capture/CapturedAudio.h"
#include "engine/capture/ChannelLayout.h"

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numeric>
#include <optional>
#include <vector>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace kvr::host
{
namespace
{
    class FileClip final : public ClipAudio
    {
    public:
        FileClip (const juce::File& file, std::unique_ptr<AudioFileReader> source)
            : ClipAudio (file.getFileName(), file.getFullPathName(), source->sampleRate(), source->length(),
                         hostOrderOf (*source), source->warning()),
              reader (std::move (source))
        {
        }

    private:
        static HostOrder hostOrderOf (const AudioFileReader& file)
        {
            if (file.ambisonic())
                return HostOrder::forAmbisonics (file.numChannels());
            if (const auto mask = file.speakerMask())
                return HostOrder::forSpeakerMask (*mask, file.numChannels());
            return HostOrder::forFileChannels (file.numChannels());
        }

        bool readFileOrder (float* const* fileChannels, std::int64_t start, int n, juce::String& why) override
        {
            return reader->read (fileChannels, start, n, why);
        }

        std::unique_ptr<AudioFileReader> reader;
    };

    class MemoryClip final : public ClipAudio
    {
    public:
        MemoryClip (juce::AudioBuffer<float> samples, double sampleRate, juce::String name)
            : ClipAudio (std::move (name), {}, sampleRate, samples.getNumSamples(), identity (samples.getNumChannels())),
              audio (std::move (samples))
        {
        }

    private:
        static HostOrder identity (int numChannels)
        {
            HostOrder order;
            order.fileChannel.resize (size_t (numChannels));
            std::iota (order.fileChannel.begin(), order.fileChannel.end(), 0);
            if (numChannels <= 2)
                order.stemIndex = numChannels - 1;   // mono 0, stereo 1
            return order;
        }

        bool readFileOrder (float* const* channels, std::int64_t start, int n, juce::String&) override
        {
            for (int c = 0; c < audio.getNumChannels(); ++c)
                std::copy_n (audio.getReadPointer (c, int (start)), n, channels[c]);
            return true;
        }

        juce::AudioBuffer<float> audio;
    };

    /** The host's names of the speakers a WAV channel mask sets, in bit
        order; none when a speaker it sets has no name among the host's stem
        formats (top centre, top front and back centre, bits past 17). A back
        or a side pair alone is the host's surrounds (5.1 is written either
        way), the two together its rear and side surrounds; a back centre is
        LCRS's surround when no other surround is there. */
    juce::StringArray speakerNames (std::uint32_t mask)
    {
        const auto has = [mask] (int bit) { return ((mask >> bit) & 1u) != 0; };
        const bool back = has (4) || has (5), side = has (9) || has (10);
        juce::StringArray names;
        for (int bit = 0; bit < 32; ++bit)
        {
            if (! has (bit))
                continue;
            switch (bit)
            {
                case 0: names.add ("L"); break;
                case 1: names.add ("R"); break;
                case 2: names.add (mask == 0x4u ? "M" : "C"); break;
                case 3: names.add ("LFE"); break;
                case 4: names.add (side ? "Lsr" : "Ls"); break;
                case 5: names.add (side ? "Rsr" : "Rs"); break;
                case 6: names.add ("Lc"); break;
                case 7: names.add ("Rc"); break;
                case 8: names.add (back || side ? "Cs" : "S"); break;
                case 9: names.add (back ? "Lss" : "Ls"); break;
                case 10: names.add (back ? "Rss" : "Rs"); break;
                case 12: names.add ("Ltf"); break;
                case 14: names.add ("Rtf"); break;
                case 15: names.add ("Ltr"); break;
                case 17: names.add ("Rtr"); break;
                default: return {};
            }
        }
        return names;
    }

    /** For each channel of a stem (its speakers' names, space-separated),
        the file channel of the same speaker; none unless the file has
        exactly the stem's speakers. */
    std::optional<std::vector<int>> stemOrder (const char* stemChannels, const juce::StringArray& fileSpeakers)
    {
        const auto names = juce::StringArray::fromTokens (stemChannels, " ", "");
        if (names.size() != fileSpeakers.size())
            return std::nullopt;
        std::vector<int> fileChannel;
        for (const auto& name : names)
            if (const int index = fileSpeakers.indexOf (name); index >= 0)
                fileChannel.push_back (index);
        if (int (fileChannel.size()) != names.size())
            return std::nullopt;
        return fileChannel;
    }

    /** Why a path names nothing to read audio from, empty when it names a
        regular file with bytes in it. A device or a file of the kernel's
        /proc reads as an endless or made-up stream, never as a file. */
    juce::String notAFile (const juce::File& file)
    {
        struct stat status {};
        if (::stat (file.getFullPathName().toRawUTF8(), &status) != 0)
        {
            switch (errno)
            {
                case ENOENT:
                case ENOTDIR: return "no such file";
                case ELOOP: return "cannot be reached: too many levels of symbolic links";
                case EACCES: return "cannot be reached (no permission to its folder)";
                default: return "cannot be reached (" + juce::String (std::strerror (errno)) + ")";
            }
        }
        if (S_ISDIR (status.st_mode))
            return "a folder, not an audio file";
        const char* kind = S_ISCHR (status.st_mode)    ? "a character device"
                           : S_ISBLK (status.st_mode)  ? "a block device"
                           : S_ISFIFO (status.st_mode) ? "a FIFO (named pipe)"
                           : S_ISSOCK (status.st_mode) ? "a socket"
                                                       : nullptr;
        if (kind != nullptr)
            return juce::String ("not a regular file: it is ") + kind;
        if (status.st_size > 0)
            return {};
        struct statfs system {};
        if (::statfs (file.getFullPathName().toRawUTF8(), &system) == 0 && system.f_type == PROC_SUPER_MAGIC)
            return "not a regular file: it is one of the kernel's /proc files, made up as it is read";
        return "holds no audio (the file is empty)";
    }

    /** A length as the user reads it, in hours or, under one, minutes. */
    juce::String duration (std::int64_t samples, double sampleRate)
    {
        const double seconds = double (samples) / sampleRate;
        return seconds >= 3600.0 ? juce::String (seconds / 3600.0, 1) + " hours"
                                 : juce::String (seconds / 60.0, 1) + " minutes";
    }
} // namespace

//==============================================================================
std::optional<std::uint32_t> HostOrder::stemFormat() const
{
    if (stemIndex < 0)
        return std::nullopt;
    return (std::uint32_t (stemIndex) << 16) | std::uint32_t (fileChannel.size());
}

HostOrder HostOrder::forFileChannels (int numChannels)
{
    HostOrder order;
    order.fileChannel.resize (size_t (std::max (numChannels, 0)));
    std::iota (order.fileChannel.begin(), order.fileChannel.end(), 0);

    // The host's stem of the file's layout, channel for channel by name.
    const auto file = ChannelLayout::forCount (numChannels);
    int rows = 0;
    const auto* table = detail::stemTable (rows);
    for (int r = 0; r < rows; ++r)
    {
        if (file.name != table[r].name)
            continue;
        if (auto fileChannel = stemOrder (table[r].channels, file.channelNames))
        {
            order.stemIndex = table[r].stemIndex;
            order.fileChannel = std::move (*fileChannel);
        }
        break;
    }
    return order;
}

HostOrder HostOrder::forSpeakerMask (std::uint32_t mask, int numChannels)
{
    if (mask == 0)
        return forFileChannels (numChannels);

    HostOrder order;
    order.fileChannel.resize (size_t (std::max (numChannels, 0)));
    std::iota (order.fileChannel.begin(), order.fileChannel.end(), 0);
    const auto speakers = speakerNames (mask);
    if (speakers.isEmpty() || speakers.size() != numChannels)
        return order;

    // The stem with the same speakers, each host channel reading the file
    // channel of its speaker.
    int rows = 0;
    const auto* table = detail::stemTable (rows);
    for (int r = 0; r < rows; ++r)
        if (auto fileChannel = stemOrder (table[r].channels, speakers))
        {
            order.stemIndex = table[r].stemIndex;
            order.fileChannel = std::move (*fileChannel);
            break;
        }
    return order;
}

HostOrder HostOrder::forAmbisonics (int numChannels)
{
    // The host's ambisonic stems, first to seventh order.
    constexpr int stems[] = { 14, 18, 19, 31, 32, 33, 34 };
    HostOrder order;
    order.fileChannel.resize (size_t (std::max (numChannels, 0)));
    std::iota (order.fileChannel.begin(), order.fileChannel.end(), 0);
    for (int n = 1; n <= int (std::size (stems)); ++n)
        if ((n + 1) * (n + 1) == numChannels)
            order.stemIndex = stems[n - 1];
    return order;
}

//==============================================================================
bool ClipAudio::read (float* const* dst, std::int64_t start, int n)
{
    const std::lock_guard<std::mutex> hold (readLock);
    const int channels = numChannels();
    for (int h = 0; h < channels; ++h)
        std::fill_n (dst[h], n, 0.0f);

    // Only the part inside the clip is read; the rest stays silent.
    const std::int64_t from = std::max<std::int64_t> (start, 0);
    const std::int64_t to = std::min<std::int64_t> (start + n, samples);
    if (to <= from)
        return true;
    try
    {
        fileChannels.resize (size_t (channels));
        for (int h = 0; h < channels; ++h)
            fileChannels[size_t (order.fileChannel[size_t (h)])] = dst[h] + (from - start);

        const auto began = std::chrono::steady_clock::now();
        juce::String why;
        const bool done = readFileOrder (fileChannels.data(), from, int (to - from), why);
        decodeNanos += std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - began)
                           .count();
        if (! done)
            failure = why.isNotEmpty() ? why : juce::String ("the source did not deliver");
        return done;
    }
    catch (const std::bad_alloc&)
    {
        // A pass's thread ends with the failure instead of the process.
        failure = "ran out of memory reading it";
        return false;
    }
}

juce::String ClipAudio::readFailure() const
{
    const std::lock_guard<std::mutex> hold (readLock);
    return failure;
}

std::unique_ptr<ClipAudio> openAudioFile (const juce::File& file, juce::String& error)
{
    // Before anything takes the name apart: JUCE's own copies of a name it
    // cannot hold run past their end (FileArgument.h).
    if (! holdsWhole (file.getFullPathName().toStdString()))
    {
        error = nameNotHeld;
        return nullptr;
    }
    if (error = notAFile (file); error.isNotEmpty())
        return nullptr;
    if (! file.hasReadAccess())
    {
        error = "cannot be read (no permission)";
        return nullptr;
    }

    try
    {
        auto reader = openAudioFileReader (file, error);
        if (reader == nullptr)
            return nullptr;
        if (reader->length() < 0)
        {
            error = "damaged: its header gives a negative length";
            return nullptr;
        }
        if (reader->length() == 0)
        {
            error = "holds no audio";
            return nullptr;
        }
        // Refused here, naming the file, rather than by the plug-in once its
        // pass has begun, which cannot name it.
        if (reader->length() > CapturedAudio::maxSamples)
        {
            error = "its length, " + juce::String (reader->length()) + " samples ("
                    + duration (reader->length(), reader->sampleRate()) + "), is longer than the plug-in can capture at "
                    + juce::String (std::llround (reader->sampleRate())) + " Hz ("
                    + juce::String (CapturedAudio::maxSamples) + " samples, "
                    + duration (CapturedAudio::maxSamples, reader->sampleRate()) + ")";
            return nullptr;
        }
        return std::make_unique<FileClip> (file, std::move (reader));
    }
    catch (const std::bad_alloc&)
    {
        error = "ran out of memory opening it";
        return nullptr;
    }
}

std::unique_ptr<ClipAudio> memoryClip (juce::AudioBuffer<float> audio, double sampleRate, juce::String name)
{
    return std::make_unique<MemoryClip> (std::move (audio), sampleRate, std::move (name));
}

} // namespace kvr::host
