#pragma once

// Where the product keeps its files under the user's home. Every path is
// written as on macOS, relative to the home folder; on Linux the three
// Library folders the product uses live where the XDG base directories put
// them:
//
//   Library/Caches               ->  $XDG_CACHE_HOME  (~/.cache)
//   Library/Application Support  ->  $XDG_CONFIG_HOME (~/.config)
//   Library/Logs                 ->  $XDG_STATE_HOME  (~/.local/state)
//
// Anything else (another application's preferences, for example) stays under
// $HOME as written.

#include <juce_core/juce_core.h>

namespace kvr::platform
{

/** The user's home folder's child at relativePath ("Library/Caches/orvanel/
    KELVARO"), with the Library folders above moved to their homes here. The
    environment is read at every call; an XDG variable that is unset, empty or
    not an absolute path counts as unset. */
juce::File homeChild (const juce::String& relativePath);

} // namespace kvr::platform
