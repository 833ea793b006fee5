/*
 * Builds test audio for alignment tests and prints alignment results. Each Piece names a source
 * buffer, a start sample and a length. join lays pieces end to end, crossfaded blends neighbouring
 * pieces across their boundaries, fractionalDelay shifts a buffer by a fraction of a sample, and
 * withFewEdits makes an edited copy of a capture through join. describe turns an Alignment's spans
 * and removed ranges into readable text.
 */
#include "tests/support/AlignmentFixtures.h"

#include "tests/support/TestMaterial.h"

#include "engine/alignment/Alignment.h"

#include <algorithm>
#include <cmath>

namespace kvr::test
{

juce::AudioBuffer<float> join (const std::vector<Piece>& pieces, int numChannels)
{
    int64_t total = 0;
    for (const auto& p : pieces)
        total += p.length;
    // The total length is narrowed to int, since AudioBuffer sizes are int. A piece with a null
    // source is skipped after clear(), so it leaves silence of its length.
    juce::AudioBuffer<float> out (numChannels, int (total));
    out.clear();

    int64_t at = 0;
    for (const auto& p : pieces)
    {
        if (p.source != nullptr)
        {
            jassert (p.start >= 0 && p.start + p.length <= p.source->getNumSamples());
            // Output channels past the source's count read its last channel, so a mono source
            // fills both sides of a stereo output.
            for (int c = 0; c < numChannels; ++c)
                out.copyFrom (c, int (at), *p.source, std::min (c, p.source->getNumChannels() - 1), int (p.start),
                              int (p.length));
        }
        at += p.length;
    }
    return out;
}

juce::AudioBuffer<float> crossfaded (const std::vector<Piece>& pieces, int64_t fade)
{
    int64_t total = 0;
    for (const auto& p : pieces)
        total += p.length;
    juce::AudioBuffer<float> out (2, int (total));
    out.clear();
    // Reads outside the source give zero, so a fade reaching before a piece's start or past its
    // source's end adds silence.
    auto read = [] (const Piece& p, int c, int64_t i)
    {
        const int64_t at = p.start + i;
        return at >= 0 && at < p.source->getNumSamples() ? p.source->getSample (std::min (c, p.source->getNumChannels() - 1), int (at))
                                                         : 0.0f;
    };
    const int64_t half = fade / 2;
    int64_t at = 0;
    for (size_t k = 0; k < pieces.size(); ++k)
    {
        const auto& p = pieces[k];
        const bool fadeIn = k > 0, fadeOut = k + 1 < pieces.size();
        // The fade is centred on each boundary. With fade 4 (half 2), a later piece writes from i
        // = -2 with weights 0.125, 0.375, 0.625, 0.875, and the earlier piece writes to length + 2
        // with 0.875, 0.625, 0.375, 0.125. Each overlapping pair sums to 1.
        const int64_t from = fadeIn ? -half : 0, to = fadeOut ? p.length + (fade - half) : p.length;
        for (int64_t i = from; i < to; ++i)
        {
            float w = 1.0f;
            if (fadeIn && i < fade - half)
                w = float (double (i + half) + 0.5) / float (fade);
            else if (fadeOut && i >= p.length - half)
                w = 1.0f - float (double (i - (p.length - half)) + 0.5) / float (fade);
            for (int c = 0; c < 2; ++c)
                out.getWritePointer (c)[at + i] += w * read (p, c, i);
        }
        at += p.length;
    }
    return out;
}

juce::AudioBuffer<float> fractionalDelay (const juce::AudioBuffer<float>& x, double delay)
{
    // out[n] = sum over m of x[n - whole - m] · h(m - frac), h a sinc under a
    // Blackman window of half-width 128: far longer and differently shaped
    // than the engine's 48-tap Kaiser kernel.
    constexpr int half = 128;
    // A delay of 2.3 gives whole 2 and frac 0.3. A delay of -0.5 gives whole -1 and frac 0.5.
    const auto whole = int64_t (std::floor (delay));
    const double frac = delay - double (whole);
    std::vector<double> h;
    for (int m = -half + 1; m <= half; ++m)
    {
        const double t = double (m) - frac;
        const double sinc = std::abs (t) < 1e-12 ? 1.0 : std::sin (M_PI * t) / (M_PI * t);
        const double u = (t + half) / (2.0 * half);   // 0..1 across the window
        const double w = u <= 0.0 || u >= 1.0 ? 0.0
                                              : 0.42 - 0.5 * std::cos (2.0 * M_PI * u) + 0.08 * std::cos (4.0 * M_PI * u);
        h.push_back (sinc * w);
    }

    const int64_t n = x.getNumSamples();
    juce::AudioBuffer<float> out (x.getNumChannels(), int (n));
    for (int c = 0; c < x.getNumChannels(); ++c)
    {
        const float* src = x.getReadPointer (c);
        float* dst = out.getWritePointer (c);
        for (int64_t i = 0; i < n; ++i)
        {
            double sum = 0.0;
            for (int k = 0; k < 2 * half; ++k)
            {
                // Tap k holds h at m = k - half + 1, so j = i - whole - m. Source samples outside
                // the buffer count as zero.
                const int64_t j = i - whole - (k - half + 1);
                if (j >= 0 && j < n)
                    sum += double (src[j]) * h[size_t (k)];
            }
            dst[i] = float (sum);
        }
    }
    return out;
}

juce::AudioBuffer<float> withFewEdits (const juce::AudioBuffer<float>& a, double sampleRate, uint64_t seed)
{
    const int64_t n = a.getNumSamples();
    // This cuts two seconds after the first and third quarters and inserts four seconds of other
    // music at the half. At 48000 Hz that is cut 96000 and inserted 192000, so the output keeps
    // a's length. a must be long enough, about eight seconds, for q2 - q1 - cut to stay
    // non-negative.
    const auto cut = int64_t (2.0 * sampleRate), inserted = int64_t (4.0 * sampleRate);
    const auto other = makeMusic (inserted, a.getNumChannels(), sampleRate, seed);
    const int64_t q1 = n / 4, q2 = n / 2, q3 = 3 * n / 4;
    return join ({ { &a, 0, q1 }, { &a, q1 + cut, q2 - q1 - cut }, { &other, 0, inserted },
                   { &a, q2, q3 - q2 }, { &a, q3 + cut, n - q3 - cut } },
                 a.getNumChannels());
}

std::string describe (const Alignment& result, double rate)
{
    std::string text;
    // Span bounds are printed in seconds of B. Removed ranges are printed in samples of A.
    for (const auto& s : result.spans)
        text += "  span [" + std::to_string (double (s.bStart) / rate) + ", " + std::to_string (double (s.bEnd) / rate)
                + ") s " + (s.matched ? "offset " + std::to_string (s.offset) + " q " + std::to_string (s.quality)
                                      : std::string ("new")) + "\n";
    for (const auto& r : result.removed)
        text += "  removed A [" + std::to_string (r.aStart) + ", " + std::to_string (r.aEnd) + ") len "
                + std::to_string (r.aEnd - r.aStart) + (r.atEdge ? " at an edge" : "") + "\n";
    return text;
}

} // namespace kvr::test
