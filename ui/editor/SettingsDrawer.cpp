/*
 * Builds and lays out the settings overlay: a dimmed full-size component with a centred panel of
 * switches, two choice rows, a cache-folder row and an audio device selector. The constructor
 * passes each setting's first value to one of four setUp methods, which wire each interactive
 * control to its owner callback, so the drawer keeps nothing but its controls. Combo boxes map
 * item id i + 1 to entry i of a fixed choice array, and both places that read a choice check the
 * id before indexing. panelBounds gives the panel's rectangle to paint, resized and mouseDown
 * alike, and its height grows with the host-link rows that are shown.
 */
#include "ui/editor/SettingsDrawer.h"

#include "ui/look/Text.h"
#include "ui/look/Theme.h"

#include <memory>

namespace kvr
{
namespace
{
    namespace text
    {
        const char* const outputHeading = "AUDIO OUTPUT";
        const char* const outputNote = "Playback inside KELVARO uses this device, independent of the host.";
        const char* const tooltips = "Show tooltips when hovering over controls";
        const char* const link = "Link to Pro Tools: timeline positions, follow and RESTORE (needs Pro Tools "
                                 "Scripting)";
        const char* const follow = "Move the Pro Tools selection to a change or flag when it is chosen";
        const char* const linkNote = "This Pro Tools did not answer the link. It needs Pro Tools 2022.12 or later "
                                     "with Setup > Preferences > Operation > 'Enable Pro Tools Scripting' on. "
                                     "Reopen the plug-in to try again.";
        const char* const ceiling = "True peak ceiling (FLAGS lists what goes over it)";
        const char* const rolls = "Loop around a chosen change: before / after it";
        const char* const cacheNextToSession = "Cache files for long captures: next to the Pro Tools session";
        const char* const cacheIn = "Cache files for long captures: ";
        const char* const chooseTip = "Cache files for captures too long for memory are written here and deleted "
                                      "when the capture is let go. By default they go next to the Pro Tools "
                                      "session (or to your Caches when no session is open).";
        const char* const chooserTitle = "Folder for KELVARO cache files";
    } // namespace text

    // Ids of the items chosen when the stored value matches no choice: -1.0
    // dBTP and 0.50 s.
    constexpr int defaultCeilingId = 2;
    constexpr int defaultRollId = 3;

    // Rows of the panel, relative to its top left corner (see resized).
    constexpr int rowStart = 44;
    // Height each visible link or follow switch adds to the layout in resized; noteRow is the same
    // for the two-line link note.
    constexpr int switchRow = 24;
    constexpr int noteRow = 30;
    constexpr int bottomRows = 194;   // what lies below the device selector

    // Sets a label's words, font and colour and left-aligns it, without a change notification, so
    // setup never reaches a label listener.
    void styleText (juce::Label& label, const juce::String& words, const juce::Font& font, juce::Colour colour)
    {
        label.setText (words, juce::dontSendNotification);
        label.setFont (font);
        label.setColour (juce::Label::textColourId, colour);
        label.setJustificationType (juce::Justification::centredLeft);
    }

    // Item ids start at 1 because a JUCE ComboBox reserves id 0 for "nothing selected"; choice i
    // therefore becomes id i + 1.
    template <size_t n>
    void fill (juce::ComboBox& box, const std::array<float, n>& choices, juce::String (*itemText) (float))
    {
        for (size_t i = 0; i < n; ++i)
            box.addItem (itemText (choices[i]), (int) i + 1);
    }

