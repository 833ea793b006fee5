#pragma once

// The command line of `kvr-host window`.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvr::host
{

/** Where a clip sits on its track: a sample position, or seconds at the
    clip's own rate. */
struct ClipPosition
{
    std::int64_t samples = 0;        // a count beyond int64 reads as its largest value
    std::optional<double> seconds;   // when set, samples is unused
    juce::String text;               // as given ("30s"); empty when none was

    /** The sample position at sampleRate; none when it lies past the
        timeline's end (HostTimeline::end). */
    std::optional<std::int64_t> at (double sampleRate) const;
};

struct ClipOption
{
    juce::String track;   // the track's name
    juce::File file;
    ClipPosition position;
};

struct WindowOptions
{
    /** The session's folder, or its .ptx/.pts file; none: a session named
        "kvr-host" without a document. */
    std::optional<juce::File> session;
    std::vector<ClipOption> clips;   // none: the demo pair
    bool help = false;
};

/** The text of `kvr-host window --help`. */
extern const char* const windowUsage;

/** The options of the arguments after "window"; none, with the reason in
    error, when they are not a valid command line. */
std::optional<WindowOptions> parseWindowOptions (const std::vector<std::string>& args, std::string& error);

/** FILE@POSITION split: POSITION is samples (1440000) or seconds (30s,
    1.5s). A text whose part after its last '@' is neither is a file name
    as a whole, at position 0. */
std::pair<juce::String, ClipPosition> splitClipText (const juce::String& text);

} // namespace kvr::host
