/*
 * Turns the arguments after "compare" into a CompareOptions in one pass over them. Each option
 * that needs a value takes the next argument as it. Anything not starting with '-' is collected as
 * a file. The options are then checked against each other. The first problem found stops the
 * parse: its message is left in error and no options are returned. A help request skips every
 * check after the loop, so it works with any number of files.
 */
#include "host/compare/CompareOptions.h"

#include "host/app/FileArgument.h"

#include <charconv>
#include <cmath>

namespace kvr::host
{

const char* const compareUsage =
    "usage: kvr-host compare [A B] [options]\n"
    "  Compares B against A through the KELVARO plug-in: captures A, then B, through the\n"
    "  host's analysis passes and prints the readings, the changes and each file's flags.\n"
    "  Without files it compares a demo pair with planted changes.\n"
    "options:\n"
    "  --json                       one JSON object instead of text\n"
    "  --sensitivity S              coarse (-24 dB), normal (-30 dB), fine (-40 dB), or -50 to -10 dB\n"
    "  --mode M                     auto (the default), overall or detail\n"
    "  --render OUT.wav --monitor a|b|diff\n"
    "                               renders B's clip through the plug-in into a 32-bit float WAV file\n"
    "  --range S:E                  renders only seconds S to E of B\n"
    "  --preview                    plays the render as a preview, in real time\n"
    "  --reopen                     closes and reopens the plug-in before reading its results\n"
    "exit status: 0 done, 1 the comparison failed, 2 usage\n";

namespace
{
    // Accepts only text that from_chars reads whole as a finite double: "1.5" gives 1.5, while "",
    // "1.5s", "inf" and "nan" give none. from_chars takes no leading whitespace or '+', so " 2"
    // and "+2" are refused too.
    std::optional<double> number (const std::string& text)
    {
        double value = 0.0;
        const auto* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars (text.data(), end, value);
        if (text.empty() || error != std::errc() || stop != end || ! std::isfinite (value))
            return std::nullopt;
        return value;
    }

    // The named levels map to fixed values. Any other text must be a number from -50 to -10
    // inclusive, so "-10" passes and "-9.5" or "-55" is refused.
    std::optional<float> sensitivity (const std::string& text)
    {
        if (text == "coarse")
            return -24.0f;
        if (text == "normal")
            return -30.0f;
        if (text == "fine")
            return -40.0f;
        const auto value = number (text);
        if (! value || *value < -50.0 || *value > -10.0)
            return std::nullopt;
        return float (*value);
    }

    // The split is at the first colon, so "1:2:3" leaves "2:3" as the end text, which number
    // refuses. "2:5" gives (2, 5); "5:5" and "-1:3" are refused.
    std::optional<std::pair<double, double>> range (const std::string& text)
    {
        const auto colon = text.find (':');
        if (colon == std::string::npos)
            return std::nullopt;
        const auto start = number (text.substr (0, colon)), end = number (text.substr (colon + 1));
        if (! start || ! end || *start < 0.0 || *end <= *start)
            return std::nullopt;
        return std::pair { *start, *end };
    }
} // namespace

std::optional<CompareOptions> parseCompareOptions (const std::vector<std::string>& args, std::string& error)
{
    CompareOptions options;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        // Takes the following argument by advancing the loop's i, so that argument is not read
        // again as an option or a file. At the last argument it sets error and returns none, which
        // the caller passes on. Whatever comes next is taken as the value, so "--mode --json"
        // fails as a bad mode rather than setting json.
        const auto value = [&] () -> std::optional<std::string> {
            if (i + 1 >= args.size())
            {
                error = arg + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };

        // A repeated option simply overwrites the earlier one: "--mode overall --mode detail" ends
        // as detail.
        if (arg == "--help" || arg == "-h")
            options.help = true;
        else if (arg == "--json")
            options.json = true;
        else if (arg == "--preview")
            options.preview = true;
        else if (arg == "--reopen")
            options.reopen = true;
        else if (arg == "--sensitivity")
        {
            const auto text = value();
            if (! text)
                return std::nullopt;
            options.sensitivityDb = sensitivity (*text);
            if (! options.sensitivityDb)
            {
                error = "--sensitivity takes coarse, normal, fine or a level from -50 to -10 dB, not " + *text;
                return std::nullopt;
            }
        }
        else if (arg == "--mode")
        {
            const auto text = value();
            if (! text)
                return std::nullopt;
            if (*text != "auto" && *text != "overall" && *text != "detail")
            {
                error = "--mode takes auto, overall or detail, not " + *text;
                return std::nullopt;
            }
            options.mode = *text;
        }
        else if (arg == "--render")
        {
            const auto text = value();
            if (! text)
                return std::nullopt;
            // A path that ends in a slash names a folder: the file before the
            // slash is not what was asked for.
            if (! text->empty() && text->back() == '/')
            {
                error = "--render takes the path of a file, not one that ends in a slash: " + *text;
                return std::nullopt;
            }
            options.render = fileArgument (*text);
        }
        else if (arg == "--monitor")
        {
            const auto text = value();
            if (! text)
                return std::nullopt;
            if (*text != "a" && *text != "b" && *text != "diff")
            {
                error = "--monitor takes a, b or diff, not " + *text;
                return std::nullopt;
            }
            options.monitor = *text;
        }
        else if (arg == "--range")
        {
            const auto text = value();
            if (! text)
                return std::nullopt;
            options.range = range (*text);
            options.rangeText = *text;
            if (! options.range)
            {
                error = "--range takes START:END in seconds with START below END, not " + *text;
                return std::nullopt;
            }
        }
        else if (arg.size() > 1 && arg[0] == '-')
        {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        else
        {
            files.push_back (arg);
        }
    }

    if (options.help)
        return options;
    // Zero files leaves a and b unset, which selects the demo pair; one file, or three or more, is
    // refused.
    if (files.size() == 1 || files.size() > 2)
    {
        error = "give two files, A and B, or none for the demo";
        return std::nullopt;
    }
    if (files.size() == 2)
    {
        options.a = fileArgument (files[0]);
        options.b = fileArgument (files[1]);
    }
    // The two sides differ exactly when one of the pair is given without the other. For example,
    // --render out.wav alone gives true != false. The message then names whichever is missing its
    // partner.
    if (options.render.has_value() != ! options.monitor.isEmpty())
    {
        error = options.render ? "--render needs --monitor a|b|diff" : "--monitor goes with --render";
        return std::nullopt;
    }
    // When both --range and --preview are given without --render, the message names --range.
    if (! options.render && (options.range || options.preview))
    {
        error = std::string (options.range ? "--range" : "--preview") + " goes with --render";
        return std::nullopt;
    }
    return options;
}

} // namespace kvr::host
