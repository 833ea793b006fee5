/*
 * Seeded synthetic music built from four kinds of part: drums, harmonic notes, a filtered noise
 * pad and a mixer that pans each mono part across the channels. Each part draws from its own Rng,
 * seeded from the caller's seed, so a part's sequence of events does not depend on the other
 * parts. Parts are summed into a cleared buffer, then the whole buffer is scaled so its peak lands
 * at 0.5. makeMusic, makeDenseMusic and makeVoice differ only in which parts they add, with what
 * ranges and gains, and how many channels receive them.
 */
#include "host/material/Material.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace kvr::material
{

uint64_t Rng::next()
{
    // Follows splitmix64: the state advances by a fixed odd step, and the rest of the lines only
    // scramble that state into the output.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Rng::uniform()
{
    // The top 53 bits of next() times 2^-53 give a double in [0, 1) that can never reach 1.
    return double (next() >> 11) * (1.0 / 9007199254740992.0);
}

double Rng::gaussian()
{
    // The floor keeps log away from zero when uniform() returns exactly 0.
    const double u1 = std::max (uniform(), 1e-300);
    const double u2 = uniform();
    return std::sqrt (-2.0 * std::log (u1)) * std::cos (2.0 * M_PI * u2);
}

namespace
{
    constexpr int tableSize = 4096;

    const std::array<float, tableSize + 1>& sineTable()
    {
        static const auto table = []
        {
            // One extra entry past a full cycle lets sine() read t[i + 1] at i = tableSize - 1
            // without wrapping.
            std::array<float, tableSize + 1> t {};
            for (int i = 0; i <= tableSize; ++i)
                t[size_t (i)] = float (std::sin (2.0 * M_PI * i / tableSize));
            return t;
        }();
        return table;
    }

    // Sine of a phase in cycles, by table with linear interpolation.
    inline float sine (double cycles)
    {
        const auto& t = sineTable();
        // Only the fractional part of the phase is used, so phases that grow without bound, as the
        // oscillators' do, still index inside the table.
        const double x = (cycles - std::floor (cycles)) * tableSize;
        const int i = int (x);
        const float f = float (x - i);
        return t[size_t (i)] + f * (t[size_t (i) + 1] - t[size_t (i)]);
    }

    // Gains of one source over the channels: a pan position 0..1 spread over
    // the channels with an equal-power law between the two nearest.
    std::vector<float> panGains (int channels, double pan)
    {
        std::vector<float> g (size_t (channels), 0.0f);
        if (channels == 1)
        {
            g[0] = 1.0f;
            return g;
        }
        // With 2 channels and pan 0.5: x = 0.5, left = 0, both gains cos(π/4) ≈ 0.707. The clamp
        // on left keeps pan 1.0 on the last pair: x = 1, left = 0, frac = 1.
        const double x = pan * (channels - 1);
        const int left = std::min (int (x), channels - 2);
        const double frac = x - left;
        g[size_t (left)] = float (std::cos (frac * M_PI / 2));
        g[size_t (left + 1)] = float (std::sin (frac * M_PI / 2));
        return g;
    }

    struct Mixer
    {
        juce::AudioBuffer<float>& out;
        int64_t length;

        void add (int64_t start, int64_t n, const std::vector<float>& gains, const std::vector<float>& mono)
        {
            // Writes are clipped to the buffer, so a part may start before 0 or run past the end,
            // and only its overlap is added.
            const int64_t end = std::min (length, start + n);
            for (int ch = 0; ch < out.getNumChannels(); ++ch)
            {
                const float g = gains[size_t (ch)];
                // Channels that get no share of this source are skipped.
                if (g == 0.0f)
                    continue;
                float* d = out.getWritePointer (ch);
                for (int64_t i = std::max<int64_t> (start, 0); i < end; ++i)
                    d[i] += g * mono[size_t (i - start)];
            }
        }
    };

    void addDrums (Mixer& mix, double rate, Rng& rng, double gain = 1.0)
    {
        std::vector<float> hit;
        // The first hit comes 10 to 200 ms in. Later hits are 90 to 450 ms apart, shorter than
        // most hits last, so hits overlap and sum.
        int64_t t = int64_t (rng.uniform (0.01, 0.2) * rate);
        while (t < mix.length)
        {
            const double kind = rng.uniform();
            const double velocity = rng.uniform (0.4, 1.0);
            // About 35% kicks (decay 0.18 s), 35% snares (0.09 s) and 30% hats (0.03 s). Each hit
            // lasts five decay times, so a kick at 48 kHz is 43200 samples and ends near e^-5 of
            // its start.
            const double decay = kind < 0.35 ? 0.18 : (kind < 0.7 ? 0.09 : 0.03);
            const int64_t n = int64_t (decay * 5.0 * rate);
            // The hit buffer is reused across hits; assign resizes it and zeroes it.
            hit.assign (size_t (n), 0.0f);
            double phase = 0.0, lowpass = 0.0, previous = 0.0;
            for (int64_t i = 0; i < n; ++i)
            {
                const double time = double (i) / rate;
                const double env = velocity * std::exp (-time / decay);
                double v;
                if (kind < 0.35)   // kick: a falling sine
                {
                    // The kick's pitch starts at 135 Hz and falls towards 45 Hz with a 30 ms time
                    // constant.
                    phase += (45.0 + 90.0 * std::exp (-time / 0.03)) / rate;
                    v = sine (phase);
                }
                else if (kind < 0.7)   // snare: a tone under coloured noise
                {
                    phase += 190.0 / rate;
                    lowpass += 0.5 * (rng.uniform (-1.7, 1.7) - lowpass);
                    v = 0.4 * sine (phase) + 0.35 * lowpass;
                }
                else   // hat: differentiated noise
                {
                    const double w = rng.uniform (-1.7, 1.7);
                    v = 0.25 * (w - previous);
                    previous = w;
                }
                hit[size_t (i)] = float (gain * env * v);
            }
            mix.add (t, n, panGains (mix.out.getNumChannels(), rng.uniform (0.3, 0.7)), hit);
            t += int64_t (rng.uniform (0.09, 0.45) * rate);
        }
    }

    // A note with harmonics, an attack and release, and optional vibrato.
    void addNotes (Mixer& mix, double rate, Rng& rng, double lowHz, double highHz, int harmonics,
                   double vibratoCents, double minDur, double maxDur, double gain, double rest)
    {
        std::vector<float> note;
        int64_t t = int64_t (rng.uniform (0.0, 0.5) * rate);
        const double octaves = std::log2 (highHz / lowHz);
        while (t < mix.length)
        {
            // Semitone steps keep it musical; the random walk keeps it non-periodic.
            const double semis = std::floor (rng.uniform (0.0, octaves * 12.0));
            const double f0 = lowHz * std::pow (2.0, semis / 12.0);
            const double dur = rng.uniform (minDur, maxDur);
            const int64_t n = int64_t (dur * rate);
            const double vibHz = rng.uniform (4.5, 6.5);
            const double vibPhase = rng.uniform();
            const double amp = gain * rng.uniform (0.6, 1.0);
            std::vector<double> partial ((size_t) harmonics);
            for (int h = 0; h < harmonics; ++h)
                partial[size_t (h)] = rng.uniform (0.5, 1.0) / (h + 1);
            note.assign (size_t (n), 0.0f);
            double phase = rng.uniform();
            const double attack = 0.02 * rate, release = 0.08 * rate;
            for (int64_t i = 0; i < n; ++i)
            {
                // Without vibrato the step is f0 / rate exactly, as the power of 0 is 1.
                if (vibratoCents != 0.0)
                {
                    const double cents = vibratoCents * sine (vibPhase + vibHz * double (i) / rate);
                    phase += f0 * std::pow (2.0, cents / 1200.0) / rate;
                }
                else
                    phase += f0 / rate;
                double v = 0.0;
                for (int h = 0; h < harmonics; ++h)
                    if (f0 * (h + 1) < 0.45 * rate)
                        v += partial[size_t (h)] * sine (phase * (h + 1));
                // The envelope rises over the first 20 ms and falls over the last 80 ms. Notes
                // shorter than 100 ms would never reach full level.
                const double env = std::min ({ 1.0, double (i) / attack, double (n - i) / release });
                note[size_t (i)] = float (amp * env * v);
            }
            mix.add (t, n, panGains (mix.out.getNumChannels(), rng.uniform (0.15, 0.85)), note);
            // The next note starts after this one ends plus a rest of up to `rest` seconds, so one
            // voice's notes never overlap.
            t += n + int64_t (rng.uniform (0.0, rest) * rate);
        }
    }

    void addPad (Mixer& mix, double rate, Rng& rng, double gain = 0.12)
    {
        const int channels = mix.out.getNumChannels();
        std::vector<double> state (size_t (channels), 0.0);
        double level = 0.5, target = 0.5;
        // One-pole lowpass pole for a 1500 Hz corner, applied to each channel's own noise, so the
        // channels are uncorrelated.
        const double coeff = std::exp (-2.0 * M_PI * 1500.0 / rate);
        const int64_t step = int64_t (0.25 * rate);
        for (int64_t i = 0; i < mix.length; ++i)
        {
            // A new loudness target is drawn every 250 ms. The level glides towards it by
            // 1/(0.5·rate) of the gap per sample, so it rarely reaches the target before the next
            // one.
            if (i % step == 0)
                target = rng.uniform (0.2, 1.0);
            level += (target - level) * (1.0 / (0.5 * rate));
            for (int ch = 0; ch < channels; ++ch)
            {
                auto& s = state[size_t (ch)];
                // uniform noise of unit variance: cheap enough for hour-long material
                s = coeff * s + (1.0 - coeff) * rng.uniform (-1.732, 1.732);
                mix.out.getWritePointer (ch)[i] += float (gain * level * s);
            }
        }
    }
}

juce::AudioBuffer<float> makeMusic (int64_t numSamples, int numChannels, double sampleRate, uint64_t seed)
{
    jassert (numSamples >= 0 && numSamples <= std::numeric_limits<int>::max());
    // At least one channel, so the buffer is never channel-less.
    numChannels = std::max (1, numChannels);
    juce::AudioBuffer<float> out (numChannels, int (numSamples));
    out.clear();
    if (numSamples == 0)
        return out;

    Mixer mix { out, numSamples };
    // Seeds seed·4 + 1 to + 4 keep each part's stream apart from the others and from any other
    // seed's streams.
    Rng drums (seed * 4 + 1), voice (seed * 4 + 2), bass (seed * 4 + 3), pad (seed * 4 + 4);
    addDrums (mix, sampleRate, drums);
    addNotes (mix, sampleRate, voice, 180.0, 700.0, 10, 25.0, 0.15, 0.9, 0.3, 0.4);
    addNotes (mix, sampleRate, bass, 41.0, 110.0, 4, 0.0, 0.2, 0.7, 0.45, 0.1);
    addPad (mix, sampleRate, pad);

    // A buffer that came out silent is left at zero rather than divided by a zero peak.
    const float peak = out.getMagnitude (0, int (numSamples));
    if (peak > 0.0f)
        out.applyGain (0.5f / peak);
    return out;
}

juce::AudioBuffer<float> makeDenseMusic (int64_t numSamples, int numChannels, double sampleRate, uint64_t seed)
{
    jassert (numSamples >= 0 && numSamples <= std::numeric_limits<int>::max());
    juce::AudioBuffer<float> out (std::max (1, numChannels), int (numSamples));
    out.clear();
    if (numSamples == 0)
        return out;

    // Three chord voices that hold their notes for seconds with hardly a
    // rest, a sustained bass, and drums and noise pad far under them.
    Mixer mix { out, numSamples };
    Rng drums (seed * 8 + 1), bass (seed * 8 + 2), pad (seed * 8 + 3);
    for (uint64_t voice = 0; voice < 3; ++voice)
    {
        Rng chord (seed * 8 + 4 + voice);
        // Voice v spans one octave from 110·(v + 1) Hz: 110–220, 220–440 and 330–660. Their seeds,
        // seed·8 + 4 to + 6, follow the other three parts'.
        addNotes (mix, sampleRate, chord, 110.0 * double (voice + 1), 220.0 * double (voice + 1), 8, 0.0, 1.0, 3.0, 0.3, 0.05);
    }
    addNotes (mix, sampleRate, bass, 41.0, 82.0, 4, 0.0, 1.0, 2.5, 0.6, 0.02);
    addDrums (mix, sampleRate, drums, 0.15);
    addPad (mix, sampleRate, pad, 0.02);

    const float peak = out.getMagnitude (0, int (numSamples));
    if (peak > 0.0f)
        out.applyGain (0.5f / peak);
    return out;
}

juce::AudioBuffer<float> makeVoice (int64_t numSamples, int numChannels, double sampleRate, uint64_t seed)
{
    jassert (numSamples >= 0 && numSamples <= std::numeric_limits<int>::max());
    juce::AudioBuffer<float> out (std::max (1, numChannels), int (numSamples));
    out.clear();
    if (numSamples == 0)
        return out;

    // makeMusic's voice, drawn from the same generator, in one channel and
    // then copied to the others.
    juce::AudioBuffer<float> mono (1, int (numSamples));
    mono.clear();
    Mixer mix { mono, numSamples };
    // Same seed formula and same addNotes arguments as makeMusic's voice, so the notes match. Only
    // the scaling to the peak differs, as this is measured on the voice alone.
    Rng voice (seed * 4 + 2);
    // On one channel panGains returns unity, but the pan draw is still taken, which keeps the
    // generator in step with makeMusic's voice.
    addNotes (mix, sampleRate, voice, 180.0, 700.0, 10, 25.0, 0.15, 0.9, 0.3, 0.4);

    const float peak = mono.getMagnitude (0, int (numSamples));
    if (peak > 0.0f)
        mono.applyGain (0.5f / peak);
    for (int ch = 0; ch < out.getNumChannels(); ++ch)
        out.copyFrom (ch, 0, mono, 0, 0, int (numSamples));
    return out;
}

} // namespace kvr::material
