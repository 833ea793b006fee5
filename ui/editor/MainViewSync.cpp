/*
 * Brings the editor in line with the session whenever the session broadcasts a change.
 * syncFromSession copies the session's captures, comparison, regions and settings once into a Pull
 * and then runs the steps in a fixed order. Earlier steps fill the Pull's spectrograms and shown
 * flags and update comparison, shownA and shownB, which later steps read. decideMode ends the
 * pass: it applies the AUTO rule and writes the status verdict once a new comparison's regions
 * have arrived. The mode handlers change the session's settings and then run the pass themselves.
 */
#include "ui/editor/MainView.h"

#include "ui/look/Text.h"
#include "ui/look/Theme.h"

#include <cmath>

namespace kvr
{
namespace
{
    const char* const compareHint = "Capture the earlier version as A and the new version as B.";
    // Added to the DETAIL verdict when the whole take also differs in tone or dynamics beyond the
    // thresholds below.
    const char* const spreadNote = "  (B has overall EQ / dynamics differences, see GLOBAL; DETAIL lists where "
                                   "the content itself differs.)";

    // Beyond these the GLOBAL panel reads a whole-take EQ or dynamics
    // difference that DETAIL does not list.
    constexpr float toneNoteDb = 1.0f;
    constexpr float dynamicsNoteDb = 0.5f;

    // Smaller progress steps are not worth a repaint of the map.
    constexpr float progressStep = 0.005f;

    // Compares the settings fields that syncResults reacts to.
    bool sameSettings (const DiffSettings& x, const DiffSettings& y)
    {
        return x.sensitivityDb == y.sensitivityDb && x.matchLevel == y.matchLevel && x.matchTone == y.matchTone
               && x.matchDynamics == y.matchDynamics && x.detail == y.detail;
    }

    juce::String countOf (size_t n, const char* one, const char* many)
    {
        // countOf (1, " change", " changes") gives "1 change" and countOf (3, ...) gives "3
        // changes"; zero takes the plural.
        return juce::String ((juce::int64) n) + (n == 1 ? one : many);
    }

    void clearHint (juce::TextButton& button)
    {
        // Repaints only when there was a hint to remove.
        if (button.getProperties().contains ("hint"))
        {
            button.getProperties().remove ("hint");
            button.repaint();
        }
    }
} // namespace

/** What one syncFromSession pulled from the session, and what it made of it. */
struct MainView::Pull
{
    // Read once per pass, so every step works from one snapshot instead of asking the session
    // again.
    std::shared_ptr<const CapturedAudio> a, b;
    std::shared_ptr<const Comparison> comparison;
    std::shared_ptr<const std::vector<ChangeRegion>> regions;
    DiffSettings settings;
    // The editor's comparison before this pass; decideMode compares against it after syncResults
    // has replaced the editor's own.
    std::shared_ptr<const Comparison> previousComparison;
    bool analysing = false;

    // Filled by the steps.
    std::array<std::shared_ptr<const Spectrogram>, 2> spectrograms;
    // Null for a slot with no capture, or whose flags the session has not produced yet; syncPanels
    // reads that as still scanning.
    std::array<std::shared_ptr<const std::vector<Click>>, 2> shownFlags;

    const std::shared_ptr<const CapturedAudio>& capture (Slot slot) const { return slot == A ? a : b; }
    int captureCount() const { return (a != nullptr ? 1 : 0) + (b != nullptr ? 1 : 0); }
};

//==============================================================================
void MainView::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // Only the session's broadcasts start a pass.
    if (source == &session)
        syncFromSession();
}

