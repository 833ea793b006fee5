/*
 * Reads KVR_AUDIO_DEVICE once, at construction, into forced, recordingFile and problem.
 * createAudioDeviceTypes uses them to build the type list: JUCE's own types and then the null
 * type, or the null type alone when forced. Unknown values only set problem.
 */
#include "ui/player/PlayerDevices.h"

#include "ui/player/NullAudioDevice.h"

#include <cstdlib>

namespace kvr
{

PlayerDevices::PlayerDevices()
{
    const char* raw = std::getenv ("KVR_AUDIO_DEVICE");
    const auto value = raw != nullptr ? juce::String::fromUTF8 (raw).trim() : juce::String();
    if (value.isEmpty())
        return;

    if (value == "null")
    {
        forced = true;
    }
    else if (value.startsWith ("null:"))
    {
        forced = true;
        // Takes the text after the first "null:", so "null:out.wav" records to out.wav in the
        // working folder, and "null:" alone gives the null device with no recording.
        const auto path = value.fromFirstOccurrenceOf ("null:", false, false);
        if (path.isNotEmpty())
            recordingFile = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }
    else
    {
        problem = "KVR_AUDIO_DEVICE=" + value + " is neither null nor null:<file.wav>; ignored";
    }
}

void PlayerDevices::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    if (! forced)
        juce::AudioDeviceManager::createAudioDeviceTypes (types);
    types.add (new NullAudioDeviceType (recordingFile));
}

} // namespace kvr
