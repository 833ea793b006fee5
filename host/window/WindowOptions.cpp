/*
 * Turns the arguments after "window" into WindowOptions, reading them left to right: --session
 * takes the next argument and --clip the next two, and anything else ends parsing with a reason in
 * error. A clip's file text is split at its last '@' by splitClipText, whose position parser takes
 * plain digits as samples or a number ending in 's' as seconds. A part after the '@' that parses
 * as neither stays in the file name. ClipPosition::at later turns either form into samples at a
 * clip's rate and refuses any position past HostTimeline::end.
 */
#include "host/window/WindowOptions.h"

#include "host/app/FileArgument.h"
#include "host/app/HostTimeline.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kvr::host
{

const char* const windowUsage =
    "usage: kvr-host window [--session FOLDER] [--clip NAME FILE[@POSITION]]...\n"
    "  Opens the KELVARO plug-in's window under a strip of the host's timeline: a track per\n"
    "  clip, named NAME, holding FILE from POSITION (samples, or seconds as 30s; 0 when not\n"
    "  given). Without clips, the demo pair's. FOLDER is the session's folder (made when\n"
    "  missing), its name the session's; the session's document, FOLDER/NAME.ptx, is made\n"
    "  when missing and shown as the host's open session. The timeline is served to the\n"
    "  kvr-ptsl helper on 127.0.0.1:31416 (the port KVR_PTSL_PORT names, when set). Click a\n"
    "  clip in the strip to select it, drag across a track to select a range. Every\n"
    "  selection change is printed.\n"
    "commands on standard input, one a line (positions in samples, X Y in the plug-in's\n"
    "view, its top left corner 0 0):\n"
    "  select IN OUT [TRACK]   sets the selection, and selects only TRACK when given\n"
    "  click X Y               a left click in the plug-in's view\n"
    "  key NAME                a key pressed in the plug-in's view: a character (3, a) or an\n"
    "                          X key name (space, Escape, Down, Up, Return)\n"
    "  wait-log TEXT           waits (at most 120 s) for a line holding TEXT in the plug-in's\n"
    "                          log, written since the last select, click, key, analyze,\n"
    "                          render or preview began (at first: since the window opened)\n"
    "  shot FILE               a picture of the window (ImageMagick's import)\n"
    "  analyze                 an analysis pass over the selection\n"
    "  render FILE             a render pass over the selection into a 32-bit float WAV file,\n"
    "                          which takes FILE's place once it is whole\n"
    "  preview FILE            the same, in real time as a preview\n"
    "  quit                    closes the plug-in and the window (as the end of input does)\n"
    "  Each command ends with a line \"ok COMMAND\", or \"error: COMMAND: why\".\n";

std::optional<std::int64_t> ClipPosition::at (double sampleRate) const
{
    // A sample count is only checked against the timeline's end. That includes the largest int64
    // that position gives for digits too many for int64.
    if (! seconds)
        return samples <= HostTimeline::end ? std::optional (samples) : std::nullopt;
    // Compared as a double, before the conversion, which is undefined for a
    // value beyond int64.
    const auto position = std::round (*seconds * sampleRate);
    // For example, 1.5s at 48000 Hz rounds to 72000 samples.
    return position <= double (HostTimeline::end) ? std::optional (std::int64_t (position)) : std::nullopt;
}

namespace
{
    std::optional<ClipPosition> position (const std::string& text)
    {
        const auto* end = text.data() + text.size();
        // A lone "s" (size 1) falls through to the integer parse, where it fails and so is no
        // position.
        if (text.size() > 1 && text.back() == 's')
        {
            double value = 0.0;
            // The trailing 's' is left out of the parse. With chars_format::fixed no exponent is
            // read, so in "1e3s" the parse stops at 'e' and the text is refused.
            const auto [stop, error] = std::from_chars (text.data(), end - 1, value, std::chars_format::fixed);
            // The text[0] test also refuses "-0s", which value < 0.0 lets through because -0.0 is
            // not below zero. The isfinite test refuses "inf" and "nan".
            if (error != std::errc() || stop != end - 1 || ! std::isfinite (value) || value < 0.0 || text[0] == '-')
                return std::nullopt;
            return ClipPosition { 0, value, {} };
        }
        std::int64_t value = 0;
        // The integer from_chars reads a leading '-' for this signed type, so a negative value
        // arrives here and is refused below.
        const auto [stop, error] = std::from_chars (text.data(), end, value);
        // Digits alone are a position, however many: one beyond int64 lies
        // past the timeline's end, and is not a part of the file's name.
        if (error == std::errc::result_out_of_range && stop == end && text[0] != '-')
            return ClipPosition { std::numeric_limits<std::int64_t>::max(), std::nullopt, {} };
        // Empty text is tested first, and a partial parse such as "12ab" fails on stop != end.
        if (text.empty() || error != std::errc() || stop != end || value < 0)
            return std::nullopt;
        return ClipPosition { value, std::nullopt, {} };
    }
} // namespace

std::pair<juce::String, ClipPosition> splitClipText (const juce::String& text)
{
    const int at = text.lastIndexOfChar ('@');
    if (at > 0)
        if (auto p = position (text.substring (at + 1).toStdString()))
        {
            // The position's text is kept as the user wrote it, alongside the parsed value.
            p->text = text.substring (at + 1);
            return { text.substring (0, at), *p };
        }
    return { text, ClipPosition {} };
}

std::optional<WindowOptions> parseWindowOptions (const std::vector<std::string>& args, std::string& error)
{
    WindowOptions options;
    // A later --session replaces an earlier one, and each --clip is appended in order. --help only
    // sets a flag, so an unknown argument after it still fails.
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        if (arg == "--help" || arg == "-h")
        {
            options.help = true;
        }
        else if (arg == "--session")
        {
            // An empty folder argument counts as a missing one.
            if (i + 1 >= args.size() || args[i + 1].empty())
            {
                error = "--session needs a folder";
                return std::nullopt;
            }
            options.session = fileArgument (args[++i]);
        }
        else if (arg == "--clip")
        {
            // Either argument empty counts as missing, as for --session.
            if (i + 2 >= args.size() || args[i + 1].empty() || args[i + 2].empty())
            {
                error = "--clip needs a track name and a file (--clip \"Mix v1\" mix.wav@0)";
                return std::nullopt;
            }
            // The track name is read as UTF-8. The file text takes its own path through
            // stringOfBytes and fileArgument.
            const juce::String name (juce::CharPointer_UTF8 (args[i + 1].c_str()));
            const auto [path, where] = splitClipText (stringOfBytes (args[i + 2]));
            // Skips the two consumed arguments; the loop's ++i then moves to the next flag.
            i += 2;
            options.clips.push_back ({ name, fileArgument (path.toStdString()), where });
        }
        else
        {
            error = "unknown argument " + arg;
            return std::nullopt;
        }
    }
    return options;
}

} // namespace kvr::host