void MainView::syncFromSession()
{
    Pull pull;
    pull.a = session.capture (A);
    pull.b = session.capture (B);
    pull.comparison = session.comparison();
    pull.regions = session.regions();
    pull.settings = session.settings();
    pull.previousComparison = comparison;
    pull.analysing = session.analysisRunning.load();

    syncChannel (pull);
    // Runs before syncCaptures updates shownA and shownB, so a capture that differs from the one
    // shown can still be detected here.
    for (auto slot : { A, B })
        if (pull.capture (slot) != (slot == A ? shownA : shownB))
            rememberOrigin (slot, pull.capture (slot));
    syncCaptures (pull);
    syncResults (pull);
    overview.setData (pull.a, pull.b, comparison);
    // Comes after syncResults because the placement reads the new comparison.
    syncTimelinePlacement();
    // Fills pull.spectrograms and pull.shownFlags, which syncCheckMap and syncPanels use.
    syncFlags (pull);
    syncCheckMap (pull);
    syncPanels (pull);
    syncControls();
    syncLanes();
    syncModeLayout (pull);
    summaryLabel.setText (summaryText(), juce::dontSendNotification);
    syncPlaceholder (pull);
    // Last, so the AUTO switch and the verdict see the finished state.
    decideMode (pull);
}

// Step 2: the channel strip follows the captures' layout; a channel the new
// layout lacks falls back to all, and with it both selections.
void MainView::syncChannel (const Pull& pull)
{
    const bool wasVisible = channelStrip.isVisible();
    // B's layout wins when both captures exist; with neither, an empty layout is set.
    const auto* layoutOwner = pull.b != nullptr ? pull.b.get() : pull.a.get();
    channelStrip.setLayout (layoutOwner != nullptr ? layoutOwner->layout : ChannelLayout {});

    // -1 means all channels, which is also what a hidden strip gives.
    const int channel = channelStrip.isVisible() ? channelStrip.selected : -1;
    if (channel != selectedChannel)
    {
        selectedChannel = channel;
        overview.setChannel (channel);
        // A channel change drops both selections, since their indices belonged to the old filtered
        // lists.
        player.source.channel.exchange (channel);
        selectedRegion = -1;
        selectedFlag = -1;
    }
    // The strip's space in the layout follows its visibility.
    if (channelStrip.isVisible() != wasVisible)
        resized();
}

// Step 4: a new capture brings AUTO back; with no comparison the player plays
// the capture shown. The capture the status line announced has come: the line
// no longer says it is on its way.
void MainView::syncCaptures (const Pull& pull)
{
    if (pull.a == shownA && pull.b == shownB)
        return;
    // capturingSlot is -1 when no capture is awaited.
    if (capturingSlot >= 0)
    {
        const auto slot = Slot (capturingSlot);
        if (pull.capture (slot) != nullptr && pull.capture (slot) != (slot == A ? shownA : shownB))
        {
            // Clears the status only while it still shows the capturing message, so a newer
            // message is kept.
            if (statusLabel.getText() == capturingText (slot))
                setStatus ({});
            capturingSlot = -1;
        }
    }
    // New captures end a manual override of AUTO.
    autoSetAside = false;
    // With no comparison before or now, the player plays A, or B when A is empty.
    if (pull.comparison == comparison && comparison == nullptr)
    {
        player.setSolo (pull.a != nullptr ? pull.a : pull.b);
        flagSolo = false;
    }
    shownA = pull.a;
    shownB = pull.b;
}

// Steps 5 and 6: the comparison, its regions and the settings.
void MainView::syncResults (const Pull& pull)
{
    // A change of level matching counts as a new comparison too, since the player's gain and the
    // readings depend on it.
    const bool sameComparison = pull.comparison == comparison && pull.settings.matchLevel == settings.matchLevel;
    if (sameComparison)
    {
        // Regions or other settings changed: the filtered list and the map are refreshed and the
        // region selection is dropped.
        if (pull.regions != allRegions || ! sameSettings (pull.settings, settings))
        {
            allRegions = pull.regions;
            refilterRegions();
            settings = pull.settings;
            map.setData (comparison, readings, regions, settings.sensitivityDb);
            selectedRegion = -1;
        }
        return;
    }

    const bool newComparison = pull.comparison != comparison;
    comparison = pull.comparison;
    allRegions = pull.regions;
    refilterRegions();
    settings = pull.settings;
    if (comparison == nullptr)
        player.setSolo (pull.a != nullptr ? pull.a : pull.b);
    else
        player.setComparison (comparison, levelGainOf (comparison.get(), settings));
    flagSolo = false;
    rebuildReadings();
    // Only a different comparison resets the loop, the map selection and the flag selection; a
    // level-match toggle keeps them.
    if (newComparison)
    {
        selectedRegion = -1;
        selectedFlag = -1;
        player.setLoop (0, 0);
        map.selection = { 0, 0 };
        map.repaint();
    }
    followMapView();
}

