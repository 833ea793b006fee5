#pragma once

// The player's device manager: JUCE's device types with the null device
// (NullAudioDevice.h) after them, so that ALSA plays when it has a device and
// the null device stands in otherwise.
//
// The null type is appended in an override of createAudioDeviceTypes rather
// than added from outside: a type added before initialise would stop JUCE
// from making its own.
//
// KVR_AUDIO_DEVICE forces the null device: "null" plays nowhere, and
// "null:<file.wav>" also records what was played into that file (a path
// relative to the working folder is taken from there). JUCE's types are then
// not made at all, so no hardware is touched.

#include <juce_audio_devices/juce_audio_devices.h>

namespace kvr
{

class PlayerDevices : public juce::AudioDeviceManager
{
public:
    /** Reads KVR_AUDIO_DEVICE. */
    PlayerDevices();

    /** KVR_AUDIO_DEVICE asks for the null device alone. */
    bool forcedNull() const { return forced; }
    /** Where the null device records; empty when it does not. */
    const juce::File& recording() const { return recordingFile; }
    /** What was wrong with KVR_AUDIO_DEVICE, which was then ignored; empty
        when it was unset or understood. */
    const juce::String& environmentProblem() const { return problem; }

protected:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;

private:
    bool forced = false;
    juce::File recordingFile;
    juce::String problem;
};

} // namespace kvr
