#pragma once

// What the link's tests share: helper programs the tests write, the message
// loop run until a reply is in, the log's entries, and the processes this
// process still has as children.

#include "ui/link/ProToolsLink.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <vector>

namespace kvr::test
{

/** A shell script "#!/bin/sh" + body at folder/name, with these permissions
    (0755: a helper; 0644: one that cannot be executed, even by root). */
juce::File writeScript (const juce::File& folder, const juce::String& name, const std::string& body, int mode = 0755);

/** Runs JUCE's message loop until ready() holds; false when it still does not
    after a minute (a test waiting for a reply never hangs the run). */
bool pumpUntil (const std::function<bool()>& ready);

/** The link's querySelection, its reply waited for on the message loop (an
    empty outcome when none came). */
ProToolsLink::Outcome queryAndWait();

/** The link's select, its reply waited for on the message loop ("(no reply)"
    when none came). */
juce::String selectAndWait (juce::int64 in, juce::int64 out, const juce::String& track);

/** The log's entries, time stamps and line ends taken off. */
juce::StringArray logEntries();

/** The processes whose parent is this process, zombies included, but for
    those in this process's own group: JUCE's probe of the desktop's scale
    factor starts gsettings through its ChildProcess, which never reaps it,
    and on a loaded machine may still be a copy of this process, not yet
    gsettings by name, when its 200 ms wait ends. */
std::vector<int> childrenOfThisProcess();

/** The process exists and is not a zombie. */
bool isRunning (int pid);

} // namespace kvr::test
