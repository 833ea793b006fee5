/*
 * Shared support for the link's tests on Linux: shell-script helpers written to disk, JUCE's
 * message loop pumped until a callback has fired, the link's log read back, and this process's
 * children found through /proc. queryAndWait and selectAndWait join the pieces. Each hands the
 * link a callback that writes into shared state, then runs the loop until that state is set.
 * Replies therefore arrive only through the loop these functions run.
 */
#include "tests/link/LinkSupport.h"

#include "ui/link/ProToolsLink.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace kvr::test
{
namespace
{
    /** Fields of /proc/<pid>/stat after the command's name: state, ppid, ... */
    std::vector<std::string> statFields (const std::string& pid)
    {
        std::ifstream in ("/proc/" + pid + "/stat");
        std::string text;
        std::getline (in, text);
        // The command name sits in parentheses and may itself hold ')' or blanks, so fields are
        // split only after the last ')'.
        const auto nameEnd = text.rfind (')');
        std::vector<std::string> fields;
        // A process that has gone, or whose stat cannot be read, gives no fields, so callers treat
        // it as absent.
        if (nameEnd == std::string::npos)
            return fields;
        std::istringstream rest (text.substr (nameEnd + 1));
        for (std::string field; rest >> field;)
            fields.push_back (field);
        return fields;
    }
}

juce::File writeScript (const juce::File& folder, const juce::String& name, const std::string& body, int mode)
{
    folder.createDirectory();
    const auto file = folder.getChildFile (name);
    const std::string text = "#!/bin/sh\n" + body + "\n";
    file.replaceWithData (text.data(), text.size());
    ::chmod (file.getFullPathName().toRawUTF8(), (mode_t) mode);
    return file;
}

bool pumpUntil (const std::function<bool()>& ready)
{
    // steady_clock, so a change of the wall clock neither shortens nor stretches the one-minute
    // limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes (1);
    while (! ready())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        // Runs posted messages for up to 5 ms, so a reply the link posts is delivered between
        // checks of ready().
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

juce::StringArray logEntries()
{
    juce::StringArray entries;
    for (auto line : juce::StringArray::fromLines (ProToolsLink::logFile().loadFileAsString()))
    {
        line = line.trimCharactersAtEnd ("\r");
        if (line.isNotEmpty())
            entries.add (line.substring (21));   // "YYYY-MM-DD HH:MM:SS  "
    }
    return entries;
}

std::vector<int> childrenOfThisProcess()
{
    std::vector<int> children;
    const auto self = std::to_string (::getpid());
    const auto group = std::to_string (::getpgrp());
    for (const auto& entry : std::filesystem::directory_iterator ("/proc"))
    {
        const auto name = entry.path().filename().string();
        // Only the all-digit names under /proc are processes.
        if (name.find_first_not_of ("0123456789") != std::string::npos)
            continue;
        const auto fields = statFields (name);
        // JUCE's children stay in this process's group; the runner starts
        // each of its own as the leader of a group of its own.
        if (fields.size() > 2 && fields[1] == self && fields[2] != group)
            children.push_back (std::stoi (name));
    }
    return children;
}

bool isRunning (int pid)
{
    const auto fields = statFields (std::to_string (pid));
    // Field 0 is the state letter; "Z" marks a zombie, which counts as not running.
    return ! fields.empty() && fields[0] != "Z";
}

ProToolsLink::Outcome queryAndWait()
{
    // Held by shared_ptr so the callback can still write safely if it fires after a timed-out wait
    // has returned.
    auto reply = std::make_shared<std::optional<ProToolsLink::Outcome>>();
    ProToolsLink::querySelection ([reply] (ProToolsLink::Outcome o) { *reply = o; });
    EXPECT_TRUE (pumpUntil ([reply] { return reply->has_value(); }));
    // An Outcome left at its defaults when no reply came within the minute.
    return reply->value_or (ProToolsLink::Outcome {});
}

juce::String selectAndWait (juce::int64 in, juce::int64 out, const juce::String& track)
{
    auto reply = std::make_shared<std::optional<juce::String>>();
    ProToolsLink::select (in, out, track, [reply] (juce::String error) { *reply = error; });
    EXPECT_TRUE (pumpUntil ([reply] { return reply->has_value(); }));
    return reply->value_or ("(no reply)");
}

} // namespace kvr::test
