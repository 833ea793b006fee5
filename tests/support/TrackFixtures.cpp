/*
 * Builds small test signals: a tone of up to ten harmonics whose fundamental can be offset in
 * cents and made to glide, and copies of a buffer shifted in time or scaled in level. The tone's
 * phase is first integrated sample by sample into one vector. Every partial is then summed from
 * that vector into channel 0, and channel 0 is copied to the other channels.
 */
#include "tests/support/TrackFixtures.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvr::test
{

juce::AudioBuffer<float> harmonicTone (int numSamples, int numChannels, double rate, double fundamentalHz,
                                       double cents, float gain, double centsPerSecond)
{
    constexpr int harmonics = 10;
    // Cents to a frequency ratio at 1200 cents per octave: cents = 100 gives 2^(1/12), so the
    // fundamental is about 1.0595 times fundamentalHz.
    const double f0 = fundamentalHz * std::pow (2.0, cents / 1200.0);
    // norm = 1 + 1/2 + … + 1/10 ≈ 2.929, so the amplitudes gain/(k·norm) sum to gain and the peak
    // stays near it.
    double norm = 0.0;
    for (int k = 1; k <= harmonics; ++k)
        norm += 1.0 / k;

    // The fundamental's phase in cycles, integrated sample by sample.
    std::vector<double> cycles ((size_t) std::max (numSamples, 0));
    double phase = 0.0;
    for (int i = 0; i < numSamples; ++i)
    {
        cycles[size_t (i)] = phase;
        // Summing the instantaneous frequency keeps the phase continuous while the glide changes
        // the frequency; with centsPerSecond = 0 each step is just f0/rate.
        phase += f0 * std::pow (2.0, centsPerSecond * (i / rate) / 1200.0) / rate;
    }

    juce::AudioBuffer<float> out (numChannels, numSamples);
    out.clear();
    // Channel 0 is written directly, so numChannels must be at least 1.
    float* first = out.getWritePointer (0);
    for (int k = 1; k <= harmonics; ++k)
    {
        // Partials rise with k, so the first one at or above 0.45 × rate ends the loop: with f0 =
        // 3000 Hz at 48000 Hz, k = 7 (21000 Hz) is kept and k = 8 (24000 Hz) stops it.
        if (f0 * k >= 0.45 * rate)
            break;
        const double offset = 0.7 * k * k;   // spread so that the partials do not all peak together
        const double amp = gain / (k * norm);
        for (int i = 0; i < numSamples; ++i)
            first[i] += float (amp * std::sin (2.0 * M_PI * k * cycles[size_t (i)] + offset));
    }
    for (int c = 1; c < numChannels; ++c)
        out.copyFrom (c, 0, out, 0, 0, numSamples);
    return out;
}

juce::AudioBuffer<float> delayed (const juce::AudioBuffer<float>& x, int delay)
{
    const int n = x.getNumSamples();
    juce::AudioBuffer<float> out (x.getNumChannels(), n);
    out.clear();
    // With n = 10 and delay = 3, from = 0 and to = 7, so source 0..6 lands at 3..9; with delay =
    // -3, source 3..9 lands at 0..6. When |delay| ≥ n, to ≤ from and the result stays silent.
    const int from = std::max (0, -delay);          // first source sample used
    const int to = std::min (n, n - delay);         // one past the last
    if (to > from)
        for (int c = 0; c < x.getNumChannels(); ++c)
            out.copyFrom (c, from + delay, x, c, from, to - from);
    return out;
}

juce::AudioBuffer<float> scaled (const juce::AudioBuffer<float>& x, float gain)
{
    // The gain goes on a copy, so x is left unchanged.
    juce::AudioBuffer<float> out (x);
    out.applyGain (gain);
    return out;
}

} // namespace kvr::test
