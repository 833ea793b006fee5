#include "tests/support/ClickFixtures.h"

#include "tests/support/TestMaterial.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace kvr::test
{
namespace
{
    constexpr double clipSeconds = 12.5;

    int64_t at (double seconds, double rate) { return int64_t (std::llround (seconds * rate)); }

    // The sample near `centre` (within ±reach) whose value is largest in
    // magnitude on the weakest of the channels: a step there is plain on all
    // of them.
    int64_t loudestNear (const juce::AudioBuffer<float>& audio, int64_t centre, int64_t reach, int64_t offset)
    {
        int64_t best = centre;
        float bestValue = -1.0f;
        for (int64_t p = centre - reach; p <= centre + reach; ++p)
        {
            float weakest = 1.0e9f;
            for (int ch = 0; ch < audio.getNumChannels(); ++ch)
                weakest = std::min (weakest, std::abs (audio.getSample (ch, int (p + offset))));
            if (weakest > bestValue)
            {
                bestValue = weakest;
                best = p;
            }
        }
        return best;
    }
}

juce::AudioBuffer<float> makeCleanClip (int64_t numSamples, int numChannels, double sampleRate, uint64_t seed)
{
    auto audio = makeMusic (numSamples, numChannels, sampleRate, seed);
    const int64_t fade = std::min<int64_t> (numSamples / 2, at (0.02, sampleRate));
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        float* x = audio.getWritePointer (ch);
        for (int64_t i = 0; i < fade; ++i)
        {
            const float g = float (0.5 - 0.5 * std::cos (M_PI * double (i) / double (fade)));
            x[i] *= g;
            x[numSamples - 1 - i] *= g;
        }
    }
    return audio;
}

juce::AudioBuffer<float> makeFaultyClipBase (double sampleRate, uint64_t seed)
{
    return makeCleanClip (at (clipSeconds, sampleRate), 2, sampleRate, seed);
}

FaultyClip makeFaultyClip (double rate, uint64_t seed)
{
    FaultyClip clip { makeFaultyClipBase (rate, seed), {} };
    auto& audio = clip.audio;
    const int64_t n = audio.getNumSamples();
    const auto both = Click::maskFor (0) | Click::maskFor (1);
    const int64_t reach = at (0.005, rate);

    // Single-sample clicks: one sample knocked 0.3 off. The detector marks
    // the step into it or out of it, whichever stands out more.
    for (auto [seconds, ch] : { std::pair { 1.5, 0 }, std::pair { 3.0, 1 } })
    {
        const int64_t p = at (seconds, rate);
        audio.getWritePointer (ch)[p] += audio.getSample (ch, int (p)) > 0.0f ? -0.3f : 0.3f;
        clip.faults.push_back ({ "click", Click::Kind::Click, p, 1, Click::maskFor (ch), true });
    }

    // A butt splice: from here on the other take, joined without a fade at
    // the place where the two takes lie furthest apart.
    {
        const auto other = makeCleanClip (n, 2, rate, seed + 1000);
        const int64_t nominal = at (4.5, rate);
        int64_t p = nominal;
        float widest = -1.0f;
        for (int64_t q = nominal - reach; q <= nominal + reach; ++q)
        {
            const float step = std::abs (other.getSample (0, int (q)) - audio.getSample (0, int (q - 1)));
            if (step > widest)
            {
                widest = step;
                p = q;
            }
        }
        for (int ch = 0; ch < 2; ++ch)
            std::copy (other.getReadPointer (ch) + p, other.getReadPointer (ch) + n, audio.getWritePointer (ch) + p);
        clip.faults.push_back ({ "butt splice", Click::Kind::Click, p, 1, Click::maskFor (0), false });
    }

    // A drop-out: both channels cut to digital silence and back 0.5 s later,
    // where the wave is far from zero on both sides.
    {
        const int64_t stop = loudestNear (audio, at (6.0, rate), reach, -1);
        const int64_t start = loudestNear (audio, at (6.5, rate), reach, 0);
        for (int ch = 0; ch < 2; ++ch)
            std::fill (audio.getWritePointer (ch) + stop, audio.getWritePointer (ch) + start, 0.0f);
        clip.faults.push_back ({ "cut to silence", Click::Kind::CutToSilence, stop, 0, both, true });
        clip.faults.push_back ({ "cut from silence", Click::Kind::CutFromSilence, start, 0, both, true });
    }

    // Level faults: a flat top of six samples at full scale, a lone sample at
    // exactly 0 dBFS, and a float over.
    {
        const int64_t p = at (8.0, rate);
        std::fill (audio.getWritePointer (0) + p, audio.getWritePointer (0) + p + 6, 1.0f);
        clip.faults.push_back ({ "flat top", Click::Kind::Clip, p, 0, Click::maskFor (0), true });
    }
    {
        const int64_t p = at (9.5, rate);
        audio.getWritePointer (1)[p] = 1.0f;
        clip.faults.push_back ({ "0 dBFS sample", Click::Kind::ZeroDbfs, p, 0, Click::maskFor (1), true });
    }
    {
        const int64_t p = at (11.0, rate);
        audio.getWritePointer (0)[p] = -1.3f;
        clip.faults.push_back ({ "float over", Click::Kind::Over, p, 0, Click::maskFor (0), true });
    }
    return clip;
}

