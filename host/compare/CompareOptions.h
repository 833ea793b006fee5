#pragma once

// The command line of `kvr-host compare`.

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

namespace kvr::host
{

struct CompareOptions
{
    std::optional<juce::File> a, b;   // none: the demo pair
    bool json = false;
    std::optional<float> sensitivityDb;   // none: the plug-in's own (its default, -30)
    juce::String mode = "auto";           // "auto", "overall" or "detail"
    std::optional<juce::File> render;
    juce::String monitor;                 // "a", "b" or "diff"; set with render
    std::optional<std::pair<double, double>> range;   // seconds on B's timeline
    std::string rangeText;                            // the range as given, for messages
    bool preview = false;
    bool reopen = false;                  // close and reopen the plug-in before reading the results
    bool help = false;
};

/** The text of `kvr-host compare --help`. */
extern const char* const compareUsage;

/** The options of the arguments after "compare"; none, with the reason in
    error, when they are not a valid command line. */
std::optional<CompareOptions> parseCompareOptions (const std::vector<std::string>& args, std::string& error);

} // namespace kvr::host