    // Assumes a valid selection: with id 0 the index would wrap to a huge size_t, so every caller
    // range-checks getSelectedId first.
    template <size_t n>
    float valueOf (const juce::ComboBox& box, const std::array<float, n>& choices)
    {
        return choices[(size_t) box.getSelectedId() - 1];
    }
} // namespace

//==============================================================================
SettingsDrawer::SettingsDrawer (juce::AudioDeviceManager& playerDevices,
                                bool showTooltips, std::function<void (bool)> tooltipsChanged,
                                bool proToolsHost, bool proToolsLink, bool linkUnanswered,
                                std::function<void (bool)> linkChanged,
                                bool followProTools, std::function<void (bool)> followChanged,
                                float ceilingDb, std::function<void (float)> ceilingChanged,
                                float preRoll, float postRoll, std::function<void (float, float)> rollsChanged,
                                juce::File cacheFolder, std::function<void (const juce::File&)> cacheFolderChanged,
                                std::function<void()> closeAsked)
    // No inputs, exactly two outputs shown as a stereo pair, no MIDI, the
    // advanced options in view rather than behind a button.
    : devices (playerDevices, 0, 0, 2, 2, false, false, true, false),
      closeButton ("CLOSE"),
      chooseButton ("CHOOSE..."),
      sessionButton ("SESSION"),
      onTooltips (std::move (tooltipsChanged)),
      onLink (std::move (linkChanged)),
      onFollow (std::move (followChanged)),
      onCeiling (std::move (ceilingChanged)),
      onRolls (std::move (rollsChanged)),
      onCacheFolder (std::move (cacheFolderChanged)),
      onClose (std::move (closeAsked))
{
    // The cache row goes first; its showScratch call runs resized, which is harmless here because
    // resized only places bounds and runs again once the drawer is sized.
    setUpCacheRow (cacheFolder);
    setUpChoices (ceilingDb, preRoll, postRoll);
    setUpSwitches (showTooltips, proToolsHost, proToolsLink, linkUnanswered, followProTools);
    setUpOutput();
}

SettingsDrawer::~SettingsDrawer() = default;

void SettingsDrawer::setUpCacheRow (const juce::File& cacheFolder)
{
    cacheLabel.setFont (Theme::sans (12.0f, false));
    cacheLabel.setColour (juce::Label::textColourId, Theme::ink.withAlpha (0.85f));
    cacheLabel.setJustificationType (juce::Justification::centredLeft);
    // Long folder paths may be squeezed down to 70% width before the label starts truncating them.
    cacheLabel.setMinimumHorizontalScale (0.7f);
    addAndMakeVisible (cacheLabel);

    chooseButton.setTooltip (text::chooseTip);
    chooseButton.onClick = [this] { chooseFolder(); };
    addAndMakeVisible (chooseButton);

    // SESSION returns to the default location: an empty File both resets the cache line and tells
    // the owner that no folder is chosen.
    sessionButton.onClick = [this]
    {
        showScratch ({});
        if (onCacheFolder)
            onCacheFolder ({});
    };
    addChildComponent (sessionButton);
    showScratch (cacheFolder);
}

void SettingsDrawer::setUpChoices (float ceilingDb, float preRoll, float postRoll)
{
    styleText (rollLabel, text::rolls, Theme::sans (12.0f, false), Theme::ink.withAlpha (0.85f));
    addAndMakeVisible (rollLabel);

    fill (preRollBox, rollChoices, &SettingsDrawer::rollText);
    fill (postRollBox, rollChoices, &SettingsDrawer::rollText);
    // A stored value that matches no choice within 0.01 falls back to id 3, 0.50 s; for example
    // 0.3 s is 0.05 from 0.25, so it shows 0.50 s without storing it.
    preRollBox.setSelectedId (itemFor (preRoll, rollChoices, defaultRollId), juce::dontSendNotification);
    postRollBox.setSelectedId (itemFor (postRoll, rollChoices, defaultRollId), juce::dontSendNotification);
    // Either box changing reports both rolls together, so the owner always receives a consistent
    // before/after pair.
    preRollBox.onChange = [this] { rollsChanged(); };
    postRollBox.onChange = [this] { rollsChanged(); };
    addAndMakeVisible (preRollBox);
    addAndMakeVisible (postRollBox);

    styleText (ceilingLabel, text::ceiling, Theme::sans (12.0f, false), Theme::ink.withAlpha (0.85f));
    addAndMakeVisible (ceilingLabel);

    fill (ceilingBox, ceilingChoices, &SettingsDrawer::ceilingText);
    ceilingBox.setSelectedId (itemFor (ceilingDb, ceilingChoices, defaultCeilingId), juce::dontSendNotification);
    ceilingBox.onChange = [this]
    {
        const int id = ceilingBox.getSelectedId();
        // Guards valueOf against id 0 or any id past the four choices, and skips the call when no
        // callback was given.
        if (id >= 1 && id <= (int) ceilingChoices.size() && onCeiling)
            onCeiling (valueOf (ceilingBox, ceilingChoices));
    };
    addAndMakeVisible (ceilingBox);
}

void SettingsDrawer::setUpSwitches (bool showTooltips, bool proToolsHost, bool proToolsLink, bool linkUnanswered,
                                    bool followProTools)
{
    linkToggle.setButtonText (text::link);
    linkToggle.setToggleState (proToolsLink, juce::dontSendNotification);
    // An unanswered link leaves the switch visible but greyed, so its stored state can still be
    // seen and not changed.
    linkToggle.setEnabled (! linkUnanswered);
    linkToggle.onClick = [this]
    {
        const bool on = linkToggle.getToggleState();
        // Follow only makes sense while linked, so turning the link off greys out follow at once
        // without changing follow's own state.
        followToggle.setEnabled (on);
        if (onLink)
            onLink (on);
    };
    addChildComponent (linkToggle);
    linkToggle.setVisible (proToolsHost);

    styleText (linkNote, text::linkNote, Theme::sans (11.0f, false), Theme::muted);
    addChildComponent (linkNote);
    // The note adds 30 to panelHeight only on a host that did not answer the link; elsewhere it
    // stays hidden and takes no room.
    linkNote.setVisible (proToolsHost && linkUnanswered);

    followToggle.setButtonText (text::follow);
    followToggle.setToggleState (followProTools, juce::dontSendNotification);
    // Starts enabled only when the link is on and answered, the same rule the link toggle's click
    // keeps afterwards.
    followToggle.setEnabled (proToolsLink && ! linkUnanswered);
    followToggle.onClick = [this]
    {
        if (onFollow)
            onFollow (followToggle.getToggleState());
    };
    addChildComponent (followToggle);
    followToggle.setVisible (proToolsHost);

    tooltipsToggle.setButtonText (text::tooltips);
    tooltipsToggle.setToggleState (showTooltips, juce::dontSendNotification);
    tooltipsToggle.onClick = [this]
    {
        if (onTooltips)
            onTooltips (tooltipsToggle.getToggleState());
    };
    addAndMakeVisible (tooltipsToggle);
}

void SettingsDrawer::setUpOutput()
{
    styleText (outputHeading, text::outputHeading, Theme::mono (10.0f, true).withExtraKerningFactor (0.22f),
               Theme::accent);
    styleText (outputNote, text::outputNote, Theme::sans (11.0f, false), Theme::muted);
    addAndMakeVisible (outputHeading);
    addAndMakeVisible (outputNote);
    addAndMakeVisible (devices);

    closeButton.onClick = [this]
    {
        if (onClose)
            onClose();
    };
    addAndMakeVisible (closeButton);
}

//==============================================================================
void SettingsDrawer::showScratch (const juce::File& folder)
{
    // A default-constructed File means no chosen folder, so the line reads "next to the session"
    // and SESSION hides.
    const bool chosen = folder != juce::File();
    cacheLabel.setText (chosen ? text::cacheIn + folder.getFullPathName() : juce::String (text::cacheNextToSession),
                        juce::dontSendNotification);
    sessionButton.setVisible (chosen);
    // Called because SESSION's visibility changes the cache label's width, 408 with the button and
    // 504 without.
    resized();   // the cache line's width follows SESSION
}

void SettingsDrawer::chooseFolder()
{
    // Owned by its completion callback, and released by a posted message once
    // that callback has run: JUCE still runs inside the chooser when it calls
    // the callback, so the chooser must not go from in there.
    auto chooser = std::make_shared<juce::FileChooser> (text::chooserTitle, juce::File(), "*", true, false, this);
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                          [chooser, drawer = SafePointer<SettingsDrawer> (this)] (const juce::FileChooser& done)
                          {
                              folderChosen (drawer, done.getResult());
                              // The posted lambda holds the last copy of the shared pointer; once
                              // it has run and been destroyed on a later message, the chooser is
                              // deleted outside its own callback.
                              juce::MessageManager::callAsync ([chooser] {});
                          });
}

