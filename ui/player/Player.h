#pragma once

// The player: plays A aligned onto B and level-matched, B, or the difference
// B - A over a timeline in B's samples, optionally looping a range, or one
// capture alone, on the plug-in's own audio output device, independent of the
// host.
//
// The chain is JUCE's: the device manager (PlayerDevices) calls an
// AudioSourcePlayer, which pulls an AudioTransportSource (start, stop, volume
// and the conversion from the material's rate to the device's), which pulls
// the player's Source. The Source renders the current Material at the
// material's rate: it follows the timeline and the loop, fades at the loop's
// edges, crossfades when the listening choice changes, and folds any channel
// layout to two outputs.
//
// Threads. Every public operation of Player runs on the message thread. The
// audio thread (the device's) runs the Source's rendering. They share:
// - the current Material, behind a spin lock that the audio thread tries once
//   per block (a busy lock gives one silent block) and the message thread
//   holds only to swap a pointer;
// - atomics for everything else: the listening choice, the channel, the loop
//   (one 64-bit word, so a start is never paired with another loop's end),
//   the timeline, A's offset and the position. The audio thread moves the
//   position on only if nobody moved it meanwhile, so a seek always wins.
// A replaced Material is released on the message thread once 300 ms passed
// and the audio thread holds no reference to it (it was outside a block at the
// swap, or has begun a later block since), so a comparison and its cache files
// are never freed on the audio thread, however fast materials change.
//
// The audio thread never allocates, frees, waits or logs: its buffers are
// sized in prepareToPlay and Material::prepareDownmix.

