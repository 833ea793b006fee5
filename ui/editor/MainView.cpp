/*
 * Builds the editor window and connects its controls to the session, the player and the views. The
 * constructor labels the buttons, then adds the children in stacking order through the add* steps,
 * each step also wiring that child's callbacks. It then registers with the session, syncs once,
 * starts a 30 Hz timer and takes its size from the preferences. The map and the overview mirror
 * each other's view range and playhead. The player and the session share the listening choice
 * through atomics that setListen writes. The destructor cuts off the timer and change messages
 * before anything else is torn down.
 */
#include "ui/editor/MainView.h"

#include "engine/capture/Scratch.h"
#include "ui/editor/SettingIcon.h"
#include "ui/link/ProToolsLink.h"
#include "ui/look/Text.h"
#include "ui/look/Theme.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    // Radio groups of the segmented controls.
    constexpr int monitorGroup = 1001;
    // Each segmented control needs its own radio-group id so that lighting one button unlights
    // only its own neighbours; AUTO is given group 0, which in JUCE means no group.
    constexpr int modeGroup = 1004;
    constexpr int sensitivityGroup = 1006;

    // Passed to juce::TooltipWindow as the hover delay before a tip shows.
    constexpr int tooltipDelayMs = 600;

    const char* const versionText = "1.0.3";

    // Button properties hold juce::var, so the colour is stored as its ARGB word cast to int;
    // colours with a high alpha byte come out as negative ints.
    juce::var argb (juce::Colour colour)
    {
        return (int) colour.getARGB();
    }

    // Sets the tooltip and marks the button with each named flag as a true property; no flag is
    // ever set to false here.
    void setTooltipAndLook (juce::TextButton& button, const juce::String& tooltip,
                            std::initializer_list<const char*> flags)
    {
        button.setTooltip (tooltip);
        for (auto* flag : flags)
            button.getProperties().set (flag, true);
    }

    // The tooltip texts, as the window shows them.
    namespace tip
    {
        const char* const captureA = "Capture the selection as A (the earlier version). Lit = A holds audio; "
                                     "press again to replace it.";
        const char* const captureB = "Capture the selection as B (the new version). Lit = B holds audio; "
                                     "press again to replace it.";
        const char* const forgetA = "Forget A (the comparison stops; B stays)";
        const char* const forgetB = "Forget B (the comparison stops; A stays)";
        const char* const clearAll = "Stop the comparison and forget both captures";
        const char* const restore = "Select the range this capture came from in Pro Tools again (after following "
                                    "changes / flags), e.g. to capture another B over A's range";
        const char* const monitorA = "Listen to A, aligned to B and level-matched (key 1). Render prints what is "
                                     "monitored; Preview follows it as it changes.";
        const char* const monitorB = "Listen to B (key 2). Render prints what is monitored; Preview follows it as "
                                     "it changes.";
        const char* const monitorDiff = "Listen to the difference B - A: everything that changed, nothing that did "
                                        "not (key 3). Render prints what is monitored: choose DIFF to print the "
                                        "difference. With every MATCH in GLOBAL off, this is the classic null test "
                                        "(B against A, polarity flipped), only aligned to the sample.";
        const char* const autoMode = "AUTO: let the material pick. DETAIL when the untouched parts null exactly or "
                                     "it is one voice / instrument, OVERALL otherwise. A mode chosen by hand sets "
                                     "AUTO aside for the pair in hand; the next capture brings it back. Click AUTO "
                                     "to switch it off (or on again).";
        const char* const overall = "OVERALL: two versions of a mix, or of any combination of parts, as a whole. "
                                    "Lists what stands out of bounce-to-bounce randomness.";
        const char* const detail = "DETAIL: one voice or instrument, edited note by note. Lists every spot where "
                                   "the source changed, strictly, down to a few cents and half a millisecond.";
        const char* const play = "Play / stop (space)";
        const char* const loop = "Loop the selected change or flag (drag across the map to loop any range)";
        const char* const volume = "Playback level inside KELVARO";
        const char* const coarse = "COARSE (-24 dB): only differences that stand well clear of the music are "
                                   "listed";
        const char* const normal = "NORMAL (-30 dB): a change must reach 30 dB below the music to be listed";
        const char* const fine = "FINE (-40 dB): small differences count too (needs a pair without bounce "
                                 "randomness)";
        const char* const settings = "Settings: audio output for playback inside KELVARO";
        const char* const modeTitle = "CHECK: one clip, looked over for level, peaks and glitches (FLAGS). "
                                      "COMPARE: two clips, A against B.";
        const char* const overview = "Click or drag to move the playhead. The bar underneath scrolls the view "
                                     "(drag it); - / + zoom, as do pinch and cmd + scroll.";
    } // namespace tip
} // namespace

