#pragma once

// Where the open Pro Tools session lives, so that cache files can go beside
// it. Both lookups return a file that exists, or an empty juce::File when no
// session is known; callers use only its parent folder.

#include <juce_core/juce_core.h>

namespace kvr
{

/** The document of the first host window whose file has the extension ptx or
    pts (in any case) and exists as a file. Empty when no window qualifies,
    and always empty off the message thread (the host's windows belong to
    it). */
juce::File proToolsSessionFileFromWindows();

/** The last existing session file (".ptx" or ".pts", lower case) named in Pro
    Tools' preferences file, ~/Library/Preferences/Avid/Pro Tools/Pro Tools
    Prefs. Empty when the file is missing, unreadable, shorter than 4 bytes or
    names no existing session. Reads the whole file at every call; safe on any
    thread. */
juce::File proToolsSessionFileFromPrefs();

} // namespace kvr
