// Ogg Vorbis through libvorbisfile, whose reads say when the stream has a hole
// or ends early (see AudioFileReader.h). The length libvorbisfile gives is the
// last page's claim; before the host announces the clip, the packets' block
// sizes say what the stream really holds, at the cost of reading its pages
// once, without decoding them.

#include "host/app/AudioFileCodecs.h"

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace kvr::host::detail
{
namespace
{
    /** What libvorbisfile's codes mean to a user. */
    juce::String describe (long code)
    {
        switch (code)
        {
            case OV_HOLE: return "the stream is interrupted there (pages missing or corrupt)";
            case OV_EREAD: return "the file could not be read there";
            case OV_EFAULT: return "the decoder failed there (its state is corrupt)";
            case OV_EIMPL: return "the stream uses a feature the decoder does not have";
            case OV_EINVAL: return "the decoder was handed what it cannot use there";
            case OV_ENOTVORBIS: return "a part of the stream there is not Vorbis";
            case OV_EBADHEADER: return "a header of the stream there is corrupt";
            case OV_EVERSION: return "a part of the stream there is of a Vorbis version the decoder does not read";
            case OV_ENOTAUDIO: return "a packet there is not audio";
            case OV_EBADPACKET: return "a packet there is corrupt";
            case OV_EBADLINK: return "a section of the stream there is corrupt (its link is invalid)";
            case OV_ENOSEEK: return "the stream cannot be searched";
            default: return "the decoder stopped with error " + juce::String (code);
        }
    }

    /** What a link of a chained stream (or the one stream) holds: the
        samples its packets decode to, less those its first page trims off,
        found from the packets' block sizes without decoding them; whether
        its last page ends the stream; and where pages of it are missing or
        corrupt, which libvorbisfile passes over without a word when they
        are its first audio page (the stream then seems to start later) or
        its last (it then seems to end earlier). */
    struct LinkWalk
    {
        std::int64_t held = 0;
        bool closed = false;
        std::optional<std::int64_t> brokenAt;   // pages missing or corrupt after that many of its samples
        std::optional<std::int64_t> misplacedAt;   // a page whose position the samples before it do not bear out
        bool lostEnd = false;                   // bytes that are no page follow its last page, which does not end it
        bool streamAfter = false;               // another stream begins after it ends, which libvorbisfile left out
        std::int64_t firstPage = 0;   // what libvorbisfile hands out of it up to the end of its first page of audio
        std::int64_t untrimmed = 0;   // of what that page's position trims off its start, what libvorbis hands out
    };

    /** The reason for a stream of a chain that cannot be opened, at where it
        would begin. */
    juce::String unopenedStream (std::int64_t at, double rate)
    {
        return "damaged at " + seconds (at, rate)
               + ": the stream that begins there cannot be opened (its headers are missing or corrupt)";
    }

    LinkWalk walkLink (juce::FileInputStream& in, const OggVorbis_File& vf, int link)
    {
        LinkWalk result;
        const auto serial = vf.serialnos[link];
        auto* info = &vf.vi[link];
        ogg_sync_state sync;
        ogg_stream_state stream;
        ogg_sync_init (&sync);
        ogg_stream_init (&stream, int (serial));
        std::int64_t decoded = 0, trimmed = 0;
        long lastBlock = -1;
        std::int64_t lastPacket = 0;   // the samples the last packet completed
        bool started = false;     // the first page with a position after audio has been met:
        std::int64_t offset = 0;  // its position less the samples decoded up to it
        bool skipped = false;   // bytes that are no page since the last page of the link
        // From the link's first page, so that its pages' sequence numbers
        // show a page lost after its headers. The next link's start bounds
        // a link; the last one runs to the end of the file (libvorbisfile's
        // last offset is where its last page starts).
        auto left = link + 1 < vf.links ? std::int64_t (vf.offsets[link + 1] - vf.offsets[link])
                                        : std::numeric_limits<std::int64_t>::max();
        in.setPosition (vf.offsets[link]);
        for (ogg_page page;;)
        {
            const int found = ogg_sync_pageout (&sync, &page);
            if (found == 0)
            {
                constexpr int chunk = 1 << 16;
                auto* into = ogg_sync_buffer (&sync, chunk);
                const int got = left > 0 && into != nullptr ? in.read (into, int (std::min<std::int64_t> (left, chunk))) : 0;
                if (got <= 0)
                    break;
                ogg_sync_wrote (&sync, got);
                left -= got;
                continue;
            }
            skipped = skipped || found < 0;
            // Streams multiplexed with this one begin before it; one that
            // begins after it has ended is a link of the chain.
            if (found > 0 && result.closed && ogg_page_bos (&page) != 0 && ogg_page_serialno (&page) != serial)
                result.streamAfter = true;
            if (found < 0 || ogg_page_serialno (&page) != serial || ogg_stream_pagein (&stream, &page) != 0)
                continue;
            skipped = false;
            ogg_packet packet;
            for (int out; (out = ogg_stream_packetout (&stream, &packet)) != 0;)
            {
                if (out < 0 && ! result.brokenAt)
                    result.brokenAt = std::max<std::int64_t> (decoded - trimmed, 0);
                // Headers are not audio; nor is a hole.
                const long block = out > 0 ? vorbis_packet_blocksize (info, &packet) : -1;
                if (block < 0)
                    continue;
                // Each packet after the first completes the overlap of its
                // window with the one before.
                lastPacket = lastBlock >= 0 ? (lastBlock + block) >> 2 : 0;
                decoded += lastPacket;
                lastBlock = block;
            }
            // The first page of audio with a position says how many of the
            // samples decoded so far lie before the stream's start, as the
            // decoder trims them, or how far into a longer stream it starts.
            // Every page after it that ends a packet says the same, but the
            // last, whose position may trim the end, within its last packet
            // (the decoder trims no more). libvorbisfile believes each: a
            // stream's start and length from the first and the last, where a
            // seek lands from those between, and how much of the last packet
            // to trim from the one before the last.
            if (const auto position = ogg_page_granulepos (&page); lastBlock >= 0 && position >= 0)
            {
                const bool last = ogg_page_eos (&page) != 0;
                if (! started)
                {
                    started = true;
                    trimmed = std::max<std::int64_t> (decoded - position, 0);
                    offset = position - decoded;
                    // libvorbis trims a start from the samples it has not
                    // handed out yet, which libvorbisfile's reads leave to
                    // the page's last packet, and no more; a page that also
                    // ends the stream trims its end instead.
                    result.untrimmed = last ? 0 : trimmed - std::min (trimmed, lastPacket);
                    result.firstPage = decoded - trimmed + result.untrimmed;
                }
                else if ((last ? offset - (position - decoded) > lastPacket : position - decoded != offset)
                         && ! result.brokenAt && ! result.misplacedAt)
                {
                    result.misplacedAt = std::max<std::int64_t> (decoded - trimmed, 0);
                }
            }
            result.closed = ogg_page_eos (&page) != 0;
        }
        ogg_stream_clear (&stream);
        ogg_sync_clear (&sync);
        result.held = decoded - trimmed;
        // A file cut short ends inside a page, which is no page lost; a
        // link that another follows was not cut.
        result.lostEnd = ! result.closed && (skipped || link + 1 < vf.links);
        return result;
    }

    //==========================================================================
    // A chain whose later stream has damaged headers does not open at all
    // (libvorbisfile checks every stream's headers): the streams before it
    // are opened alone to say where it is.

    /** The first bytes of a file, up to a limit, as libvorbisfile reads a
        file. */
    struct Prefix
    {
        std::FILE* file = nullptr;
        std::int64_t limit = 0;

        static size_t read (void* into, size_t size, size_t count, void* self)
        {
            auto& p = *static_cast<Prefix*> (self);
            const auto at = ::ftello (p.file);
            if (at < 0 || size == 0)
                return 0;
            const auto left = std::max<std::int64_t> (p.limit - at, 0);
            return std::fread (into, size, std::min<std::int64_t> (std::int64_t (count), left / std::int64_t (size)), p.file);
        }
        static int seek (void* self, ogg_int64_t offset, int whence)
        {
            auto& p = *static_cast<Prefix*> (self);
            return ::fseeko (p.file, off_t (whence == SEEK_END ? p.limit + offset : offset), whence == SEEK_CUR ? SEEK_CUR : SEEK_SET);
        }
        static long tell (void* self) { return long (::ftello (static_cast<Prefix*> (self)->file)); }
    };

    /** The headers of one stream of a chain, read as they arrive. */
    struct StreamHeaders
    {
        explicit StreamHeaders (long serial)
        {
            ogg_stream_init (&stream, int (serial));
            vorbis_info_init (&info);
            vorbis_comment_init (&comment);
        }
        ~StreamHeaders()
        {
            vorbis_comment_clear (&comment);
            vorbis_info_clear (&info);
            ogg_stream_clear (&stream);
        }
        StreamHeaders (const StreamHeaders&) = delete;
        StreamHeaders& operator= (const StreamHeaders&) = delete;

        /** Takes a page of the stream: false once its headers are known not
            to be whole (a page it cannot take or a hole before the third, a
            header that does not decode). Only a stream that starts as Vorbis
            does, or whose start is lost, is judged. */
        bool take (ogg_page& page)
        {
            if (headers == 3 || broken || other)
                return ! broken;
            ogg_packet packet;
            broken = ogg_stream_pagein (&stream, &page) != 0;   // another version of Ogg's
            for (int out; ! broken && headers < 3 && (out = ogg_stream_packetout (&stream, &packet)) != 0;)
            {
                // A hole leaves the packet unset.
                if (out < 0)
                    broken = true;
                else if (headers == 0 && vorbis_synthesis_idheader (&packet) == 0)
                    other = true;
                else if (vorbis_synthesis_headerin (&info, &comment, &packet) != 0)
                    broken = true;
                else
                    ++headers;
                if (other)
                    break;
            }
            return ! broken;
        }

        /** Whether the stream began as Vorbis and its headers are not all
            there (its last page came before the third). */
        bool unfinished() const { return headers > 0 && headers < 3; }

        ogg_stream_state stream;
        vorbis_info info;
        vorbis_comment comment;
        int headers = 0;
        bool broken = false;
        bool other = false;   // it starts as another codec does
    };

    /** Which streams of a chain have headers damaged or missing. */
    struct HeaderDamage
    {
        // The first after the chain's first group of streams: where it
        // begins, its first page, or the end of the page before one that
        // belongs to no stream begun.
        std::optional<std::int64_t> laterStream;
        bool firstGroup = false;   // one of the first group's
    };

    /** Which streams of a chain have headers damaged or missing, in one pass
        over the pages, headers alone decoded. */
    HeaderDamage damagedHeaders (std::FILE* f)
    {
        struct Begun
        {
            std::unique_ptr<StreamHeaders> headers;
            std::int64_t start;   // its first page's offset
            bool later;           // it begins after the first group's
        };
        ogg_sync_state sync;
        ogg_sync_init (&sync);
        std::vector<Begun> streams;
        std::optional<std::int64_t> damaged;
        bool firstGroup = true;   // only the first group's beginning pages met so far
        std::int64_t consumed = 0, lastEnd = 0;
        std::rewind (f);
        for (ogg_page page; ! damaged;)
        {
            const long step = ogg_sync_pageseek (&sync, &page);
            if (step == 0)
            {
                auto* into = ogg_sync_buffer (&sync, 1 << 16);
                const auto got = into != nullptr ? std::fread (into, 1, 1 << 16, f) : 0;
                if (got == 0)
                    break;
                ogg_sync_wrote (&sync, long (got));
                continue;
            }
            const auto start = consumed;
            consumed += std::abs (step);
            if (step < 0)
                continue;   // bytes that are no page
            const long serial = ogg_page_serialno (&page);
            // The latest stream of that serial number: a chain may repeat one.
            auto found = std::find_if (streams.rbegin(), streams.rend(),
                                       [serial] (const Begun& s) { return s.headers->stream.serialno == serial; })
                             .base();
            found = found == streams.begin() ? streams.end() : std::prev (found);
            firstGroup = firstGroup && ogg_page_bos (&page) != 0;
            if (ogg_page_bos (&page) != 0)
            {
                streams.push_back ({ std::make_unique<StreamHeaders> (serial), start, ! firstGroup });
                found = std::prev (streams.end());
            }
            else if (found == streams.end())
            {
                damaged = lastEnd;   // a stream whose first page is lost
                break;
            }
            if (! found->headers->take (page) && found->later)
                damaged = found->start;
            lastEnd = consumed;
        }
        HeaderDamage result;
        for (const auto& s : streams)
        {
            const bool whole = ! s.headers->broken && ! s.headers->unfinished();
            if (! damaged && s.later && ! whole)
                damaged = s.start;
            result.firstGroup = result.firstGroup || (! s.later && ! whole);
        }
        ogg_sync_clear (&sync);
        result.laterStream = damaged;
        return result;
    }

    /** Why a chain whose later stream (from where) has damaged headers is
        refused: where that stream begins, from the streams before it
        opened alone; empty when they do not open. libvorbisfile opens no
        file with such a stream and says only what it met, and leaks as it
        fails, so it is not asked to. */
    juce::String brokenChain (std::FILE* f, std::int64_t where)
    {
        Prefix prefix { f, where };
        OggVorbis_File vf;
        std::rewind (f);   // libvorbisfile starts where the file stands
        if (ov_open_callbacks (&prefix, &vf, nullptr, 0, { Prefix::read, Prefix::seek, nullptr, Prefix::tell }) != 0)
            return {};
        juce::String why;
        const auto* info = ov_info (&vf, -1);
        if (const auto held = ov_pcm_total (&vf, -1); info != nullptr && info->rate > 0 && held >= 0)
            why = unopenedStream (std::int64_t (held), double (info->rate));
        ov_clear (&vf);
        return why;
    }

    /** Where a link of the chain begins, and how its positions run. */
    struct LinkStart
    {
        std::int64_t at = 0;          // its first sample's position in the clip
        std::int64_t counted = 0;     // the same as libvorbisfile counts, each link as long as its last page claims
        std::int64_t firstPage = 0;   // its samples up to the end of its first page of audio
        std::int64_t untrimmed = 0;   // how far its samples after that page lie past libvorbisfile's count
    };

    // libvorbisfile's sample seek lands early, by up to a page, in a first
    // link whose positions start past 0 (a stream cut from a longer one):
    // as it decodes forward to the sample it takes that link's page
    // positions for its own count, which starts at the link's start
    // (vorbisfile.c subtracts a link's start only for the links after the
    // first). In a later link of a chain whose links' block sizes differ it
    // sizes the overlap to decode before the sample by the first link's, and
    // a read from there differs from the same samples read in order. Its page
    // seek counts right in every link, so there a seek lands on the page
    // before the position and decodes forward, counting the samples itself;
    // a position on a link's first page of audio is decoded from the link's
    // start, as a read in order decodes it. Decoding forward costs about as
    // much again as the read of a block after it, so one stream whose
    // positions start at 0 keeps libvorbisfile's seek, which passes over
    // the packets before the sample without decoding them.
    //
    // A link whose first page trims more of its start than the page's last
    // packet holds is read as libvorbis decodes it in order: it trims that
    // packet's samples alone, so the samples after the page lie that much
    // further on than the page positions count, and the link is as much
    // longer than its last page claims.
    class VorbisFile final : public AudioFileReader
    {
    public:
        /** vf: opened, seekable, with a rate a session holds; starts: one
            per link, in order, the first at 0. */
        VorbisFile (std::unique_ptr<OggVorbis_File> opened, int channels, std::int64_t length, juce::String warning,
                    std::vector<LinkStart> linkStarts)
            : AudioFileReader (double (ov_info (opened.get(), -1)->rate), channels, length, std::move (warning)),
              vf (std::move (opened)), starts (std::move (linkStarts)),
              ownSeekCounts (vf->links == 1 && vf->pcmlengths[0] == 0 && ! starts.empty() && starts.front().untrimmed == 0)
        {
        }

        ~VorbisFile() override { ov_clear (vf.get()); }

        bool read (float* const* out, std::int64_t start, int n, juce::String& why) override
        {
            if (start != position && ! seek (start, why))
                return false;
            return decode (out, n, why);
        }

    private:
        /** Leaves the decoder where its next sample is start's. */
        bool seek (std::int64_t start, juce::String& why)
        {
            const auto lost = [&] (long code) {
                return fail ("damaged: no audio found at " + seconds (start, sampleRate()) + ": " + describe (code), why);
            };
            if (ownSeekCounts)
            {
                if (const auto sought = ov_pcm_seek (vf.get(), start); sought != 0)
                    return lost (sought);
                position = start;
                return true;
            }
            const auto link = std::prev (std::upper_bound (starts.begin(), starts.end(), start,
                                                           [] (std::int64_t at, const LinkStart& s) { return at < s.at; }));
            const bool fromLinkStart = start - link->at <= link->firstPage;
            const auto past = fromLinkStart ? 0 : link->untrimmed;   // the clip's positions less libvorbisfile's
            const auto from = fromLinkStart ? link->at : start;
            if (const auto sought = ov_pcm_seek_page (vf.get(), from - past - link->at + link->counted); sought != 0)
                return lost (sought);
            // libvorbisfile checks that the page it lands on comes before the
            // position, but not always that it is of the link.
            const auto landed = std::int64_t (ov_pcm_tell (vf.get())) + past - link->counted + link->at;
            if (landed < link->at + past || landed > from || (fromLinkStart && landed != link->at))
                return lost (OV_EFAULT);
            position = landed;
            return decode (nullptr, start - position, why);
        }

        /** The next n samples into out, or passed over when out is null. */
        bool decode (float* const* out, std::int64_t n, juce::String& why)
        {
            for (std::int64_t done = 0; done < n;)
            {
                float** pcm = nullptr;
                int link = 0;
                const long got = ov_read_float (vf.get(), &pcm, int (std::min<std::int64_t> (n - done, 1 << 16)), &link);
                if (got < 0)
                    return fail ("damaged at " + seconds (position, sampleRate()) + ": " + describe (got), why);
                if (got == 0)
                    return fail ("damaged: its audio ends at " + seconds (position, sampleRate()) + ", short of the "
                                     + seconds (length(), sampleRate()) + " it announces",
                                 why);
                if (const auto* info = ov_info (vf.get(), link); info == nullptr || info->channels != numChannels())
                    return fail ("damaged at " + seconds (position, sampleRate()) + ": its channel count changes there",
                                 why);
                if (out != nullptr)
                    for (int c = 0; c < numChannels(); ++c)
                        std::copy_n (pcm[c], got, out[c] + done);
                done += got;
                position += got;
            }
            return true;
        }

        // After a failure the decoder's position is unknown: the next read seeks.
        bool fail (const juce::String& reason, juce::String& why)
        {
            why = reason;
            position = -1;
            return false;
        }

        std::unique_ptr<OggVorbis_File> vf;
        std::vector<LinkStart> starts;
        bool ownSeekCounts;          // libvorbisfile's sample seek lands where it is asked to
        std::int64_t position = 0;   // where the next ov_read_float starts; -1 unknown
    };
} // namespace

std::unique_ptr<AudioFileReader> openVorbisFile (const juce::File& file, juce::String& error)
{
    auto vf = std::make_unique<OggVorbis_File>();
    // Opened here, so that a file the system will not open (too many files
    // open, say) is not taken for a damaged one.
    auto* f = std::fopen (file.getFullPathName().toRawUTF8(), "rb");
    if (f == nullptr)
    {
        error = "cannot be read (" + juce::String (std::strerror (errno)) + ")";
        return nullptr;
    }
    const auto headerDamage = damagedHeaders (f);
    if (headerDamage.laterStream)
        error = brokenChain (f, *headerDamage.laterStream);
    std::rewind (f);
    if (error.isNotEmpty() || ov_open (f, vf.get(), nullptr, 0) != 0)
    {
        if (error.isEmpty())
            error = headerDamage.firstGroup ? unopenedStream (0, 1.0)   // its start, at any rate
                                            : "damaged, or not an Ogg Vorbis file KELVARO reads";
        std::fclose (f);   // not libvorbisfile's until it opened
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
    const double rate = double (info->rate);

    // Each link (a stream of a chain) plays as long as its last page claims,
    // or as its packets hold when they hold less.
    std::int64_t length = 0, claimed = 0, counted = 0;
    bool closed = true;
    std::vector<LinkStart> starts;
    juce::FileInputStream in (file);
    if (! in.openedOk())
        error = "cannot be read (" + in.getStatus().getErrorMessage() + ")";
    for (int link = 0; link < vf->links && error.isEmpty(); ++link)
    {
        if (const auto* linkInfo = ov_info (vf.get(), link); linkInfo != nullptr && linkInfo->rate != info->rate)
        {
            error = "its sample rate changes at " + seconds (length, rate) + ", from " + hertz (rate) + " to "
                    + hertz (double (linkInfo->rate)) + ", and a clip plays at one rate";
            break;
        }
        const auto walked = walkLink (in, *vf, link);
        const auto claims = std::int64_t (ov_pcm_total (vf.get(), link));
        // Packets after a hole are audio the stream holds, past its claim
        // too (a stream of the same serial number appended to it).
        if (walked.brokenAt && *walked.brokenAt < std::max (claims, walked.held))
        {
            error = "damaged at " + seconds (length + *walked.brokenAt, rate) + ": " + describe (OV_HOLE);
            break;
        }
        if (walked.misplacedAt)
        {
            error = "damaged at " + seconds (length + *walked.misplacedAt, rate)
                    + ": a page there gives a position that the audio before it does not bear out";
            break;
        }
        // libvorbisfile finds a chain's streams from the file's last page:
        // when that page is this stream's, as a page of it written after
        // another stream began makes it, the whole file is taken for this
        // stream and the other is not played. The other begins after this
        // stream's audio, whatever this one's last page claims.
        if (walked.streamAfter)
        {
            error = unopenedStream (length + walked.held, rate);
            break;
        }
        if (walked.lostEnd)
        {
            error = "damaged at " + seconds (length + std::min (claims, walked.held), rate) + ": " + describe (OV_HOLE);
            break;
        }
        starts.push_back ({ length, counted, walked.firstPage, walked.untrimmed });
        length += std::min (claims, walked.held) + walked.untrimmed;
        claimed += claims + walked.untrimmed;
        counted += claims;
        closed = walked.closed;
    }
    if (error.isEmpty() && claimed > 0 && length == 0)
        error = "damaged: its last page claims " + seconds (claimed, rate) + " of audio but the file holds none";
    if (error.isNotEmpty())
    {
        ov_clear (vf.get());
        return nullptr;
    }
    juce::String warning;
    if (claimed > length)
    {
        const auto [claims, holds] = lengths (claimed, length, rate);
        warning = "its last page claims " + claims + " of audio but the file holds " + holds
                  + ": read to the end of the file";
    }
    else if (! closed)
    {
        warning = "it ends early, at " + seconds (length, rate)
                  + ", without the mark that ends a stream (the file was cut short): read to there";
    }
    return std::make_unique<VorbisFile> (std::move (vf), channels, length, warning, std::move (starts));
}

} // namespace kvr::host::detail