// Steps 7 and 8: spectrograms for the channel shown, and the flags of the
// groups shown on that channel.
void MainView::syncFlags (Pull& pull)
{
    for (auto slot : { A, B })
    {
        // The per-channel spectrogram is used when a channel is picked and the session has one;
        // otherwise the all-channel one is used.
        if (selectedChannel >= 0)
            pull.spectrograms[slot] = session.channelSpectrogram (slot, selectedChannel);
        if (pull.spectrograms[slot] == nullptr)
            pull.spectrograms[slot] = session.spectrogram (slot);
    }
    map.setSpectrograms (pull.spectrograms[A], pull.spectrograms[B]);

    // flagGroups is a bit mask of the groups to show: 5 (binary 101) shows groups 0 and 2 and
    // hides group 1.
    const int groups = prefs.flagGroups();
    // Counts cover every group on the channel, shown or not.
    std::array<int, 3> counts {};
    for (auto slot : { A, B })
    {
        const auto flags = session.clicks (slot);
        // A slot whose flags are not ready keeps a null shownFlags.
        if (flags == nullptr)
            continue;
        auto shown = std::make_shared<std::vector<Click>>();
        for (const auto& flag : *flags)
        {
            if (selectedChannel >= 0 && ! isOnChannel (flag, selectedChannel))
                continue;
            const int group = flagGroup (flag);
            ++counts[(size_t) group];
            if ((groups >> group) & 1)
                shown->push_back (flag);
        }
        pull.shownFlags[slot] = std::move (shown);
    }
    clickList.setGroups (counts, groups);
    overview.flagsA = pull.shownFlags[A];
    overview.flagsB = pull.shownFlags[B];
    overview.repaint();
}

// Step 9: CHECK shows one capture alone; nothing captured clears the map.
void MainView::syncCheckMap (const Pull& pull)
{
    if (pull.a == nullptr && pull.b == nullptr)
    {
        map.setSolo (nullptr, nullptr, nullptr, A);
        map.selection = { 0, 0 };
        map.repaint();
        player.setLoop (0, 0);
        return;
    }
    // With a comparison, syncResults has already fed the map.
    if (pull.comparison != nullptr)
        return;
    // One capture: the one present, A first.
    const Slot slot = pull.a != nullptr ? A : B;
    map.setSolo (pull.capture (slot), pull.spectrograms[slot], pull.shownFlags[slot], slot);
    followMapView();
}

