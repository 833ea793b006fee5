#include "ui/link/ProToolsLink.h"

#include "platform/UserFolders.h"

namespace kvr
{
namespace
{
    // Just over 256 KiB: a file this large is started afresh.
    constexpr juce::int64 logLimitBytes = 262145;

    juce::CriticalSection& logLock()
    {
        // Never destroyed: detached threads (the parking watcher, link replies)
        // may still log while statics are torn down at exit.
        static auto* lock = new juce::CriticalSection();
        return *lock;
    }
} // namespace

juce::File ProToolsLink::logFile()
{
    return platform::homeChild ("Library/Logs/KELVARO/ptsl.log");
}

void ProToolsLink::log (const juce::String& message)
{
    const juce::ScopedLock hold (logLock());

    const auto file = logFile();
    file.getParentDirectory().createDirectory();
    if (file.getSize() >= logLimitBytes)
        file.deleteFile();

    auto text = juce::Time::getCurrentTime().formatted ("%Y-%m-%d %H:%M:%S  ") + message + "\n";
    text = text.replace ("\r\n", "\n").replace ("\n", "\r\n");

    juce::FileOutputStream out (file);
    if (out.openedOk())
        out.writeText (text, false, false, nullptr);
}

} // namespace kvr
