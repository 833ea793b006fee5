// How kvr-host reads audio files: a rate a session cannot hold is refused
// before decoding; a header that claims more audio than the file holds is
// read to the end of the file with a warning; a damaged stream, or a file cut
// short while it is read, is refused as damaged, saying where. The files are
// written here from seeded music and damaged byte by byte; clips are opened
// in-process as kvr-host opens them, and the program itself is run on a few.

#include "engine/capture/ChannelLayout.h"
#include "host/app/AudioFileCodecs.h"
#include "host/app/ClipAudio.h"
#include "tests/host/support/HeaderBytes.h"
#include "tests/host/support/HostRun.h"
#include "tests/support/FewDescriptors.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using kvr::host::ClipAudio;
using json = nlohmann::json;
using kvr::test::FileFormat;
using kvr::test::runHost;

using kvr::test::rate;
const FileFormat wav16 { "WAV 16-bit", ".wav", 16 };
const FileFormat aiff16 { "AIFF 16-bit", ".aiff", 16 };
const FileFormat flac16 { "FLAC 16-bit", ".flac", 16 };
const FileFormat flac24 { "FLAC 24-bit", ".flac", 24 };
const FileFormat ogg { "Ogg Vorbis", ".ogg", 16, 8 };

//==============================================================================
// The bytes of a file, and the fields the cases damage.

size_t findChunk (const juce::MemoryBlock& bytes, const char* id)
{
    const auto* data = static_cast<const char*> (bytes.getData());
    const auto at = size_t (std::search (data, data + bytes.getSize(), id, id + 4) - data);
    EXPECT_LT (at, bytes.getSize()) << id;
    return at;
}

void putLE32 (juce::MemoryBlock& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t (i)] = char (value >> (8 * i));
}

void putBE32 (juce::MemoryBlock& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t (i)] = char (value >> (24 - 8 * i));
}

/** An AIFF rate: an 80-bit extended float, whole numbers only. */
void putAiffRate (juce::MemoryBlock& bytes, size_t at, uint32_t hz)
{
    int e = 31;
    while ((hz >> e) == 0)
        --e;
    const int exponent = 16383 + e;
    const uint64_t mantissa = uint64_t (hz) << (63 - e);
    bytes[at] = char (exponent >> 8);
    bytes[at + 1] = char (exponent);
    for (int i = 0; i < 8; ++i)
        bytes[at + 2 + size_t (i)] = char (mantissa >> (56 - 8 * i));
}

/** FLAC's STREAMINFO rate: 20 bits after the block and frame sizes. */
void putFlacRate (juce::MemoryBlock& bytes, uint32_t hz)
{
    const size_t at = 4 + 4 + 10;   // "fLaC", the block's header, the sizes
    bytes[at] = char (hz >> 12);
    bytes[at + 1] = char (hz >> 4);
    bytes[at + 2] = char ((uint8_t (bytes[at + 2]) & 0x0F) | ((hz & 0x0F) << 4));
}

/** Seeded noise over [from, to) of the file's bytes, as fractions of it. */
void overwrite (juce::MemoryBlock& bytes, double from, double to)
{
    kvr::test::Rng rng (11);
    for (auto i = size_t (from * double (bytes.getSize())); i < size_t (to * double (bytes.getSize())); ++i)
        bytes[i] = char (rng.next());
}

//==============================================================================
class AudioFileReading : public ::testing::Test
{
protected:
    juce::File file (const juce::String& name) const { return home.base().getChildFile (name); }

    /** The bytes as a file of that name, opened as a clip is: null, with
        the reason in error, when refused. */
    std::unique_ptr<kvr::host::ClipAudio> opened (const juce::String& name, const kvr::test::bytes::Bytes& data,
                                                  juce::String& error) const
    {
        const auto f = file (name);
        EXPECT_TRUE (kvr::test::bytes::write (f, data));
        return kvr::host::openAudioFile (f, error);
    }

    /** Whether a refusal was expected; if so, that the clip was refused
        with that reason (or, unless whole, one that starts with it). */
    static bool refusedAsExpected (const std::unique_ptr<kvr::host::ClipAudio>& clip, const juce::String& error,
                                   const char* refusal, bool whole = true)
    {
        if (refusal == nullptr)
            return false;
        EXPECT_EQ (clip.get(), nullptr);
        if (whole)
            EXPECT_EQ (error, refusal);
        else
            EXPECT_TRUE (error.startsWith (refusal)) << error;
        return true;
    }

    /** Seeded stereo music of that many seconds, as written to a file of that
        format. */
    juce::File written (const juce::String& name, double seconds, const FileFormat& format = wav16)
    {
        const auto f = file (name + format.extension);
        EXPECT_TRUE (kvr::test::writeAudio (f, music (seconds), rate, format)) << format.name;
        return f;
    }

    static juce::AudioBuffer<float> music (double seconds)
    {
        auto audio = kvr::test::makeMusic (int64_t (seconds * rate), 2, rate, 5);
        audio.applyGain (0.8f);
        return audio;
    }

    /** Seeded music of 2 s written in that format, its bytes changed, then
        opened as a clip is: null, with the reason in error, when refused.
        intact: what the file held before the change. */
    std::unique_ptr<ClipAudio> openedChanged (const juce::String& name, const FileFormat& format,
                                              const std::function<void (std::string&)>& changeBytes,
                                              juce::AudioBuffer<float>& intact, juce::String& error)
    {
        const auto f = written (name, 2.0, format);
        intact = kvr::test::readAudio (f);
        juce::MemoryBlock original;
        EXPECT_TRUE (f.loadFileAsData (original));
        kvr::test::bytes::Bytes changed;
        changed.data.assign (static_cast<const char*> (original.getData()), original.getSize());
        changeBytes (changed.data);
        return opened (name + format.extension, changed, error);
    }

    static void change (const juce::File& f, const std::function<void (juce::MemoryBlock&)>& damage)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (f.loadFileAsData (bytes));
        damage (bytes);
        ASSERT_TRUE (f.replaceWithData (bytes.getData(), bytes.getSize()));
    }

    kvr::test::TempHome home;
};

/** A clip read whole, block by block as a pass reads it, up to the first
    block that fails. */
struct WholeRead
{
    bool complete = true;
    juce::String failure;
    juce::AudioBuffer<float> audio;
};

WholeRead readWhole (ClipAudio& clip, int block = 4096)
{
    WholeRead result;
    result.audio.setSize (clip.numChannels(), int (clip.length()));
    std::vector<float*> at (size_t (clip.numChannels()));
    for (int64_t start = 0; start < clip.length(); start += block)
    {
        for (int c = 0; c < clip.numChannels(); ++c)
            at[size_t (c)] = result.audio.getWritePointer (c, int (start));
        if (! clip.read (at.data(), start, int (std::min<int64_t> (block, clip.length() - start))))
        {
            result.complete = false;
            result.failure = clip.readFailure();
            break;
        }
    }
    return result;
}

/** The first "at 1.234 s" in a reason, in seconds; -1 when it says none. */
double whereItBroke (const juce::String& reason)
{
    std::smatch match;
    const auto text = reason.toStdString();
    return std::regex_search (text, match, std::regex ("at (-?[0-9.]+) s")) ? std::stod (match[1]) : -1.0;
}

/** The largest difference between two buffers of one shape. */
float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    EXPECT_EQ (a.getNumChannels(), b.getNumChannels());
    EXPECT_EQ (a.getNumSamples(), b.getNumSamples());
    float largest = 0.0f;
    for (int c = 0; c < std::min (a.getNumChannels(), b.getNumChannels()); ++c)
        for (int i = 0; i < std::min (a.getNumSamples(), b.getNumSamples()); ++i)
            largest = std::max (largest, std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return largest;
}

