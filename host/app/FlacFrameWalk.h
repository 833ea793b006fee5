#pragma once

// The frames of a FLAC stream, walked by their headers alone: each
// header holds the frame's number, size, rate and channels, and a
// checksum of its own, so that the length a file really holds, and where
// its rate or channels change, is known before anything is decoded and
// at the cost of reading the file once.

#include "host/app/FlacDecoder.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kvr::host::detail::flac
{

/** The most bytes a frame's header takes. */
constexpr size_t frameHeaderReach = 16;

/** What a stream's frames hold: the samples of the frames that follow
    one another from its first, where decoding can start, and why it
    cannot be read as one clip when that is found (its rate changes,
    frames are missing, repeated or out of order). */
struct FrameWalk
{
    std::int64_t held = 0;
    unsigned rate = 0;                       // the first frame's; 0 when there is none
    bool variable = false;                   // numbered by their first samples
    std::vector<SeekPoint> points;           // the first frame's, then one every seekSpacing samples or more
    bool cutShort = false;                   // the file ends inside a last frame, not counted in held
    juce::int64 after = 0;                   // the bytes after the last frame, when it is whole
    bool tagAfter = false;                   // and they are an ID3v1 tag
    std::optional<std::int64_t> missingTo;   // frames missing from held to there
    juce::String refusal;
    juce::String unreadable;                 // why the file could not be read
};

/** Walks the frames of the stream in file from firstFrame, the byte after
    its metadata, to the end of the file. The decoder decodes frames on
    their own where a header alone does not say whether it is a frame's
    (the one left waiting at the end, the last); its position is then
    unknown and its next read seeks. */
FrameWalk walkFrames (const juce::File& file, juce::int64 firstFrame, const StreamInfo& info, Decoder& decoder);

} // namespace kvr::host::detail::flac
