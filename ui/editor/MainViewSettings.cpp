// The settings drawer as the editor opens and closes it: built from the
// preferences, each of its callbacks storing one preference and applying it
// at once.

#include "ui/editor/MainView.h"

#include "engine/capture/Scratch.h"

#include <algorithm>

namespace kvr
{
namespace
{
    constexpr int headerHeight = 44;
} // namespace

void MainView::showSettings (bool open)
{
    if (! open)
    {
        settingsDrawer.reset();
        return;
    }

    const auto cacheFolderChosen = [this] (const juce::File& folder)
    {
        prefs.setScratchFolder (folder);
        Scratch::setChosenRoot (folder);
        setStatus (folder == juce::File() ? juce::String ("Cache files go next to the Pro Tools session again.")
                                          : "Cache files go to " + folder.getFullPathName() + ".");
    };

    auto drawer = std::make_unique<SettingsDrawer> (
        player.deviceManager,
        prefs.showTooltips(),
        [this] (bool on)
        {
            prefs.setShowTooltips (on);
            setTooltipsEnabled (on);
        },
        proToolsHost, prefs.proToolsLink(), linkState == 2,
        [this] (bool on) { setProToolsLink (on); },
        prefs.followProTools(), [this] (bool on) { prefs.setFollowProTools (on); },
        prefs.truePeakCeiling(),
        [this] (float dB)
        {
            prefs.setTruePeakCeiling ((double) dB);
            session.setTruePeakCeiling (dB);
        },
        prefs.preRoll(), prefs.postRoll(),
        [this] (float pre, float post)
        {
            prefs.setPreRoll ((double) pre);
            prefs.setPostRoll ((double) post);
        },
        prefs.scratchFolder(), cacheFolderChosen,
        nullptr);

    // The drawer is never deleted from inside its own button handler: the
    // close is posted. It carries the drawer it was asked for, so that it
    // cannot close one opened since, and the editor, so that it does nothing
    // once the editor is gone.
    drawer->onClose = [editor = SafePointer<MainView> (this), asked = SafePointer<SettingsDrawer> (drawer.get())]
    {
        juce::MessageManager::callAsync ([editor, asked]
        {
            if (editor != nullptr && asked != nullptr && editor->settingsDrawer.get() == asked.getComponent())
                editor->showSettings (false);
        });
    };

    settingsDrawer = std::move (drawer);
    addAndMakeVisible (*settingsDrawer);
    settingsDrawer->setBounds (0, headerHeight, getWidth(), std::max (0, getHeight() - headerHeight));
    settingsDrawer->toFront (true);
}

} // namespace kvr
