#pragma once

// The plug-in's editor: one component that the view container creates on the
// host's user-interface thread (the JUCE message thread) when the plug-in
// window opens, and destroys when it closes.
//
// Who owns what. The editor owns the preferences handle, the look and feel,
// the player on the plug-in's own audio device, the analysis views, every
// button and label of the window, the tooltip window and, while it is open,
// the settings drawer. It refers to the one Session and never owns it: the
// session outlives the editor (the plug-in's parameters object owns it).
//
// What it does. It computes no results of its own: captures, flags, the
// comparison, its regions, settings, spectrograms and peak levels all come
// from the session (syncFromSession, on every change message) and go to the
// views, the player and the texts. It edits the session's settings only
// through Session::updateSettings, so an edit shows on a later sync.
//
// Source files, one concern each:
//   MainView.cpp        construction, the controls and their callbacks, the
//                       small helpers, the destructor
//   MainViewSync.cpp    pulling the session's state, the modes, the texts
//   MainViewLayout.cpp  resized, painting, the drop target
//   MainViewKeys.cpp    keys and the 30 Hz timer
//   MainViewSettings.cpp  the settings drawer, opened and closed
//   MainViewOrigins.cpp   where each capture came from on the host's
//                       timeline, the link's answer, kept captures
//   MainViewChoosing.cpp  choosing changes and flags, looping them and
//                       following them on the host's timeline
//
// Threads. Everything here runs on the message thread. What the player's
// audio thread and the host's render pass read is written as atomics: the
// player's listening choice, channel and loop, the session's monitor source.
//
// Lifetime. The destructor stops the timer and unregisters from the session
// before anything else, so that no tick and no change message reaches an
// editor that is coming apart; then the player stops, the drawer closes, the
// look and feel is let go, and the members go in reverse order. Anything
// posted or delayed that comes back to the editor holds a
// juce::Component::SafePointer and checks it on arrival.
//
// The members are public: the view container sets the callbacks and the
// usage hint, and the tests read the state. Only the editor writes the rest.

