/*
 * Synthesises test audio: a seeded held chord over a noise floor, music darkened by repeated
 * low-pass filtering, and captures wrapping a buffer at a rate. Every random choice comes from an
 * Rng seeded by the caller, so equal seeds give equal buffers.
 */
#include "tests/support/TestMaterial.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvr::test
{

std::shared_ptr<const CapturedAudio> makeCapture (juce::AudioBuffer<float> audio, double sampleRate)
{
    auto capture = std::make_shared<CapturedAudio>();
    capture->sampleRate = sampleRate;
    capture->audio = std::move (audio);
    return capture;
}

juce::AudioBuffer<float> makeHeldChord (int64_t numSamples, int numChannels, double sampleRate, uint64_t seed,
                                        float peakDb)
{
    Rng rng (seed);
    // Four notes of a chord rooted somewhere between G2 and G3, each with
    // three overtones falling off as 1/h^2.
    const double root = 98.0 * std::pow (2.0, rng.uniform (0.0, 1.0));
    // The chord is a major triad plus a note 12, 13 or 14 semitones up, taken from the floor of a
    // draw between 0 and 3.
    const double steps[] = { 0.0, 4.0, 7.0, 12.0 + std::floor (rng.uniform (0.0, 3.0)) };
    juce::AudioBuffer<float> out (numChannels, int (numSamples));
    std::vector<double> mixed ((size_t) numSamples);
    std::vector<double> radians;   // per sample, of each partial
    for (int note = 0; note < 4; ++note)
        for (int h = 1; h <= 4; ++h)
            radians.push_back (2.0 * M_PI * root * std::pow (2.0, steps[note] / 12.0) * h / sampleRate);
    for (int ch = 0; ch < numChannels; ++ch)
    {
        std::vector<double> phases;
        // Phases and swell rate are drawn per channel, so the channels differ while sharing their
        // pitches.
        for (int k = 0; k < 16; ++k)
            phases.push_back (rng.uniform (0.0, 2.0 * M_PI));
        const double swell = 2.0 * M_PI * rng.uniform (0.15, 0.35) / sampleRate;
        double peak = 0.0;
        for (int64_t i = 0; i < numSamples; ++i)
        {
            // A slow swell of ±15%, at 0.15 to 0.35 Hz.
            const double envelope = 1.0 + 0.15 * std::sin (swell * double (i));
            double s = 0.0;
            for (size_t k = 0; k < radians.size(); ++k)
            {
                const double h = double (k % 4 + 1);
                // fmod keeps the sine's argument under 2π, so precision holds late in long
                // buffers.
                s += std::sin (std::fmod (radians[k] * double (i), 2.0 * M_PI) + phases[k]) / (h * h);
            }
            mixed[size_t (i)] = envelope * s;
            peak = std::max (peak, std::abs (mixed[size_t (i)]));
        }
        // This scales the mixed peak to peakDb. The 1e-12 floor avoids dividing by zero when the
        // buffer is empty or silent.
        const double gain = std::pow (10.0, double (peakDb) / 20.0) / std::max (peak, 1e-12);
        // The noise's standard deviation is a third of the level 44 dB under the peak: peakDb -6
        // gives about 0.00105. The noise is added after scaling, so the final peak can sit
        // slightly above peakDb.
        const double floorLevel = std::pow (10.0, double (peakDb - 44.0f) / 20.0) / 3.0;
        float* x = out.getWritePointer (ch);
        for (int64_t i = 0; i < numSamples; ++i)
            x[i] = float (mixed[size_t (i)] * gain + floorLevel * rng.gaussian());
    }
    return out;
}

juce::AudioBuffer<float> makeDarkMusic (int64_t numSamples, int numChannels, double sampleRate, uint64_t seed,
                                        double cutoffHz)
{
    auto out = makeMusic (numSamples, numChannels, sampleRate, seed);
    for (int c = 0; c < numChannels; ++c)
        for (int pass = 0; pass < 4; ++pass)
        {
            // A fresh filter is made for each pass, so no state carries from one pass or channel
            // to the next. Four second-order passes steepen the roll-off past the cutoff.
            juce::IIRFilter lowPass;
            lowPass.setCoefficients (juce::IIRCoefficients::makeLowPass (sampleRate, cutoffHz));
            lowPass.processSamples (out.getWritePointer (c), int (numSamples));
        }
    const float peak = out.getMagnitude (0, int (numSamples));
    // A silent result stays at zero rather than being divided by zero. Otherwise its peak is
    // brought to 0.5.
    if (peak > 0.0f)
        out.applyGain (0.5f / peak);
    return out;
}

std::shared_ptr<const CapturedAudio> makeMusicCapture (int64_t numSamples, int numChannels, double sampleRate,
                                                       uint64_t seed)
{
    return makeCapture (makeMusic (numSamples, numChannels, sampleRate, seed), sampleRate);
}

} // namespace kvr::test