// Steps 10 to 13: FLAGS, GLOBAL, CHANGES and the selections.
void MainView::syncPanels (const Pull& pull)
{
    // Stands in for a missing capture's rate; 48000 when there are no captures.
    const double fallbackRate = pull.a != nullptr ? pull.a->sampleRate
                                : pull.b != nullptr ? pull.b->sampleRate : 48000.0;
    const bool scanning = (pull.a != nullptr && pull.shownFlags[A] == nullptr)
                          || (pull.b != nullptr && pull.shownFlags[B] == nullptr);
    clickList.setData (pull.shownFlags[A], pull.shownFlags[B],
                       pull.a != nullptr ? pull.a->sampleRate : fallbackRate,
                       pull.b != nullptr ? pull.b->sampleRate : fallbackRate, scanning);
    clickList.layoutA = pull.a != nullptr ? pull.a->layout : ChannelLayout {};
    clickList.layoutB = pull.b != nullptr ? pull.b->layout : ChannelLayout {};
    clickList.repaint();

    globalPanel.setData (comparison, settings, pull.analysing);
    // Peak levels appear only for a single capture with no comparison.
    const bool alone = comparison == nullptr && pull.captureCount() == 1;
    globalPanel.peakLevels = alone ? session.peakLevels (pull.a != nullptr ? A : B) : std::nullopt;
    globalPanel.repaint();
    globalPanel.resized();

    changeList.setData (comparison, regions);
    juce::String note;
    // The empty-list note names the channel only when channel filtering emptied a non-empty region
    // list.
    if (selectedChannel >= 0 && regions != nullptr && regions->empty() && allRegions != nullptr
        && ! allRegions->empty())
    {
        const CapturedAudio* named = comparison != nullptr ? comparison->b.get()
                                     : pull.a != nullptr ? pull.a.get() : pull.b.get();
        const auto name = named != nullptr ? named->layout.channel (selectedChannel) : juce::String ("this channel");
        note = "Nothing on " + name + ".\n" + countOf (allRegions->size(), " change", " changes")
               + " on other channels.";
    }
    // The note is stored and repainted only when it changes.
    if (note != changeList.emptyText)
    {
        changeList.emptyText = note;
        changeList.repaint();
    }

    changeList.setSelected (selectedRegion);
    setMapRegion (selectedRegion);
    clickList.setSelected (selectedFlag);
}

// Step 14: the mode and sensitivity controls.
void MainView::syncControls()
{
    syncSensitivityButtons (settings.sensitivityDb);
    autoButton.setToggleState (autoMode, juce::dontSendNotification);
    // The "dim" property mirrors autoSetAside and is repainted only when it changes.
    if ((bool) autoButton.getProperties().getWithDefault ("dim", false) != autoSetAside)
    {
        autoButton.getProperties().set ("dim", autoSetAside);
        autoButton.repaint();
    }
    overallButton.setToggleState (! settings.detail, juce::dontSendNotification);
    detailButton.setToggleState (settings.detail, juce::dontSendNotification);

    // The sensitivity controls show only in OVERALL mode with a comparison.
    const bool sensitivityShown = ! settings.detail && comparison != nullptr;
    for (juce::Component* c : { (juce::Component*) &coarseButton, (juce::Component*) &normalButton,
                                (juce::Component*) &fineButton, (juce::Component*) &sensitivityCaption })
        c->setVisible (sensitivityShown);
}

// Step 15: the lane texts and the lit CAPTURE buttons.
void MainView::syncLanes()
{
    laneInfoA.setText (captureInfo (A), juce::dontSendNotification);
    laneInfoB.setText (captureInfo (B), juce::dontSendNotification);
    setLit (captureA, shownA != nullptr, Palette::laneA);
    setLit (captureB, shownB != nullptr, Palette::laneB);
}

void MainView::setLit (juce::TextButton& button, bool present, juce::Colour colour)
{
    auto& properties = button.getProperties();
    // Nothing to do when the lit state already matches.
    if (present == properties.contains ("lit"))
        return;
    // Stored as an int so it fits a property; drawGlow reads it back as the same ARGB.
    if (present)
        properties.set ("lit", (int) colour.getARGB());
    else
        properties.remove ("lit");
    button.repaint();
    // The glow spreads around the button (paint).
    repaint (button.getBounds().expanded (48));
}

