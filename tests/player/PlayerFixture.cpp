/*
 * Builds synthetic captures and comparisons for the player tests, turns what the null device
 * played back into a sample position and gain, and wraps a Player on a null audio device whose
 * output is recorded. rampCapture puts a ramp in the left channel and a fixed level in the right,
 * and decode recovers the position from their ratio. Recording is filled from the device's tap and
 * read under its mutex. NullPlayer picks stepped or free-running devices only while its Player is
 * built, and pumpUntil runs the message loop until an asynchronous result shows.
 */
#include "tests/player/PlayerFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace kvr::test
{

// fill is called once per channel and sample as (t, c); the layout is named after the channel
// count, so two names give "2 ch".
std::shared_ptr<const CapturedAudio> makeCapture (int length, const juce::StringArray& names, double rate,
                                                  const std::function<float (std::int64_t, int)>& fill)
{
    auto capture = std::make_shared<CapturedAudio>();
    capture->sampleRate = rate;
    capture->layout = { juce::String (names.size()) + " ch", names };
    capture->audio.setSize (names.size(), length);
    for (int c = 0; c < names.size(); ++c)
        for (int t = 0; t < length; ++t)
            capture->audio.setSample (c, t, fill (t, c));
    return capture;
}

std::shared_ptr<const CapturedAudio> rampCapture (int length, double rate)
{
    return makeCapture (length, { "L", "R" }, rate,
                        [] (std::int64_t t, int c) { return c == 0 ? rampAt (t) : sideLevel; });
}

std::shared_ptr<const Comparison> makeComparison (std::shared_ptr<const CapturedAudio> a,
                                                  std::shared_ptr<const CapturedAudio> b,
                                                  std::shared_ptr<juce::AudioBuffer<float>> aOnB,
                                                  std::function<void (const Comparison*)> deleter)
{
    // Raw new so a custom deleter can be attached below; a null aOnB is replaced by a silent
    // buffer sized like b.
    auto* c = new Comparison();
    if (aOnB == nullptr)
    {
        aOnB = std::make_shared<juce::AudioBuffer<float>> (b->audio.getNumChannels(), b->audio.getNumSamples());
        aOnB->clear();
    }
    c->a = std::move (a);
    c->b = std::move (b);
    c->aOnB = std::move (aOnB);
    // The caller's deleter runs first, while the comparison is still intact, and the object is
    // deleted after it.
    if (deleter)
        return std::shared_ptr<const Comparison> (c, [deleter] (const Comparison* p) {
            deleter (p);
            delete p;
        });
    return std::shared_ptr<const Comparison> (c);
}

std::optional<Heard> decode (float left, float right)
{
    if (right == 0.0f)
        return std::nullopt;
    // The left/right ratio cancels any gain applied to both channels alike, and right / sideLevel
    // recovers that gain; a right of zero (silence) gives no reading instead of a division by
    // zero.
    const auto t = std::llround ((double) left / (double) right * (double) (sideLevel / rampStep)) - 1;
    return Heard { t, right / sideLevel };
}

//==============================================================================
ScopedDeviceEnv::ScopedDeviceEnv (const char* variable, const char* value)
    : name (variable)
{
    // The previous value is kept so the destructor restores it, or unsets the variable when it was
    // absent.
    if (const char* old = std::getenv (variable))
        saved = old;
    if (value != nullptr)
        ::setenv (variable, value, 1);
    else
        ::unsetenv (variable);
}

ScopedDeviceEnv::~ScopedDeviceEnv()
{
    if (saved)
        ::setenv (name.c_str(), saved->c_str(), 1);
    else
        ::unsetenv (name.c_str());
}

//==============================================================================
void Recording::attach (NullAudioDevice& device)
{
    // The tap is called for each played block; a missing channel records 0 so l and r always stay
    // the same length.
    device.setTap ([this] (const juce::AudioBuffer<float>& played) {
        const std::lock_guard<std::mutex> hold (lock);
        for (int i = 0; i < played.getNumSamples(); ++i)
        {
            l.push_back (played.getNumChannels() > 0 ? played.getSample (0, i) : 0.0f);
            r.push_back (played.getNumChannels() > 1 ? played.getSample (1, i) : 0.0f);
        }
    });
}

void Recording::clear()
{
    const std::lock_guard<std::mutex> hold (lock);
    l.clear();
    r.clear();
}

std::vector<float> Recording::left() const
{
    const std::lock_guard<std::mutex> hold (lock);
    // A copy is returned so the caller reads it without holding the lock.
    return l;
}

std::vector<float> Recording::right() const
{
    const std::lock_guard<std::mutex> hold (lock);
    return r;
}

size_t Recording::size() const
{
    const std::lock_guard<std::mutex> hold (lock);
    return l.size();
}

//==============================================================================
NullPlayer::NullPlayer (Clock clock, double rate, int block)
    : isStepped (clock == stepped)
{
    // Stepping is on only while the Player is built, so only this player's device is stepped and
    // later devices run freely.
    NullAudioDevice::stepNewDevices (isStepped);
    playerPtr = std::make_unique<Player>();
    NullAudioDevice::stepNewDevices (false);

    devicePtr = dynamic_cast<NullAudioDevice*> (playerPtr->deviceManager.getCurrentAudioDevice());
    if (devicePtr == nullptr)
    {
        ADD_FAILURE() << "no null device: " << playerPtr->deviceError;
        // Aborts because every later step dereferences devicePtr.
        std::abort();
    }
    auto setup = playerPtr->deviceManager.getAudioDeviceSetup();
    if (setup.sampleRate != rate || setup.bufferSize != block)
    {
        setup.sampleRate = rate;
        setup.bufferSize = block;
        const auto error = playerPtr->deviceManager.setAudioDeviceSetup (setup, true);
        if (error.isNotEmpty())
            ADD_FAILURE() << error;
    }
    recording.attach (*devicePtr);
}

NullPlayer::~NullPlayer()
{
    // The tap is cleared first so the recording is no longer written while the player shuts down.
    devicePtr->setTap ({});
    if (isStepped)
        playerPtr->deviceManager.closeAudioDevice();
    playerPtr.reset();
}

void NullPlayer::step (int n)
{
    // ASSERT_TRUE returns from step on the first failed block, so later steps are skipped.
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE (devicePtr->step());
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    // Each turn runs the dispatch loop for 5 ms, so done is checked again about that often until
    // it holds (true) or the deadline passes (false).
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

} // namespace kvr::test
