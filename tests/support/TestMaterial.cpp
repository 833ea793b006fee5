#include "tests/support/TestMaterial.h"

namespace kvr::test
{

std::shared_ptr<const CapturedAudio> makeCapture (juce::AudioBuffer<float> audio, double sampleRate)
{
    auto capture = std::make_shared<CapturedAudio>();
    capture->sampleRate = sampleRate;
    capture->audio = std::move (audio);
    return capture;
}

std::shared_ptr<const CapturedAudio> makeMusicCapture (int64_t numSamples, int numChannels, double sampleRate,
                                                       uint64_t seed)
{
    return makeCapture (makeMusic (numSamples, numChannels, sampleRate, seed), sampleRate);
}

} // namespace kvr::test