// Step 16: CHECK or COMPARE, and the buttons that come and go with captures.
void MainView::syncModeLayout (const Pull& pull)
{
    const int count = pull.captureCount();
    const bool single = count == 1;
    // CHECK mode means exactly one capture; zero or two captures leave it off.
    if (single != checkMode)
    {
        checkMode = single;
        resized();
    }
    modeTitle.setText (count == 2 ? "COMPARE" : count == 1 ? "CHECK" : "", juce::dontSendNotification);

    const bool both = count == 2;
    modeCaption.setVisible (both);
    // AUTO, OVERALL and DETAIL come and go together with the second capture, and their visibility
    // also moves the gauge in resized.
    if (autoButton.isVisible() != both)
    {
        autoButton.setVisible (both);
        overallButton.setVisible (both);
        detailButton.setVisible (both);
        resized();
    }

    const bool forgetAShown = pull.a != nullptr;
    const bool forgetBShown = pull.b != nullptr;
    // CLEAR stays visible while an analysis runs, even with no capture.
    const bool clearShown = count > 0 || pull.analysing;
    if (forgetA.isVisible() != forgetAShown || forgetB.isVisible() != forgetBShown
        || clearAll.isVisible() != clearShown)
    {
        forgetA.setVisible (forgetAShown);
        forgetB.setVisible (forgetBShown);
        clearAll.setVisible (clearShown);
        resized();
        repaint();
    }
}

// Steps 18 and 19: the map's message and progress.
void MainView::syncPlaceholder (const Pull& pull)
{
    juce::String message;
    const int count = pull.captureCount();
    // No capture shows the usage hint or the default prompt, one capture asks for the missing
    // slot, and two say "Comparing..." while analysis runs or no comparison exists, else leave the
    // map without a message.
    if (count == 0)
        message = usageHint.isNotEmpty() ? usageHint : juce::String (compareHint);
    else if (count == 1)
        message = pull.a == nullptr ? "Now capture the earlier version as A." : "Now capture the new version as B.";
    else if (pull.analysing || pull.comparison == nullptr)
        message = "Comparing...";
    // A lone capture still without its spectrogram overrides the capture prompt.
    if (count == 1 && pull.comparison == nullptr && session.spectrogram (pull.a != nullptr ? A : B) == nullptr)
        message = "Analysing...";
    map.placeholder = message;
    map.repaint();

    // -1 means no progress bar.
    const float progress = pull.analysing ? session.analysisProgress.load() : -1.0f;
    const bool signChanged = (progress < 0.0f) != (map.progress < 0.0f);
    // Repaints when the bar appears or goes, or when it moves by at least 0.005: 0.412 to 0.416
    // waits, 0.412 to 0.418 repaints.
    if (signChanged || std::abs (progress - map.progress) >= progressStep)
    {
        map.progress = progress;
        map.repaint();
    }
}

//==============================================================================
// The AUTO rule and the verdict.

void MainView::decideMode (const Pull& pull)
{
    if (comparison == nullptr)
    {
        // Without a comparison, AUTO moves to DETAIL unless it is set aside or an analysis is
        // running.
        if (autoMode && ! autoSetAside && ! pull.analysing && ! settings.detail)
            editDetail (true);
        return;
    }
    // A new comparison owes a verdict.
    if (comparison != pull.previousComparison)
        modeDecided = true;

    if (autoMode && ! autoSetAside && comparison->suitsDetail != settings.detail)
    {
        // The session finds the regions again and sends a change message:
        // the verdict follows on that pass.
        editDetail (comparison->suitsDetail);
        return;
    }

    // The verdict is written once, on the first pass that has regions.
    if (modeDecided && pull.regions != nullptr)
    {
        modeDecided = false;
        writeVerdict();
    }
    hintBetterMode();
    checkOrigins();
}

void MainView::writeVerdict()
{
    const auto* alignment = comparison->alignment.get();
    if (alignment == nullptr || ! alignment->anyMatch)
    {
        setStatus ("A and B have nothing in common: everything in B is shown as new.");
        return;
    }
    const size_t n = allRegions != nullptr ? allRegions->size() : 0;
    juce::String verdict;
    if (n > 0)
        verdict = countOf (n, " change", " changes") + " found. Click one to hear it.";
    else if (settings.detail)
        verdict = "Nothing touched: the content is the same.";
    else
        verdict = "No differences above the sensitivity: the two versions null.";

    const auto* diffMap = comparison->diffMap.get();
    // In DETAIL the note points to GLOBAL when the whole-take tone difference reaches 1 dB or the
    // dynamics difference 0.5 dB.
    if (settings.detail && diffMap != nullptr
        && (diffMap->toneAmount >= toneNoteDb || diffMap->dynamicsAmount >= dynamicsNoteDb))
        verdict += spreadNote;
    setStatus (verdict);
}

