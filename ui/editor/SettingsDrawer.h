#pragma once

// The editor's settings panel: a dimmed overlay with a centred panel that
// holds the tooltip, Pro Tools link and follow switches, the true-peak
// ceiling, the loop's pre- and post-roll, the cache folder for long captures
// and the plug-in's own audio output device.
//
// It keeps no state beyond its controls. Its owner (MainView::showSettings)
// builds it from the preferences and passes one callback per setting; each
// callback stores the preference and applies the change at once, so closing
// the drawer saves nothing more. The device selector works directly on the
// player's device manager, which the drawer never owns: a device chosen here
// reaches the player at once, and the player stores it. JUCE's selector fits
// its own height to what it shows, within the room the panel leaves it.
//
// Closing. CLOSE and a press outside the panel call onClose; the owner
// deletes the drawer later, never from inside one of its own handlers.
//
// The folder chooser outlives the drawer if need be: it is owned by its own
// completion callback, which holds only a safe pointer to the drawer and
// touches nothing once the drawer is gone.
//
// Message thread only.

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cmath>
#include <functional>

namespace kvr
{

class SettingsDrawer : public juce::Component
{
public:
    /** The ceiling's choices in dBTP and the rolls' in seconds; the item id
        of choice i is i + 1. */
    static constexpr std::array<float, 4> ceilingChoices { -2.0f, -1.0f, -0.5f, 0.0f };
    static constexpr std::array<float, 6> rollChoices { 0.0f, 0.25f, 0.5f, 1.0f, 2.0f, 4.0f };

    /** The panel's width, and its height without the link rows. */
    static constexpr int panelWidth = 640;
    static constexpr int basePanelHeight = 422;

    /** Builds the controls from the values given; selecting the stored items
        sends nothing. proToolsHost shows the link and follow switches;
        linkUnanswered disables them and shows the note that Pro Tools did not
        answer. */
    SettingsDrawer (juce::AudioDeviceManager& playerDevices,
                    bool showTooltips, std::function<void (bool)> onTooltips,
                    bool proToolsHost, bool proToolsLink, bool linkUnanswered, std::function<void (bool)> onLink,
                    bool followProTools, std::function<void (bool)> onFollow,
                    float ceilingDb, std::function<void (float)> onCeiling,
                    float preRoll, float postRoll, std::function<void (float, float)> onRolls,
                    juce::File cacheFolder, std::function<void (const juce::File&)> onCacheFolder,
                    std::function<void()> onClose);
    ~SettingsDrawer() override;

    /** The cache line for a chosen folder, or for none (next to the Pro Tools
        session); SESSION is shown only while a folder is chosen. */
    void showScratch (const juce::File& folder);

    /** A press outside the panel calls onClose; inside, nothing. */
    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    /** 422, plus 24 with the link switch shown, plus 30 with the note. */
    int panelHeight() const;
    /** The panel, centred (offsets halved toward zero); paint, resized and
        mouseDown share it. */
    juce::Rectangle<int> panelBounds() const;

    /** The item id whose choice lies within 0.01 of value, else fallbackId. */
    template <size_t n>
    static int itemFor (float value, const std::array<float, n>& choices, int fallbackId);
    /** The items' texts: "−2.0 dBTP" (a true minus sign), "0.25 s", "1 s". */
    static juce::String ceilingText (float dBTP);
    static juce::String rollText (float seconds);

    /** The folder chooser's end: with the drawer still there and an existing
        folder chosen, the cache line shows it and onCacheFolder gets it; a
        cancelled chooser (an empty file), anything that is not an existing
        folder, or a drawer deleted meanwhile change nothing. */
    static void folderChosen (juce::Component::SafePointer<SettingsDrawer> drawer, const juce::File& result);

    //==========================================================================
    // Controls, in declaration order.

    juce::AudioDeviceSelectorComponent devices;
    juce::Label outputHeading;
    juce::Label outputNote;
    juce::ToggleButton tooltipsToggle;
    juce::ToggleButton linkToggle;
    juce::ToggleButton followToggle;
    juce::Label linkNote;
    juce::Label ceilingLabel;
    juce::Label rollLabel;
    juce::Label cacheLabel;
    juce::ComboBox ceilingBox;
    juce::ComboBox preRollBox;
    juce::ComboBox postRollBox;
    juce::TextButton closeButton;
    juce::TextButton chooseButton;
    juce::TextButton sessionButton;

    std::function<void (bool)> onTooltips, onLink, onFollow;
    std::function<void (float)> onCeiling;
    std::function<void (float, float)> onRolls;
    std::function<void (const juce::File&)> onCacheFolder;
    std::function<void()> onClose;

private:
    void setUpCacheRow (const juce::File& cacheFolder);
    void setUpChoices (float ceilingDb, float preRoll, float postRoll);
    void setUpSwitches (bool showTooltips, bool proToolsHost, bool proToolsLink, bool linkUnanswered,
                        bool followProTools);
    void setUpOutput();
    void chooseFolder();
    void rollsChanged();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsDrawer)
};

template <size_t n>
int SettingsDrawer::itemFor (float value, const std::array<float, n>& choices, int fallbackId)
{
    for (size_t i = 0; i < n; ++i)
        if (std::abs (value - choices[i]) <= 0.01f)
            return (int) i + 1;
    return fallbackId;
}

} // namespace kvr
