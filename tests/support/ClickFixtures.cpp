#include "tests/support/ClickFixtures.h"

#include "tests/support/TestMaterial.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