void MainView::hintBetterMode()
{
    clearHint (overallButton);
    clearHint (detailButton);
    const auto* alignment = comparison->alignment.get();
    const bool autoRules = autoMode && ! autoSetAside;
    // No hint while AUTO decides, without an alignment match, or when the mode already suits.
    if (autoRules || alignment == nullptr || ! alignment->anyMatch || comparison->suitsDetail == settings.detail)
        return;
    if (comparison->suitsDetail)
        setStatus ("The untouched parts null exactly (or it is one source): DETAIL shows every touched spot.");
    else
        setStatus ("The whole take differs by bounce randomness: OVERALL suits it better.");
    auto& suited = comparison->suitsDetail ? detailButton : overallButton;
    suited.getProperties().set ("hint", true);
    suited.repaint();
}

void MainView::editDetail (bool detail)
{
    session.updateSettings ([detail] (DiffSettings& s) { s.detail = detail; });
}

//==============================================================================
// Modes and sensitivity.

void MainView::setAutoMode (bool on)
{
    autoMode = on;
    autoSetAside = false;
    // Turning AUTO on takes the comparison's suited mode; turning it off, or having no comparison,
    // keeps the session's current mode.
    const bool detail = on && comparison != nullptr ? comparison->suitsDetail : session.settings().detail;
    // Stores AUTO, or the fixed mode in effect.
    prefs.setCompareMode (on ? Prefs::autoMode : (detail ? Prefs::detail : Prefs::overall));
    clearHint (overallButton);
    clearHint (detailButton);
    // A verdict is owed whenever a comparison exists.
    modeDecided = comparison != nullptr;
    editDetail (detail);
    // Runs the pass at once, so the buttons and status follow the new mode.
    syncFromSession();
}

void MainView::setFixedMode (bool detail)
{
    // Under AUTO, a fixed choice that differs from what AUTO would pick (DETAIL when there is no
    // comparison) sets AUTO aside without turning it off; outside AUTO the choice is stored.
    if (autoMode)
        autoSetAside = (comparison != nullptr ? comparison->suitsDetail : true) != detail;
    else
        prefs.setCompareMode (detail ? Prefs::detail : Prefs::overall);
    clearHint (overallButton);
    clearHint (detailButton);
    modeDecided = comparison != nullptr;
    editDetail (detail);
    syncFromSession();
}

void MainView::setSensitivity (float dB, bool fromHost)
{
    syncSensitivityButtons (dB);
    session.updateSettings ([dB] (DiffSettings& s) { s.sensitivityDb = dB; });
    // A value that came from the host is not sent back to it.
    if (! fromHost && onParamChange)
        onParamChange (ParamId::Sensitivity, dB);
}

void MainView::setParamFromHost (ParamId id, float value)
{
    if (id == ParamId::Sensitivity)
        setSensitivity (value, true);
}

void MainView::clearSlot (Slot slot)
{
    // Playback stops before the slot's audio is cleared.
    player.stop();
    session.clearSlot (slot);
    selectedRegion = -1;
    selectedFlag = -1;
    forgetOrigin (slot);
    setStatus (juce::String (slot == A ? "A" : "B") + " cleared.");
}

//==============================================================================
// Readings and regions.

void MainView::rebuildReadings()
{
    const auto current = session.settings();
    if (comparison == nullptr)
    {
        readings = nullptr;
        map.setData (nullptr, nullptr, regions, current.sensitivityDb);
        return;
    }
    const auto* diffMap = comparison->diffMap.get();
    // A selected channel beyond the difference map's channel count falls back to all channels
    // (-1).
    const int channel = diffMap != nullptr && selectedChannel >= 0 && selectedChannel < diffMap->channels
                            ? selectedChannel : -1;
    Compensation compensation;
    compensation.levelGain = levelGainOf (comparison.get(), current);
    readings = Readings::build (comparison, compensation, channel);
    map.setData (comparison, readings, regions, current.sensitivityDb);
}

