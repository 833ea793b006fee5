// How kvr-host reads audio files: a rate a session cannot hold is refused
// before decoding; a header that claims more audio than the file holds is
// read to the end of the file with a warning; a damaged stream, or a file cut
// short while it is read, is refused as damaged, saying where. The files are
// written here from seeded music and damaged byte by byte; clips are opened
// in-process as kvr-host opens them, and the program itself is run on a few.

#include "host/app/ClipAudio.h"
#include "tests/host/support/HostRun.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>

#include <unistd.h>

namespace
{
using kvr::host::ClipAudio;
using kvr::test::FileFormat;

constexpr double rate = 48000.0;
const FileFormat wav16 { "WAV 16-bit", ".wav", 16 };
const FileFormat aiff16 { "AIFF 16-bit", ".aiff", 16 };
const FileFormat flac16 { "FLAC 16-bit", ".flac", 16 };
const FileFormat flac24 { "FLAC 24-bit", ".flac", 24 };
const FileFormat ogg { "Ogg Vorbis", ".ogg", 16, 8 };

//==============================================================================
// The bytes of a file, and the fields the cases damage.

size_t find (const juce::MemoryBlock& bytes, const char* id)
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
                const auto fmt = find (bytes, "fmt ");
                putLE32 (bytes, fmt + 12, c.hz);
                putLE32 (bytes, fmt + 16, c.hz * 4);   // bytes a second: 16-bit stereo
            }
            else if (juce::String (c.format.extension) == ".aiff")
                putAiffRate (bytes, find (bytes, "COMM") + 16, c.hz);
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
          [] (juce::MemoryBlock& b) { putLE32 (b, find (b, "data") + 4, uint32_t (10 * rate * 4)); },
          "its header claims 10.000 s of audio but the file holds 1.000 s: read to the end of the file" },
        { "WAV data size 0xFFFFFFFF", wav16, [] (juce::MemoryBlock& b) { putLE32 (b, find (b, "data") + 4, 0xFFFFFFFFu); },
          "its data chunk gives no size (as a recording still being written leaves it): read to the end of the "
          "file, 1.000 s" },
        { "WAV data size 0", wav16, [] (juce::MemoryBlock& b) { putLE32 (b, find (b, "data") + 4, 0); },
          "its data chunk gives no size (as a recording still being written leaves it): read to the end of the "
          "file, 1.000 s" },
        { "AIFF claiming 10 s", aiff16,
          [] (juce::MemoryBlock& b) {
              putBE32 (b, find (b, "COMM") + 10, uint32_t (10 * rate));
              putBE32 (b, find (b, "SSND") + 4, uint32_t (10 * rate * 4 + 8));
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
        const auto samples = find (bytes, "data") + 8;
        ASSERT_EQ (::truncate (f.getFullPathName().toRawUTF8(), off_t (samples + size_t (rate) * 4)), 0);
    };
    const Case cases[] = {
        { "FLAC with 10 % of its middle overwritten", flac24, When::beforeOpening, middle, "damaged at ", 0.9, 0.2 },
        { "Ogg Vorbis with 10 % of its middle overwritten", ogg, When::beforeOpening, middle, "damaged at ", 0.9, 0.2 },
        { "FLAC cut short before it was opened", flac24, When::beforeOpening, cutAt (0.6), "damaged", 1.2, 0.2 },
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
        ASSERT_NE (clip, nullptr) << error;
        EXPECT_NEAR (double (clip->length()), seconds * rate, 1.0) << "the length its header announces";
        if (c.when == When::whileReading)
            c.damage (f);

        const auto read = readWhole (*clip);
        EXPECT_FALSE (read.complete);
        EXPECT_TRUE (read.failure.startsWith (c.says)) << read.failure;
        EXPECT_NEAR (whereItBroke (read.failure), c.breaksAt, c.tolerance) << read.failure;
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
// The program: refusals on standard error with exit status 1, naming the
// file; a warning with exit status 0 for a file read to its end.

TEST_F (AudioFileReading, TheProgramRefusesOrWarnsNamingTheFile)
{
    const auto path = [] (const juce::File& f) { return f.getFullPathName().toStdString(); };
    const auto clean = written ("clean", 2.0);
    const auto absurdRate = written ("absurd-rate", 0.2);
    change (absurdRate, [] (juce::MemoryBlock& b) { putLE32 (b, find (b, "fmt ") + 12, 1000000000u); });
    const auto claims = written ("claims-10s", 2.0);
    change (claims, [] (juce::MemoryBlock& b) { putLE32 (b, find (b, "data") + 4, uint32_t (10 * rate * 4)); });
    const auto damaged = written ("damaged", 2.0, flac24);
    change (damaged, [] (juce::MemoryBlock& b) { overwrite (b, 0.45, 0.55); });

    {
        const auto run = kvr::test::runHost ({ "compare", path (clean), path (absurdRate) });
        EXPECT_EQ (run.status, 1);
        EXPECT_NE (run.err.find ("B " + path (absurdRate) + ": its sample rate, 1000000000 Hz, lies outside"),
                   std::string::npos)
            << run.err;
    }
    {
        const auto run = kvr::test::runHost ({ "compare", path (damaged), path (clean) });
        EXPECT_EQ (run.status, 1);
        EXPECT_NE (run.err.find ("reading " + damaged.getFileName().toStdString() + " failed: damaged at "),
                   std::string::npos)
            << run.err;
        EXPECT_EQ (run.out, "");
    }
    {
        const auto run = kvr::test::runHost ({ "compare", path (claims), path (clean), "--json" });
        ASSERT_EQ (run.status, 0) << run.err;
        EXPECT_NE (run.err.find ("kvr-host: warning: A " + path (claims)
                                 + ": its header claims 10.000 s of audio but the file holds 2.000 s"),
                   std::string::npos)
            << run.err;
        const auto report = nlohmann::json::parse (run.out, nullptr, false);
        ASSERT_FALSE (report.is_discarded()) << run.out;
        EXPECT_EQ (report["a"]["samples"], 2 * rate);
        EXPECT_EQ (report["a"]["flags"], report["b"]["flags"]) << "A reads as its clean copy, no silence after it";
        EXPECT_TRUE (report["regions"].empty()) << report["regions"].dump (1);
    }
}

} // namespace