#include "engine/capture/CapturedAudio.h"
#include "engine/compare/Comparison.h"
#include "ui/player/PlayerDevices.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace kvr
{

class Player : public juce::ChangeListener
{
public:
    /** What is heard; the same numbers as the session's monitor source. */
    enum Listen
    {
        A = 0,      // A aligned onto B
        B = 1,
        Diff = 2    // B - A
    };

    /** What the Source plays: built on the message thread, then shared as
        const and never changed, except for scratch, which belongs to the
        audio thread. */
    struct Material
    {
        std::shared_ptr<const Comparison> comparison;   // null for a capture played alone
        std::shared_ptr<const CapturedAudio> solo;      // null for a comparison
        float gain = 1.0f;                              // applied to A
        std::vector<float> leftGains, rightGains;       // per channel of the played capture
        /** A for one chunk, comparison materials only: written by the audio
            thread alone. */
        mutable juce::AudioBuffer<float> scratch;

        /** solo when set, else the comparison's B; null when neither. */
        const CapturedAudio* played() const;

        /** For a comparison, sizes scratch to B's channels by maxBlock; sets
            the fold-down weights from the played capture's channel names (a name past
            the layout's list is "ch" + its number): "L" left; "R" right;
            "C" 0.707 to both; "LFE", "Cs", "S", "M" 0.5 to both; other names
            beginning with "L" 0.707 left, with "R" 0.707 right; "ch" names
            0.707 left for even indices, right for odd; any other 0.5 to both.
            A single channel plays at 1.0 on both sides. 0.707 is the float
            nearest 0.707, not the square root of one half. */
        void prepareDownmix (int maxBlock);
    };

    /** The renderer, a positionable source whose position is a timeline
        position at the material's rate. */
    class Source : public juce::PositionableAudioSource
    {
    public:
        /** Samples rendered at a time, at most. */
        static constexpr int chunk = 2048;
        /** A is read for at most this many channels; the rest play no A. */
        static constexpr int maxAChannels = 64;

        Source();
        ~Source() override;

        /** Sizes the two 2 x chunk buffers once; the crossfade becomes
            max(64, 20 ms) and the loop-edge fade max(32, 8 ms) at rate. */
        void prepareToPlay (int samplesPerBlockExpected, double rate) override;
        void releaseResources() override;
        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
        void setNextReadPosition (juce::int64 newPosition) override;
        juce::int64 getNextReadPosition() const override;
        juce::int64 getTotalLength() const override;
        bool isLooping() const override;

        /** Message thread: makes m current (null plays nothing) and queues
            the material it replaces for release. */
        void set (std::shared_ptr<const Material> m);

        /** Publishes the loop [start, end) in one store; active only while
            end > start. Each end is clamped into the 32-bit range: captures
            stay below 2^31 samples. */
        void setLoop (std::int64_t start, std::int64_t end);
        struct Loop
        {
            std::int64_t start = 0, end = 0;
            bool active() const { return end > start; }
        };
        Loop loop() const;

        /** After prepareToPlay, on its thread. */
        int crossfadeSamples() const { return crossfadeLength; }
        int edgeFadeSamples() const { return edgeFadeLength; }

        /** Replaced materials not yet released (message thread). */
        size_t retiredCount() const { return retired.size(); }

        /** For tests, to act at the audio thread's most delicate moment: called
            on it after each chunk is rendered and before the position moves
            on, while the block holds its material. Set it only while no audio
            thread runs (a stepped device). */
        std::function<void()> afterChunkForTests;

        // Written by the editor, read by the audio thread once per block.
        std::atomic<int> listen { B };      // a Listen; others play B
        std::atomic<int> channel { -1 };    // heard on both sides; -1 (or less) folds all to stereo

        // Written by the player on the message thread.
        std::atomic<std::int64_t> timelineStart { 0 };
        std::atomic<std::int64_t> timelineEnd { 0 };
        /** Outside B, timeline position t plays A's sample t + aOffset
            rounded to the nearest integer, halves away from zero. */
        std::atomic<double> aOffset { 0.0 };
        /** The next timeline position to render; both threads. */
        std::atomic<std::int64_t> position { 0 };

    private:
        struct Retired
        {
            std::shared_ptr<const Material> material;
            double releaseAfterMs;
            std::uint64_t blocksAtSwap;
        };
        class Releaser;

        /** One chunk of the timeline [pos, pos + n) in listening choice
            `listening` into the two channels of out from outStart (cleared
            first). Audio thread. */
        void render (const Material& m, int listening, std::int64_t pos, int n,
                     juce::AudioBuffer<float>& out, int outStart) const;

        /** Adds n samples of src from srcStart into out's two channels from
            outStart, times gain: the one channel heard, or every channel by
            its fold-down weights. A buffer marked silent adds nothing. */
        void mixDown (const Material& m, const juce::AudioBuffer<float>& src, int srcStart, int n,
                      juce::AudioBuffer<float>& out, int outStart, float gain) const;

        void releaseRetired();
        void renderBlock (const Material& m, const juce::AudioSourceChannelInfo& info);
        void fadeLoopEdges (const Loop& l, std::int64_t start, int n);

        std::atomic<std::uint64_t> loopWord { 0 };
        juce::SpinLock lock;
        std::shared_ptr<const Material> current;   // guarded by lock
        // Odd while the audio thread is inside a block, even outside.
        std::atomic<std::uint64_t> blocks { 0 };

        // Message thread.
        std::deque<Retired> retired;
        std::unique_ptr<Releaser> releaser;

        // Audio thread (prepareToPlay runs under the transport's lock).
        int activeListen = B;
        int fadingListen = -1;
        int fadePos = 0;
        int crossfadeLength = 960;
        int edgeFadeLength = 384;
        int heardChannel = -1;
        juce::AudioBuffer<float> mixBuffer, fadeBuffer;
    };

    /** Opens the device: the remembered one when it can (at the device's own
        rate and block size), else the default one; the null device when
        there is none. Logs the outcome. */
    Player();
    /** Stops, detaches the chain and closes the device. */
    ~Player() override;

    /** Plays a comparison, A times gainA (a gain that is no finite number
        plays A silent); null plays nothing. The same B as before keeps the
        timeline, the loop, the position and playing; another B stops at 0
        with the loop cleared. */
    void setComparison (std::shared_ptr<const Comparison> comparison, float gainA);
    /** Plays one capture alone, as setComparison for its B. */
    void setSolo (std::shared_ptr<const CapturedAudio> capture);

    /** While a capture is shown: the timeline becomes [start, max(start + 1,
        end)) and A's offset outside B aOffset (0 when it is no finite
        number); a position outside moves inside. */
    void setTimeline (std::int64_t start, std::int64_t end, double aOffset);
    /** The loop [start, end); end <= start plays without a loop. */
    void setLoop (std::int64_t start, std::int64_t end);

    /** While a capture is shown: playback goes on from pos, clamped into
        [timelineStart, timelineEnd]; lands whether or not a device runs. */
    void seek (std::int64_t pos);
    /** Starts playing, from the timeline's start when the position is at
        its end and no loop is active. Nothing without a running device or
        without a shown capture. */
    void play();
    /** Stops where it is; at once while no device calls back. */
    void stop();
    void toggle();
    /** The volume: 10^(dB / 20) with dB clamped into [-36, 10]; a value that
        is no number mutes. */
    void setGainDb (float dB);

    /** The timeline position being played: the editor's playhead. */
    std::int64_t position() const;
    bool isPlaying() const;

    /** Stores the device manager's state in KELVARO.settings (beside the
        preferences), or removes it when there is none; saved when it
        changed. Nothing while KVR_AUDIO_DEVICE forces the null device. */
    void saveDeviceState();
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    /** Where the device state is kept (the environment is read anew). */
    static juce::File settingsFile();

    /** Why the device plays nowhere, or what opening it reported; empty when
        a device chosen by the user or the system opened. */
    juce::String deviceError;
    PlayerDevices deviceManager;

private:
    void setMaterial (std::shared_ptr<const Material> m, std::shared_ptr<const CapturedAudio> played);
    void openDevice();
    /** The device file is a regular file or absent; anything else (a FIFO,
        whose opening waits for a writer for ever) is moved aside first, and
        false when it could not be. */
    static bool settingsFileMayBeOpened();
    /** A device is open and started: playing is possible. */
    bool deviceRunning();
    /** A device calls the chain back by itself: JUCE's stop, which waits up
        to a second for one more block, gets that block at once. */
    bool deviceCallsBack();

    juce::AudioSourcePlayer sourcePlayer;
    juce::AudioTransportSource transport;

public:
    /** The editor stores into source.listen and source.channel. */
    Source source;

private:
    std::unique_ptr<juce::PropertiesFile> settings;   // null while the null device is forced, or its file could not be set aside
    std::shared_ptr<const CapturedAudio> shownCapture;
    double sampleRate = 48000.0;
    std::int64_t length = 0;
};

} // namespace kvr
