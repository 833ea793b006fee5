/*
 * Provides an audio output device with no hardware. A callback renders stereo blocks into a
 * private buffer, which can be passed to a tap and appended to a 32-bit float WAV file. Blocks are
 * paced by a steady-clock thread, one per period, or in stepped mode only by calls to step().
 * renderLock serialises the callback, the tap and each rendered block across the clock thread,
 * step() and start, stop and setTap; clockLock and clockWake only wake the thread to exit.
 * NullAudioDeviceType lists the single output device and creates it with its recording file.
 */
#include "ui/player/NullAudioDevice.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <new>
#include <system_error>

namespace kvr
{
namespace
{
    constexpr int outputCount = 2;
    constexpr double defaultRate = 48000.0;
    constexpr int defaultBlock = 512;
    // Beyond this the clock starts counting afresh rather than catch up.
    constexpr int blocksBehindAtMost = 4;

    // Read by each device's constructor, so stepNewDevices affects only devices created
    // afterwards.
    std::atomic<bool> newDevicesStepped { false };
} // namespace

const char* const NullAudioDevice::typeName = "Null";
const char* const NullAudioDevice::deviceName = "Null output";

NullAudioDevice::NullAudioDevice (juce::File recordingFile)
    : juce::AudioIODevice (deviceName, typeName),
      recording (std::move (recordingFile)),
      stepped (newDevicesStepped.load())
{
}

NullAudioDevice::~NullAudioDevice()
{
    // close stops the clock thread and detaches the callback before the members they use are
    // destroyed.
    close();
}

juce::StringArray NullAudioDevice::getOutputChannelNames() { return { "Left", "Right" }; }
juce::StringArray NullAudioDevice::getInputChannelNames() { return {}; }
juce::Array<double> NullAudioDevice::getAvailableSampleRates() { return { 44100.0, 48000.0, 96000.0 }; }
juce::Array<int> NullAudioDevice::getAvailableBufferSizes() { return { 64, 128, 256, 512, 1024, 2048, 4096 }; }
int NullAudioDevice::getDefaultBufferSize() { return defaultBlock; }

juce::String NullAudioDevice::open (const juce::BigInteger&, const juce::BigInteger& outputChannels,
                                    double sampleRate, int bufferSizeSamples)
{
    // Reopening always stops a running device first.
    close();

    lastError.clear();
    // Zero or negative requests take the defaults; a rate such as 22050 or a block of 100 is
    // refused with a message, and the device stays closed.
    const double newRate = sampleRate > 0.0 ? sampleRate : defaultRate;
    const int newBlock = bufferSizeSamples > 0 ? bufferSizeSamples : defaultBlock;
    if (! getAvailableSampleRates().contains (newRate))
        lastError = juce::String (deviceName) + ": no rate of " + juce::String (newRate) + " Hz";
    else if (! getAvailableBufferSizes().contains (newBlock))
        lastError = juce::String (deviceName) + ": no block size of " + juce::String (newBlock) + " samples";
    if (lastError.isNotEmpty())
        return lastError;

    // The writer survives close, so reopening at the same rate appends to the same file, while a
    // new rate deletes the file and starts afresh. An empty File means no recording.
    if (recording != juce::File() && (writer == nullptr || writerRate != newRate))
    {
        writer.reset();
        recording.deleteFile();
        auto out = std::make_unique<juce::FileOutputStream> (recording);
        if (out->openedOk())
        {
            // 32 bits in a WAV file are IEEE floats: what was played, unrounded.
            writer.reset (juce::WavAudioFormat().createWriterFor (out.get(), newRate, outputCount, 32, {}, 0));
            if (writer != nullptr)
                out.release();   // the writer owns it now
        }
        if (writer == nullptr)
            return lastError = juce::String (deviceName) + ": cannot write " + recording.getFullPathName();
        writerRate = newRate;
    }

    rate = newRate;
    blockSize = newBlock;
    // Only bits 0 and 1 count; higher requested channels are dropped.
    activeOutputs = outputChannels.getBitRange (0, outputCount);
    output.setSize (outputCount, blockSize);
    opened = true;
    return {};
}

void NullAudioDevice::close()
{
    stop();
    opened = false;
}

bool NullAudioDevice::isOpen() { return opened; }

void NullAudioDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (! opened || newCallback == nullptr)
        return;
    stop();

    // The callback is prepared before it is published under renderLock, so no block renders into
    // an unprepared callback.
    newCallback->audioDeviceAboutToStart (this);
    {
        const std::lock_guard<std::mutex> hold (renderLock);
        callback = newCallback;
    }
    started = true;
    // In stepped mode no thread runs, and blocks come only from step().
    if (stepped)
        return;
    if (const auto failure = startClock(); failure.isNotEmpty())
    {
        // The device manager reads the last error after start and closes a
        // device that has one: the player then says why it is silent.
        stop();
        lastError = juce::String (deviceName) + ": its clock cannot start (" + failure + ")";
    }
}

void NullAudioDevice::stop()
{
    // The clock thread is joined before the callback is cleared, and audioDeviceStopped runs
    // outside renderLock, so it cannot overlap a block in progress.
    stopClock();
    juce::AudioIODeviceCallback* old = nullptr;
    {
        const std::lock_guard<std::mutex> hold (renderLock);
        std::swap (old, callback);
    }
    started = false;
    if (old != nullptr)
        old->audioDeviceStopped();
}