namespace
{
    double rmsBefore (const juce::AudioBuffer<float>& audio, int ch, int64_t p, int64_t window)
    {
        double sum = 0.0;
        for (int64_t i = p - window; i < p; ++i)
            sum += double (audio.getSample (ch, int (i))) * double (audio.getSample (ch, int (i)));
        return std::sqrt (sum / double (window));
    }

    // The position near `centre` (within ±reach) where a stop on channel ch
    // steps by about a tenth of the 10 ms RMS before it (20 dB under it): a
    // stop that lands near a zero crossing, as a drop-out usually does.
    int64_t quietStepNear (const juce::AudioBuffer<float>& audio, int ch, int64_t centre, int64_t reach, int64_t window)
    {
        int64_t best = centre;
        double bestDistance = 1.0e30;
        for (int64_t p = centre - reach; p <= centre + reach; ++p)
        {
            const double wanted = 0.1 * rmsBefore (audio, ch, p, window);
            const double distance = std::abs (std::abs (double (audio.getSample (ch, int (p - 1)))) - wanted);
            if (distance < bestDistance)
            {
                bestDistance = distance;
                best = p;
            }
        }
        return best;
    }

    void fill (juce::AudioBuffer<float>& audio, uint32_t mask, int64_t from, int64_t to,
               const std::function<float (int64_t)>& valueAt)
    {
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            if ((mask & Click::maskFor (ch)) != 0)
                for (int64_t i = from; i < to; ++i)
                    audio.setSample (ch, int (i), valueAt (i));
    }
}

juce::AudioBuffer<float> makeDenseClip (double sampleRate, uint64_t seed)
{
    auto audio = makeDenseMusic (at (clipSeconds, sampleRate), 2, sampleRate, seed);
    const int64_t n = audio.getNumSamples();
    const int64_t fade = at (0.02, sampleRate);
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        float* x = audio.getWritePointer (ch);
        for (int64_t i = 0; i < fade; ++i)
        {
            const float g = float (0.5 - 0.5 * std::cos (M_PI * double (i) / double (fade)));
            x[i] *= g;
            x[n - 1 - i] *= g;
        }
    }
    return audio;
}

FaultyClip makeDenseDropouts (double rate, uint64_t seed)
{
    FaultyClip clip { makeDenseClip (rate, seed), {} };
    auto& audio = clip.audio;
    const auto both = Click::maskFor (0) | Click::maskFor (1);
    const int64_t reach = at (0.005, rate), window = at (0.01, rate);
    Rng rng (seed + 500);
    const float floor130 = float (std::pow (10.0, -130.0 / 20.0) * std::sqrt (3.0));   // uniform noise at -130 dBFS RMS

    struct Dropout { const char* what; double seconds, length; uint32_t mask; bool noise; };
    for (const auto& d : { Dropout { "50 ms drop-out to zeros", 2.0, 0.05, both, false },
                           Dropout { "20 ms drop-out to zeros on the right", 4.0, 0.02, Click::maskFor (1), false },
                           Dropout { "abrupt stop into 1 s of zeros", 6.0, 1.0, both, false },
                           Dropout { "stop into -130 dBFS noise", 9.5, 0.2, both, true } })
    {
        const int ch = d.mask == Click::maskFor (1) ? 1 : 0;
        const int64_t stop = quietStepNear (audio, ch, at (d.seconds, rate), reach, window);
        const int64_t back = stop + at (d.length, rate);
        fill (audio, d.mask, stop, back, [&] (int64_t) { return d.noise ? float (rng.uniform (-floor130, floor130)) : 0.0f; });
        clip.faults.push_back ({ d.what, Click::Kind::CutToSilence, stop, 0, d.mask, true });
        clip.faults.push_back ({ d.what, Click::Kind::CutFromSilence, back, 0, d.mask, true });
    }
    return clip;
}

