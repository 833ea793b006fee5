#pragma once

// Where captures too long for memory keep their samples: the memory budget,
// and the folders the cache files go in.
//
// Inside a root, cache files go into <root>/KELVARO Cache/<computer>-<pid>, a
// process folder of their own. Roots, in order of preference: a root that
// replaces all others (override), the folder the user chose, the folder of
// the open Pro Tools session, the folder of the session Pro Tools' preferences
// name last, and the default root in the user's caches folder. Process
// folders other processes left behind are swept away: this computer's once
// their process is gone, other computers' once they are a day old.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <mutex>

namespace kvr
{

/** Static members only; the state lives in the source file under one lock
    and may be used from any thread. */
class Scratch
{
public:
    /** The float samples, summed over channels, that one capture (or one buffer
        the comparison renders) may keep in memory: max(P / 48, 400,000,000)
        with P the physical memory in bytes, read at every call; or the
        override, while one is set. */
    static int64_t ramBudgetFloats();

    /** Replaces the budget ramBudgetFloats answers with floats (tests and
        benchmarks make captures spill after a few thousand samples); 0 or
        less restores the machine's. Safe from any thread. */
    static void overrideRamBudgetFloats (int64_t floats);

    /** The same budget for a machine of physicalBytes of memory. */
    static int64_t ramBudgetFloatsFor (int64_t physicalBytes);

    /** The folder of the open Pro Tools session; empty when none is known. */
    static void setSessionFolder (const juce::File& folder);
    static juce::File sessionFolder();

    /** The root the user chose; empty for "next to the session". */
    static void setChosenRoot (const juce::File& folder);
    static juce::File chosenRoot();

    /** A root that, when set, replaces every other one. */
    static void setOverrideRoot (const juce::File& folder);

    /** The root in force, for display: the override when set; else the first
        existing folder of the chosen root, the session folder and the folder
        of the session named in Pro Tools' preferences; else the default root
        (which need not exist yet). */
    static juce::File root();

    /** The process folder of this process under root. */
    static juce::File processFolderName (const juce::File& root);

    /** A writable process folder, made when needed (the root with it), trying
        the roots in order. A root's first use in the process sweeps it.
        Returns an empty File when no root serves, and then, when error is
        not null, sets it to "No folder for the scratch files: tried " with
        each root and why it failed. */
    static juce::File processFolder (juce::String* error = nullptr);

    /** Deletes the stale process folders under root's cache folder, then the
        cache folder when it is left empty. A folder this process made is
        never deleted. Failures are ignored: the next sweep meets them again. */
    static void sweep (const juce::File& root);

    /** Sweeps the override, the chosen root, the session folder and the
        default root, each that is set and has a cache folder. */
    static void sweepKnownRoots();

    /** Removes this process's process folders that hold nothing (a lone
        ".DS_Store" counts as nothing), and their cache folders when those are
        left empty. */
    static void dropEmptyFolders();

    /** Free bytes on the volume of the process folder; 0 when there is no
        process folder or the system cannot tell. */
    static int64_t bytesFree();

    /** Free bytes on the volume of the nearest existing folder on path; 0
        when the path has none or the system cannot tell. */
    static int64_t freeOnVolume (const juce::File& path);

    /** The serial of the next set of cache files: 1 for the first set of the
        process, one more for each. */
    static int64_t nextFileSerial();

    /** Keeps every other thread from making, sweeping or removing cache
        folders for as long as it is held. A maker of cache files holds it
        from processFolder until its files are open, so that no other thread
        removes the folder, empty until then, in between. Recursive: the
        operations of this class may be called while it is held. */
    static std::unique_lock<std::recursive_mutex> holdFolders();
};

} // namespace kvr
