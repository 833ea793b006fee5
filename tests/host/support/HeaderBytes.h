#pragma once

// WAV and AIFF files written here byte by byte, field by field of their
// headers: the small files, honest or hostile, that the reading tests are
// made of.

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kvr::test::bytes
{

/** Bytes appended field by field. */
struct Bytes
{
    std::string data;

    Bytes& id (const char* four)
    {
        data.append (four, 4);
        return *this;
    }
    Bytes& le (uint64_t value, int n)
    {
        for (int i = 0; i < n; ++i)
            data += char (value >> (8 * i));
        return *this;
    }
    Bytes& be (uint64_t value, int n)
    {
        for (int i = n; --i >= 0;)
            data += char (value >> (8 * i));
        return *this;
    }
    Bytes& add (const Bytes& more)
    {
        data += more.data;
        return *this;
    }
    Bytes& zeros (size_t n)
    {
        data.append (n, '\0');
        return *this;
    }
    size_t size() const { return data.size(); }
};

/** A chunk: its id, its size (the body's unless claimed says otherwise, in
    the byte order of its format), its body and the pad byte of an odd one. */
inline Bytes chunk (const char* id, const Bytes& body, bool bigEndian = false, std::optional<uint64_t> claimed = {})
{
    Bytes c;
    c.id (id);
    const auto size = claimed.value_or (body.size());
    bigEndian ? c.be (size, 4) : c.le (size, 4);
    c.add (body);
    if (body.size() % 2 != 0)
        c.zeros (1);
    return c;
}

/** A WAV format chunk's fields. */
struct WavFormat
{
    int tag = 1;                // 1 PCM, 3 floating point, 0xFFFE WAVE_FORMAT_EXTENSIBLE
    int channels = 2;
    int bits = 16;
    int wordBytes = 0;          // each sample's word; 0: the bits rounded up to whole bytes
    uint32_t rate = 48000;
    int validBits = 0;          // WAVE_FORMAT_EXTENSIBLE only, as the four below
    uint32_t mask = 0;
    bool floatSubFormat = false;
    bool ambisonicSubFormat = false;
    int blockAlign = -1;        // the block size field; -1: the word times the channels, as the byte rate says
};

inline int wordOf (const WavFormat& f)
{
    return f.wordBytes > 0 ? f.wordBytes : (f.bits + 7) / 8;
}

inline Bytes wavFormat (const WavFormat& f)
{
    const int block = wordOf (f) * f.channels;
    Bytes b;
    b.le (uint64_t (f.tag), 2).le (uint64_t (f.channels), 2).le (f.rate, 4).le (uint64_t (f.rate) * uint64_t (block), 4);
    b.le (uint64_t (f.blockAlign >= 0 ? f.blockAlign : block), 2).le (uint64_t (f.bits), 2);
    if (f.tag == 0xFFFE)
    {
        b.le (22, 2).le (uint64_t (f.validBits), 2).le (f.mask, 4);
        if (f.ambisonicSubFormat)
        {
            b.data.append ("\x01\x00\x00\x00\x21\x07\xd3\x11\x86\x44\xc8\xc1\xca\x00\x00\x00", 16);
        }
        else
        {
            b.le (f.floatSubFormat ? 3 : 1, 4).le (0, 2).le (0x10, 2);
            b.data.append ("\x80\x00\x00\xaa\x00\x38\x9b\x71", 8);
        }
    }
    return chunk ("fmt ", b);
}

/** "RIFF", the size of what follows, "WAVE", the chunks. */
inline Bytes riff (const Bytes& chunks)
{
    return Bytes().id ("RIFF").le (4 + chunks.size(), 4).id ("WAVE").add (chunks);
}

/** An AIFF common chunk's fields. */
struct AiffFormat
{
    int channels = 2;
    uint32_t frames = 0;
    int bits = 16;
    uint32_t rate = 48000;
    const char* compression = nullptr;   // AIFC's compression type; none for AIFF
};

/** An AIFF rate: an 80-bit extended float, whole numbers only. */
inline Bytes aiffRate (uint32_t hz)
{
    int e = 31;
    while ((hz >> e) == 0)
        --e;
    return Bytes().be (uint64_t (16383 + e), 2).be (uint64_t (hz) << (63 - e), 8);
}

inline Bytes aiffCommon (const AiffFormat& f)
{
    Bytes b;
    b.be (uint64_t (uint16_t (f.channels)), 2).be (f.frames, 4).be (uint64_t (uint16_t (f.bits)), 2).add (aiffRate (f.rate));
    if (f.compression != nullptr)
        b.id (f.compression).zeros (2);   // and an empty name
    return chunk ("COMM", b, true);
}

/** The sound data chunk: offset 0, block size 0, the samples. */
inline Bytes aiffSound (const Bytes& samples, std::optional<uint64_t> claimed = {})
{
    return chunk ("SSND", Bytes().be (0, 4).be (0, 4).add (samples), true, claimed);
}

/** "FORM", the size of what follows, the kind ("AIFF" or "AIFC"), the chunks. */
inline Bytes form (const char* kind, const Bytes& chunks)
{
    return Bytes().id ("FORM").be (4 + chunks.size(), 4).id (kind).add (chunks);
}

/** Seeded whole-number samples of that many bits, frame after frame. */
inline std::vector<int64_t> wholeSamples (size_t count, int bits, uint64_t seed)
{
    std::vector<int64_t> values (count);
    const auto top = int64_t (1) << (bits - 1);
    juce::Random random { juce::int64 (seed) };
    for (auto& v : values)
        v = juce::jlimit<int64_t> (-top, top - 1,
                                   int64_t (std::llround ((random.nextDouble() * 2.0 - 1.0) * 0.9 * double (top))));
    return values;
}

/** Samples of that many bits, each left-justified in a word of wordBytes;
    8-bit WAV offset by 128, as that format stores it. */
inline Bytes wholeWords (const std::vector<int64_t>& values, int bits, int wordBytes, bool bigEndian, bool offsetBinary = false)
{
    Bytes b;
    for (const auto v : values)
    {
        const auto word = uint64_t (offsetBinary ? v + 128 : v) << std::max (8 * wordBytes - bits, 0);
        bigEndian ? b.be (word, wordBytes) : b.le (word, wordBytes);
    }
    return b;
}

inline Bytes floatWords (const std::vector<float>& values, bool bigEndian)
{
    Bytes b;
    for (const auto v : values)
    {
        uint32_t word = 0;
        std::memcpy (&word, &v, 4);
        bigEndian ? b.be (word, 4) : b.le (word, 4);
    }
    return b;
}

inline bool write (const juce::File& file, const Bytes& bytes)
{
    return file.replaceWithData (bytes.data.data(), bytes.data.size());
}

} // namespace kvr::test::bytes
