// The settings drawer as the editor opens and closes it: built from the
// stored preferences, each switch and choice stored and applied at once, and
// the posted close that touches only the drawer it was asked for, and nothing
// once the editor is gone.

#include "engine/capture/Scratch.h"
#include "tests/editor/EditorRig.h"
#include "tests/views/support/ViewTesting.h"

#include <gtest/gtest.h>

namespace kvr::test
{
namespace
{
namespace vt = viewtest;

// Delivers every message posted so far: a marker posted now runs after them.
void deliverPosted()
{
    // callAsync posts to the end of the queue, so the marker runs only after everything posted
    // before it. reached lives on this stack, and the loop only ends once the marker has run, so
    // it never leaves while the marker is still queued.
    bool reached = false;
    juce::MessageManager::callAsync ([&reached] { reached = true; });
    while (! reached)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}

void clickCentre (juce::Component& c)
{
    vt::click (c, c.getLocalBounds().getCentre().toFloat());
}

TEST (EditorSettings, TheButtonOpensAndClosesTheDrawerOverAllButTheHeader)
{
    EditorRig rig;
    auto& editor = rig.open();
    ASSERT_EQ (editor.settingsDrawer, nullptr);

    clickCentre (editor.settingsButton);
    ASSERT_NE (editor.settingsDrawer, nullptr);
    EXPECT_EQ (editor.settingsDrawer->getParentComponent(), &editor);
    EXPECT_TRUE (editor.settingsDrawer->isVisible());
    // The drawer starts at y 44, below the header, and covers the rest of the editor: 780 - 44 =
    // 736.
    EXPECT_EQ (editor.settingsDrawer->getBounds(), juce::Rectangle<int> (0, 44, 1120, 736));
    const int drawerIndex = editor.getIndexOfChildComponent (editor.settingsDrawer.get());
    // Children after the drawer in z order are drawn in front of it, so each of them must be kept
    // on top.
    for (int i = drawerIndex + 1; i < editor.getNumChildComponents(); ++i)
        EXPECT_TRUE (editor.getChildComponent (i)->isAlwaysOnTop())
            << "above every child but those kept on top (the corner resizer, the tooltip window)";

    editor.setSize (1300, 900);
    // Resized to 1300 by 900, the drawer follows: 900 - 44 = 856.
    EXPECT_EQ (editor.settingsDrawer->getBounds(), juce::Rectangle<int> (0, 44, 1300, 856));
    editor.setSize (1120, 780);
    vt::writeSnapshot (vt::render (editor), "editor", "settings_open");

    // A second click on the button closes the drawer and destroys it at once.
    clickCentre (editor.settingsButton);
    EXPECT_EQ (editor.settingsDrawer, nullptr);
}

TEST (EditorSettings, TheDrawerIsBuiltFromTheStoredPreferences)
{
    EditorRig rig;
    {
        // This Prefs object is gone before the editor opens, so the editor starts from what was
        // stored.
        Prefs stored;
        stored.setShowTooltips (false);
        stored.setProToolsLink (false);
        stored.setFollowProTools (false);
        stored.setTruePeakCeiling (-9.0);   // read as -6: no item, so -1.0
        stored.setPreRoll (8.0);            // read as 5: no item, so 0.50 s
        stored.setPostRoll (2.0);
    }
    auto& editor = rig.open();
    // proToolsHost is set before the drawer is built, so the drawer has the link rows; 446 is the
    // height with them and no note.
    editor.proToolsHost = true;
    editor.showSettings (true);
    auto& d = *editor.settingsDrawer;
    EXPECT_FALSE (d.tooltipsToggle.getToggleState());
    EXPECT_FALSE (d.linkToggle.getToggleState());
    EXPECT_FALSE (d.followToggle.getToggleState());
    EXPECT_FALSE (d.followToggle.isEnabled());
    // -6 matches no ceiling item, giving -1.0 (id 2). A pre-roll of 5 s falls back to 0.50 s (id
    // 3). A post-roll of 2 s is id 5.
    EXPECT_EQ (d.ceilingBox.getSelectedId(), 2);
    EXPECT_EQ (d.preRollBox.getSelectedId(), 3);
    EXPECT_EQ (d.postRollBox.getSelectedId(), 5);
    EXPECT_EQ (d.panelHeight(), 446);
}

TEST (EditorSettings, HeightsFollowTheHostAndTheLinksAnswer)
{
    struct Case
    {
        const char* what;
        bool host;
        int linkState;
        int height;
    };
    const Case cases[] = {
        { "outside Pro Tools", false, 0, 422 },
        { "in Pro Tools, no answer yet", true, 0, 446 },
        { "in Pro Tools, answered", true, 1, 446 },
        { "in Pro Tools, did not answer", true, 2, 476 },
    };
    EditorRig rig;
    auto& editor = rig.open();
    for (const auto& c : cases)
    {
        // showSettings(true) on an open drawer builds a new one, so each case's drawer is made
        // from its own host flag and linkState.
        editor.proToolsHost = c.host;
        editor.linkState = c.linkState;
        editor.showSettings (true);
        EXPECT_EQ (editor.settingsDrawer->panelHeight(), c.height) << c.what;
        // linkState 2, the link that did not answer, adds the note only while the host flag is on.
        EXPECT_EQ (editor.settingsDrawer->linkNote.isVisible(), c.linkState == 2 && c.host) << c.what;
    }
}

TEST (EditorSettings, EachChoiceIsStoredAndAppliedAtOnce)
{
    EditorRig rig;
    auto& editor = rig.open();
    editor.proToolsHost = true;
    editor.showSettings (true);
    auto& d = *editor.settingsDrawer;
    // A fresh Prefs reads what the drawer's callbacks stored.
    Prefs prefs;

    ASSERT_NE (editor.tooltipWindow, nullptr);
    // Tooltips off destroys the editor's tooltip window, and tooltips on creates it again.
    clickCentre (d.tooltipsToggle);
    EXPECT_FALSE (prefs.showTooltips());
    EXPECT_EQ (editor.tooltipWindow, nullptr);
    clickCentre (d.tooltipsToggle);
    EXPECT_TRUE (prefs.showTooltips());
    EXPECT_NE (editor.tooltipWindow, nullptr);

    clickCentre (d.followToggle);
    EXPECT_FALSE (prefs.followProTools());

    // Ceiling id 3 is -0.5. It is stored and given to the session's click settings in the same
    // call.
    d.ceilingBox.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (prefs.truePeakCeiling(), -0.5f);
    EXPECT_FLOAT_EQ (rig.session.clickSettings().truePeakCeilingDb, -0.5f);

    // Roll ids 5 and 1 are 2 s and 0 s.
    d.preRollBox.setSelectedId (5, juce::sendNotificationSync);
    d.postRollBox.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (prefs.preRoll(), 2.0f);
    EXPECT_FLOAT_EQ (prefs.postRoll(), 0.0f);
}

TEST (EditorSettings, TheCacheFolderGoesToThePreferencesTheCacheAndTheStatusLine)
{
    EditorRig rig;
    auto& editor = rig.open();
    const juce::File folder = rig.home.base().getChildFile ("long captures");
    ASSERT_TRUE (folder.createDirectory());

    editor.showSettings (true);
    // The chooser's end is called directly with an existing folder. The folder reaches the
    // preferences, the cache root and the status line.
    SettingsDrawer::folderChosen (editor.settingsDrawer.get(), folder);
    Prefs prefs;
    EXPECT_EQ (prefs.scratchFolder(), folder);
    EXPECT_EQ (Scratch::chosenRoot(), folder);
    EXPECT_EQ (editor.statusLabel.getText(), "Cache files go to " + folder.getFullPathName() + ".");

    // Opened again, the drawer shows the folder with SESSION beside it.
    editor.showSettings (true);
    auto& d = *editor.settingsDrawer;
    ASSERT_TRUE (d.sessionButton.isVisible());
    // SESSION sets all three back to an empty File and gives the label its full width of 504
    // again.
    clickCentre (d.sessionButton);
    EXPECT_EQ (prefs.scratchFolder(), juce::File());
    EXPECT_EQ (Scratch::chosenRoot(), juce::File());
    EXPECT_EQ (editor.statusLabel.getText(), "Cache files go next to the Pro Tools session again.");
    EXPECT_FALSE (d.sessionButton.isVisible());
    EXPECT_EQ (d.cacheLabel.getWidth(), 504);
}

TEST (EditorSettings, CloseAndAnOutsidePressCloseThroughAPostedMessage)
{
    EditorRig rig;
    auto& editor = rig.open();

    editor.showSettings (true);
    // The close button only posts the close, so the drawer survives the click.
    clickCentre (editor.settingsDrawer->closeButton);
    EXPECT_NE (editor.settingsDrawer, nullptr) << "not from inside the button's own handler";
    deliverPosted();
    EXPECT_EQ (editor.settingsDrawer, nullptr);

    editor.showSettings (true);
    // (5, 5) lies left of the panel, which is centred 240 pixels in, so this press is outside it.
    vt::click (*editor.settingsDrawer, { 5.0f, 5.0f });
    EXPECT_NE (editor.settingsDrawer, nullptr);
    deliverPosted();
    EXPECT_EQ (editor.settingsDrawer, nullptr);
}

TEST (EditorSettings, APostedCloseLeavesADrawerOpenedSinceAlone)
{
    EditorRig rig;
    auto& editor = rig.open();

    editor.showSettings (true);
    clickCentre (editor.settingsDrawer->closeButton);
    editor.showSettings (false);   // Escape, or the settings button
    editor.showSettings (true);    // and opened again before the close arrives
    auto* reopened = editor.settingsDrawer.get();
    deliverPosted();
    // The posted close belongs to the first drawer, so the reopened one stays.
    EXPECT_EQ (editor.settingsDrawer.get(), reopened);

    // A drawer replaced while open is not closed by its predecessor's close.
    clickCentre (editor.settingsDrawer->closeButton);
    editor.showSettings (true);
    auto* replacement = editor.settingsDrawer.get();
    deliverPosted();
    EXPECT_EQ (editor.settingsDrawer.get(), replacement);
}

TEST (EditorSettings, APostedCloseAfterTheEditorWentDoesNothing)
{
    EditorRig rig;
    auto& editor = rig.open();
    editor.showSettings (true);
    // Two closes are posted, one by the button and one by an outside press, and both are still
    // queued when the editor closes.
    clickCentre (editor.settingsDrawer->closeButton);
    vt::click (*editor.settingsDrawer, { 5.0f, 5.0f });
    rig.close();
    deliverPosted();   // the sanitizer builds see any touch of the gone editor
    SUCCEED();
}

TEST (EditorSettings, EscapeClosesTheDrawerAtOnce)
{
    EditorRig rig;
    auto& editor = rig.open();
    editor.showSettings (true);
    // Escape is handled and closes the drawer at once, with nothing posted. With no drawer open it
    // is not handled, and keyPressed returns false.
    EXPECT_TRUE (editor.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    EXPECT_EQ (editor.settingsDrawer, nullptr);
    EXPECT_FALSE (editor.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
}

} // namespace
} // namespace kvr::test