#include "session/Session.h"
#include "ui/look/KvrLookAndFeel.h"
#include "ui/player/Player.h"
#include "ui/editor/MainViewChoosingQueue.h"
#include "ui/editor/SettingsDrawer.h"
#include "ui/link/ProToolsLink.h"
#include "ui/prefs/Prefs.h"
#include "ui/views/BusyGauge.h"
#include "ui/views/ChangeList.h"
#include "ui/views/ChannelStrip.h"
#include "ui/views/ClickList.h"
#include "ui/views/GlobalPanel.h"
#include "ui/views/OverviewStrip.h"
#include "ui/views/Readings.h"
#include "ui/views/Timeline.h"
#include "ui/views/map/CompareView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kvr
{

class MainView : public juce::Component,
                 public juce::ChangeListener,
                 public juce::Timer
{
public:
    /** Where a capture came from on the host's timeline: samples, -1 none. */
    struct Origin
    {
        int64_t in = -1;
        int64_t out = -1;
        juce::String session;
        juce::String track;
    };

    /** The SENSITIVITY steps COARSE, NORMAL and FINE, in dB. */
    static constexpr std::array<float, 3> kSensStepsDb { -24.0f, -30.0f, -40.0f };

    /** The window's size limits. */
    static constexpr int minWidth = 1000, minHeight = 680, maxWidth = 2560, maxHeight = 1600;
    /** The size of a first window, and of an unset stored one. */
    static constexpr int defaultWidth = 1120, defaultHeight = 780;

    /** Usable when it returns: registered with the session, synced once,
        timer running, size set (from the preferences). */
    explicit MainView (Session& session);
    ~MainView() override;

    //==========================================================================
    // Members, in declaration order.

    /** A control change for a host parameter; set by the view container. */
    std::function<void (ParamId, float)> onParamChange;
    /** The new size for the host's view; set by the view container, called
        by resized. */
    std::function<void (int width, int height)> onSizeChange;

    Session& session;
    Prefs prefs;
    KvrLookAndFeel lookAndFeel;
    Player player;
    juce::ComponentBoundsConstrainer constrainer;
    juce::ResizableCornerComponent resizer { this, &constrainer };
    std::unique_ptr<juce::TooltipWindow> tooltipWindow;

    OverviewStrip overview;
    CompareView map;
    GlobalPanel globalPanel;
    ChangeList changeList;
    ClickList clickList;

    juce::TextButton captureA, captureB;
    juce::TextButton forgetA, forgetB;
    juce::TextButton clearAll;
    juce::TextButton restoreA, restoreB;

    /** Where each capture came from, by slot, and the capture each origin
        belongs to. */
    std::array<Origin, 2> origins;
    std::array<std::shared_ptr<const CapturedAudio>, 2> originCaptures;
    /** Hosted by Pro Tools; set by the view container. */
    bool proToolsHost = false;
    /** The link's answer: 0 none yet, 1 answered, 2 did not answer. */
    int linkState = 0;
    /** The player plays one capture alone for a chosen flag. */
    bool flagSolo = false;
    /** The playhead of the previous tick while playing; -1 otherwise. */
    int64_t lastPlayhead = -1;

    juce::TextButton monitorA, monitorB, monitorDiff;
    juce::TextButton autoButton, overallButton, detailButton;
    juce::Label modeTitle;
    juce::Label modeCaption;
    bool autoMode = true;
    /** A mode chosen by hand has set AUTO aside for the pair in hand. */
    bool autoSetAside = false;
    BusyGauge busyGauge;
    ChannelStrip channelStrip;
    /** The channel shown and played; -1 all. */
    int selectedChannel = -1;
    /** Exactly one capture is present: CHECK, without the CHANGES list. */
    bool checkMode = false;
    /** The verdict for the comparison shown is still to be written. */
    bool modeDecided = false;
    juce::TextButton playButton, loopButton;
    juce::Slider volume;
    juce::TextButton coarseButton, normalButton, fineButton;
    juce::Label monitorCaption, sensitivityCaption, volumeCaption;
    juce::Label laneInfoA, laneInfoB;
    juce::Label timeLabel;
    juce::Label summaryLabel;
    juce::Label statusLabel;
    juce::Label versionLabel;
    juce::Label makerLabel;
    juce::ImageButton settingsButton;
    std::vector<std::unique_ptr<juce::TextButton>> titleButtons;
    /** The settings drawer while it is open. */
    std::unique_ptr<SettingsDrawer> settingsDrawer;

    /** The capture request; set by the view container. */
    std::function<void (Slot)> onCapture;
    /** Shown in the map while nothing is captured; set by the view container. */
    juce::String usageHint;

    std::shared_ptr<const Comparison> comparison;
    /** The session's regions as last pulled, and those shown (the same
        pointer unless a channel is chosen). */
    std::shared_ptr<const std::vector<ChangeRegion>> allRegions;
    std::shared_ptr<const std::vector<ChangeRegion>> regions;
    std::shared_ptr<const Readings> readings;
    DiffSettings settings;
    std::shared_ptr<const CapturedAudio> shownA, shownB;
    int selectedRegion = -1;
    int selectedFlag = -1;
    /** The slot highlighted as a drop target; -1 none. */
    int dropHighlight = -1;
    /** The host's preview playhead was shown at the last tick. */
    bool hostPreviewing = false;
    /** The slot the status line says is being captured (showCapturing);
        -1 none. */
    int capturingSlot = -1;
    /** The background grain tile, made on the first paint. */
    juce::Image grain;
    /** Moves of the host's selection, one at a time, the latest reply alone
        reported. */
    SelectQueue proToolsSelects;

    //==========================================================================
    // Controls and small helpers (MainView.cpp).

    /** The status line's text, without notification. */
    void setStatus (const juce::String& text);
    /** "Capturing the selection as A..." (or B) in the status line while the
        host's pass is to come: the first capture the slot then gets clears
        it, unless another status has replaced it (the lane and the map show
        what was captured). */
    void showCapturing (Slot slot);
    static juce::String capturingText (Slot slot);
    /** MONITOR: the player's and the session's source, the three buttons and
        the map's background. */
    void setListen (Player::Listen listen);
    /** On: a tooltip window (600 ms) unless there is one; off: none. */
    void setTooltipsEnabled (bool on);
    /** Lights the SENSITIVITY step nearest to dB (see nearestStep). */
    void syncSensitivityButtons (float dB);
    void styleCaption (juce::Label& label, const juce::String& text);
    void styleToggle (juce::TextButton& button, int group);
    /** Clears a chosen change or flag and its loop; nothing when none is
        chosen. */
    void releaseSelection();
    /** Moves the playhead and keeps the selection. */
    void locate (int64_t position);
    /** A header button, laid out from the right. */
    juce::TextButton& addTitleButton (const juce::String& text);

    /** The step lit for dB: COARSE or NORMAL, whichever is nearer (NORMAL on
        a tie); FINE only when strictly nearer than that. 0, 1 or 2. */
    static int nearestStep (float dB);

    //==========================================================================
    // The session's state (MainViewSync.cpp).

    void syncFromSession();
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void setAutoMode (bool on);
    void setFixedMode (bool detail);
    void setSensitivity (float dB, bool fromHost);
    void setParamFromHost (ParamId id, float value);
    void clearSlot (Slot slot);
    void rebuildReadings();
    void refilterRegions();
    juce::String captureInfo (Slot slot) const;
    juce::String summaryText() const;

    /** A flag's group: 0 GLITCH, 1 CLIP (clip, over, 0 dBFS), 2 TRUE PEAK. */
    static int flagGroup (const Click& flag);
    /** A flag is on channel c when its mask has bit c, or, with no mask, when
        its own channel is c. */
    static bool isOnChannel (const Click& flag, int channel);
    /** A region is on channel c when its channel bits have bit c, or, with
        none, when its channel is c or -1 (several). */
    static bool isOnChannel (const ChangeRegion& region, int channel);
    /** A's linear gain against B: 1 without level matching or difference map,
        else 10^(levelDb / 20) for a measured level (above -100), else 0. */
    static float levelGainOf (const Comparison* comparison, const DiffSettings& settings);
    /** A rate as a lane writes it: kHz with one decimal when not whole
        (44.1k, 88.2k), without one otherwise (48k, 96k). */
    static juce::String rateText (double sampleRate);

    //==========================================================================
    // The settings drawer (MainViewSettings.cpp).

    /** Open: a new drawer from the preferences, replacing any shown, over
        everything below the header, in front with the keyboard focus. Closed:
        the drawer shown, if any, goes. */
    void showSettings (bool open);

    //==========================================================================
    // Capture origins, the link's answer and kept captures
    // (MainViewOrigins.cpp). An origin is present when its in is 0 or more.
    // Replies of the link hold a SafePointer to the editor and a weak
    // reference to the capture they were asked for: a reply for a closed
    // editor, or for a capture replaced or forgotten since, is dropped.

    /** Learns or forgets the slot's origin for capture: forgotten for a null
        capture, when not hosted by Pro Tools or with the link off; nothing
        when originCaptures already holds this capture; else taken from the
        session's host origin for the capture, or asked of the host (unless
        linkState is 2) and kept when the selection's length is the capture's
        within 2 samples. */
    void rememberOrigin (Slot slot, std::shared_ptr<const CapturedAudio> capture);
    /** The GLOBAL panel's origin difference, and the status line's caution
        when B sits elsewhere than A relative to the host's timeline. */
    void checkOrigins();
    /** Asks the host which session is open, when the session kept captures
        taken in a named one, and lets go of those of another session that
        are still in their slots (a capture taken since stays). */
    void checkKeptCaptures();
    /** The view container, true once the editor is in the host's window:
        origins of both captures, then the kept-captures check. */
    void setProToolsHost (bool on);
    /** The drawer's link switch: stored; the answer state starts again and
        both origins are forgotten, then asked again when on. */
    void setProToolsLink (bool on);
    /** RESTORE A and B shown while hosted and the slot's origin is present;
        the timeline placement follows. */
    void syncRestoreButton();
    /** The origins to the map, the overview, CHANGES and FLAGS; the timeline
        to the player. */
    void syncTimelinePlacement();
    /** B's origin in minus A's when both are present, else 0. */
    int64_t timelineOffset() const;
    /** The slot's origin in, or 0 when it is below 1. */
    int64_t originOf (Slot slot) const;

    //==========================================================================
    // Choosing changes and flags (MainViewChoosing.cpp).

    /** Chooses shown change index (-1, or one that is not there, clears the
        choice): selects it in CHANGES and on the map, brings it into view,
        plays the comparison, loops it with the rolls around it when loop is
        set or LOOP is on, seeks to the loop's start, describes it in the
        status line and follows it on the host's timeline. */
    void selectRegion (int index, bool loop);
    /** Chooses FLAGS row (a row that is not there, or one whose capture has
        gone, changes nothing): placed on B's timeline where B holds it, else
        played from its own capture alone; always looped with the rolls (at
        least 0.2 s), heard from its own capture, described and followed. */
    void selectClick (int row);
    /** After a flag played alone, the comparison plays again. */
    void resumeComparisonPlayback();
    /** Moves the host's selection to in..out of the slot's capture, moved by
        the capture's origin, when hosted, linked, following and the origin is
        known; else logs why not. Through proToolsSelects. */
    void followInProTools (Slot slot, int64_t in, int64_t out, const juce::String& what);
    /** Puts the host's selection back where the slot's capture came from. */
    void restoreSelection (Slot slot);
    /** Clicks the map in code at x (0 to 1 from 60 px inside its left edge
        to 20 px inside its right), half way down; the player's position and
        whether a loop is set. */
    std::pair<int64_t, bool> clickMapForTest (float x);

    /** The roll around a chosen change or flag in samples: seconds (as the
        preferences' readers give them) at least minimumSeconds, times the
        rate, truncated. */
    static int64_t rollSamples (float seconds, float minimumSeconds, double sampleRate);

    //==========================================================================
    // Layout and painting (MainViewLayout.cpp).

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    /** The slot a drop at p would fill. */
    Slot slotForDrop (juce::Point<int> p) const;
    /** -1, 0 or 1; repaints on change. */
    void setDropHighlight (int slot);

    //==========================================================================
    // Keys and the timer (MainViewKeys.cpp).

    bool keyPressed (const juce::KeyPress& key) override;
    void timerCallback() override;

    /** The change the down (or up) arrow steps to from selected among count
        changes: the next (previous) one, held at the ends; the first from no
        selection. */
    static int arrowTarget (int selected, int count, bool down);

    /** The FLAGS row of the map's flag mark n in CHECK: the n-th row (from
        0) of the slot the map shows alone (A when A is captured, else B);
        -1 when there is no such row. */
    int flagRowForMark (int n) const;

private:
    // Construction steps (MainView.cpp).
    void addViews();
    void addCaptureRow();
    void addModeControls();
    void addTransport();
    void addTexts();
    void addSettingsButton();
    void installViewCallbacks();
    void applyPreferences();
    void onChannelChosen (int channel);
    void onGroupToggled (int group, bool shown);
    void onMatchToggled (GlobalPanel::Row row, bool on);
    void seekFromView (int64_t position);
    void showPlayhead (int64_t position);
    void followMapView();
    void setMapRegion (int index);
    void setMapFlag (int index);
    void followPlayhead (const CapturedAudio& reference, int64_t position);
    void showTime (const CapturedAudio* reference, int64_t position);
    void onLoopClicked();
    void clearAllClicked();
    void clearLoop();

    // Steps of syncFromSession (MainViewSync.cpp).
    struct Pull;
    void syncChannel (const Pull&);
    void syncCaptures (const Pull&);
    void syncResults (const Pull&);
    void syncFlags (Pull&);
    void syncCheckMap (const Pull&);
    void syncPanels (const Pull&);
    void syncControls();
    void syncLanes();
    void syncModeLayout (const Pull&);
    void syncPlaceholder (const Pull&);
    void decideMode (const Pull&);
    void writeVerdict();
    void hintBetterMode();
    void editDetail (bool detail);
    void setLit (juce::TextButton& button, bool present, juce::Colour colour);

    // The background's gradients and grain at the editor's size, painted
    // once per size: a full-window radial gradient and tiled grain cost tens
    // of milliseconds a paint, the copy one.
    juce::Image background;
    void paintBackground (juce::Graphics&);

    // Origins (MainViewOrigins.cpp).
    void forgetOrigin (Slot slot, bool syncButtons = true);
    void takeOrigin (Slot slot, const std::weak_ptr<const CapturedAudio>& asked, const ProToolsLink::Outcome& o);
    void letGoOfKeptCaptures (const std::array<std::weak_ptr<const CapturedAudio>, 2>& asked,
                              const juce::String& keptSession, const ProToolsLink::Outcome& o);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainView)
};

} // namespace kvr