bool NullAudioDevice::isPlaying() { return opened && started; }
juce::String NullAudioDevice::getLastError() { return lastError; }
int NullAudioDevice::getCurrentBufferSizeSamples() { return blockSize; }
double NullAudioDevice::getCurrentSampleRate() { return rate; }
int NullAudioDevice::getCurrentBitDepth() { return 32; }
juce::BigInteger NullAudioDevice::getActiveOutputChannels() const { return activeOutputs; }
juce::BigInteger NullAudioDevice::getActiveInputChannels() const { return {}; }
int NullAudioDevice::getOutputLatencyInSamples() { return 0; }
int NullAudioDevice::getInputLatencyInSamples() { return 0; }

void NullAudioDevice::setStepped (bool on)
{
    if (on == stepped)
        return;
    stepped = on;
    // Leaving stepped mode while playing restarts the clock; if the thread cannot start, the
    // device stops.
    if (stepped)
        stopClock();
    else if (started && startClock().isNotEmpty())
        stop();
}

void NullAudioDevice::stepNewDevices (bool on)
{
    newDevicesStepped.store (on);
}

bool NullAudioDevice::step()
{
    // Returns false when not stepped or not started; otherwise it renders one block synchronously
    // under renderLock.
    if (! stepped || ! started)
        return false;
    const std::lock_guard<std::mutex> hold (renderLock);
    return playBlock();
}

void NullAudioDevice::setTap (Tap newTap)
{
    const std::lock_guard<std::mutex> hold (renderLock);
    tap = std::move (newTap);
}

bool NullAudioDevice::playBlock()
{
    // Callers hold renderLock; with no callback nothing renders and blocks does not advance.
    if (callback == nullptr)
        return false;

    output.clear();
    float* channels[outputCount] = {};
    int active = 0;
    // Active channels are packed: with only the right output active, channels[0] is the right
    // channel and active is 1.
    for (int c = 0; c < outputCount; ++c)
        if (activeOutputs[c])
            channels[active++] = output.getWritePointer (c);

    callback->audioDeviceIOCallbackWithContext (nullptr, 0, channels, active, blockSize, {});

    if (tap)
        tap (juce::AudioBuffer<float> (channels, active, blockSize));
    // The file always gets both channels, an inactive one as the silence left by clear().
    if (writer != nullptr)
        writer->writeFromFloatArrays (output.getArrayOfReadPointers(), outputCount, blockSize);
    ++blocks;
    return true;
}

juce::String NullAudioDevice::startClock()
{
    stopClock();
    clockExit = false;
    // A process short of memory or threads (ulimit -v) is refused the thread:
    // thrown from here, the refusal would end it.
    try
    {
        clock = std::thread ([this] { runClock(); });
    }
    catch (const std::system_error& refused)
    {
        return refused.code().message();
    }
    catch (const std::bad_alloc&)
    {
        return "out of memory";
    }
    return {};
}

void NullAudioDevice::stopClock()
{
    {
        const std::lock_guard<std::mutex> hold (clockLock);
        clockExit = true;
    }
    clockWake.notify_all();
    if (clock.joinable())
        clock.join();
}

void NullAudioDevice::runClock()
{
    using Clock = std::chrono::steady_clock;
    // For 512 samples at 48000 Hz the period is about 10.67 ms.
    const auto period = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockSize / rate));
    auto next = Clock::now();
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> hold (renderLock);
            playBlock();
        }
        next += period;
        const auto now = Clock::now();
        // When more than four periods late (about 42.7 ms at that setting), the schedule restarts
        // from now instead of rendering a burst to catch up.
        if (now - next > blocksBehindAtMost * period)
            next = now;

        std::unique_lock<std::mutex> wait (clockLock);
        // wait_until returns the predicate's value, so the loop ends only once stopClock sets
        // clockExit; a timeout renders the next block.
        if (clockWake.wait_until (wait, next, [this] { return clockExit; }))
            return;
    }
}

//==============================================================================
NullAudioDeviceType::NullAudioDeviceType (juce::File recordingFile)
    : juce::AudioIODeviceType (NullAudioDevice::typeName),
      recording (std::move (recordingFile))
{
}

void NullAudioDeviceType::scanForDevices() {}

juce::StringArray NullAudioDeviceType::getDeviceNames (bool wantInputNames) const
{
    return wantInputNames ? juce::StringArray() : juce::StringArray (NullAudioDevice::deviceName);
}

int NullAudioDeviceType::getDefaultDeviceIndex (bool) const { return 0; }

int NullAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    // Only an output device with this device name maps to index 0.
    return ! asInput && device != nullptr && device->getName() == NullAudioDevice::deviceName ? 0 : -1;
}

bool NullAudioDeviceType::hasSeparateInputsAndOutputs() const { return true; }

juce::AudioIODevice* NullAudioDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String&)
{
    return outputDeviceName == NullAudioDevice::deviceName ? new NullAudioDevice (recording) : nullptr;
}

} // namespace kvr