//==============================================================================
MainView::MainView (Session& s)
    : session (s),
      proToolsSelects (&ProToolsLink::select)
{
    // Step 2: the views, buttons and labels with their texts.
    captureA.setButtonText ("CAPTURE A");
    captureB.setButtonText ("CAPTURE B");
    // The forget buttons show a glyph rather than a word.
    forgetA.setButtonText (glyphText (glyph::cross));
    forgetB.setButtonText (glyphText (glyph::cross));
    clearAll.setButtonText ("CLEAR ALL");
    restoreA.setButtonText ("RESTORE A SELECTION");
    restoreB.setButtonText ("RESTORE B SELECTION");
    monitorA.setButtonText ("A");
    monitorB.setButtonText ("B");
    monitorDiff.setButtonText ("DIFF");
    autoButton.setButtonText ("AUTO");
    overallButton.setButtonText ("OVERALL");
    detailButton.setButtonText ("DETAIL");
    playButton.setButtonText ("PLAY");
    loopButton.setButtonText ("LOOP");
    coarseButton.setButtonText ("COARSE");
    normalButton.setButtonText ("NORMAL");
    fineButton.setButtonText ("FINE");
    versionLabel.setText (juce::String ("KELVARO ") + versionText, juce::dontSendNotification);
    makerLabel.setText ("orvanel", juce::dontSendNotification);

    // Step 3.
    setLookAndFeel (&lookAndFeel);
    // The editor paints its whole area, so JUCE need not paint anything behind it.
    setOpaque (true);
    // Needed for keyPressed to receive the window's keys, such as space and 1 to 3.
    setWantsKeyboardFocus (true);

    // Step 4: the children in their stacking order, each set up as it is added.
    addViews();
    // Each add step adds its children in turn, and the order of those calls fixes which child is
    // drawn above which.
    addCaptureRow();
    styleCaption (monitorCaption, "MONITOR");
    styleCaption (sensitivityCaption, "SENSITIVITY");
    styleCaption (volumeCaption, "VOL");
    addModeControls();
    // Runs before addTransport and the first syncFromSession, so autoMode and a stored DETAIL are
    // already in place when they read the session.
    applyPreferences();
    addTransport();
    addAndMakeVisible (clickList);
    clickList.onSelect = [this] (int row) { selectClick (row); };
    clickList.glitchSensitivity.onValueChange = [this]
    {
        // The sensitivity slider in FLAGS writes straight to the session, and only the list
        // repaints at once.
        session.setClickSensitivity ((float) clickList.glitchSensitivity.getValue());
        clickList.repaint();
    };
    clickList.onGroupToggle = [this] (int group, bool shown) { onGroupToggled (group, shown); };
    globalPanel.onMatchToggle = [this] (GlobalPanel::Row row, bool on) { onMatchToggled (row, on); };
    addAndMakeVisible (globalPanel);
    addTexts();
    addSettingsButton();

    // Step 5.
    if (player.deviceError.isNotEmpty())
        setStatus ("Audio device: " + player.deviceError);

    // Step 6.
    constrainer.setSizeLimits (minWidth, minHeight, maxWidth, maxHeight);
    // Kept above every child, but added hidden, so it shows only once something makes it visible.
    resizer.setAlwaysOnTop (true);
    addChildComponent (resizer);

    // Steps 7 to 10.
    session.addChangeListener (this);
    // One sync before the timer starts, so the first tick and the first paint already show the
    // session's state.
    syncFromSession();
    setTooltipsEnabled (prefs.showTooltips());
    startTimerHz (30);
    // Set last, so the resized call it triggers finds every child already added.
    setSize (prefs.uiWidth(), prefs.uiHeight());
}

