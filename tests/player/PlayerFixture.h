#pragma once

// Material whose samples say where they came from, and a player on the null
// device with a tap of everything it played.
//
// Ramp material: the first channel holds (t + 1) / 2^20 at position t, every
// other channel 1 / 16. A stereo frame played at any gain g thus reads back
// as (t, g): t from the ratio of the two sides, g from the right side alone.
// Both are exact in float up to 2^24 samples.

#include "engine/compare/Comparison.h"
#include "tests/support/StorageFixture.h"
#include "ui/player/NullAudioDevice.h"
#include "ui/player/Player.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kvr::test
{

constexpr float rampStep = 1.0f / 1048576.0f;   // 2^-20
constexpr float sideLevel = 1.0f / 16.0f;

inline float rampAt (std::int64_t t) { return (float) (t + 1) * rampStep; }

/** A capture of the named channels at rate; channel c at position t holds
    fill (t, c). */
std::shared_ptr<const CapturedAudio> makeCapture (int length, const juce::StringArray& names, double rate,
                                                  const std::function<float (std::int64_t, int)>& fill);

/** A stereo ramp capture ("L", "R"). */
std::shared_ptr<const CapturedAudio> rampCapture (int length, double rate = 48000.0);

/** A comparison of a with b whose A on B's timeline is aOnB (B's channels by
    B's length; null: silence); no alignment, as the player needs none. The optional
    deleter runs where the last holder lets it go. */
std::shared_ptr<const Comparison> makeComparison (std::shared_ptr<const CapturedAudio> a,
                                                  std::shared_ptr<const CapturedAudio> b,
                                                  std::shared_ptr<juce::AudioBuffer<float>> aOnB,
                                                  std::function<void (const Comparison*)> deleter = {});

/** What a ramp frame says: its position and the gain it was played at;
    nothing for a silent frame. */
struct Heard
{
    std::int64_t t;
    float gain;
};
std::optional<Heard> decode (float left, float right);

/** Sets an environment variable (unsets it for null) while it lives. */
class ScopedDeviceEnv
{
public:
    ScopedDeviceEnv (const char* name, const char* value);
    ~ScopedDeviceEnv();

private:
    std::string name;
    std::optional<std::string> saved;
};

/** Both sides of everything a device played, appended by its tap (on
    whichever thread played). */
class Recording
{
public:
    void attach (NullAudioDevice& device);
    void clear();
    std::vector<float> left() const;
    std::vector<float> right() const;
    size_t size() const;

private:
    mutable std::mutex lock;
    std::vector<float> l, r;
};

/** A player of its own home on the null device (forced through
    KVR_AUDIO_DEVICE) at the given rate and block size, its output recorded.
    Stepped, the device plays only when stepped and nothing runs on another
    thread; it is closed before the player goes, so that JUCE's transport does
    not wait for a block that never comes. Clocked, it plays in real time on
    its own thread. */
class NullPlayer
{
public:
    enum Clock
    {
        stepped,
        clocked
    };
    explicit NullPlayer (Clock clock, double rate = 48000.0, int block = 512);
    ~NullPlayer();

    Player& player() { return *playerPtr; }
    NullAudioDevice& device() { return *devicePtr; }
    Recording& played() { return recording; }

    /** Plays n blocks (stepped). */
    void step (int n);

private:
    const bool isStepped;
    TempHome home;
    ScopedDeviceEnv forced { "KVR_AUDIO_DEVICE", "null" };
    std::unique_ptr<Player> playerPtr;
    NullAudioDevice* devicePtr = nullptr;
    Recording recording;
};

/** Runs the message loop until done() holds, for at most timeoutMs; whether
    it held. */
bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 10000);

} // namespace kvr::test
