#include "engine/capture/ProToolsSession.h"

#include "platform/HostWindows.h"
#include "platform/UserFolders.h"

#include <juce_events/juce_events.h>

namespace kvr
{
namespace
{
    constexpr size_t maxLookBack = 65536;

    bool isSessionExtension (const juce::String& extension)
    {
        const auto lower = extension.toLowerCase();
        return lower == ".ptx" || lower == ".pts";
    }

    bool matchesExtensionAt (const char* data, size_t i)
    {
        return data[i] == '.' && data[i + 1] == 'p' && data[i + 2] == 't' && (data[i + 3] == 'x' || data[i + 3] == 's');
    }

    // The path a candidate names: "/..." as it stands, "Volume:dir:file" with
    // the volume dropped and the colons turned into slashes; empty otherwise.
    juce::String pathOfCandidate (const juce::String& candidate)
    {
        if (candidate.startsWithChar ('/'))
            return candidate;
        const int colon = candidate.indexOfChar (':');
        if (colon < 0)
            return {};
        return "/" + candidate.substring (colon + 1).replaceCharacter (':', '/');
    }
}

juce::File proToolsSessionFileFromWindows()
{
    if (! juce::MessageManager::existsAndIsCurrentThread())
        return {};

    for (const auto& document : platform::HostWindows::documents())
    {
        // A represented document is always an absolute path; anything else is
        // not one to look at.
        if (! document.startsWithChar ('/'))
            continue;
        const juce::File file (document);
        if (isSessionExtension (file.getFileExtension()) && file.existsAsFile())
            return file;
    }
    return {};
}

juce::File proToolsSessionFileFromPrefs()
{
    const auto prefs = platform::homeChild ("Library/Preferences/Avid/Pro Tools/Pro Tools Prefs");
    juce::MemoryBlock contents;
    if (! prefs.existsAsFile() || ! prefs.loadFileAsData (contents) || contents.getSize() < 4)
        return {};

    const auto* data = static_cast<const char*> (contents.getData());
    const size_t size = contents.getSize();
    juce::File found;
    for (size_t i = 0; i + 4 <= size; ++i)
    {
        if (! matchesExtensionAt (data, i))
            continue;

        // The path starts after the nearest control byte before it (bytes of
        // 0x80 and above are UTF-8 text). Byte 0 is never part of a path. The
        // look back is bounded: no file has a path that long, and the scan
        // stays linear in a file without control bytes.
        const size_t lowest = i > maxLookBack + 1 ? i - maxLookBack : 1;
        size_t start = i == 0 ? 0 : 1;
        bool delimited = false;
        for (size_t j = i; j-- > lowest;)
        {
            if ((unsigned char) data[j] < 0x20)
            {
                start = j + 1;
                delimited = true;
                break;
            }
        }
        if (! delimited && lowest > 1)
            continue;

        const auto* text = data + start;
        const int length = int (i + 4 - start);
        // Binary data that merely looks like a path is not text a path can be
        // read from.
        if (! juce::CharPointer_UTF8::isValidString (text, length))
            continue;
        const auto path = pathOfCandidate (juce::String::fromUTF8 (text, length));
        if (path.isEmpty())
            continue;
        const juce::File file (path);
        if (file.existsAsFile())
            found = file;   // the last existing one wins
    }
    return found;
}

} // namespace kvr