MainView::~MainView()
{
    // Nothing may reach the editor once it starts coming apart: no tick, no
    // change message.
    stopTimer();
    // The session outlives the editor, so without this a later change message would reach a
    // destroyed listener.
    session.removeChangeListener (this);
    // Stops playback while the player's sources still exist.
    player.stop();
    // The drawer goes while the look and feel it may use still exists.
    settingsDrawer.reset();
    // JUCE requires that a LookAndFeel be released by every component using it before it is
    // deleted, and lookAndFeel is a member that dies after this body.
    setLookAndFeel (nullptr);
}

//==============================================================================
// Construction steps.

void MainView::addViews()
{
    overview.setTooltip (tip::overview);
    // Clicks and drags in both the overview and the map go through seekFromView, so both drop any
    // chosen change or flag.
    overview.onSeek = [this] (int64_t position) { seekFromView (position); };
    // The map may clamp the requested range, so the overview takes its range back from the map
    // rather than keeping the one it asked for.
    overview.onViewChange = [this] (TimeRange range)
    {
        map.setView (range);
        followMapView();
    };
    // Zooming is left to the map; its onViewChange then brings the overview along.
    overview.onZoom = [this] (int64_t centre, double factor) { map.zoomAround (centre, factor); };
    addAndMakeVisible (overview);

    // Written straight into the overview, with no callback in return, so the two views cannot keep
    // calling each other.
    map.onViewChange = [this] (TimeRange range)
    {
        overview.view = range;
        overview.repaint();
    };
    map.onSeek = [this] (int64_t position) { seekFromView (position); };
    // A drag with end <= start sets an empty loop: LOOP goes dark and the playhead stays where it
    // is; otherwise playback jumps to the loop's start.
    map.onLoopRange = [this] (int64_t start, int64_t end)
    {
        player.setLoop (start, end);
        loopButton.setToggleState (end > start, juce::dontSendNotification);
        if (end > start)
            player.seek (start);
    };
    // Negative indices, a click outside any region, are ignored.
    map.onRegionClick = [this] (int index)
    {
        if (index >= 0)
            selectRegion (index, true);
    };
    map.onFlagClick = [this] (int n)
    {
        // Flag marks count per slot, so mark n must be turned into a FLAGS row first; -1 means
        // there is no such row.
        if (const int row = flagRowForMark (n); row >= 0)
            selectClick (row);
    };
    addAndMakeVisible (map);
    addAndMakeVisible (changeList);
    changeList.onSelect = [this] (int row) { selectRegion (row, true); };
}

void MainView::addCaptureRow()
{
    for (auto* button : { &captureA, &captureB })
    {
        // Capture buttons do not toggle when clicked; whether they are lit is set from whether the
        // slot holds audio.
        button->setClickingTogglesState (false);
        button->getProperties().set ("primary", true);
        addAndMakeVisible (*button);
    }
    captureA.setTooltip (tip::captureA);
    captureB.setTooltip (tip::captureB);
    // The view container may not have set onCapture yet, in which case the click does nothing.
    captureA.onClick = [this] { if (onCapture) onCapture (A); };
    captureB.onClick = [this] { if (onCapture) onCapture (B); };

    forgetA.setTooltip (tip::forgetA);
    forgetB.setTooltip (tip::forgetB);
    clearAll.setTooltip (tip::clearAll);
    restoreA.setTooltip (tip::restore);
    restoreB.setTooltip (tip::restore);
    // Added hidden; syncing shows them, for example syncRestoreButton for RESTORE.
    for (auto* button : { &forgetA, &forgetB, &clearAll, &restoreA, &restoreB })
    {
        button->setClickingTogglesState (false);
        addChildComponent (*button);
    }
    forgetA.onClick = [this] { clearSlot (A); };
    forgetB.onClick = [this] { clearSlot (B); };
    clearAll.onClick = [this] { clearAllClicked(); };
    restoreA.onClick = [this] { restoreSelection (A); };
    restoreB.onClick = [this] { restoreSelection (B); };

    laneInfoA.setFont (Theme::mono (10.5f, false));
    laneInfoB.setFont (Theme::mono (10.5f, false));
    // Each lane's text takes its lane colour at 85 % alpha.
    laneInfoA.setColour (juce::Label::textColourId, Palette::laneA.withAlpha (0.85f));
    laneInfoB.setColour (juce::Label::textColourId, Palette::laneB.withAlpha (0.85f));
    for (auto* label : { &laneInfoA, &laneInfoB })
    {
        label->setJustificationType (juce::Justification::centredLeft);
        addAndMakeVisible (*label);
    }
}