//==============================================================================
TEST_F (AudioFileReading, RatesASessionCannotHoldAreRefusedBeforeDecoding)
{
    struct Case
    {
        const char* name;
        const FileFormat& format;
        uint32_t hz;
        bool held;
    };
    const Case cases[] = {
        { "1 GHz", wav16, 1000000000u, false },
        { "100 MHz", wav16, 100000000u, false },
        { "just over 768 kHz", wav16, 768001u, false },
        { "768 kHz", wav16, 768000u, true },
        { "44.1 kHz", wav16, 44100u, true },
        { "8 kHz", wav16, 8000u, true },
        { "just under 8 kHz", wav16, 7999u, false },
        { "AIFF at 1 MHz", aiff16, 1000000u, false },
        { "AIFF at 384 kHz", aiff16, 384000u, true },
        { "FLAC at 1 MHz", flac16, 1000000u, false },
        { "FLAC at 8 kHz", flac16, 8000u, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = written ("rate", 0.2, c.format);
        change (f, [&] (juce::MemoryBlock& bytes) {
            if (juce::String (c.format.extension) == ".wav")
            {
                const auto fmt = findChunk (bytes, "fmt ");
                putLE32 (bytes, fmt + 12, c.hz);
                putLE32 (bytes, fmt + 16, c.hz * 4);   // bytes a second: 16-bit stereo
            }
            else if (juce::String (c.format.extension) == ".aiff")
                putAiffRate (bytes, findChunk (bytes, "COMM") + 16, c.hz);
            else
                putFlacRate (bytes, c.hz);
        });

        juce::String error;
        const auto clip = kvr::host::openAudioFile (f, error);
        if (c.held)
        {
            ASSERT_NE (clip, nullptr) << error;
            EXPECT_EQ (clip->sampleRate(), double (c.hz));
            continue;
        }
        EXPECT_EQ (clip.get(), nullptr);
        EXPECT_EQ (error, "its sample rate, " + juce::String (c.hz)
                              + " Hz, lies outside what a host session holds (8000 Hz to 768000 Hz)");
    }
}

TEST_F (AudioFileReading, HeadersClaimingMoreThanTheFileHoldsReadToItsEndWithAWarning)
{
    const int64_t held = int64_t (rate);   // 1 s
    struct Case
    {
        const char* name;
        const FileFormat& format;
        std::function<void (juce::MemoryBlock&)> damage;
        const char* warning;
    };
    const Case cases[] = {
        { "WAV data chunk claiming 10 s", wav16,
          [] (juce::MemoryBlock& b) { putLE32 (b, findChunk (b, "data") + 4, uint32_t (10 * rate * 4)); },
          "its header claims 10.000 s of audio but the file holds 1.000 s: read to the end of the file" },
        { "WAV data size 0xFFFFFFFF", wav16, [] (juce::MemoryBlock& b) { putLE32 (b, findChunk (b, "data") + 4, 0xFFFFFFFFu); },
          "its data chunk gives no size (as a recording still being written leaves it): read to the end of the "
          "file, 1.000 s" },
        { "WAV data size 0", wav16, [] (juce::MemoryBlock& b) { putLE32 (b, findChunk (b, "data") + 4, 0); },
          "its data chunk gives no size (as a recording still being written leaves it): read to the end of the "
          "file, 1.000 s" },
        { "AIFF claiming 10 s", aiff16,
          [] (juce::MemoryBlock& b) {
              putBE32 (b, findChunk (b, "COMM") + 10, uint32_t (10 * rate));
              putBE32 (b, findChunk (b, "SSND") + 4, uint32_t (10 * rate * 4 + 8));
          },
          "its header claims 10.000 s of audio but the file holds 1.000 s: read to the end of the file" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = written ("long", 1.0, c.format);
        const auto intact = kvr::test::readAudio (f);
        change (f, c.damage);

        juce::String error;
        const auto clip = kvr::host::openAudioFile (f, error);
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->length(), held);
        EXPECT_EQ (clip->warning(), c.warning);
        const auto read = readWhole (*clip);
        EXPECT_TRUE (read.complete) << read.failure;
        EXPECT_EQ (largestDifference (read.audio, intact), 0.0f) << "exactly what the file holds";
    }
}

TEST_F (AudioFileReading, DamagedOrShortenedStreamsAreRefusedWhereTheyBreak)
{
    constexpr double seconds = 2.0;
    enum class When
    {
        beforeOpening,
        whileReading   // between the header's reading and the samples'
    };
    struct Case
    {
        const char* name;
        const FileFormat& format;
        When when;
        std::function<void (const juce::File&)> damage;
        const char* says;
        double breaksAt;   // seconds, to within tolerance
        double tolerance;
    };
    const auto middle = [] (const juce::File& f) {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (f.loadFileAsData (bytes));
        overwrite (bytes, 0.45, 0.55);
        ASSERT_TRUE (f.replaceWithData (bytes.getData(), bytes.getSize()));
    };
    // Compressed streams spread their bytes about evenly over this music:
    // a cut at a fraction of the bytes breaks near that fraction of the time.
    const auto cutAt = [] (double fraction) {
        return [fraction] (const juce::File& f) {
            ASSERT_EQ (::truncate (f.getFullPathName().toRawUTF8(), off_t (double (f.getSize()) * fraction)), 0);
        };
    };
    // A 16-bit stereo WAV's samples start after JUCE's 44-byte header and its
    // reserve for a 64-bit header.
    const auto cutWavAtOneSecond = [] (const juce::File& f) {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (f.loadFileAsData (bytes));
        const auto samples = findChunk (bytes, "data") + 8;
        ASSERT_EQ (::truncate (f.getFullPathName().toRawUTF8(), off_t (samples + size_t (rate) * 4)), 0);
    };
    // A few bytes changed inside a frame: its headers stand, its checksum
    // fails as it is decoded.
    const auto frameSamples = [] (const juce::File& f) {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (f.loadFileAsData (bytes));
        for (auto i = size_t (0.5 * double (bytes.getSize())); i < size_t (0.5 * double (bytes.getSize())) + 8; ++i)
            bytes[i] = char (~uint8_t (bytes[i]));
        ASSERT_TRUE (f.replaceWithData (bytes.getData(), bytes.getSize()));
    };
    const Case cases[] = {
        // Frames lost from the middle of a FLAC stream are found from their
        // headers as it is opened; the rest as the stream is decoded.
        { "FLAC with 10 % of its middle overwritten", flac24, When::beforeOpening, middle, "damaged at ", 0.9, 0.2 },
        { "FLAC with a frame's samples changed", flac24, When::beforeOpening, frameSamples,
          "damaged at ", 1.0, 0.2 },
        { "Ogg Vorbis with 10 % of its middle overwritten", ogg, When::beforeOpening, middle, "damaged at ", 0.9, 0.2 },
        { "WAV cut short while read", wav16, When::whileReading, cutWavAtOneSecond,
          "cut short since it was opened: its audio now ends at 1.000 s of the 2.000 s it held", 1.0, 1e-9 },
        { "AIFF cut short while read", aiff16, When::whileReading, cutAt (0.5), "cut short since it was opened", 1.0,
          0.01 },
        { "FLAC cut short while read", flac24, When::whileReading, cutAt (0.5), "damaged", 1.0, 0.2 },
        { "Ogg Vorbis cut short while read", ogg, When::whileReading, cutAt (0.5), "damaged", 0.85, 0.25 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = written ("damaged", seconds, c.format);
        if (c.when == When::beforeOpening)
            c.damage (f);
        juce::String error;
        const auto clip = kvr::host::openAudioFile (f, error);
        juce::String failure = error;
        if (clip != nullptr)
        {
            EXPECT_NEAR (double (clip->length()), seconds * rate, 1.0) << "the length its header announces";
            if (c.when == When::whileReading)
                c.damage (f);
            const auto read = readWhole (*clip);
            EXPECT_FALSE (read.complete);
            failure = read.failure;
        }
        EXPECT_TRUE (failure.startsWith (c.says)) << failure;
        EXPECT_NEAR (whereItBroke (failure), c.breaksAt, c.tolerance) << failure;
        EXPECT_FALSE (std::regex_search (failure.toStdString(), std::regex ("\\(-?[0-9]+\\)")))
            << "a reason in words, not a library's code: " << failure;
    }
}

TEST_F (AudioFileReading, AFileCutShortWhileReadSaysWhereItNowEnds)
{
    // The read that meets the cut may begin past it: the reason gives where
    // the file ends, not where that read began.
    struct Case
    {
        const char* name;
        const FileFormat& format;
        double cutAt;      // seconds of samples left
        double readFrom;   // seconds
    };
    const Case cases[] = {
        { "WAV cut behind the read", wav16, 0.5, 1.5 },
        { "WAV cut inside the read", wav16, 1.5, 1.45 },
        { "AIFF cut behind the read", aiff16, 0.25, 1.75 },
        { "WAV cut to its header", wav16, 0.0, 1.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = written ("cut", 2.0, c.format);
        juce::MemoryBlock bytes;
        ASSERT_TRUE (f.loadFileAsData (bytes));
        const bool aiff = juce::String (c.format.extension) == ".aiff";
        const auto samplesStart = findChunk (bytes, aiff ? "SSND" : "data") + (aiff ? 16 : 8);
        juce::String error;
        const auto clip = kvr::host::openAudioFile (f, error);
        ASSERT_NE (clip, nullptr) << error;
        ASSERT_EQ (::truncate (f.getFullPathName().toRawUTF8(), off_t (samplesStart + size_t (c.cutAt * rate) * 4)), 0);

        juce::AudioBuffer<float> block (2, 4800);
        EXPECT_FALSE (clip->read (block.getArrayOfWritePointers(), int64_t (c.readFrom * rate), 4800));
        EXPECT_EQ (clip->readFailure(), "cut short since it was opened: its audio now ends at "
                                            + juce::String (c.cutAt, 3) + " s of the 2.000 s it held");
    }
}

//==============================================================================
// FLAC frames and Ogg pages, found and changed as a damaged disk or a hostile
// writer would leave them, their checksums made right again.

uint8_t crc8 (const std::string& b, size_t from, size_t to)
{
    uint8_t crc = 0;
    for (size_t i = from; i < to; ++i)
    {
        crc ^= uint8_t (b[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = uint8_t ((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

uint16_t crc16 (const std::string& b, size_t from, size_t to)
{
    uint16_t crc = 0;
    for (size_t i = from; i < to; ++i)
    {
        crc ^= uint16_t (uint8_t (b[i]) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = uint16_t ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

/** Where each frame of a FLAC file of fixed blocks of 4096 samples at 48 kHz
    starts, and how long its header is. */
std::vector<std::pair<size_t, size_t>> flacFrames (const std::string& b)
{
    std::vector<std::pair<size_t, size_t>> frames;
    for (size_t at = 0; at + 16 < b.size(); ++at)
    {
        const auto byte = [&] (size_t i) { return uint8_t (b[at + i]); };
        if (byte (0) != 0xFF || byte (1) != 0xF8 || (byte (2) & 0x0F) != 0x0A)
            continue;
        size_t end = 4 + 1;
        for (int more = 0x40; (byte (4) & 0x80) != 0 && (byte (4) & more) != 0; more >>= 1)
            ++end;
        const int sizeCode = byte (2) >> 4;
        end += sizeCode == 6 ? 1 : sizeCode == 7 ? 2 : 0;
        if (crc8 (b, at, at + end) == byte (end))
            frames.push_back ({ at, end + 1 });
    }
    return frames;
}

/** Changes the headers of count frames from the first'th on (all of them
    by default), then makes their checksums right. */
void changeFrames (std::string& b, size_t first, const std::function<void (std::string&, size_t)>& change,
                   size_t count = std::numeric_limits<size_t>::max())
{
    const auto frames = flacFrames (b);
    for (size_t f = first; f < frames.size() && f - first < count; ++f)
    {
        const auto [at, header] = frames[f];
        const auto end = f + 1 < frames.size() ? frames[f + 1].first : b.size();
        change (b, at);
        b[at + header - 1] = char (crc8 (b, at, at + header - 1));
        const auto crc = crc16 (b, at, end - 2);
        b[end - 2] = char (crc >> 8);
        b[end - 1] = char (crc);
    }
}

/** Ogg's page checksum: CRC-32 0x04C11DB7, unreflected, over the page with
    its checksum field zero. */
void sealOggPage (std::string& b, size_t at)
{
    const size_t segments = uint8_t (b[at + 26]);
    size_t size = 27 + segments;
    for (size_t i = 0; i < segments; ++i)
        size += uint8_t (b[at + 27 + i]);
    for (size_t i = 22; i < 26; ++i)
        b[at + i] = 0;
    uint32_t crc = 0;
    for (size_t i = at; i < at + size; ++i)
    {
        crc ^= uint32_t (uint8_t (b[i])) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    for (size_t i = 0; i < 4; ++i)
        b[at + 22 + i] = char (crc >> (8 * i));
}

TEST_F (AudioFileReading, StreamsAreAnnouncedAsLongAsTheAudioTheyHold)
{
    // The host sizes its capture by the length it announces: a stream's
    // claim (STREAMINFO's length, an Ogg stream's last position) is checked
    // against its frames or packets first. A stream whose rate changes, or
    // that lacks frames, is refused; one that ends early reads to its end
    // with a warning naming the claim; one cut inside its last frame or page
    // reads to the last whole one.
    struct Case
    {
        const char* name;
        const FileFormat& format;
        std::function<void (std::string&)> change;
        std::string says;              // the refusal, or the warning with "HOLDS" for the length held
        bool refused = false;
        bool shorter = false;          // holds less than written
    };
    const auto streamInfoTotal = [] (uint64_t total) {
        return [total] (std::string& b) {
            const size_t at = 4 + 4 + 13;   // "fLaC", the block's header, 13 bytes up to the length's 36 bits
            b[at] = char ((uint8_t (b[at]) & 0xF0) | uint8_t (total >> 32));
            for (size_t i = 0; i < 4; ++i)
                b[at + 1 + i] = char (total >> (24 - 8 * i));
        };
    };
    const auto cut = [] (double fraction) {
        return [fraction] (std::string& b) { b.resize (size_t (double (b.size()) * fraction)); };
    };
    const auto then = [] (std::function<void (std::string&)> a, std::function<void (std::string&)> b) {
        return [a, b] (std::string& bytes) {
            a (bytes);
            b (bytes);
        };
    };
    const auto lastOggPosition = [] (int64_t position) {
        return [position] (std::string& b) {
            const auto at = b.rfind ("OggS");
            for (size_t i = 0; i < 8; ++i)
                b[at + 6 + i] = char (uint64_t (position) >> (8 * i));
            sealOggPage (b, at);
        };
    };
    const auto chainedWith = [this] (double hz) {
        return [this, hz] (std::string& b) {
            const auto f = file ("second.ogg");
            ASSERT_TRUE (kvr::test::writeAudio (f, music (0.25), hz, ogg));
            juce::MemoryBlock more;
            ASSERT_TRUE (f.loadFileAsData (more));
            b.append (static_cast<const char*> (more.getData()), more.getSize());
        };
    };
    // 4096-sample frames: the 12th starts at 1.024 s.
    const auto fromFrame12 = [] (std::function<void (std::string&, size_t)> change) {
        return [change] (std::string& b) { changeFrames (b, 12, change); };
    };
    const Case cases[] = {
        { "FLAC whose STREAMINFO claims 2e9 samples", flac16, streamInfoTotal (2000000000),
          "its header claims 41666.667 s of audio but the file holds HOLDS: read to the end of the file" },
        { "FLAC whose STREAMINFO claims 2e9 samples of 8 channels", flac16,
          then (streamInfoTotal (2000000000), [] (std::string& b) { b[4 + 4 + 12] = char ((uint8_t (b[20]) & 0xF1) | (7 << 1)); }),
          "damaged at 0.000 s: a frame holds 2 channels, the stream 8", true },
        { "FLAC with a second STREAMINFO", flac16,
          [] (std::string& b) {
              auto info = b.substr (4, 4 + 34);
              info[0] = char (uint8_t (info[0]) & 0x7F);
              b[4] = char (uint8_t (b[4]) & 0x7F);   // the first is no longer the last block
              b.insert (4 + 4 + 34, info);
          },
          "damaged: it holds a second stream information (STREAMINFO) block", true },
        { "FLAC cut short before it was opened", flac16, cut (0.6),
          "its header claims 2.000 s of audio but the file holds HOLDS: read to the end of the file", false, true },
        { "FLAC of no announced length, cut short", flac16, then (streamInfoTotal (0), cut (0.6)),
          "it ends inside a frame, at HOLDS (the file was cut short): read to the end of its last whole frame", false, true },
        { "FLAC with a tag after its last frame", flac16, [] (std::string& b) { b += "TAG" + std::string (125, 'x'); }, "" },
        { "FLAC whose frames switch to 44.1 kHz", flac16,
          fromFrame12 ([] (std::string& b, size_t at) { b[at + 2] = char ((uint8_t (b[at + 2]) & 0xF0) | 0x09); }),
          "its sample rate changes at 1.024 s, from 48000 Hz to 44100 Hz, and a clip plays at one rate", true },
        { "FLAC whose frames switch to mono", flac16,
          fromFrame12 ([] (std::string& b, size_t at) { b[at + 3] = char (uint8_t (b[at + 3]) & 0x0F); }),
          "damaged at 1.024 s: a frame holds 1 channels, the stream 2", true },
        { "FLAC missing three frames", flac16,
          [] (std::string& b) {
              const auto frames = flacFrames (b);
              b.erase (frames[12].first, frames[15].first - frames[12].first);
          },
          "damaged at 1.024 s: its audio from there to 1.280 s is missing (frames lost or corrupt)", true },
        // libFLAC decodes frames where they lie: one written twice, or
        // before its turn, is no frame lost, nor one of a shorter stream.
        { "FLAC with a frame written twice", flac16,
          [] (std::string& b) {
              const auto frames = flacFrames (b);
              b.insert (frames[6].first, b.substr (frames[5].first, frames[6].first - frames[5].first));
          },
          "damaged at 0.512 s: a frame there holds the audio from 0.427 s again (frames repeated or out of order)", true },
        { "FLAC whose last two frames are swapped", flac16,
          [] (std::string& b) {
              const auto frames = flacFrames (b);
              const auto last = frames.back().first, before = frames[frames.size() - 2].first;
              b = b.substr (0, before) + b.substr (last) + b.substr (before, last - before);
          },
          "damaged at 1.877 s: its audio from there to 1.963 s is missing (frames lost or corrupt)", true },
        { "FLAC with a frame numbered by its first sample", flac16,
          [] (std::string& b) { changeFrames (b, 12, [] (std::string& bytes, size_t at) { bytes[at + 1] ^= 1; }, 1); },
          "damaged at 1.024 s: its audio from there to 1.109 s is missing (frames lost or corrupt)", true },
        { "Ogg Vorbis whose last page claims 2e9 samples", ogg, lastOggPosition (2000000000),
          "its last page claims 41666.667 s of audio but the file holds HOLDS: read to the end of the file" },
        { "Ogg Vorbis cut at half", ogg, cut (0.5),
          "it ends early, at HOLDS, without the mark that ends a stream (the file was cut short): read to there", false,
          true },
        { "Ogg Vorbis chained with a stream at 44.1 kHz", ogg, chainedWith (44100.0),
          "its sample rate changes at 2.000 s, from 48000 Hz to 44100 Hz, and a clip plays at one rate", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::AudioBuffer<float> intact;
        juce::String error;
        const auto clip = openedChanged ("claims", c.format, c.change, intact, error);
        if (c.refused)
        {
            EXPECT_EQ (clip, nullptr);
            EXPECT_EQ (error, juce::String (c.says));
            continue;
        }
        ASSERT_NE (clip, nullptr) << error;
        const auto held = kvr::host::detail::seconds (clip->length(), rate);
        EXPECT_EQ (clip->warning(), juce::String (c.says).replace ("HOLDS", held));
        if (c.shorter)
        {
            EXPECT_GT (clip->length(), int64_t (0.5 * rate));
            EXPECT_LT (clip->length(), int64_t (1.5 * rate));
        }
        else
        {
            EXPECT_EQ (clip->length(), intact.getNumSamples());
        }
        const auto read = readWhole (*clip);
        ASSERT_TRUE (read.complete) << read.failure;
        juce::AudioBuffer<float> prefix (2, int (clip->length()));
        for (int ch = 0; ch < 2; ++ch)
            prefix.copyFrom (ch, 0, intact, ch, 0, int (clip->length()));
        EXPECT_LE (largestDifference (read.audio, prefix), 1e-6f) << "the audio it holds, as written";
    }

    // A chain of streams at one rate reads as one.
    const auto first = written ("chain", 1.0, ogg), second = written ("link", 0.5, ogg);
    juce::MemoryBlock a, b;
    ASSERT_TRUE (first.loadFileAsData (a));
    ASSERT_TRUE (second.loadFileAsData (b));
    a.append (b.getData(), b.getSize());
    juce::String error;
    kvr::test::bytes::Bytes chain;
    chain.data.assign (static_cast<const char*> (a.getData()), a.getSize());
    const auto clip = opened ("chain.ogg", chain, error);
    ASSERT_NE (clip, nullptr) << error;
    EXPECT_EQ (clip->warning(), "");
    EXPECT_EQ (clip->length(), int64_t (1.5 * rate));
    const auto read = readWhole (*clip);
    EXPECT_TRUE (read.complete) << read.failure;
}

/** Where each page of an Ogg file starts, and its granule position. */
std::vector<std::pair<size_t, int64_t>> oggPages (const std::string& b)
{
    std::vector<std::pair<size_t, int64_t>> pages;
    for (size_t at = 0; at + 27 <= b.size() && b.compare (at, 4, "OggS") == 0;)
    {
        const size_t segments = uint8_t (b[at + 26]);
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments; ++i)
            size += uint8_t (b[at + 27 + i]);
        int64_t position = 0;
        for (size_t i = 0; i < 8; ++i)
            position |= int64_t (uint8_t (b[at + 6 + i])) << (8 * i);
        pages.push_back ({ at, position });
        at += size;
    }
    return pages;
}

TEST_F (AudioFileReading, WhatAStreamHoldsPastItsDamageIsReadOrRefusedThere)
{
    // A FLAC stream is read as its frames hold it, whatever STREAMINFO says
    // of their length and block sizes; damage is refused where it is, the
    // last frame's and an Ogg stream's first or last page's as any other's,
    // never read as a shorter file.
    struct Case
    {
        const char* name;
        const FileFormat& format;
        std::function<void (std::string&)> change;
        const char* refusal = nullptr;       // when opening it
        const char* warning = "";
        const char* readFailure = nullptr;   // when reading it whole
        double readRate = rate;
    };
    const auto streamInfo = [] (std::function<void (std::string&)> change) { return change; };
    const auto flipInPage = [] (size_t which) {
        return [which] (std::string& b) {
            const auto pages = oggPages (b);
            const auto first = size_t (std::find_if (pages.begin(), pages.end(), [] (const auto& p) { return p.second > 0; })
                                       - pages.begin());
            const auto page = which == 0 ? first : pages.size() - 1;
            const auto end = page + 1 < pages.size() ? pages[page + 1].first : b.size();
            b[(pages[page].first + end) / 2] ^= 0x08;
        };
    };
    // One stream of 2 s and others of 0.5 s after it, at the same rate,
    // each with a serial number of its own; damage is told where the last
    // one starts.
    const auto chained = [this] (std::function<void (std::string&, size_t)> damage, int more = 1) {
        return [this, damage, more] (std::string& b) {
            size_t lastStart = 0;
            for (int i = 0; i < more; ++i)
            {
                const auto f = file ("more.ogg");
                ASSERT_TRUE (kvr::test::writeAudio (f, music (0.5), rate, ogg));
                juce::MemoryBlock next;
                ASSERT_TRUE (f.loadFileAsData (next));
                lastStart = b.size();
                b.append (static_cast<const char*> (next.getData()), next.getSize());
            }
            damage (b, lastStart);
        };
    };
    // A byte of the page that holds a stream's setup header, its second.
    const auto damageHeaders = [] (std::string& b, size_t start) {
        const auto pages = oggPages (b.substr (start));
        b[start + pages[1].first + 40] ^= 0x08;
    };
    const Case cases[] = {
        { "FLAC whose STREAMINFO claims one sample", flac16,
          streamInfo ([] (std::string& b) {
              const size_t at = 4 + 4 + 13;
              b[at] = char (uint8_t (b[at]) & 0xF0);
              b.replace (at + 1, 4, std::string ("\0\0\0\1", 4));
          }),
          nullptr, "its header claims 0.000 s of audio but its frames hold 2.000 s: read as its frames hold" },
        { "FLAC whose STREAMINFO gives 24-bit samples over frames of 16", flac16,
          [] (std::string& b) { b[4 + 4 + 12] = char (uint8_t (b[20]) | 0x01); b[21] = char ((uint8_t (b[21]) & 0x0F) | 0x70); },
          "damaged at 0.000 s: a frame holds 16-bit samples, the stream 24-bit" },
        { "FLAC whose STREAMINFO gives 44.1 kHz over frames of 48", flac16,
          [] (std::string& b) {
              const size_t at = 4 + 4 + 10;
              b[at] = char (44100 >> 12);
              b[at + 1] = char (44100 >> 4);
              b[at + 2] = char ((uint8_t (b[at + 2]) & 0x0F) | ((44100 & 0x0F) << 4));
          },
          nullptr, "its header gives 44100 Hz and every frame 48000 Hz: read at 44100 Hz, as its header gives", nullptr,
          44100.0 },
        { "FLAC whose STREAMINFO gives blocks of 16 to 65535", flac16,
          [] (std::string& b) { b.replace (8, 4, std::string ("\x00\x10\xff\xff", 4)); } },
        { "FLAC whose STREAMINFO gives blocks of 1152 over frames of 4096", flac16,
          [] (std::string& b) { b.replace (8, 4, std::string ("\x04\x80\x04\x80", 4)); } },
        // libFLAC numbers each frame by STREAMINFO's block size and writes
        // silence where that leaves a gap.
        { "FLAC whose STREAMINFO gives blocks of 8192 over frames of 4096", flac16,
          [] (std::string& b) { b.replace (8, 4, std::string ("\x20\x00\x20\x00", 4)); } },
        { "FLAC whose last frame's checksum is damaged", flac16, [] (std::string& b) { b.back() ^= 0x20; }, nullptr, "",
          "damaged at 1.963 s: a frame's checksum does not match" },
        { "FLAC whose last frame's header is damaged", flac16,
          [] (std::string& b) { b[flacFrames (b).back().first + 4] ^= 0x01; },
          "damaged at 1.963 s: its audio from there to 2.000 s cannot be read (a frame's header is corrupt)" },
        { "Ogg Vorbis with a bit flipped in its first audio page", ogg, flipInPage (0),
          "damaged at 0.000 s: the stream is interrupted there (pages missing or corrupt)" },
        { "Ogg Vorbis with a bit flipped in its last page", ogg, flipInPage (1), "damaged at " },
        { "Ogg Vorbis chained, a byte damaged in the second stream's audio", ogg,
          chained ([] (std::string& b, size_t) { b[b.size() - 100] ^= 0x08; }), "damaged at 2." },
        { "Ogg Vorbis chained, a byte damaged in the first stream's last page", ogg,
          chained ([] (std::string& b, size_t second) { b[second - 100] ^= 0x08; }), "damaged at 1." },
        { "Ogg Vorbis chained, the second stream's headers damaged", ogg, chained (damageHeaders),
          "damaged at 2.000 s: the stream that begins there cannot be opened (its headers are missing or corrupt)" },
        { "Ogg Vorbis chained, the third stream's headers damaged", ogg, chained (damageHeaders, 2),
          "damaged at 2.500 s: the stream that begins there cannot be opened (its headers are missing or corrupt)" },
        // The chain then looks like one stream to libvorbisfile, which finds
        // its streams from the file's last page.
        { "Ogg Vorbis chained, a page of the first stream after the second", ogg,
          chained ([] (std::string& b, size_t second) {
              const auto pages = oggPages (b.substr (0, second));
              auto page = b.substr (pages.back().first, 27);
              page[5] = 0x04;   // the end of the stream, a page of no packets
              for (size_t i = 6; i < 14; ++i)
                  page[i] = char (0xFF);
              page[18] = char (uint8_t (page[18]) + 1);   // the next of its pages
              page[26] = 0;
              b += page;
              sealOggPage (b, b.size() - 27);
          }),
          "damaged at 2.000 s: the stream that begins there cannot be opened (its headers are missing or corrupt)" },
        { "Ogg Vorbis whose first page is of another version of Ogg", ogg,
          [] (std::string& b) {
              b[4] = 1;
              sealOggPage (b, 0);
          },
          "damaged at 0.000 s: the stream that begins there cannot be opened (its headers are missing or corrupt)" },
    };
    // Each case on its own: a failed assertion ends only its own.
    const auto check = [this] (const Case& c) {
        juce::AudioBuffer<float> intact;
        juce::String error;
        const auto clip = openedChanged ("damage", c.format, c.change, intact, error);
        if (refusedAsExpected (clip, error, c.refusal, c.refusal != nullptr && juce::String (c.refusal).endsWith (")")))
            return;
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->warning(), c.warning);
        EXPECT_EQ (clip->sampleRate(), c.readRate);
        ASSERT_EQ (clip->length(), intact.getNumSamples()) << "all that its frames hold";
        const auto whole = readWhole (*clip, 1000);
        if (c.readFailure != nullptr)
        {
            EXPECT_FALSE (whole.complete);
            EXPECT_EQ (whole.failure, c.readFailure);
            return;
        }
        ASSERT_TRUE (whole.complete) << whole.failure;
        EXPECT_EQ (largestDifference (whole.audio, intact), 0.0f);
        // From any position, the end past STREAMINFO's length too.
        kvr::test::Rng rng (5);
        for (int i = 0; i < 8; ++i)
        {
            const int n = 1 + int (rng.uniform() * 3000.0);
            const auto start = i == 0 ? clip->length() - n : int64_t (rng.uniform() * double (clip->length() - n));
            juce::AudioBuffer<float> part (2, n);
            ASSERT_TRUE (clip->read (part.getArrayOfWritePointers(), start, n)) << clip->readFailure();
            juce::AudioBuffer<float> slice (2, n);
            for (int ch = 0; ch < 2; ++ch)
                slice.copyFrom (ch, 0, intact, ch, int (start), n);
            EXPECT_EQ (largestDifference (part, slice), 0.0f) << "from " << start;
        }
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        check (c);
    }
}

TEST_F (AudioFileReading, OggPagePositionsTheAudioBeforeThemDoesNotBearOutAreRefusedThere)
{
    // libvorbisfile takes a stream's start from its first page of audio, its
    // length from its last page, where a seek lands from the pages between,
    // and how much of the last packet to trim from the page before the last.
    // A page whose position disagrees with the packets before it, or a last
    // one that would trim more than its last packet, is refused where it
    // lies; positions all moved alike, as a stream cut from a longer one has
    // them, are read in order.
    const auto f = written ("positions", 2.0, ogg);
    const auto intact = kvr::test::readAudio (f);
    juce::MemoryBlock bytes;
    ASSERT_TRUE (f.loadFileAsData (bytes));
    const std::string written (static_cast<const char*> (bytes.getData()), bytes.getSize());
    const auto pages = oggPages (written);
    const auto firstAudio = size_t (std::find_if (pages.begin(), pages.end(), [] (const auto& p) { return p.second > 0; })
                                    - pages.begin());
    ASSERT_LT (firstAudio + 2, pages.size());
    const auto move = [] (std::string& b, size_t at, int64_t position) {
        for (size_t i = 0; i < 8; ++i)
            b[at + 6 + i] = char (uint64_t (position) >> (8 * i));
        sealOggPage (b, at);
    };
    struct Case
    {
        const char* name;
        std::function<void (std::string&)> change;
        std::optional<int64_t> refusedAt;   // the position of the page that disagrees; -1 past the written one
    };
    const Case cases[] = {
        { "the first page of audio at twice its position",
          [&] (std::string& b) { move (b, pages[firstAudio].first, 2 * pages[firstAudio].second); },
          pages[firstAudio + 1].second },
        { "the page before the last a sample later",
          [&] (std::string& b) { move (b, pages[pages.size() - 2].first, pages[pages.size() - 2].second + 1); },
          pages[pages.size() - 2].second },
        { "the last page a tenth of a second short, more than its last packet holds",
          [&] (std::string& b) { move (b, pages.back().first, pages.back().second - int64_t (rate) / 10); }, -1 },
        { "every page of audio 10 s later",
          [&] (std::string& b) {
              for (size_t p = firstAudio; p < pages.size(); ++p)
                  move (b, pages[p].first, pages[p].second + 10 * int64_t (rate));
          },
          std::nullopt },
    };
    // Each case on its own: a failed assertion ends only its own.
    const auto check = [&] (const Case& c) {
        auto b = written;
        c.change (b);
        juce::String error;
        const auto clip = opened ("positions.ogg", { b }, error);
        if (c.refusedAt)
        {
            const juce::String reason (": a page there gives a position that the audio before it does not bear out");
            EXPECT_EQ (clip, nullptr);
            if (*c.refusedAt >= 0)
                EXPECT_EQ (error, "damaged at " + kvr::host::detail::seconds (*c.refusedAt, rate) + reason);
            else
                EXPECT_TRUE (error.endsWith (reason) && whereItBroke (error) >= double (pages.back().second) / rate)
                    << error;
            return;
        }
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->warning(), "");
        ASSERT_EQ (clip->length(), intact.getNumSamples());
        const auto read = readWhole (*clip, 1000);
        ASSERT_TRUE (read.complete) << read.failure;
        EXPECT_LE (largestDifference (read.audio, intact), 1e-6f);
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        check (c);
    }
}

/** An Ogg stream with the position of each of its pages of audio moved by
    that many samples, as a stream cut from a longer one has them. */
std::string positionsMoved (std::string b, int64_t by)
{
    for (const auto& [at, position] : oggPages (b))
    {
        if (position <= 0)
            continue;   // headers, or a page on which no packet ends
        for (size_t i = 0; i < 8; ++i)
            b[at + 6 + i] = char (uint64_t (position + by) >> (8 * i));
        sealOggPage (b, at);
    }
    return b;
}

TEST_F (AudioFileReading, OggStreamsReadFromAnyPositionAsTheyReadInOrder)
{
    // The host's timeline, a render and a --range read clips from positions:
    // a read that starts anywhere gives exactly the samples a read in order
    // gives there, and none is lost. libvorbisfile's own seek lands early,
    // by up to a page, in a stream whose positions start past 0 (cut from a
    // longer one) when it is the only stream or the first of a chain. A
    // stream whose first page trims more of its start than the page's last
    // packet holds is read as libvorbis decodes it in order, which trims that
    // packet alone: to its written end, longer than its last page claims.
    const auto oneFile = written ("one", 1.0, ogg), twoFile = written ("two", 0.5, ogg);
    const auto bytesOf = [] (const juce::File& f) {
        juce::MemoryBlock bytes;
        EXPECT_TRUE (f.loadFileAsData (bytes));
        return std::string (static_cast<const char*> (bytes.getData()), bytes.getSize());
    };
    const auto one = bytesOf (oneFile), two = bytesOf (twoFile);
    const auto oneAudio = kvr::test::readAudio (oneFile), twoAudio = kvr::test::readAudio (twoFile);
    juce::AudioBuffer<float> both (2, oneAudio.getNumSamples() + twoAudio.getNumSamples());
    for (int ch = 0; ch < 2; ++ch)
    {
        both.copyFrom (ch, 0, oneAudio, ch, 0, oneAudio.getNumSamples());
        both.copyFrom (ch, oneAudio.getNumSamples(), twoAudio, ch, 0, twoAudio.getNumSamples());
    }
    const auto pages = oggPages (one);
    const auto firstAudio = std::find_if (pages.begin(), pages.end(), [] (const auto& p) { return p.second > 0; });
    ASSERT_NE (firstAudio, pages.end());
    // Half the page: far more than its last packet holds.
    const auto trim = firstAudio->second / 2;
    const auto lastPageClaims = [&pages] (std::string b, int64_t more) {
        const auto at = pages.back().first;
        for (size_t i = 0; i < 8; ++i)
            b[at + 6 + i] = char (uint64_t (pages.back().second + more) >> (8 * i));
        sealOggPage (b, at);
        return b;
    };
    const int64_t tenSeconds = 10 * int64_t (rate), joint = oneAudio.getNumSamples();
    struct Case
    {
        const char* name;
        std::string bytes;
        const juce::AudioBuffer<float>& audio;   // as written
        int64_t joint = 0;                       // where the second stream of a chain starts
        bool trimmedStart = false;               // only the written end is read as written
        const char* warning = "";
    };
    const Case cases[] = {
        { "one stream, positions from 0", one, oneAudio },
        { "one stream cut from a longer one, positions from 10 s", positionsMoved (one, tenSeconds), oneAudio },
        { "one stream whose first page trims its start", positionsMoved (one, -trim), oneAudio, 0, true },
        { "a chain, the first stream's positions from 10 s", positionsMoved (one, tenSeconds) + two, both, joint },
        { "a chain, the second stream's positions from 10 s", one + positionsMoved (two, tenSeconds), both, joint },
        { "a chain, the second stream's first page trimming its start", one + positionsMoved (two, -trim), both,
          joint, true },
        { "a chain, the first stream's last page claiming more than it holds", lastPageClaims (one, 1000) + two, both,
          joint, false, "its last page claims 1.521 s of audio but the file holds 1.500 s: read to the end of the file" },
    };
    // Each case on its own: a failed assertion ends only its own.
    const auto check = [this, trim] (const Case& c) {
        juce::String error;
        const auto clip = opened ("positions.ogg", { c.bytes }, error);
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->warning(), c.warning);
        const auto inOrder = readWhole (*clip, 1000);
        ASSERT_TRUE (inOrder.complete) << inOrder.failure;
        if (c.trimmedStart)
        {
            ASSERT_GT (clip->length(), c.audio.getNumSamples() - trim);
            ASSERT_LE (clip->length(), c.audio.getNumSamples());
            const int end = int (rate / 4);
            juce::AudioBuffer<float> readEnd (2, end), writtenEnd (2, end);
            for (int ch = 0; ch < 2; ++ch)
            {
                readEnd.copyFrom (ch, 0, inOrder.audio, ch, inOrder.audio.getNumSamples() - end, end);
                writtenEnd.copyFrom (ch, 0, c.audio, ch, c.audio.getNumSamples() - end, end);
            }
            EXPECT_LE (largestDifference (readEnd, writtenEnd), 1e-6f) << "its end as written";
        }
        else
        {
            ASSERT_EQ (clip->length(), c.audio.getNumSamples());
            EXPECT_LE (largestDifference (inOrder.audio, c.audio), 1e-6f) << "the audio as written";
        }
        // The end, across the joint, the start again after the others, and
        // seeded places.
        kvr::test::Rng rng (7);
        for (int i = 0; i < 16; ++i)
        {
            const int n = 1 + int (rng.uniform() * 3000.0);
            const auto start = i == 0                ? clip->length() - n
                               : i == 1 && c.joint > 0 ? c.joint - n / 2
                               : i == 15             ? 0
                                                     : int64_t (rng.uniform() * double (clip->length() - n));
            juce::AudioBuffer<float> part (2, n);
            ASSERT_TRUE (clip->read (part.getArrayOfWritePointers(), start, n)) << clip->readFailure();
            juce::AudioBuffer<float> slice (2, n);
            for (int ch = 0; ch < 2; ++ch)
                slice.copyFrom (ch, 0, inOrder.audio, ch, int (start), n);
            EXPECT_EQ (largestDifference (part, slice), 0.0f) << "from " << start;
        }
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        check (c);
    }
}

/** Where the checksum of a FLAC frame from its first byte first comes to 0
    before the frame's last byte, as it does by chance about once in 65536
    bytes; npos when it does not. */
size_t checksumPassesZero (const std::string& b, size_t frame)
{
    uint16_t crc = 0;
    for (size_t i = frame; i + 1 < b.size(); ++i)
    {
        crc ^= uint16_t (uint8_t (b[i]) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = uint16_t ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1);
        if (crc == 0 && i + 1 - frame > 8)
            return i + 1;
    }
    return std::string::npos;
}

TEST_F (AudioFileReading, AStreamsLastFrameEndsWhereItsDecodingEnds)
{
    // A stream of no stated length, as an encoder writing to a pipe leaves
    // it, or one that claims more than it holds, is read to the end of its
    // last frame: that frame ends where its decoding does, not where its
    // checksum first passes 0, so the frame is never taken for bytes that are
    // no frame, nor a cut one for whole.
    std::string intact;
    size_t passesZero = std::string::npos, lastFrame = 0;
    juce::AudioBuffer<float> audio;
    for (int k = 0; k < 64 && passesZero == std::string::npos; ++k)
    {
        const auto f = written ("chance", 0.5 + 0.01 * k, flac16);
        audio = kvr::test::readAudio (f);
        juce::MemoryBlock bytes;
        ASSERT_TRUE (f.loadFileAsData (bytes));
        intact.assign (static_cast<const char*> (bytes.getData()), bytes.getSize());
        lastFrame = flacFrames (intact).back().first;
        passesZero = checksumPassesZero (intact, lastFrame);
    }
    ASSERT_NE (passesZero, std::string::npos) << "no last frame whose checksum passes 0 inside it";
    const auto held = int64_t (audio.getNumSamples());
    const auto lastBlock = held % 4096;
    const auto total = [] (std::string& b, uint64_t samples) {
        const size_t at = 4 + 4 + 13;   // "fLaC", the block's header, 13 bytes up to the length's 36 bits
        b[at] = char ((uint8_t (b[at]) & 0xF0) | uint8_t (samples >> 32));
        for (size_t i = 0; i < 4; ++i)
            b[at + 1 + i] = char (samples >> (24 - 8 * i));
    };
    struct Case
    {
        const char* name;
        uint64_t total;
        size_t cutAt;   // bytes kept
        juce::String warning;
        int64_t length;
    };
    const auto [claims, holds] = kvr::host::detail::lengths (held + 1, held, rate);
    const Case cases[] = {
        { "of no stated length", 0, intact.size(), "", held },
        { "claiming a sample more than it holds", uint64_t (held + 1), intact.size(),
          "its header claims " + claims + " of audio but the file holds " + holds + ": read to the end of the file", held },
        { "of no stated length, cut where the checksum passes 0", 0, passesZero,
          "it ends inside a frame, at " + kvr::host::detail::seconds (held - lastBlock, rate)
              + " (the file was cut short): read to the end of its last whole frame",
          held - lastBlock },
    };
    // Each case on its own: a failed assertion ends only its own.
    const auto check = [&] (const Case& c) {
        auto b = intact.substr (0, c.cutAt);
        total (b, c.total);
        juce::String error;
        const auto clip = opened ("last.flac", { b }, error);
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->warning(), c.warning);
        ASSERT_EQ (clip->length(), c.length);
        const auto read = readWhole (*clip);
        ASSERT_TRUE (read.complete) << read.failure;
        juce::AudioBuffer<float> expected (2, int (c.length));
        for (int ch = 0; ch < 2; ++ch)
            expected.copyFrom (ch, 0, audio, ch, 0, int (c.length));
        EXPECT_EQ (largestDifference (read.audio, expected), 0.0f);
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        check (c);
    }
}

TEST_F (AudioFileReading, AFileTheSystemWillNotOpenIsRefusedWithTheSystemsReason)
{
    // With no descriptor to spare (a low `ulimit -n`), or one when a codec's
    // reader needs a second, an intact file is not damaged: the system's
    // reason is given.
    struct Case
    {
        const FileFormat& format;
        int spare;   // descriptors left free
    };
    if (kvr::test::sanitizedBuild)
        GTEST_SKIP() << "the sanitizers' own checks open files, and take a process without descriptors for a fault";
    const Case cases[] = { { wav16, 0 }, { aiff16, 0 }, { flac16, 0 }, { ogg, 0 }, { flac16, 1 }, { ogg, 1 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.format.name) + ", " + juce::String (c.spare) + " spare");
        const auto f = written ("intact", 0.5, c.format);
        kvr::test::FewDescriptors few (c.spare);
        ASSERT_TRUE (few.ok());
        juce::String error;
        const bool opened = kvr::host::openAudioFile (f, error) != nullptr;
        few.restore();
        EXPECT_FALSE (opened);
        EXPECT_EQ (error, "cannot be read (Too many open files)");
    }
}

TEST_F (AudioFileReading, IntactFilesReadAsJuceDecodesThemFromAnyPosition)
{
    // FLAC and Ogg Vorbis are decoded by the codecs' libraries here, WAV and
    // AIFF by JUCE's readers: every one must read as JUCE's own readers decode
    // an intact file, exactly for the lossless ones and to float rounding for
    // Vorbis, read in order or at seeded positions out of order.
    struct Case
    {
        const char* name;
        const FileFormat& format;
        std::function<void (juce::MemoryBlock&)> change;
    };
    const FileFormat wavFloat { "WAV float", ".wav", 32 };
    const Case cases[] = {
        { "WAV 16-bit", wav16, {} },
        { "WAV float", wavFloat, {} },
        { "AIFF 16-bit", aiff16, {} },
        { "FLAC 16-bit", flac16, {} },
        { "FLAC 24-bit", flac24, {} },
        // As an encoder writing to a pipe leaves it: the length is counted.
        { "FLAC whose header does not give its length", flac24,
          [] (juce::MemoryBlock& b) {
              const size_t total = 4 + 4 + 13;   // "fLaC", the block's header, 13 bytes up to the length's 36 bits
              b[total] = char (uint8_t (b[total]) & 0xF0);
              for (size_t i = total + 1; i < total + 5; ++i)
                  b[i] = 0;
          } },
        { "Ogg Vorbis", ogg, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = written ("intact", 1.5, c.format);
        const auto expected = kvr::test::readAudio (f);
        if (c.change)
            change (f, c.change);
        const float tolerance = juce::String (c.format.extension) == ".ogg" ? 1e-6f : 0.0f;
        juce::String error;
        const auto clip = kvr::host::openAudioFile (f, error);
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->warning(), "");
        ASSERT_EQ (clip->length(), expected.getNumSamples());

        const auto whole = readWhole (*clip, 1000);
        EXPECT_TRUE (whole.complete) << whole.failure;
        EXPECT_LE (largestDifference (whole.audio, expected), tolerance);

        kvr::test::Rng rng (3);
        for (int i = 0; i < 12; ++i)
        {
            const int n = 1 + int (rng.uniform() * 3000.0);
            const auto start = int64_t (rng.uniform() * double (clip->length() - n));
            juce::AudioBuffer<float> part (2, n);
            ASSERT_TRUE (clip->read (part.getArrayOfWritePointers(), start, n)) << clip->readFailure();
            juce::AudioBuffer<float> slice (2, n);
            for (int ch = 0; ch < 2; ++ch)
                slice.copyFrom (ch, 0, expected, ch, int (start), n);
            EXPECT_LE (largestDifference (part, slice), tolerance) << "from " << start;
        }
    }
}

//==============================================================================
// Headers written byte by byte (HeaderBytes.h): what a careful user's files
// and a hostile user's do to the readers, each file as small as its fault.

namespace bytes = kvr::test::bytes;
using bytes::Bytes;

/** 0.1 s of seeded stereo 16-bit samples, frame after frame. */
std::vector<int64_t> tenthOfASecond (uint64_t seed = 2)
{
    return bytes::wholeSamples (2 * 4800, 16, seed);
}

/** Whole numbers of that many bits as the floats they stand for. */
std::vector<float> asFloats (const std::vector<int64_t>& values, int bits)
{
    std::vector<float> floats;
    for (const auto v : values)
        floats.push_back (float (std::ldexp (double (v), 1 - bits)));
    return floats;
}

/** A clip read whole against what it should hold, frame after frame in the
    file's channel order, to within the float rounding of JUCE's conversion
    from whole numbers (1e-6 of full scale: a layout misread is off by far
    more). */
void expectReadsAs (ClipAudio& clip, const std::vector<float>& expected)
{
    ASSERT_EQ (size_t (clip.length() * clip.numChannels()), expected.size());
    const auto read = readWhole (clip, 1000);
    ASSERT_TRUE (read.complete) << read.failure;
    int wrong = 0;
    for (int i = 0; i < int (clip.length()); ++i)
        for (int c = 0; c < clip.numChannels(); ++c)
            if (std::abs (read.audio.getSample (c, i) - expected[size_t (i * clip.numChannels() + c)]) > 1e-6f)
                ++wrong;
    EXPECT_EQ (wrong, 0) << "samples not as written";
}

/** A WAV file's bytes: the format chunk, then the data chunk. */
Bytes wavFile (const bytes::WavFormat& format, const Bytes& samples)
{
    return bytes::riff (Bytes().add (bytes::wavFormat (format)).add (bytes::chunk ("data", samples)));
}

/** An AIFF (or, with a compression type, AIFC) file's bytes. */
Bytes aiffFile (bytes::AiffFormat format, const Bytes& samples, size_t frames)
{
    format.frames = uint32_t (frames);
    return bytes::form (format.compression != nullptr ? "AIFC" : "AIFF",
                        Bytes().add (bytes::aiffCommon (format)).add (bytes::aiffSound (samples)));
}

TEST_F (AudioFileReading, ChannelCountsNoTrackHoldsAreRefusedBeforeDecoding)
{
    // JUCE's readers move samples through a buffer of 5760 bytes: a wider
    // frame was read forever, 0 bytes at a time. The most a track holds is
    // seventh-order ambisonics, 64 channels, which read whole.
    const auto framesOf = [] (int channels, int frames) {
        return bytes::wholeSamples (size_t (channels * frames), 16, uint64_t (channels));
    };
    auto byte23 = wavFile ({}, bytes::wholeWords (tenthOfASecond(), 16, 2, false));
    byte23.data[23] = char (0x29);   // the count's high byte: 0x2902 channels

    struct Case
    {
        const char* name;
        Bytes bytes;
        const char* extension;
        const char* refusal;   // null: read whole
        std::vector<int64_t> samples;
    };
    const Case cases[] = {
        { "WAV, 2881 channels of 16 bits, one frame", wavFile ({ 1, 2881 }, Bytes().zeros (2881 * 2)), ".wav",
          "its header gives 2881 channels, more than a track of a host session holds (1 to 64)", {} },
        { "stereo WAV with byte 23 changed", byte23, ".wav",
          "its header gives 10498 channels, more than a track of a host session holds (1 to 64)", {} },
        { "AIFF, 32767 channels", aiffFile ({ 32767 }, Bytes().zeros (32767 * 2), 1), ".aiff",
          "its header gives 32767 channels, more than a track of a host session holds (1 to 64)", {} },
        { "AIFF, -1 channels", aiffFile ({ -1 }, Bytes().zeros (64), 1), ".aiff", "damaged: its header gives -1 channels",
          {} },
        { "WAV, 65 channels", wavFile ({ 1, 65 }, bytes::wholeWords (framesOf (65, 4), 16, 2, false)), ".wav",
          "its header gives 65 channels, more than a track of a host session holds (1 to 64)", {} },
        { "WAV, 64 channels", wavFile ({ 1, 64 }, bytes::wholeWords (framesOf (64, 100), 16, 2, false)), ".wav", nullptr,
          framesOf (64, 100) },
        { "AIFF, 64 channels", aiffFile ({ 64 }, bytes::wholeWords (framesOf (64, 100), 16, 2, true), 100), ".aiff",
          nullptr, framesOf (64, 100) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        const auto clip = opened (juce::String ("channels") + c.extension, c.bytes, error);
        if (refusedAsExpected (clip, error, c.refusal))
            continue;
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->numChannels(), 64);
        expectReadsAs (*clip, asFloats (c.samples, 16));
    }
}

TEST_F (AudioFileReading, MetadataChunksAreNeverBelievedOrRead)
{
    // A chunk before the samples that claims more than the file holds hides
    // them: damage, named. One after them is let be: KELVARO reads no
    // metadata, and JUCE's readers are never handed any.
    const auto samples = tenthOfASecond();
    const auto little = bytes::wholeWords (samples, 16, 2, false);
    const auto format = bytes::wavFormat ({});
    const auto data = bytes::chunk ("data", little);
    const auto wavWith = [&] (const Bytes& before, const Bytes& after = {}) {
        return bytes::riff (Bytes().add (format).add (before).add (data).add (after));
    };
    const auto sampler = [] (uint32_t loops) {
        // Manufacturer to sampler data, 9 fields, the loop count 8th; one loop.
        Bytes body;
        for (int field = 0; field < 9; ++field)
            body.le (field == 7 ? loops : 0, 4);
        return body.zeros (24);
    };
    const auto rf64 = [&] (uint64_t dataSize, std::optional<uint64_t> ds64Claims) {
        const auto ds64 = Bytes().le (36 + 28 + 24 + 8 + little.size(), 8).le (dataSize, 8).le (4800, 8).le (0, 4);
        return Bytes().id ("RF64").le (0xFFFFFFFF, 4).id ("WAVE").add (bytes::chunk ("ds64", ds64, false, ds64Claims))
            .add (format).add (bytes::chunk ("data", little, false, 0xFFFFFFFF));
    };
    const auto aiffWith = [&] (const Bytes& before) {
        return bytes::form ("AIFF", Bytes().add (bytes::aiffCommon ({ 2, 4800 })).add (before)
                                        .add (bytes::aiffSound (bytes::wholeWords (samples, 16, 2, true))));
    };

    struct Case
    {
        const char* name;
        Bytes bytes;
        const char* extension;
        const char* refusal;   // its start; null: read whole
        const char* warning;
        size_t frames;
    };
    const Case cases[] = {
        { "WAV whose 'bext' chunk claims 2 GiB", wavWith (bytes::chunk ("bext", Bytes().zeros (602), false, 0x80000000u)), ".wav", "damaged: its 'bext' chunk claims 2147483648 bytes, more than the ", "", 0 },
        { "WAV whose 'smpl' chunk claims 2 GiB and 2^31 loops",
          wavWith (bytes::chunk ("smpl", sampler (0x7fffffff), false, 0x80000000u)), ".wav", "damaged: its 'smpl' chunk claims 2147483648 bytes, more than the ", "", 0 },
        { "WAV whose chunk of unprintable id claims 4 GiB",
          wavWith (bytes::chunk ("\x01\x02\xfe\xff", Bytes().zeros (10), false, 0xFFFFFFF0u)), ".wav", "damaged: its 0x0102feff chunk claims 4294967280 bytes", "", 0 },
        { "WAV whose 'smpl' chunk of its own size counts 2^31 loops",
          wavWith (bytes::chunk ("smpl", sampler (0x7fffffff))), ".wav", nullptr, "", 4800 },
        { "WAV whose 'LIST' chunk after the samples claims 1 GiB",
          wavWith ({}, bytes::chunk ("LIST", Bytes().zeros (100), false, 1u << 30)), ".wav", nullptr, "", 4800 },
        { "RF64", rf64 (little.size(), {}), ".wav", nullptr, "", 4800 },
        { "RF64 whose ds64 chunk gives a data size past the end of the file", rf64 (10 * little.size(), {}), ".wav", nullptr,
          "its header claims 1.000 s of audio but the file holds 0.100 s: read to the end of the file", 4800 },
        { "RF64 whose ds64 chunk claims 2 GiB", rf64 (little.size(), 0x80000000u), ".wav",
          "damaged: its 'ds64' chunk claims 2147483648 bytes", "", 0 },
        { "AIFF whose 'INST' chunk claims 2 GiB", aiffWith (bytes::chunk ("INST", Bytes().zeros (20), true, 0x80000000u)),
          ".aiff", "damaged: its 'INST' chunk claims 2147483648 bytes, more than the ", "", 0 },
        { "AIFF whose 'COMT' chunk counts 65535 comments in 2 bytes",
          aiffWith (bytes::chunk ("COMT", Bytes().be (0xFFFF, 2), true)), ".aiff", nullptr, "", 4800 },
        { "AIFC, little-endian", aiffFile ({ 2, 0, 16, 48000, "sowt" }, little, 4800), ".aiff", nullptr, "", 4800 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        const auto clip = opened (juce::String ("metadata") + c.extension, c.bytes, error);
        if (refusedAsExpected (clip, error, c.refusal, false))
            continue;
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->warning(), c.warning);
        EXPECT_EQ (clip->length(), int64_t (c.frames));
        expectReadsAs (*clip, asFloats (samples, 16));
    }
}

TEST_F (AudioFileReading, OnlySampleLayoutsDecodedExactlyAreRead)
{
    // JUCE's readers decode 8-, 16-, 24- and 32-bit integers and 32-bit
    // floats, each filling its word; they read anything else as silence or
    // garbage and report success. WAVE_FORMAT_EXTENSIBLE's valid bits stand
    // left-justified in their word, so read as the word they are exact.
    constexpr size_t count = 2 * 480;
    const auto floats = [] {
        std::vector<float> v;
        for (const auto x : bytes::wholeSamples (count, 24, 9))
            v.push_back (float (x) / 8388608.0f);
        return v;
    }();

    struct Case
    {
        const char* name;
        Bytes bytes;
        const char* extension;
        const char* refusal;          // its start; null: read
        std::vector<float> expected;
    };
    std::vector<Case> cases;
    const auto wavInts = [&] (const char* name, bytes::WavFormat f, const char* refusal) {
        const int bits = f.validBits > 0 ? f.validBits : f.bits;
        const auto values = bytes::wholeSamples (count, std::min (bits, 32), uint64_t (bits));
        const auto words = bytes::wholeWords (values, bits, bytes::wordOf (f), false, bits == 8);
        cases.push_back ({ name, wavFile (f, words), ".wav", refusal, asFloats (values, bits) });
    };
    const auto aiffInts = [&] (const char* name, bytes::AiffFormat f, const char* refusal) {
        const auto values = bytes::wholeSamples (count, std::min (f.bits, 32), uint64_t (f.bits));
        const bool little = f.compression != nullptr && juce::String (f.compression) == "sowt";
        const auto words = bytes::wholeWords (values, f.bits, (f.bits + 7) / 8, ! little);
        cases.push_back ({ name, aiffFile (f, words, count / 2), ".aiff", refusal, asFloats (values, f.bits) });
    };
    const auto floatOf = [&] (const char* name, bool aiff, int bits, const char* refusal, bytes::WavFormat f = { 3 }) {
        f.bits = bits;
        Bytes words = bits == 32 ? bytes::floatWords (floats, aiff) : Bytes().zeros (count * size_t (bits / 8));
        cases.push_back ({ name, aiff ? aiffFile ({ 2, 0, bits, 48000, "fl32" }, words, count / 2) : wavFile (f, words),
                           aiff ? ".aiff" : ".wav", refusal, floats });
    };

    wavInts ("WAV 8-bit", { 1, 2, 8 }, nullptr);
    wavInts ("WAV 16-bit", { 1, 2, 16 }, nullptr);
    wavInts ("WAV 24-bit", { 1, 2, 24 }, nullptr);
    wavInts ("WAV 32-bit", { 1, 2, 32 }, nullptr);
    wavInts ("extensible WAV, 24 valid bits in 24", { 0xFFFE, 2, 24, 0, 48000, 24, 0x3 }, nullptr);
    wavInts ("extensible WAV, 20 valid bits in 24", { 0xFFFE, 2, 24, 0, 48000, 20, 0x3 }, nullptr);
    wavInts ("extensible WAV, 12 valid bits in 16", { 0xFFFE, 2, 16, 0, 48000, 12, 0x3 }, nullptr);
    wavInts ("WAV, 12 bits in 16", { 1, 2, 12, 2 }, "12-bit samples in a 16-bit word are not a layout KELVARO reads");
    wavInts ("WAV, 20 bits in 24", { 1, 2, 20, 3 }, "20-bit samples in a 24-bit word are not a layout KELVARO reads");
    wavInts ("WAV, 4 bits in 8", { 1, 2, 4, 1 }, "4-bit samples in an 8-bit word are not a layout KELVARO reads");
    wavInts ("WAV, 7 bits in 8", { 1, 2, 7, 1 }, "7-bit samples in an 8-bit word are not a layout KELVARO reads");
    wavInts ("WAV, 13 bits in 16", { 1, 2, 13, 2 }, "13-bit samples in a 16-bit word are not a layout KELVARO reads");
    wavInts ("WAV, 31 bits in 32", { 1, 2, 31, 4 }, "31-bit samples in a 32-bit word are not a layout KELVARO reads");
    wavInts ("WAV, 24 bits in 32", { 1, 2, 24, 4 }, "24-bit samples in a 32-bit word are not a layout KELVARO reads");
    wavInts ("WAV, 64-bit integers", { 1, 2, 64 }, "64-bit samples are not a layout KELVARO reads");
    wavInts ("extensible WAV, 24 valid bits in 16", { 0xFFFE, 2, 16, 0, 48000, 24, 0x3 },
             "damaged: its header gives 24 valid bits in a 16-bit word");
    wavInts ("WAV whose block is too small for its samples", { 1, 2, 24, 2 },
             "damaged: its header gives a block of 4 bytes, which does not hold 2 samples of 24 bits");
    wavInts ("WAV of ADPCM", { 2, 2, 4, 1 }, "its samples are coded in a format KELVARO does not read (WAV format 0x0002");
    floatOf ("WAV float", false, 32, nullptr);
    floatOf ("extensible WAV float", false, 32, nullptr, { 0xFFFE, 2, 32, 0, 48000, 32, 0x3, true });
    floatOf ("WAV float of 8 bits", false, 8, "8-bit floating-point samples are not a layout KELVARO reads");
    floatOf ("WAV float of 16 bits", false, 16, "16-bit floating-point samples are not a layout KELVARO reads");
    floatOf ("WAV float of 24 bits", false, 24, "24-bit floating-point samples are not a layout KELVARO reads");
    floatOf ("WAV float of 64 bits", false, 64, "64-bit floating-point samples are not a layout KELVARO reads");
    floatOf ("extensible WAV float, 24 valid bits in 32", false, 32,
             "24-bit floating-point samples in a 32-bit word are not a layout KELVARO reads",
             { 0xFFFE, 2, 32, 0, 48000, 24, 0x3, true });
    aiffInts ("AIFF 8-bit", { 2, 0, 8 }, nullptr);
    aiffInts ("AIFF 16-bit", { 2, 0, 16 }, nullptr);
    aiffInts ("AIFF 24-bit", { 2, 0, 24 }, nullptr);
    aiffInts ("AIFF 32-bit", { 2, 0, 32 }, nullptr);
    aiffInts ("AIFC 24-bit, little-endian", { 2, 0, 24, 48000, "sowt" }, nullptr);
    aiffInts ("AIFC 16-bit, uncompressed", { 2, 0, 16, 48000, "NONE" }, nullptr);
    aiffInts ("AIFF, 7 bits", { 2, 0, 7 }, "7-bit samples in an 8-bit word are not a layout KELVARO reads");
    aiffInts ("AIFF, 12 bits", { 2, 0, 12 }, "12-bit samples in a 16-bit word are not a layout KELVARO reads");
    aiffInts ("AIFF, 13 bits", { 2, 0, 13 }, "13-bit samples in a 16-bit word are not a layout KELVARO reads");
    aiffInts ("AIFF, 33 bits", { 2, 0, 33 }, "33-bit samples in a 40-bit word are not a layout KELVARO reads");
    aiffInts ("AIFF, 64 bits", { 2, 0, 64 }, "64-bit samples are not a layout KELVARO reads");
    aiffInts ("AIFC of mu-law", { 2, 0, 16, 48000, "ulaw" }, "its samples are coded as 'ulaw', a format KELVARO does not read");
    floatOf ("AIFC fl32", true, 32, nullptr);
    floatOf ("AIFC fl32 of 16 bits", true, 16, "16-bit floating-point samples are not a layout KELVARO reads");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        const auto clip = opened (juce::String ("layout") + c.extension, c.bytes, error);
        if (refusedAsExpected (clip, error, c.refusal, false))
            continue;
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->warning(), "");
        expectReadsAs (*clip, c.expected);
    }
}

TEST_F (AudioFileReading, SamplesThatAreNotFiniteAreReadAsZeroWithAWarning)
{
    // The plug-in writes them as 0 and logs it; the user of kvr-host is told.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const auto clean = asFloats (tenthOfASecond(), 16);
    const auto with = [&] (std::vector<std::pair<size_t, float>> planted) {
        auto v = clean;
        for (const auto& [at, value] : planted)
            v[at] = value;
        return v;
    };
    const auto zeroed = [&] (std::vector<size_t> at) {
        auto v = clean;
        for (const auto i : at)
            v[i] = 0.0f;
        return v;
    };
    const bytes::WavFormat wavFloat { 3, 2, 32 };
    const auto overrunning = bytes::riff (Bytes().add (bytes::wavFormat (wavFloat)).add (bytes::chunk (
        "data", bytes::floatWords (with ({ { 7, inf } }), false), false, 48000 * 8)));   // claims 1 s

    struct Case
    {
        const char* name;
        Bytes bytes;
        const char* extension;
        const char* warning;
        std::vector<float> expected;
    };
    const Case cases[] = {
        { "WAV float with two +Inf", wavFile (wavFloat, bytes::floatWords (with ({ { 100, inf }, { 5001, inf } }), false)),
          ".wav", "2 of its samples are not finite (infinite or not a number): read as 0", zeroed ({ 100, 5001 }) },
        { "WAV float with a NaN", wavFile (wavFloat, bytes::floatWords (with ({ { 0, nan } }), false)), ".wav",
          "1 of its samples is not finite (infinite or not a number): read as 0", zeroed ({ 0 }) },
        { "AIFC fl32 with -Inf and NaN",
          aiffFile ({ 2, 0, 32, 48000, "fl32" }, bytes::floatWords (with ({ { 3, -inf }, { 9599, nan } }), true), 4800),
          ".aiff", "2 of its samples are not finite (infinite or not a number): read as 0", zeroed ({ 3, 9599 }) },
        { "WAV float running past its end, with +Inf", overrunning, ".wav",
          "its header claims 1.000 s of audio but the file holds 0.100 s: read to the end of the file; 1 of its samples "
          "is not finite (infinite or not a number): read as 0",
          zeroed ({ 7 }) },
        { "WAV float, all finite", wavFile (wavFloat, bytes::floatWords (clean, false)), ".wav", "", clean },
        { "WAV 32-bit integers with the bits of +Inf",
          wavFile ({ 1, 2, 32 }, bytes::wholeWords ({ 0x7f800000, 0x7f800001 }, 32, 4, false)), ".wav", "", { float (0x7f800000 / 2147483648.0), float (0x7f800001 / 2147483648.0) } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        const auto clip = opened (juce::String ("finite") + c.extension, c.bytes, error);
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->warning(), c.warning);
        expectReadsAs (*clip, c.expected);
    }
}

TEST_F (AudioFileReading, AChannelMaskGivesTheStemItNames)
{
    // What the host hands the plug-in: the stem format, and the file channel
    // each host channel reads (file channel c holds (c + 1) / 64 here).
    struct Case
    {
        const char* name;
        std::optional<uint32_t> mask;   // none: a plain WAV, without one
        int channels;
        int stemIndex;                  // -1: none
        std::vector<int> fileChannel;
        bool ambisonic = false;         // the ambisonic sub-format
    };
    const auto identity = [] (int n) {
        std::vector<int> order (size_t (n), 0);
        std::iota (order.begin(), order.end(), 0);
        return order;
    };
    const Case cases[] = {
        { "5.1, back surrounds (0x3F)", 0x3Fu, 6, 6, { 0, 2, 1, 4, 5, 3 } },
        { "5.1, side surrounds (0x60F)", 0x60Fu, 6, 6, { 0, 2, 1, 4, 5, 3 } },
        { "6.0, a back centre between side surrounds (0x707)", 0x707u, 6, 7, { 0, 2, 1, 4, 3, 5 } },
        { "6.0, the back centre last (0x137)", 0x137u, 6, 7, { 0, 2, 1, 3, 5, 4 } },
        // A mask of 0 names no speakers: read as a plain WAV is.
        { "6 channels, a mask of 0", 0u, 6, 6, { 0, 2, 1, 4, 5, 3 } },
        { "8 channels, a mask of 0", 0u, 8, 12, { 0, 2, 1, 6, 7, 4, 5, 3 } },
        { "8 channels, a plain WAV without a mask", std::nullopt, 8, 12, { 0, 2, 1, 6, 7, 4, 5, 3 } },
        { "6 channels, a plain WAV without a mask", std::nullopt, 6, 6, { 0, 2, 1, 4, 5, 3 } },
        { "5.1 named over 8 channels", 0x3Fu, 8, -1, { 0, 1, 2, 3, 4, 5, 6, 7 } },
        { "5.0 with a top centre (0x837)", 0x837u, 6, -1, { 0, 1, 2, 3, 4, 5 } },
        { "LCRS (0x107)", 0x107u, 4, 3, { 0, 2, 1, 3 } },
        { "quad, side surrounds (0x603)", 0x603u, 4, 4, { 0, 1, 2, 3 } },
        { "7.1 (0x63F)", 0x63Fu, 8, 12, { 0, 2, 1, 6, 7, 4, 5, 3 } },
        { "7.1 SDDS (0xFF)", 0xFFu, 8, 10, { 0, 6, 2, 7, 1, 4, 5, 3 } },
        { "7.1.4 (0x2D63F)", 0x2D63Fu, 12, 26, { 0, 2, 1, 6, 7, 4, 5, 3, 8, 9, 10, 11 } },
        { "stereo (0x3)", 0x3u, 2, 1, { 0, 1 } },
        { "stereo, a mask of 0", 0u, 2, 1, { 0, 1 } },
        { "mono, centre (0x4)", 0x4u, 1, 0, { 0 } },
        // Ambisonic components, whatever speakers the mask names: the host's
        // stem of their order.
        { "first-order ambisonics named quad (0x33)", 0x33u, 4, 14, identity (4), true },
        { "second-order ambisonics, a mask of 0", 0u, 9, 18, identity (9), true },
        { "third-order ambisonics under a mask of 16 speakers (0xFFFF)", 0xFFFFu, 16, 19, identity (16), true },
        { "fourth-order ambisonics", 0u, 25, 31, identity (25), true },
        { "sixth-order ambisonics", 0u, 49, 33, identity (49), true },
        { "6 ambisonic channels, no order's count", 0x3Fu, 6, -1, identity (6), true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int frames = 50;
        std::vector<int64_t> values;
        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < c.channels; ++ch)
                values.push_back ((ch + 1) * 512);   // (ch + 1) / 64 of full scale
        bytes::WavFormat format { c.mask ? 0xFFFE : 1, c.channels, 16 };
        format.validBits = 16;
        format.mask = c.mask.value_or (0);
        format.ambisonicSubFormat = c.ambisonic;
        const auto f = file ("layout.wav");
        ASSERT_TRUE (bytes::write (f, wavFile (format, bytes::wholeWords (values, 16, 2, false))));

        juce::String error;
        const auto clip = kvr::host::openAudioFile (f, error);
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->hostOrder().stemIndex, c.stemIndex);
        EXPECT_EQ (clip->hostOrder().fileChannel, c.fileChannel);
        if (c.ambisonic && c.stemIndex >= 0)
        {
            EXPECT_EQ (kvr::ChannelLayout::forStemIndex (c.stemIndex, c.channels).name,
                       "ambisonics " + juce::String (c.channels) + " ch") << "as the plug-in names it";
        }
        const auto read = readWhole (*clip);
        ASSERT_TRUE (read.complete) << read.failure;
        for (int h = 0; h < c.channels; ++h)
            EXPECT_NEAR (read.audio.getSample (h, frames - 1), float (c.fileChannel[size_t (h)] + 1) / 64.0f, 1e-6f)
                << "host channel " << h;
    }
}

TEST_F (AudioFileReading, PathsThatAreNoAudioFileSayWhatTheyAre)
{
    // Devices and the kernel's files read as endless or made-up streams and
    // report no size; a loop of links leads nowhere, but not to nothing.
    const auto loopA = file ("loop-a.wav"), loopB = file ("loop-b.wav");
    ASSERT_EQ (::symlink (loopB.getFullPathName().toRawUTF8(), loopA.getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink (loopA.getFullPathName().toRawUTF8(), loopB.getFullPathName().toRawUTF8()), 0);
    const auto dangling = file ("gone.wav");
    ASSERT_EQ (::symlink (file ("nothing.wav").getFullPathName().toRawUTF8(), dangling.getFullPathName().toRawUTF8()), 0);
    const auto fifo = file ("pipe.wav");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto empty = file ("empty.wav");
    ASSERT_TRUE (empty.create());

    struct Case
    {
        const char* name;
        juce::File path;
        const char* refusal;
    };
    const Case cases[] = {
        { "/dev/zero", juce::File ("/dev/zero"), "not a regular file: it is a character device" },
        { "/dev/urandom", juce::File ("/dev/urandom"), "not a regular file: it is a character device" },
        { "a file of /proc", juce::File ("/proc/self/status"),
          "not a regular file: it is one of the kernel's /proc files, made up as it is read" },
        { "a FIFO", fifo, "not a regular file: it is a FIFO (named pipe)" },
        { "a loop of symbolic links", loopA, "cannot be reached: too many levels of symbolic links" },
        { "a link to nothing", dangling, "no such file" },
        { "a missing file", file ("missing.wav"), "no such file" },
        { "a path through a file", file ("empty.wav/a.wav"), "no such file" },
        { "a folder", home.base(), "a folder, not an audio file" },
        { "an empty file", empty, "holds no audio (the file is empty)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        const auto clip = kvr::host::openAudioFile (c.path, error);
        EXPECT_EQ (clip, nullptr);
        EXPECT_EQ (error, c.refusal);
    }
}

TEST_F (AudioFileReading, TheFirstBytesDecideTheFormatWhateverTheName)
{
    // A file is read as what it holds: an AIFC named .aifc, a WAV named
    // .wave, a stream without an extension. Only a file whose bytes name no
    // format is refused, as the format its name claims when it claims one.
    const auto samples = tenthOfASecond();
    const auto little = bytes::wholeWords (samples, 16, 2, false);
    const auto big = bytes::wholeWords (samples, 16, 2, true);
    const auto wav = wavFile ({}, little);
    const auto aifc = aiffFile ({ 2, 0, 16, 48000, "NONE" }, big, 4800);
    auto bw64 = Bytes().id ("BW64").le (0xFFFFFFFF, 4).id ("WAVE");
    bw64.add (bytes::chunk ("ds64", Bytes().le (36 + 28 + 24 + 8 + little.size(), 8).le (little.size(), 8).le (4800, 8).le (0, 4)))
        .add (bytes::wavFormat ({}))
        .add (bytes::chunk ("data", little, false, 0xFFFFFFFF));
    Bytes noise;
    kvr::test::Rng rng (5);
    for (int i = 0; i < 4000; ++i)
        noise.data += char (rng.next());
    Bytes id3;   // a tag of 20 bytes before the stream, its size in 7 bits a byte
    id3.data.append ("ID3\x04\x00\x00\x00\x00\x00\x14", 10);
    id3.zeros (20);

    struct Case
    {
        const char* name;
        Bytes bytes;
        const char* fileName;
        const char* refusal;   // null: read as written
    };
    const Case cases[] = {
        { "AIFC named .aifc", aifc, "sox.aifc", nullptr },
        { "AIFC named .aif", aifc, "sox.aif", nullptr },
        { "AIFC without an extension", aifc, "take", nullptr },
        { "AIFC named .wav", aifc, "take.wav", nullptr },
        { "WAV named .wave", wav, "take.wave", nullptr },
        { "WAV without an extension", wav, "take", nullptr },
        { "WAV named .aiff", wav, "take.aiff", nullptr },
        { "BW64 (RF64 under another name)", bw64, "take.wav", nullptr },
        { "noise named .aifc", noise, "noise.aifc", "damaged, or not an AIFF file KELVARO reads" },
        { "noise named .oga", noise, "noise.oga", "damaged, or not an Ogg Vorbis file KELVARO reads" },
        { "noise named .flac", noise, "noise.flac", "damaged, or not a FLAC file KELVARO reads" },
        { "noise named .wav", noise, "noise.wav", "damaged, or not a WAV file KELVARO reads" },
        { "noise without an extension", noise, "noise", "not an audio file KELVARO reads (WAV, AIFF, FLAC, Ogg Vorbis)" },
        { "a WAV's first bytes, then noise", Bytes().id ("RIFF").le (0, 4).id ("WAVE").add (noise), "noise.wav",
          "damaged" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        const auto clip = opened (c.fileName, c.bytes, error);
        if (refusedAsExpected (clip, error, c.refusal, juce::String (c.refusal) != "damaged"))
            continue;
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->warning(), "");
        expectReadsAs (*clip, asFloats (samples, 16));
    }

    // FLAC and Ogg Vorbis streams under other names, and FLAC behind a tag.
    const struct
    {
        const char* name;
        const FileFormat& format;
        const char* fileName;
        Bytes before;
    } streams[] = {
        { "Ogg Vorbis named .oga", ogg, "take.oga", {} },
        { "Ogg Vorbis without an extension", ogg, "take", {} },
        { "FLAC without an extension", flac16, "take", {} },
        { "FLAC named .wav", flac16, "take.wav", {} },
        { "FLAC behind an ID3v2 tag", flac16, "tagged.flac", id3 },
    };
    for (const auto& c : streams)
    {
        SCOPED_TRACE (c.name);
        const auto f = written ("stream", 0.5, c.format);
        const auto expected = kvr::test::readAudio (f);
        juce::MemoryBlock stream;
        ASSERT_TRUE (f.loadFileAsData (stream));
        auto data = c.before;
        data.data.append (static_cast<const char*> (stream.getData()), stream.getSize());
        juce::String error;
        const auto clip = opened (c.fileName, data, error);
        ASSERT_NE (clip, nullptr) << error;
        const auto read = readWhole (*clip);
        ASSERT_TRUE (read.complete) << read.failure;
        EXPECT_LE (largestDifference (read.audio, expected), 1e-6f);
    }
}

TEST_F (AudioFileReading, HeadersLeftUnfinishedOrMiswrittenAreReadAsTheirSamplesLie)
{
    // A recording left in progress leaves its sizes 0; some writers get the
    // block size wrong, which JUCE's reader never looks at. The samples are
    // where the rest of the header says: read them, telling what was wrong.
    const auto samples = tenthOfASecond();
    const auto little = bytes::wholeWords (samples, 16, 2, false);
    const auto format = bytes::wavFormat ({});
    const auto withRiffSize = [] (Bytes b, uint32_t size) {
        for (size_t i = 0; i < 4; ++i)
            b.data[4 + i] = char (size >> (8 * i));
        return b;
    };
    const auto rf64 = [&] (uint64_t riffSize) {
        const auto ds64 = Bytes().le (riffSize, 8).le (little.size(), 8).le (4800, 8).le (0, 4);
        return Bytes().id ("RF64").le (0xFFFFFFFF, 4).id ("WAVE").add (bytes::chunk ("ds64", ds64)).add (format)
            .add (bytes::chunk ("data", little, false, 0xFFFFFFFF));
    };
    const auto blockOf = [&] (int blockAlign) {
        bytes::WavFormat f;
        f.blockAlign = blockAlign;
        return wavFile (f, little);
    };
    const auto emptyDataFirst = [&] (const Bytes& after) {
        return bytes::riff (Bytes().add (bytes::chunk ("data", {})).add (format).add (after));
    };
    const char* unsized = "its data chunk gives no size (as a recording still being written leaves it): read to the "
                          "end of the file, 0.100 s";
    const auto block = [] (int size) {
        return "its header gives a block of " + std::to_string (size)
               + " bytes, where 2 samples of 16 bits take 4: read with blocks of 4 bytes";
    };

    struct Case
    {
        const char* name;
        Bytes bytes;
        const char* refusal;   // null: read whole
        std::string warning;
    };
    const Case cases[] = {
        { "a RIFF size of 0", withRiffSize (wavFile ({}, little), 0), nullptr, "" },
        { "a RIFF size of 0 and a data size of 0",
          withRiffSize (bytes::riff (Bytes().add (format).add (bytes::chunk ("data", little, false, 0))), 0), nullptr,
          unsized },
        { "a RIFF size of 0xFFFFFFFF", withRiffSize (wavFile ({}, little), 0xFFFFFFFFu), nullptr, "" },
        { "a RIFF size that ends inside the format", withRiffSize (wavFile ({}, little), 12), nullptr, "" },
        { "RF64 whose ds64 chunk gives an outer size of 0", rf64 (0), nullptr, "" },
        { "an empty data chunk before the format, the samples after it",
          emptyDataFirst (bytes::chunk ("data", little)), nullptr, "" },
        { "an empty data chunk before the format, one of no size after it",
          emptyDataFirst (bytes::chunk ("data", little, false, 0)), nullptr, unsized },
        { "an empty data chunk before the format, and no other", emptyDataFirst ({}), "holds no audio", "" },
        { "16-bit stereo, a block of 0", blockOf (0), nullptr, block (0) },
        { "16-bit stereo, a block of 2", blockOf (2), nullptr, block (2) },
        { "16-bit stereo, a block of 8", blockOf (8), nullptr, block (8) },
        { "16-bit stereo, a block of 3", blockOf (3), nullptr, block (3) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        const auto clip = opened ("unfinished.wav", c.bytes, error);
        if (refusedAsExpected (clip, error, c.refusal))
            continue;
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->warning(), juce::String (c.warning));
        expectReadsAs (*clip, asFloats (samples, 16));
    }
}

TEST_F (AudioFileReading, AiffRatesAreTakenAsTheFileHoldsThem)
{
    // An AIFF's rate is an 80-bit float: any number, or none.
    const auto extended = [] (double hz, int unnormalised = 0) {
        const int e = std::ilogb (hz) + unnormalised;   // the integer bit moved right by unnormalised places
        const auto mantissa = uint64_t (std::ldexp (hz, 63 - e));
        return Bytes().be (uint64_t (16383 + e), 2).be (mantissa, 8);
    };
    const auto special = [] (uint64_t mantissa) { return Bytes().be (0x7FFF, 2).be (mantissa, 8); };
    const auto samples = tenthOfASecond();
    const auto aiffAt = [&] (const Bytes& rate) {
        auto b = aiffFile ({}, bytes::wholeWords (samples, 16, 2, true), 4800);
        const auto at = b.data.find ("COMM") + 16;
        b.data.replace (at, 10, rate.data);
        return b;
    };
    const char* bounds = "(8000 Hz to 768000 Hz)";

    struct Case
    {
        const char* name;
        Bytes rate;
        double hz;               // as read
        std::string refusal;     // empty: read
    };
    const Case cases[] = {
        { "7999.99 Hz", extended (7999.99), 0, "its sample rate, 7999.99 Hz, lies outside what a host session holds " + std::string (bounds) },
        { "768000.5 Hz", extended (768000.5), 0, "its sample rate, 768000.5 Hz, lies outside what a host session holds " + std::string (bounds) },
        { "not a number", special (0xC000000000000000u), 0, "its sample rate is not a number, which no host session holds " + std::string (bounds) },
        { "infinite", special (0x8000000000000000u), 0, "its sample rate is infinite, which no host session holds " + std::string (bounds) },
        { "48000 Hz, unnormalised by one place", extended (48000.0, 1), 48000.0, "" },
        { "48000 Hz, unnormalised by twenty places", extended (48000.0, 20), 48000.0, "" },
        { "44100.5 Hz", extended (44100.5), 44100.5, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        const auto clip = opened ("rate.aiff", aiffAt (c.rate), error);
        if (refusedAsExpected (clip, error, c.refusal.empty() ? nullptr : c.refusal.c_str()))
            continue;
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->sampleRate(), c.hz);
        expectReadsAs (*clip, asFloats (samples, 16));
    }
}

TEST_F (AudioFileReading, EachFailureAndWarningGivesItsTrueReason)
{
    // An AIFF's COMM chunk announces its frames and its SSND chunk holds
    // them: where the two disagree, or the file ends early, the warning says
    // which, in samples when the seconds read alike.
    const auto samples = bytes::wholeSamples (2 * 36000, 16, 4);
    const auto big = bytes::wholeWords (samples, 16, 2, true);
    auto shortOfOne = big;
    shortOfOne.data.resize (big.size() - 4);
    const auto aiffOf = [] (uint32_t frames, const Bytes& chunks) {
        return bytes::form ("AIFF", Bytes().add (bytes::aiffCommon ({ 2, frames })).add (chunks));
    };
    auto cutShort = aiffOf (36000, bytes::aiffSound (big));
    cutShort.data.resize (cutShort.size() - 4);

    struct Case
    {
        const char* name;
        Bytes bytes;
        const char* extension;
        const char* refusal;   // null: read
        const char* warning;
        int64_t frames;
    };
    const Case cases[] = {
        { "AIFF whose sound data holds a frame fewer than its header announces", aiffOf (36000, bytes::aiffSound (shortOfOne)),
          ".aiff", nullptr,
          "its header claims 36000 samples (0.750 s) of audio but its sound data (SSND) chunk holds 35999 samples "
          "(0.750 s): read to the end of that chunk",
          35999 },
        { "AIFF cut a frame short", cutShort, ".aiff", nullptr,
          "its header claims 36000 samples (0.750 s) of audio but the file holds 35999 samples (0.750 s): read to the end "
          "of the file",
          35999 },
        { "AIFF announcing fewer frames than its sound data holds", aiffOf (18000, bytes::aiffSound (big)), ".aiff", nullptr,
          "", 18000 },
        { "AIFF without a sound data chunk", aiffOf (36000, Bytes()), ".aiff", "damaged: it has no sound data (SSND) chunk",
          "", 0 },
        { "AIFF of no frames without a sound data chunk", aiffOf (0, Bytes()), ".aiff", "holds no audio", "", 0 },
        { "AIFF without a common chunk", bytes::form ("AIFF", bytes::aiffSound (big)), ".aiff",
          "damaged, or not an AIFF file KELVARO reads: it has no common (COMM) chunk", "", 0 },
        { "WAV without a data chunk", bytes::riff (bytes::wavFormat ({})), ".wav", "damaged: it has no data chunk", "", 0 },
        { "WAV without a format chunk", bytes::riff (bytes::chunk ("data", big)), ".wav",
          "damaged, or not a WAV file KELVARO reads: it has no format chunk", "", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        const auto clip = opened (juce::String ("reason") + c.extension, c.bytes, error);
        if (refusedAsExpected (clip, error, c.refusal))
            continue;
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_EQ (clip->warning(), c.warning);
        EXPECT_EQ (clip->length(), c.frames);
        const auto read = readWhole (*clip);
        EXPECT_TRUE (read.complete) << read.failure;
    }

    // A file that holds more samples than the plug-in captures: refused
    // before a pass, with its length, rather than by the plug-in once
    // capturing, naming no file. An 8-bit mono RF64 file whose samples are a
    // hole in the file system: 2 GiB that cost no disk.
    const auto huge = file ("endless.wav");
    const uint64_t frames = (uint64_t (1) << 31) + 1000;
    const auto ds64 = Bytes().le (frames + 72, 8).le (frames, 8).le (frames, 8).le (0, 4);
    ASSERT_TRUE (bytes::write (huge, Bytes().id ("RF64").le (0xFFFFFFFF, 4).id ("WAVE").add (bytes::chunk ("ds64", ds64))
                                         .add (bytes::wavFormat ({ 1, 1, 8 })).id ("data").le (0xFFFFFFFF, 4)));
    ASSERT_EQ (::truncate (huge.getFullPathName().toRawUTF8(), off_t (huge.getSize() + int64_t (frames))), 0);
    juce::String error;
    EXPECT_EQ (kvr::host::openAudioFile (huge, error), nullptr);
    EXPECT_EQ (error, "its length, 2147484648 samples (12.4 hours), is longer than the plug-in can capture at 48000 Hz "
                      "(2147483583 samples, 12.4 hours)");
}

//==============================================================================
// The program: refusals on standard error with exit status 1, naming the
// file; a warning with exit status 0 for a file read to its end.

TEST_F (AudioFileReading, TheProgramRefusesOrWarnsNamingTheFile)
{
    const auto path = [] (const juce::File& f) { return f.getFullPathName().toStdString(); };
    const auto clean = written ("clean", 2.0);
    const auto absurdRate = written ("absurd-rate", 0.2);
    change (absurdRate, [] (juce::MemoryBlock& b) { putLE32 (b, findChunk (b, "fmt ") + 12, 1000000000u); });
    const auto claims = written ("claims-10s", 2.0);
    change (claims, [] (juce::MemoryBlock& b) { putLE32 (b, findChunk (b, "data") + 4, uint32_t (10 * rate * 4)); });
    const auto damaged = written ("damaged", 2.0, flac24);
    change (damaged, [] (juce::MemoryBlock& b) {   // a frame's samples, found as they are decoded
        for (auto i = b.getSize() / 2; i < b.getSize() / 2 + 8; ++i)
            b[i] = char (~uint8_t (b[i]));
    });

    {
        const auto run = runHost ({ "compare", path (clean), path (absurdRate) });
        EXPECT_EQ (run.status, 1);
        EXPECT_NE (run.err.find ("B " + path (absurdRate) + ": its sample rate, 1000000000 Hz, lies outside"),
                   std::string::npos)
            << run.err;
    }
    {
        const auto run = runHost ({ "compare", path (damaged), path (clean) });
        EXPECT_EQ (run.status, 1);
        EXPECT_NE (run.err.find ("reading " + damaged.getFileName().toStdString() + " failed: damaged at "),
                   std::string::npos)
            << run.err;
        EXPECT_EQ (run.out, "");
    }
    {
        const auto run = runHost ({ "compare", path (claims), path (clean), "--json" });
        ASSERT_EQ (run.status, 0) << run.err;
        EXPECT_NE (run.err.find ("kvr-host: warning: A " + path (claims)
                                 + ": its header claims 10.000 s of audio but the file holds 2.000 s"),
                   std::string::npos)
            << run.err;
        const auto report = json::parse (run.out, nullptr, false);
        ASSERT_FALSE (report.is_discarded()) << run.out;
        EXPECT_EQ (report["a"]["samples"], 2 * rate);
        EXPECT_EQ (report["a"]["flags"], report["b"]["flags"]) << "A reads as its clean copy, no silence after it";
        EXPECT_TRUE (report["regions"].empty()) << report["regions"].dump (1);
    }
}

} // namespace
