#pragma once

// Why a settings file is not to be opened: opening a FIFO waits for a writer
// for ever, and a device may be read for ever, so the preferences and the
// player's device file open only a regular file, or a path that holds nothing.

#include <juce_core/juce_core.h>

namespace kvr
{

/** Why what is at file (its links followed) is not read: it is there, and is
    neither a regular file nor a folder ("is a FIFO, not a regular file");
    empty when it is one of those or nothing is there. A folder is left to the
    caller, which cannot save over it and says so when a save fails. */
juce::String whyNotRegularFile (const juce::File& file);

} // namespace kvr