void MainView::addModeControls()
{
    setTooltipAndLook (overallButton, tip::overall, { "word", "large" });
    setTooltipAndLook (detailButton, tip::detail, { "word", "large" });
    styleToggle (overallButton, modeGroup);
    styleToggle (detailButton, modeGroup);
    // OVERALL passes false and DETAIL passes true to setFixedMode.
    overallButton.onClick = [this] { setFixedMode (false); };
    detailButton.onClick = [this] { setFixedMode (true); };

    // Hidden until a sync shows them.
    addChildComponent (busyGauge);
    addChildComponent (channelStrip);
    channelStrip.onChannel = [this] (int channel) { onChannelChosen (channel); };

    modeTitle.setFont (Theme::mono (14.0f, true).withExtraKerningFactor (0.1f));
    modeTitle.setColour (juce::Label::textColourId, Theme::ink.withAlpha (0.85f));
    modeTitle.setJustificationType (juce::Justification::centredLeft);
    // The title lets mouse clicks pass through to whatever lies beneath it.
    modeTitle.setInterceptsMouseClicks (false, false);
    modeTitle.setTooltip (tip::modeTitle);
    addAndMakeVisible (modeTitle);

    styleCaption (modeCaption, "MODE");
    // styleCaption makes the label visible, so the caption is hidden again straight after.
    modeCaption.setVisible (false);

    setTooltipAndLook (autoButton, tip::autoMode, { "lamp", "large" });
    // Group 0 keeps AUTO out of every radio group, so it toggles on its own.
    styleToggle (autoButton, 0);
    // When AUTO is on, the click passes autoSetAside: false switches AUTO off, and true (a hand
    // choice had set it aside) switches it on again. When AUTO is off, the click switches it on.
    autoButton.onClick = [this] { setAutoMode (autoMode ? autoSetAside : true); };
}

void MainView::applyPreferences()
{
    const auto mode = prefs.compareMode();
    // Only a stored AUTO turns autoMode on; a stored OVERALL or DETAIL leaves it off.
    autoMode = mode == Prefs::autoMode;
    session.setTruePeakCeiling (prefs.truePeakCeiling());
    Scratch::setChosenRoot (prefs.scratchFolder());
    // A stored DETAIL turns detail on in the session; a stored OVERALL leaves the session's
    // setting as it is.
    if (mode == Prefs::detail)
        session.updateSettings ([] (DiffSettings& s) { s.detail = true; });
}

void MainView::addTransport()
{
    monitorA.setTooltip (tip::monitorA);
    monitorB.setTooltip (tip::monitorB);
    monitorDiff.setTooltip (tip::monitorDiff);
    // Each MONITOR button paired with the tint stored in its properties.
    const std::array<std::pair<juce::TextButton*, juce::Colour>, 3> monitors {
        { { &monitorA, Palette::laneA }, { &monitorB, Palette::laneB }, { &monitorDiff, Palette::changed } }
    };
    for (auto [button, tint] : monitors)
    {
        button->getProperties().set ("segment", true);
        button->getProperties().set ("tint", argb (tint));
        styleToggle (*button, monitorGroup);
    }
    // B is lit first; the setListen below then lights the button that matches the session.
    monitorB.setToggleState (true, juce::dontSendNotification);
    monitorA.onClick = [this] { setListen (Player::A); };
    monitorB.onClick = [this] { setListen (Player::B); };
    monitorDiff.onClick = [this] { setListen (Player::Diff); };
    // The stored source is clamped to 0 to 2 before the cast, so an out-of-range 5 becomes 2.
    setListen ((Player::Listen) juce::jlimit (0, 2, session.monitorSource.load()));

    playButton.setClickingTogglesState (false);
    playButton.getProperties().set ("icon", "play");
    playButton.setTooltip (tip::play);
    playButton.onClick = [this] { player.toggle(); };
    addAndMakeVisible (playButton);

    // LOOP toggles on its own click, so onLoopClicked reads the new state.
    loopButton.setClickingTogglesState (true);
    loopButton.getProperties().set ("segment", true);
    loopButton.getProperties().set ("tint", argb (Theme::accent));
    loopButton.setTooltip (tip::loop);
    loopButton.onClick = [this] { onLoopClicked(); };
    addAndMakeVisible (loopButton);

    volume.setSliderStyle (juce::Slider::LinearHorizontal);
    volume.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    // The level runs from -36 to +10 dB in 0.1 dB steps; an alt double-click resets it to 0 dB.
    volume.setRange (-36.0, 10.0, 0.1);
    volume.setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::altModifier);
    volume.setRepaintsOnMouseActivity (true);
    volume.setTooltip (tip::volume);
    const float playbackDb = prefs.playbackDb();
    // The stored level goes to the slider without notification and to the player directly, so
    // opening the window writes nothing back to the preferences.
    volume.setValue (playbackDb, juce::dontSendNotification);
    player.setGainDb (playbackDb);
    volume.onValueChange = [this]
    {
        const auto dB = (float) volume.getValue();
        player.setGainDb (dB);
        prefs.setPlaybackDb ((double) dB);
    };
    addAndMakeVisible (volume);

    coarseButton.setTooltip (tip::coarse);
    normalButton.setTooltip (tip::normal);
    fineButton.setTooltip (tip::fine);
    const std::array<juce::TextButton*, 3> steps { &coarseButton, &normalButton, &fineButton };
    for (size_t i = 0; i < steps.size(); ++i)
    {
        steps[i]->getProperties().set ("segment", true);
        steps[i]->getProperties().set ("tint", argb (Theme::accent));
        styleToggle (*steps[i], sensitivityGroup);
        // i is captured by value so each button keeps its own step; the false marks a change made
        // in the window, not by the host.
        steps[i]->onClick = [this, i] { setSensitivity (kSensStepsDb[i], false); };
    }
    // Lights the step nearest to the session's current sensitivity, which need not be one of the
    // three steps exactly.
    syncSensitivityButtons (session.settings().sensitivityDb);
}