void SettingsDrawer::folderChosen (SafePointer<SettingsDrawer> drawer, const juce::File& result)
{
    // Cancelling yields an empty File, and a path that is not an existing directory is ignored, so
    // the owner only ever hears of usable folders.
    if (drawer == nullptr || result == juce::File() || ! result.isDirectory())
        return;
    drawer->showScratch (result);
    if (drawer->onCacheFolder)
        drawer->onCacheFolder (result);
}

void SettingsDrawer::rollsChanged()
{
    // Both ids must be in 1 to 6 before valueOf may index rollChoices; one empty box sends
    // nothing.
    const auto valid = [] (int id) { return id >= 1 && id <= (int) rollChoices.size(); };
    if (valid (preRollBox.getSelectedId()) && valid (postRollBox.getSelectedId()) && onRolls)
        onRolls (valueOf (preRollBox, rollChoices), valueOf (postRollBox, rollChoices));
}

juce::String SettingsDrawer::ceilingText (float dBTP)
{
    // One decimal of the magnitude with a separate true minus glyph: -0.5 gives "−0.5 dBTP", 0.0
    // gives "0.0 dBTP" with no sign.
    const juce::String magnitude (std::abs (dBTP), 1);
    return (dBTP < 0.0f ? glyphText (glyph::minus) : juce::String()) + magnitude + " dBTP";
}