juce::AudioBuffer<float> withQuietEndings (juce::AudioBuffer<float> audio, double rate, uint64_t seed)
{
    const uint32_t every = ~uint32_t (0);
    const int64_t fade = at (0.03, rate), gapFrom = at (3.0, rate), gapTo = at (5.0, rate);

    // 30 ms fades out of and back into the music, exponential (60 dB down
    // where they meet the zeros, then to 0): the 10 ms before the zeros lie
    // far under -40 dBFS.
    const auto fadeGain = [fade] (int64_t fromSilence)
    {
        const double floor = 1.0e-3, g = std::pow (10.0, -3.0 * double (fade - fromSilence) / double (fade));
        return float ((g - floor) / (1.0 - floor));
    };
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        float* x = audio.getWritePointer (ch);
        for (int64_t i = 0; i < fade; ++i)
        {
            x[gapFrom - 1 - i] *= fadeGain (i);
            x[gapTo + i] *= fadeGain (i);
        }
    }
    fill (audio, every, gapFrom, gapTo, [] (int64_t) { return 0.0f; });

    // A noise burst at 3.5 s that decays for 120 ms (time constant 60 ms)
    // and is then cut to zeros at about -27 dBFS.
    Rng rng (seed + 600);
    const int64_t burst = at (3.5, rate), burstLength = at (0.12, rate);
    std::vector<float> noise (static_cast<size_t> (burstLength));
    for (int64_t i = 0; i < burstLength; ++i)
        noise[size_t (i)] = float (0.3 * std::sqrt (3.0) * rng.uniform (-1.0, 1.0) * std::exp (-double (i) / (0.06 * rate)));
    fill (audio, every, burst, burst + burstLength, [&] (int64_t i) { return noise[size_t (i - burst)]; });

    // A snare at 4.2 s through a gate that opens on the hit, closes once the
    // snare has decayed under -40 dBFS and lets go over 40 ms.
    const int64_t hit = at (4.2, rate), release = at (0.04, rate);
    std::vector<float> snare;
    double phase = 0.0, lowpass = 0.0;
    bool closing = false;
    int64_t closedAt = 0;
    for (int64_t i = 0;; ++i)
    {
        const double env = 0.7 * std::exp (-double (i) / (0.09 * rate));
        phase += 190.0 / rate;
        lowpass += 0.5 * (rng.uniform (-1.7, 1.7) - lowpass);
        double v = env * (0.4 * std::sin (2.0 * M_PI * phase) + 0.35 * lowpass);
        if (! closing && env < 0.01)
        {
            closing = true;
            closedAt = i;
        }
        if (closing)
        {
            const int64_t into = i - closedAt;
            if (into >= release)
                break;
            v *= 1.0 - double (into) / double (release);
        }
        snare.push_back (float (v));
    }
    fill (audio, every, hit, hit + int64_t (snare.size()), [&] (int64_t i) { return snare[size_t (i - hit)]; });
    return audio;
}

juce::AudioBuffer<float> makeSine (int64_t numSamples, int numChannels, double sampleRate, double hz,
                                   double amplitude, double phase)
{
    juce::AudioBuffer<float> audio (numChannels, int (numSamples));
    for (int ch = 0; ch < numChannels; ++ch)
        for (int64_t i = 0; i < numSamples; ++i)
            audio.setSample (ch, int (i), float (amplitude * std::sin (2.0 * M_PI * hz * double (i) / sampleRate + phase)));
    return audio;
}

ScopedWorkers::ScopedWorkers (int hardwareThreads, const char* clickThreads)
{
    if (const char* current = std::getenv ("KVR_CLICK_THREADS"))
        savedClickThreads = current;
    overrideHardwareThreads (hardwareThreads);
    if (clickThreads != nullptr)
        setenv ("KVR_CLICK_THREADS", clickThreads, 1);
    else
        unsetenv ("KVR_CLICK_THREADS");
}

ScopedWorkers::~ScopedWorkers()
{
    overrideHardwareThreads (0);
    if (savedClickThreads)
        setenv ("KVR_CLICK_THREADS", savedClickThreads->c_str(), 1);
    else
        unsetenv ("KVR_CLICK_THREADS");
}

bool sameFlag (const Click& a, const Click& b)
{
    return a.kind == b.kind && a.position == b.position && a.channel == b.channel && a.channelMask == b.channelMask
           && a.jumpDb == b.jumpDb && a.levelDb == b.levelDb && a.scoreDb == b.scoreDb && a.residualDb == b.residualDb
           && a.flatness == b.flatness && a.definite == b.definite && a.asymmetryDb == b.asymmetryDb
           && a.levelStepDb == b.levelStepDb && a.afterResidualDb == b.afterResidualDb && a.end == b.end
           && a.count == b.count;
}

} // namespace kvr::test