void MainView::addTexts()
{
    summaryLabel.setFont (Theme::mono (11.0f, false));
    summaryLabel.setColour (juce::Label::textColourId, Theme::muted);
    summaryLabel.setJustificationType (juce::Justification::centredRight);

    timeLabel.setFont (Theme::mono (12.0f, false));
    timeLabel.setColour (juce::Label::textColourId, Theme::ink);
    timeLabel.setJustificationType (juce::Justification::centredLeft);

    statusLabel.setFont (Theme::sans (11.0f, false));
    statusLabel.setColour (juce::Label::textColourId, Theme::muted);
    statusLabel.setJustificationType (juce::Justification::centred);

    makerLabel.setFont (Theme::mono (12.0f, false));
    makerLabel.setColour (juce::Label::textColourId, Theme::accent);
    makerLabel.setJustificationType (juce::Justification::centredLeft);

    versionLabel.setFont (Theme::mono (10.0f, false));
    versionLabel.setColour (juce::Label::textColourId, Theme::faint);
    versionLabel.setJustificationType (juce::Justification::centredRight);

    // All five labels are visible from the start.
    for (auto* label : { &summaryLabel, &timeLabel, &statusLabel, &makerLabel, &versionLabel })
        addAndMakeVisible (*label);
}

void MainView::addSettingsButton()
{
    // The icon comes from image data built into the binary, loaded through JUCE's image cache.
    const auto icon = juce::ImageCache::getFromMemory (SettingIcon::data, (int) SettingIcon::size);
    // The same icon serves the normal, hover and pressed states, at 95 % then full opacity, with a
    // faint white overlay on hover and a stronger one when pressed.
    settingsButton.setImages (false, true, true,
                              icon, 0.95f, juce::Colours::transparentBlack,
                              icon, 1.0f, juce::Colours::white.withAlpha (0.12f),
                              icon, 1.0f, juce::Colours::white.withAlpha (0.2f),
                              0.0f);
    settingsButton.setTooltip (tip::settings);
    // Opens a drawer when none is shown and closes the one that is.
    settingsButton.onClick = [this] { showSettings (settingsDrawer == nullptr); };
    addAndMakeVisible (settingsButton);
}

//==============================================================================
// Callbacks that take more than a line.

void MainView::onChannelChosen (int channel)
{
    // The channel goes to the editor, the overview and the player's atomic alike, so what is shown
    // and what is heard agree.
    selectedChannel = channel;
    overview.setChannel (channel);
    player.source.channel.exchange (channel);
    // A chosen change or flag may not exist on the new channel, so every choice is cleared.
    selectedRegion = -1;
    selectedFlag = -1;
    changeList.setSelected (-1);
    setMapRegion (-1);
    clickList.setSelected (-1);
    // Regions are filtered before the readings are rebuilt and the sync runs, so both see only the
    // new channel's regions.
    refilterRegions();
    rebuildReadings();
    syncFromSession();
}

