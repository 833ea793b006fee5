#pragma once

// The null audio device: an output that plays nowhere, kept in time by a
// clock of its own, so that the player runs and its playhead moves on a
// machine without a sound card, and tests can play a block at a time and see
// what was played.
//
// Why not JUCE's: JUCE 7 has no device type that plays without hardware. On a
// machine with no sound card its ALSA type lists no device, the device manager
// opens none and reports no error, and the player has no clock at all. ALSA's
// own "null" PCM is no help either: JUCE leaves it out of its list, and it
// takes samples as fast as they come instead of in real time.

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kvr
{

/** One device, "Null output" of the type "Null": two outputs, 44.1, 48 or
    96 kHz (48 kHz unless asked otherwise), blocks of 64 to 4096 samples (512
    unless asked otherwise). Once started it calls its callback once per block
    from its own thread, one block's duration apart in real time; a device
    that fell more than four blocks behind (a debugger, a stalled machine)
    starts counting afresh instead of catching up in a burst. A clock whose
    thread the system refuses (no memory or thread to spare) leaves the
    device stopped, with the reason as its last error.

    With a recording file, every block played is also written there as a
    32-bit float stereo WAV file at the device's rate; the file is started
    afresh when the device first opens and whenever it reopens at another
    rate. A file that cannot be written makes open fail with a message that
    names it.

    The device's own operations are JUCE's and run on the message thread.
    setStepped, step and setTap are for tests. */
class NullAudioDevice : public juce::AudioIODevice
{
public:
    static const char* const typeName;     // "Null"
    static const char* const deviceName;   // "Null output"

    explicit NullAudioDevice (juce::File recording = {});
    ~NullAudioDevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override;
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override;

    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override;
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;

    //==========================================================================
    // For tests.

    /** Stepped: the clock stops (returning once its thread has ended) and
        blocks are played only by step(), on the caller's thread. Not stepped:
        the clock runs again while the device is started. Kept across stop and
        start. */
    void setStepped (bool stepped);
    /** Whether it plays only when stepped. */
    bool isStepped() const { return stepped; }

    /** Devices made from now on start stepped (or not): a test that steps
        needs no clock thread at all. Off by default. */
    static void stepNewDevices (bool stepped);

    /** Plays one block on the calling thread; false, playing nothing, unless
        the device is started and stepped. */
    bool step();

    /** Called after every block with the channels just played (the active
        outputs), on the thread that played it. An empty function removes
        it. */
    using Tap = std::function<void (const juce::AudioBuffer<float>& played)>;
    void setTap (Tap tap);

    /** Blocks played since the device was made. Any thread. */
    juce::uint64 blocksPlayed() const { return blocks.load(); }

private:
    bool playBlock();   // with renderLock held
    /** Why its thread could not start ("Resource temporarily unavailable");
        empty once it runs. */
    juce::String startClock();
    void stopClock();
    void runClock();

    const juce::File recording;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    double writerRate = 0.0;

    bool opened = false, started = false, stepped = false;
    double rate = 48000.0;
    int blockSize = 512;
    juce::BigInteger activeOutputs;
    juce::AudioBuffer<float> output;
    juce::String lastError;

    // What playing a block touches: the callback, the tap, the writer and the
    // output buffer.
    std::mutex renderLock;
    juce::AudioIODeviceCallback* callback = nullptr;
    Tap tap;
    std::atomic<juce::uint64> blocks { 0 };

    std::mutex clockLock;
    std::condition_variable clockWake;
    bool clockExit = false;
    std::thread clock;
};

/** The type that lists the null device. */
class NullAudioDeviceType : public juce::AudioIODeviceType
{
public:
    /** Devices it makes record into recording when that is not empty. */
    explicit NullAudioDeviceType (juce::File recording = {});

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

private:
    const juce::File recording;
};

} // namespace kvr
