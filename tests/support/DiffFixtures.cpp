/*
 * Builds inputs for the difference-map tests. measured runs measureTiles with default options.
 * withBell filters each channel once through a zero-padded FFT. compressed applies a
 * channel-linked gain sample by sample. handMadeMap fills a map's tile arrays straight from a
 * callback, without measuring. ScopedEnv saves and restores one environment variable, and
 * identical compares buffers byte for byte.
 */
#include "tests/support/DiffFixtures.h"

#include "engine/toolkit/DspUtil.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvr::test
{

DiffMap measured (const juce::AudioBuffer<float>& b, const juce::AudioBuffer<float>& aOnB, double sampleRate,
                  const Alignment& alignment)
{
    DiffMap map;
    map.sampleRate = sampleRate;
    // A channel-less b still yields a map of one channel.
    map.channels = std::max (1, b.getNumChannels());
    measureTiles (map, b, aOnB, alignment, {});
    return map;
}

juce::AudioBuffer<float> withBell (const juce::AudioBuffer<float>& x, double sampleRate, double centreHz,
                                   double widthOctaves, double gainDb)
{
    const int n = x.getNumSamples();
    // size is the smallest power of two of at least 2n, and at least 2. For example, n = 1000
    // gives order 11 and size 2048, so the filter's spread on both sides of the signal lands in
    // the zero padding, which is cropped away.
    int order = 1;
    while ((int64_t (1) << order) < 2 * int64_t (n))
        ++order;
    const int size = 1 << order;
    dsputil::RealFFT fft (order);

    std::vector<float> gain (size_t (size / 2 + 1), 1.0f);
    // Bin k sits at k·rate/size Hz. Bin 0 keeps gain 1 because log2 of 0 is undefined. For
    // example, with gainDb 6 and a width of 1 octave, a bin one octave off gets 6·e^-0.5 ≈ 3.6 dB.
    for (int k = 1; k <= size / 2; ++k)
    {
        const double octaves = std::log2 (k * sampleRate / size / centreHz);
        const double db = gainDb * std::exp (-0.5 * octaves * octaves / (widthOctaves * widthOctaves));
        gain[size_t (k)] = float (std::pow (10.0, db / 20.0));
    }

    juce::AudioBuffer<float> y (x.getNumChannels(), n);
    std::vector<float> padded (static_cast<size_t> (size)), re (gain.size()), im (gain.size()), out (padded.size());
    for (int c = 0; c < x.getNumChannels(); ++c)
    {
        std::fill (padded.begin(), padded.end(), 0.0f);
        std::copy (x.getReadPointer (c), x.getReadPointer (c) + n, padded.begin());
        fft.forward (padded.data(), re.data(), im.data());
        // The same real gain on re and im scales magnitude only, so the phase and therefore the
        // timing are unchanged.
        for (size_t k = 0; k < gain.size(); ++k)
        {
            re[k] *= gain[k];
            im[k] *= gain[k];
        }
        fft.inverse (re.data(), im.data(), out.data());
        std::copy (out.begin(), out.begin() + n, y.getWritePointer (c));
    }
    return y;
}

juce::AudioBuffer<float> compressed (const juce::AudioBuffer<float>& x, double sampleRate, double thresholdDb,
                                     double ratio)
{
    const int n = x.getNumSamples(), channels = x.getNumChannels();
    // One-pole coefficients 1 − e^(−1/(τ·rate)). At 48 kHz the 5 ms attack has τ = 240 samples,
    // giving about 0.0042 per sample.
    const double attack = 1.0 - std::exp (-1.0 / (0.005 * sampleRate));
    const double release = 1.0 - std::exp (-1.0 / (0.060 * sampleRate));
    juce::AudioBuffer<float> y (channels, n);
    double env = 0.0;
    for (int i = 0; i < n; ++i)
    {
        double power = 0.0;
        for (int c = 0; c < channels; ++c)
            power += double (x.getSample (c, i)) * double (x.getSample (c, i));
        // Power is the mean over channels, so one gain drives every channel.
        power /= std::max (1, channels);
        env += (power > env ? attack : release) * (power - env);
        // The 1e-20 floor keeps silence at -200 dB instead of taking log of zero.
        const double levelDb = 10.0 * std::log10 (env + 1e-20);
        // Overshoot is cut by (1 − 1/ratio). For example, threshold -20, level -10 and ratio 4
        // give a gain of -7.5 dB.
        const double gainDb = levelDb > thresholdDb ? -(levelDb - thresholdDb) * (1.0 - 1.0 / ratio) : 0.0;
        const float g = float (std::pow (10.0, gainDb / 20.0));
        for (int c = 0; c < channels; ++c)
            y.setSample (c, i, x.getSample (c, i) * g);
    }
    return y;
}

DiffMap handMadeMap (int frames, int bands, const std::function<Tile (int, int)>& tileAt)
{
    DiffMap map;
    map.sampleRate = 48000.0;
    // The frame geometry is fixed; only frames and bands vary.
    map.hop = 512;
    map.window = 4096;
    map.frames = frames;
    map.bands = bands;
    map.channels = 1;
    for (int k = 0; k < bands; ++k)
    {
        // Sixth-octave bands from 100 Hz: band 6 spans 200 to about 224.5 Hz.
        map.bandLowHz.push_back (float (100.0 * std::pow (2.0, k / 6.0)));
        map.bandHighHz.push_back (float (100.0 * std::pow (2.0, (k + 1) / 6.0)));
    }
    const size_t tiles = size_t (frames) * size_t (bands);
    map.aPower.resize (tiles);
    map.bPower.resize (tiles);
    map.crossRe.resize (tiles);
    map.crossIm.resize (tiles);
    for (int f = 0; f < frames; ++f)
        for (int k = 0; k < bands; ++k)
        {
            const auto t = tileAt (f, k);
            // Tiles are stored frame by frame, each frame holding its bands in order.
            const size_t i = size_t (f) * size_t (bands) + size_t (k);
            map.aPower[i] = t.a;
            map.bPower[i] = t.b;
            map.crossRe[i] = t.re;
            map.crossIm[i] = t.im;
        }
    // Every frame gets state 1, so none is treated as unmatched.
    map.frameState.assign (size_t (frames), 1);
    return map;
}

ScopedEnv::ScopedEnv (const char* variable, std::optional<std::string> value) : name (variable)
{
    // The old value is copied now because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv (variable))
        previous = old;
    if (value)
        setenv (variable, value->c_str(), 1);
    else
        unsetenv (variable);
}

ScopedEnv::~ScopedEnv()
{
    // Restores the saved value, or removes the variable if there was none before.
    if (previous)
        setenv (name.c_str(), previous->c_str(), 1);
    else
        unsetenv (name.c_str());
}

bool identical (const juce::AudioBuffer<float>& x, const juce::AudioBuffer<float>& y)
{
    if (x.getNumChannels() != y.getNumChannels() || x.getNumSamples() != y.getNumSamples())
        return false;
    for (int c = 0; c < x.getNumChannels(); ++c)
        if (std::memcmp (x.getReadPointer (c), y.getReadPointer (c), sizeof (float) * size_t (x.getNumSamples())) != 0)
            return false;
    return true;
}

} // namespace kvr::test