void MainView::onGroupToggled (int group, bool shown)
{
    // One bit for each flag group, 0 to 2; the & 7 keeps only those three bits. For example,
    // groups 5 with group 2 hidden gives 5 & ~4 & 7 = 1; groups 1 with group 1 shown gives 3.
    const int bit = 1 << group;
    int groups = prefs.flagGroups();
    groups = shown ? ((groups | bit) & 7) : (groups & ~bit & 7);
    prefs.setFlagGroups (groups);
    selectedFlag = -1;
    syncFromSession();
}

void MainView::onMatchToggled (GlobalPanel::Row row, bool on)
{
    // The row picks one switch: Level and Tone by name, and any other row sets matchDynamics.
    session.updateSettings ([row, on] (DiffSettings& s)
    {
        if (row == GlobalPanel::Level)
            s.matchLevel = on;
        else if (row == GlobalPanel::Tone)
            s.matchTone = on;
        else
            s.matchDynamics = on;
    });
    // The host is told after the session changes, as 1 for on and 0 for off, under the parameter
    // that matches the row.
    if (onParamChange)
        onParamChange (row == GlobalPanel::Level  ? ParamId::MatchLevel
                       : row == GlobalPanel::Tone ? ParamId::MatchTone
                                                  : ParamId::MatchDynamics,
                       on ? 1.0f : 0.0f);
}

// A click or drag in the map or the overview: the choice and its loop go.
void MainView::seekFromView (int64_t position)
{
    releaseSelection();
    player.seek (position);
    map.setPlayhead (position);
    showPlayhead (position);
    // Resets the timer's record of the previous playhead, so this jump is not taken as playback
    // moving on.
    lastPlayhead = -1;
}

// The overview shows what the map shows, as the map clamped it.
void MainView::followMapView()
{
    overview.view = map.view;
    overview.repaint();
}

void MainView::setMapRegion (int index)
{
    // Repaints only when the choice actually changes; setMapFlag and showPlayhead follow the same
    // rule.
    if (map.selectedRegion != index)
    {
        map.selectedRegion = index;
        map.repaint();
    }
}

void MainView::setMapFlag (int index)
{
    if (map.selectedFlag != index)
    {
        map.selectedFlag = index;
        map.repaint();
    }
}

void MainView::showPlayhead (int64_t position)
{
    if (overview.playhead != position)
    {
        overview.playhead = position;
        overview.repaint();
    }
}

void MainView::onLoopClicked()
{
    // LOOP switched on loops the chosen change again, if one is chosen; switched off, it drops the
    // loop.
    if (loopButton.getToggleState())
    {
        if (selectedRegion >= 0)
            selectRegion (selectedRegion, false);
    }
    else
    {
        clearLoop();
    }
}

void MainView::clearLoop()
{
    // An empty range, 0 to 0, stands for no loop in both the player and the map.
    player.setLoop (0, 0);
    map.selection = { 0, 0 };
    map.repaint();
}

void MainView::clearAllClicked()
{
    // Playback stops before the session lets go of the captures it may be playing.
    player.stop();
    session.clear();
    selectedRegion = -1;
    selectedFlag = -1;
    // Origins and their captures are reset together, then RESTORE follows and hides.
    origins = {};
    originCaptures = {};
    syncRestoreButton();
    setStatus ("Cleared.");
}

//==============================================================================
// Small helpers.

void MainView::setStatus (const juce::String& text)
{
    statusLabel.setText (text, juce::dontSendNotification);
}

juce::String MainView::capturingText (Slot slot)
{
    return juce::String ("Capturing the selection as ") + (slot == A ? "A..." : "B...");
}

void MainView::showCapturing (Slot slot)
{
    setStatus (capturingText (slot));
    // Remembered so that the slot's next capture can clear this text.
    capturingSlot = slot;
}

