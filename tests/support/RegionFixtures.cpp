/*
 * Assembles comparisons for region tests in two ways. One measures a difference map from two
 * buffers, and optionally the pitch, timing and edit tracks. The other wraps a ready map around
 * silent audio. Tile grids and envelope grids are written straight from callbacks. Two kinds of
 * variation of one mix are also made: 16-bit bounces with seeded dither, and a seeded noise tail
 * added by FFT convolution. Each seed drives its own Rng, so the same seed repeats the same
 * output.
 */
#include "tests/support/RegionFixtures.h"

#include "tests/support/TestMaterial.h"
#include "engine/toolkit/DspUtil.h"
#include "engine/compare/EditTrack.h"
#include "engine/compare/LevelToneDynamics.h"
#include "engine/compare/PitchTrack.h"
#include "engine/compare/TimingTrack.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvr::test
{

std::shared_ptr<Comparison> comparisonOfPair (const juce::AudioBuffer<float>& aOnB, const juce::AudioBuffer<float>& b,
                                              Alignment alignment, double rate, bool tracks)
{
    auto c = std::make_shared<Comparison>();
    // Both captures come from the buffers passed in: A's capture holds aOnB itself, already on B's
    // timeline.
    c->a = makeCapture (aOnB, rate);
    c->b = makeCapture (b, rate);
    c->alignment = std::make_shared<const Alignment> (std::move (alignment));
    c->aOnB = std::make_shared<juce::AudioBuffer<float>> (aOnB);

    auto map = std::make_shared<DiffMap> (measured (b, aOnB, rate, *c->alignment));
    // The estimates go onto the map before it is stored and before the edit track reads a
    // compensation from it.
    estimateLevelToneDynamics (*map);
    c->diffMap = map;

    if (tracks)
    {
        // Order matters here: timing uses the pitch track's hop, and the edit track reads both
        // tracks along with the map's level gain.
        c->pitch = measurePitch (b, aOnB, *c->alignment, rate, {});
        c->timing = measureTiming (b, aOnB, *c->alignment, rate, c->pitch->hop, {});
        c->edit = measureEdit (b, aOnB, *c->alignment, rate, c->pitch.get(), c->timing.get(),
                               compensationFor (*map, true).levelGain, {});
    }
    return c;
}

std::shared_ptr<Comparison> comparisonOfMap (DiffMap map, Alignment alignment)
{
    // The length that gives the map's frame count, ending a quarter hop
    // into the last frame as measured B would.
    juce::AudioBuffer<float> silence (std::max (1, map.channels), std::max (1, (map.frames - 1) * map.hop + map.hop / 4));
    silence.clear();
    auto c = std::make_shared<Comparison>();
    c->b = makeCapture (silence, map.sampleRate);
    // A and B share one capture, so both sides are the same silent audio.
    c->a = c->b;
    c->aOnB = std::make_shared<juce::AudioBuffer<float>> (silence);
    c->alignment = std::make_shared<const Alignment> (std::move (alignment));
    c->diffMap = std::make_shared<DiffMap> (std::move (map));
    return c;
}

TileGrid gridOfScores (int frames, int bands, const std::function<float (int, int)>& scoreAt)
{
    TileGrid g;
    g.frames = frames;
    g.bands = bands;
    const size_t tiles = size_t (frames) * size_t (bands);
    g.audibleDb.assign (tiles, 0.0f);
    g.diffDb.assign (tiles, 0.0f);
    g.refDb.assign (tiles, -20.0f);
    g.residualDb.assign (tiles, -40.0f);
    g.frameNullDb.assign (size_t (frames), -20.0f);
    g.bandFloor.assign (size_t (bands), -120.0f);
    g.bandSigma.assign (size_t (bands), 0.0f);
    g.midBand.assign (size_t (bands), 1);
    for (int f = 0; f < frames; ++f)
        for (int k = 0; k < bands; ++k)
        {
            const float s = scoreAt (f, k);
            const size_t i = size_t (f) * size_t (bands) + size_t (k);
            // At -30 dB with a band floor of -120 the threshold is -30.
            g.audibleDb[i] = s - 30.0f;
            // Scores at or below -100 stand for unmeasured tiles, so their residual drops to -100
            // dB.
            if (s <= -100.0f)
                g.residualDb[i] = -100.0f;
        }
    return g;
}

EnvelopeGrid envelopeOf (int frames, int bands, const std::function<float (int, int)>& deltaAt)
{
    EnvelopeGrid e;
    e.frames = frames;
    e.bands = bands;
    e.deltaDb.resize (size_t (frames) * size_t (bands));
    e.valid.assign (e.deltaDb.size(), 1);
    e.bandSpread.assign (size_t (bands), 0.1f);
    e.bandMedian.assign (size_t (bands), 0.0f);
    for (int f = 0; f < frames; ++f)
        for (int k = 0; k < bands; ++k)
            e.deltaDb[size_t (f) * size_t (bands) + size_t (k)] = deltaAt (f, k);
    return e;
}

juce::AudioBuffer<float> bounced16 (const juce::AudioBuffer<float>& x, uint64_t seed)
{
    Rng rng (seed);
    constexpr double lsb = 1.0 / 32768.0;
    juce::AudioBuffer<float> y (x.getNumChannels(), x.getNumSamples());
    for (int c = 0; c < x.getNumChannels(); ++c)
        for (int i = 0; i < x.getNumSamples(); ++i)
        {
            // The difference of two uniform draws gives triangular dither, scaled by one LSB.
            const double dither = (rng.uniform() - rng.uniform()) * lsb;
            const double q = std::round ((double (x.getSample (c, i)) + dither) / lsb) * lsb;
            // The clamp keeps the 16-bit range, -32768 to 32767 LSB. For example, 0.5 is 16384
            // LSB, and the dither rounds it to 16383, 16384 or 16385.
            y.setSample (c, i, float (std::clamp (q, -1.0, 32767.0 * lsb)));
        }
    return y;
}

juce::AudioBuffer<float> withRoomTail (const juce::AudioBuffer<float>& x, double rate, uint64_t seed, double levelDb)
{
    const int n = x.getNumSamples();
    const int tail = int (1.2 * rate);
    int order = 1;
    // This finds the smallest power of two holding x and the whole tail, so the product of spectra
    // is a linear convolution with no wrap-around. For example, 48000 samples at 48 kHz plus 57600
    // samples of tail need 2^17 = 131072.
    while ((int64_t (1) << order) < int64_t (n) + tail)
        ++order;
    const size_t size = size_t (1) << order, bins = size / 2 + 1;
    dsputil::RealFFT fft (order);

    Rng rng (seed);
    // -60 dB over the tail's length: amplitude falls by e^(-6.9) there.
    const double decay = std::log (1000.0) / tail;
    std::vector<float> response (size), signal (size), out (size);
    std::vector<float> hRe (bins), hIm (bins), xRe (bins), xIm (bins);
    juce::AudioBuffer<float> y (x);
    for (int c = 0; c < x.getNumChannels(); ++c)
    {
        std::fill (response.begin(), response.end(), 0.0f);
        double energy = 0.0;
        for (int i = 0; i < tail; ++i)
        {
            // The Rng keeps running across channels, so each channel gets its own noise.
            response[size_t (i)] = float (rng.gaussian() * std::exp (-decay * i));
            energy += double (response[size_t (i)]) * double (response[size_t (i)]);
        }
        // White noise of unit energy keeps the signal's energy on average.
        const float scale = float (std::pow (10.0, levelDb / 20.0) / std::sqrt (energy));
        std::fill (signal.begin(), signal.end(), 0.0f);
        std::copy (x.getReadPointer (c), x.getReadPointer (c) + n, signal.begin());
        fft.forward (response.data(), hRe.data(), hIm.data());
        fft.forward (signal.data(), xRe.data(), xIm.data());
        // Complex product of the two spectra, bin by bin, written back into x's arrays.
        for (size_t k = 0; k < bins; ++k)
        {
            const float re = xRe[k] * hRe[k] - xIm[k] * hIm[k];
            const float im = xRe[k] * hIm[k] + xIm[k] * hRe[k];
            xRe[k] = re;
            xIm[k] = im;
        }
        fft.inverse (xRe.data(), xIm.data(), out.data());
        // Only the first n samples are kept, so the tail past x's end is cut. The dry x is added
        // back.
        for (int i = 0; i < n; ++i)
            y.setSample (c, i, x.getSample (c, i) + scale * out[size_t (i)]);
    }
    return y;
}

} // namespace kvr::test