juce::String SettingsDrawer::rollText (float seconds)
{
    // Fractions keep two decimals and whole seconds none: 0.5 gives "0.50 s", 4.0 gives "4 s".
    return juce::String (seconds, seconds < 1.0f ? 2 : 0) + " s";
}

//==============================================================================
void SettingsDrawer::mouseDown (const juce::MouseEvent& e)
{
    // Only presses on the drawer's own area arrive here, since clicks on a child control go to
    // that child; anything outside the panel closes.
    if (! panelBounds().contains (e.getPosition()) && onClose)
        onClose();
}

int SettingsDrawer::panelHeight() const
{
    // Example: on a host whose link went unanswered, 422 + 24 + 30 = 476.
    return basePanelHeight + (linkToggle.isVisible() ? switchRow : 0) + (linkNote.isVisible() ? noteRow : 0);
}

juce::Rectangle<int> SettingsDrawer::panelBounds() const
{
    const int height = panelHeight();
    // Centred by halving the spare room: a 1000 x 600 drawer with the base height puts the panel
    // at (180, 89).
    return { (getWidth() - panelWidth) / 2, (getHeight() - height) / 2, panelWidth, height };
}

void SettingsDrawer::paint (juce::Graphics& g)
{
    g.fillAll (Theme::overlay.withAlpha (0.88f));
    const auto panel = panelBounds().toFloat();
    g.setColour (Theme::panel);
    g.fillRoundedRectangle (panel, 10.0f);
    g.setColour (Theme::line);
    // The half-pixel shift and one-pixel shrink place the 1-pixel border on pixel centres inside
    // the filled panel.
    g.drawRoundedRectangle (panel.translated (0.5f, 0.5f).withWidth (panelWidth - 1.0f).withHeight (panel.getHeight() - 1.0f),
                            10.0f, 1.0f);
}

void SettingsDrawer::resized()
{
    const auto panel = panelBounds();
    const auto place = [&panel] (juce::Component& c, int x, int y, int w, int h)
    {
        c.setBounds (panel.getX() + x, panel.getY() + y, w, h);
    };

    place (tooltipsToggle, 20, 20, 600, 24);
    // y tracks the first free row below the optional link, follow and note rows; every later row
    // is placed relative to it.
    int y = rowStart;
    if (linkToggle.isVisible())
    {
        place (linkToggle, 20, y, 600, 24);
        y += switchRow;
    }
    if (followToggle.isVisible())
    {
        place (followToggle, 44, y, 576, 24);
        y += switchRow;
    }
    if (linkNote.isVisible())
    {
        place (linkNote, 44, y, 576, 30);
        y += noteRow;
    }

    place (ceilingLabel, 20, y + 2, 460, 24);
    place (ceilingBox, 480, y + 2, 140, 24);
    place (rollLabel, 20, y + 30, 414, 24);
    place (preRollBox, 434, y + 30, 90, 24);
    place (postRollBox, 530, y + 30, 90, 24);
    // The label stops 6 pixels before the next button: at 428 before SESSION at 434, or at 524
    // before CHOOSE at 530.
    place (cacheLabel, 20, y + 58, sessionButton.isVisible() ? 408 : 504, 24);
    if (sessionButton.isVisible())
        place (sessionButton, 434, y + 58, 90, 24);
    place (chooseButton, 530, y + 58, 90, 24);
    place (outputHeading, 20, y + 96, 600, 18);
    place (outputNote, 20, y + 114, 600, 20);
    // The selector gets what remains above the bottom 194 pixels: with no link rows, 422 - 44 -
    // 194 = 184 high.
    place (devices, 20, y + 142, 600, panel.getHeight() - y - bottomRows);
    // CLOSE is anchored to the panel's bottom edge, not to y, so it stays in the same corner
    // whatever rows are shown.
    place (closeButton, 536, panel.getHeight() - 44, 84, 24);
}

} // namespace kvr