void MainView::setListen (Player::Listen listen)
{
    player.source.listen.exchange (listen);
    session.monitorSource.exchange (listen);
    monitorA.setToggleState (listen == Player::A, juce::dontSendNotification);
    monitorB.setToggleState (listen == Player::B, juce::dontSendNotification);
    monitorDiff.setToggleState (listen == Player::Diff, juce::dontSendNotification);
    // The map's background is slot 0 for A, and slot 1 for both B and DIFF.
    const int background = listen == Player::A ? 0 : 1;
    if (map.backgroundSlot != background)
    {
        map.backgroundSlot = background;
        // Drops the map's cached picture so the next paint redraws it with the new background.
        map.image = juce::Image();
        map.repaint();
    }
}

void MainView::setTooltipsEnabled (bool on)
{
    // Never makes a second tooltip window; switching off destroys the one there is.
    if (on && tooltipWindow == nullptr)
        tooltipWindow = std::make_unique<juce::TooltipWindow> (this, tooltipDelayMs);
    else if (! on)
        tooltipWindow.reset();
}

int MainView::nearestStep (float dB)
{
    const float toCoarse = std::abs (kSensStepsDb[0] - dB);
    const float toNormal = std::abs (kSensStepsDb[1] - dB);
    // Worked through: at -27 dB COARSE and NORMAL are both 3 away, so the tie goes to NORMAL. At
    // -35, FINE is 5 away, not strictly nearer than NORMAL, so NORMAL stays. At -36, FINE (4) wins
    // over NORMAL (6).
    const int best = toCoarse < toNormal ? 0 : 1;
    const float toBest = best == 0 ? toCoarse : toNormal;
    return std::abs (kSensStepsDb[2] - dB) < toBest ? 2 : best;
}

void MainView::syncSensitivityButtons (float dB)
{
    const int lit = nearestStep (dB);
    coarseButton.setToggleState (lit == 0, juce::dontSendNotification);
    normalButton.setToggleState (lit == 1, juce::dontSendNotification);
    fineButton.setToggleState (lit == 2, juce::dontSendNotification);
}

void MainView::styleCaption (juce::Label& label, const juce::String& text)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (Theme::mono (9.5f, true).withExtraKerningFactor (0.22f));
    label.setColour (juce::Label::textColourId, Theme::faint);
    label.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (label);
}

void MainView::styleToggle (juce::TextButton& button, int group)
{
    button.setClickingTogglesState (true);
    // Joining a group with sendNotification lets JUCE unlight the others in the group at once.
    button.setRadioGroupId (group, juce::sendNotification);
    addAndMakeVisible (button);
}

void MainView::releaseSelection()
{
    // With nothing chosen, it returns here, so a loop dragged across the map with nothing chosen
    // survives a seek.
    if (selectedRegion < 0 && selectedFlag < 0)
        return;
    selectedRegion = -1;
    selectedFlag = -1;
    changeList.setSelected (-1);
    if (map.selectedRegion != -1 || map.selectedFlag != -1)
    {
        map.selectedRegion = -1;
        map.selectedFlag = -1;
        map.repaint();
    }
    clickList.setSelected (-1);
    clearLoop();
    loopButton.setToggleState (false, juce::dontSendNotification);
    // Playing a flag alone may have switched the player away from the comparison; this switches it
    // back.
    resumeComparisonPlayback();
}

void MainView::locate (int64_t position)
{
    // The same steps as seekFromView, but without releaseSelection.
    player.seek (position);
    map.setPlayhead (position);
    showPlayhead (position);
    lastPlayhead = -1;
}

int MainView::flagRowForMark (int n) const
{
    // In CHECK the map shows one slot alone: A when A is shown, else B.
    const int slot = shownA != nullptr ? A : B;
    // n counts down on each row of that slot. For example, with rows of slots B, A, A and A shown,
    // mark 1 gives row 2.
    for (size_t row = 0; row < clickList.rows.size(); ++row)
        if (clickList.rows[row].slot == slot && n-- == 0)
            return (int) row;
    return -1;
}

juce::TextButton& MainView::addTitleButton (const juce::String& text)
{
    auto button = std::make_unique<juce::TextButton> (text);
    button->setClickingTogglesState (false);
    addAndMakeVisible (*button);
    // Each button is held by its own unique_ptr, so the reference returned stays valid after later
    // push_backs.
    titleButtons.push_back (std::move (button));
    // Lays the header out again so the new button gets a place at once.
    resized();
    return *titleButtons.back();
}

} // namespace kvr
