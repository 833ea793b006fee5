#pragma once

// The plug-in's preferences: the editor's size, the comparison mode, the
// playback level and the settings drawer's choices, kept across windows and
// host sessions in KELVARO.prefs (Library/Application Support/orvanel; here
// $XDG_CONFIG_HOME/orvanel). The player's device lives in a file of its own.
//
// Every kvr::Prefs of the process is a handle on one store: a change made
// through one window is read at once through every other, and whichever
// handle saves writes the whole of it, so windows never undo each other's
// changes. The store is opened by the first handle and closed with the last.
//
// Each key has one reader here that carries its default and its clamp; callers
// never read the file's text themselves. A stored value that is not a finite
// number ("nan", "abc", "inf") reads as absent, i.e. as the default.
//
// Saving: 3000 ms after a change, when any handle is destroyed, and when the
// store closes. A save that fails is logged once (until one succeeds again);
// the values stay in force and the save is tried again at the next change and
// at the next close. A file that cannot be read, or one over 1 MiB, is logged,
// moved aside to KELVARO.prefs.bad, and every key takes its default.
//
// Message thread only: the handles, the readers and the writers.

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <memory>

namespace kvr
{

class Prefs
{
public:
    /** Joins the process-wide store, opening the file when no other handle
        holds it. */
    Prefs();
    /** Saves the store's pending changes; the last handle closes the store. */
    ~Prefs();
    Prefs (const Prefs&) = delete;
    Prefs& operator= (const Prefs&) = delete;

    /** Where the store lives (the environment is read anew). */
    static juce::File file();

    //==========================================================================
    // Readers. Defaults apply to absent keys and to values that are no finite
    // number; clamps are applied here and never stored.

    /** "uiWidth" clamped to 1000..2560; 1120 when unset (0 or less). */
    int uiWidth() const;
    /** "uiHeight" clamped to 680..1600; 780 when unset (0 or less). */
    int uiHeight() const;
    /** The stored editor size when both keys are set (each clamped as
        above), else 1120 x 780: what the host is told before an editor
        exists. */
    juce::Point<int> viewSize() const;

    enum CompareMode
    {
        autoMode = 0,
        overall = 1,
        detail = 2
    };
    /** "compareMode": 0 or less AUTO, 1 OVERALL, 2 or more DETAIL; default
        AUTO. */
    CompareMode compareMode() const;

    /** "truePeakCeiling" in dBTP, clamped to -6..0; default -1. */
    float truePeakCeiling() const;
    /** "playbackDb" in dB, clamped to -36..10; default 0. */
    float playbackDb() const;

    /** "showTooltips"; default true. */
    bool showTooltips() const;
    /** "proToolsLink"; default true. */
    bool proToolsLink() const;
    /** "followProTools"; default true. */
    bool followProTools() const;

    /** "preRoll" in seconds, clamped to 0..5; default 0.5. */
    float preRoll() const;
    /** "postRoll" in seconds, clamped to 0..5; default 0.5. */
    float postRoll() const;

    /** "scratchFolder" as a file; an empty file when unset or empty (cache
        files then go next to the open Pro Tools session). */
    juce::File scratchFolder() const;

    /** "flagGroups" masked with 7: bit 0 GLITCH, bit 1 CLIP, bit 2 TRUE
        PEAK; default 7. */
    int flagGroups() const;

    //==========================================================================
    // Writers: the value goes into the store at once and the save is armed.

    /** "uiWidth" and "uiHeight". */
    void setUiSize (int width, int height);
    void setCompareMode (int mode);
    void setTruePeakCeiling (double dBTP);
    void setPlaybackDb (double dB);
    void setShowTooltips (bool on);
    void setProToolsLink (bool on);
    void setFollowProTools (bool on);
    void setPreRoll (double seconds);
    void setPostRoll (double seconds);
    /** The file's full path, or "" for an empty file. */
    void setScratchFolder (const juce::File& folder);
    /** Stored masked with 7. */
    void setFlagGroups (int bits);

    class Store;

private:
    std::shared_ptr<Store> store;
};

} // namespace kvr
