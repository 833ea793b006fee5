#pragma once

// Behind the door of AudioFileReader.h: one opener per codec, and what they
// share. Only AudioFileReader.cpp calls the openers.

#include "host/app/AudioFileReader.h"

#include <utility>

namespace kvr::host::detail
{

/** A rate as the file holds it: "48000 Hz", "7999.99 Hz". */
juce::String hertz (double rate);

/** Why a session cannot hold a rate; empty when it can. */
juce::String rateRefusal (double sampleRate);

/** Why no track of a session holds that many channels; empty when one does
    (1 to mostSessionChannels). */
juce::String channelRefusal (std::int64_t numChannels);

/** A position as the user reads it: "2.048 s". */
juce::String seconds (std::int64_t samples, double sampleRate);

/** Two lengths as the user reads them: seconds, with the samples too when
    the seconds alone would read the same. */
std::pair<juce::String, juce::String> lengths (std::int64_t a, std::int64_t b, double sampleRate);

/** The openers, as openAudioFileReader's contract says; the file's first
    bytes have chosen the codec. */
std::unique_ptr<AudioFileReader> openFlacFile (const juce::File& file, juce::String& error);
std::unique_ptr<AudioFileReader> openVorbisFile (const juce::File& file, juce::String& error);

} // namespace kvr::host::detail