void MainView::refilterRegions()
{
    if (allRegions == nullptr || selectedChannel < 0)
    {
        regions = allRegions;
        return;
    }
    // Builds a new vector, so the session's shared list stays untouched.
    auto onChannel = std::make_shared<std::vector<ChangeRegion>>();
    for (const auto& region : *allRegions)
        if (isOnChannel (region, selectedChannel))
            onChannel->push_back (region);
    regions = std::move (onChannel);
}

//==============================================================================
// Texts.

juce::String MainView::rateText (double sampleRate)
{
    const double kHz = sampleRate / 1000.0;
    // One decimal only where the rate needs it: 44.1k, 88.2k, but 48k, 96k.
    const bool whole = std::abs (kHz - std::round (kHz)) < 1e-9;
    return (whole ? juce::String (juce::roundToInt (kHz)) : juce::String (kHz, 1)) + "k";
}

juce::String MainView::captureInfo (Slot slot) const
{
    const auto& capture = slot == A ? shownA : shownB;
    if (capture == nullptr)
        return {};
    juce::String text;
    if (capture->label.isNotEmpty())
        text << capture->label << "  ";
    const double rate = capture->sampleRate;
    // A zero rate gives 0 seconds rather than a division by zero.
    const double seconds = rate > 0.0 ? (double) capture->audio.getNumSamples() / rate : 0.0;
    text << formatTime (seconds, true) << "  " << capture->layout.name << "  " << rateText (rate);
    return text;
}

juce::String MainView::summaryText() const
{
    if (comparison == nullptr || comparison->alignment == nullptr || ! comparison->alignment->anyMatch)
        return {};
    juce::StringArray items;
    if (comparison->alignment->polarity < 0)
        items.add ("POLARITY INVERTED");
    if (const int edits = comparison->alignment->numEdits(); edits >= 1)
        items.add ("EDITS " + juce::String (edits));
    return items.joinIntoString ("   " + glyphText (glyph::middleDot) + "   ");
}

//==============================================================================
// Rules shared by the steps.

int MainView::flagGroup (const Click& flag)
{
    // Group 2 is true peaks, group 1 clips, overs and 0 dBFS, and group 0 all other kinds; the
    // numbers index the counts and the mask bits in syncFlags.
    switch (flag.kind)
    {
        case Click::Kind::TruePeak:
            return 2;
        case Click::Kind::Clip:
        case Click::Kind::Over:
        case Click::Kind::ZeroDbfs:
            return 1;
        default:
            return 0;
    }
}

// A mask has bits for channels 0 to 31 only: a channel past them is known by
// the flag's or region's own channel.
bool MainView::isOnChannel (const Click& flag, int channel)
{
    // A mask of 0, or a channel of 32 or more, falls back to the flag's own channel.
    if (flag.channelMask == 0 || channel >= 32)
        return flag.channel == channel;
    return channel >= 0 && ((flag.channelMask >> channel) & 1u) != 0;
}

bool MainView::isOnChannel (const ChangeRegion& region, int channel)
{
    // Without bits, a region matches the asked channel or, with a channel of -1, any channel.
    if (region.channelBits == 0 || channel >= 32)
        return region.channel == -1 || region.channel == channel;
    return channel >= 0 && ((region.channelBits >> channel) & 1u) != 0;
}

float MainView::levelGainOf (const Comparison* c, const DiffSettings& s)
{
    // Unity gain when level matching is off or there is no difference map to read.
    if (! s.matchLevel || c == nullptr || c->diffMap == nullptr)
        return 1.0f;
    const float levelDb = c->diffMap->levelDb;
    // Converts dB to an amplitude factor: -6 dB gives about 0.501, while -100 dB or lower gives 0.
    return levelDb > -100.0f ? std::pow (10.0f, levelDb * 0.05f) : 0.0f;
}

} // namespace kvr
