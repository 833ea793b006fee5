// The settings drawer on its own: the items a stored value selects, the
// panel's rows inside and outside Pro Tools, the switches, the cache row, the
// folder chooser's end and the ways it asks to close. The drawer as the
// editor opens and closes it is in SettingsTest.cpp.

#include "tests/editor/EditorRig.h"
#include "tests/views/support/ViewTesting.h"
#include "ui/editor/SettingsDrawer.h"
#include "ui/look/Text.h"
#include "ui/player/NullAudioDevice.h"
#include "ui/player/PlayerDevices.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kvr::test
{
namespace
{
namespace vt = viewtest;

// The player's device manager on the null device, stepped so that no clock
// thread runs: what the drawer's device selector works on.
class NullDevices
{
public:
    // Stepping is on only while the default device is opened. That device runs no clock thread,
    // and devices made later are not affected.
    NullDevices()
    {
        NullAudioDevice::stepNewDevices (true);
        devices.initialiseWithDefaultDevices (0, 2);
        NullAudioDevice::stepNewDevices (false);
    }
    // Members are destroyed in reverse order, so devices goes before nullDevice restores the
    // environment.
    ~NullDevices() { devices.closeAudioDevice(); }

    // Declared before devices, so the variable is set while devices is built and stays set until
    // after it is destroyed.
    EnvSetting nullDevice { "KVR_AUDIO_DEVICE", "null" };
    PlayerDevices devices;
};

// What the callbacks received.
struct Calls
{
    // Each callback appends its arguments, so the tests compare whole sequences in call order.
    std::vector<bool> tooltips, link, follow;
    std::vector<float> ceiling;
    std::vector<std::pair<float, float>> rolls;
    std::vector<juce::File> folders;
    int closes = 0;
};

struct Stored
{
    bool tooltips = true;
    bool host = true, link = true, unanswered = false, follow = true;
    float ceiling = -1.0f, preRoll = 0.5f, postRoll = 0.5f;
    juce::File folder;
};

class SettingsDrawerTest : public ::testing::Test
{
protected:
    // Each callback records into calls. The bounds are those the editor gives the drawer below its
    // 44 pixel header, so the 640 pixel panel is centred at x = (1120 - 640) / 2 = 240.
    std::unique_ptr<SettingsDrawer> make (const Stored& s)
    {
        auto drawer = std::make_unique<SettingsDrawer> (
            devices.devices,
            s.tooltips, [this] (bool on) { calls.tooltips.push_back (on); },
            s.host, s.link, s.unanswered, [this] (bool on) { calls.link.push_back (on); },
            s.follow, [this] (bool on) { calls.follow.push_back (on); },
            s.ceiling, [this] (float dB) { calls.ceiling.push_back (dB); },
            s.preRoll, s.postRoll, [this] (float pre, float post) { calls.rolls.emplace_back (pre, post); },
            s.folder, [this] (const juce::File& f) { calls.folders.push_back (f); },
            [this] { ++calls.closes; });
        drawer->setBounds (0, 44, 1120, 736);
        return drawer;
    }

    // The child's bounds relative to the panel's top left corner.
    static juce::Rectangle<int> inPanel (const SettingsDrawer& d, const juce::Component& c)
    {
        // Subtracting the panel's origin lets the layout checks hold wherever the centred panel
        // lands.
        return c.getBounds() - d.panelBounds().getPosition();
    }

    TempHome home;
    NullDevices devices;
    Calls calls;
};

// Item ids count from 1: the ceilings -2.0, -1.0, -0.5 and 0.0 are 1 to 4, and the rolls 0, 0.25,
// 0.5, 1, 2 and 4 s are 1 to 6. A value within 0.01 of an item selects it, and others fall back to
// -1.0 or 0.50 s. So 0.004 s picks 1, -0.505 picks 3 and 3 s picks 3.
TEST_F (SettingsDrawerTest, StoredValuesSelectTheirItems)
{
    struct Case
    {
        const char* what;
        float ceiling, preRoll, postRoll;
        int ceilingId, preId, postId;
    };
    const Case cases[] = {
        { "-0.7 matches no choice: -1.0", -0.7f, 0.5f, 0.5f, 2, 3, 3 },
        { "-0.505 lies within 0.01 of -0.5", -0.505f, 0.5f, 0.5f, 3, 3, 3 },
        { "-6 matches no choice: -1.0", -6.0f, 0.5f, 0.5f, 2, 3, 3 },
        { "3 s matches no roll: 0.50 s", -1.0f, 3.0f, 2.0f, 2, 3, 5 },
        { "0.004 s is 0 s", -2.0f, 0.004f, 4.0f, 1, 1, 6 },
        { "0.255 s is 0.25 s", 0.0f, 0.255f, 1.0f, 4, 2, 4 },
    };
    for (const auto& c : cases)
    {
        Stored s;
        s.ceiling = c.ceiling;
        s.preRoll = c.preRoll;
        s.postRoll = c.postRoll;
        const auto drawer = make (s);
        EXPECT_EQ (drawer->ceilingBox.getSelectedId(), c.ceilingId) << c.what;
        EXPECT_EQ (drawer->preRollBox.getSelectedId(), c.preId) << c.what;
        EXPECT_EQ (drawer->postRollBox.getSelectedId(), c.postId) << c.what;
    }
    // Building the drawer from stored values reports nothing back.
    EXPECT_TRUE (calls.ceiling.empty() && calls.rolls.empty()) << "selecting the stored items sends nothing";
}

TEST_F (SettingsDrawerTest, ItemsReadWithATrueMinusAndTheirDecimals)
{
    const auto drawer = make ({});
    const juce::String minus = utf8 ("\xe2\x88\x92");
    const juce::StringArray ceilings { minus + "2.0 dBTP", minus + "1.0 dBTP", minus + "0.5 dBTP", "0.0 dBTP" };
    const juce::StringArray rolls { "0.00 s", "0.25 s", "0.50 s", "1 s", "2 s", "4 s" };
    ASSERT_EQ (drawer->ceilingBox.getNumItems(), ceilings.size());
    for (int i = 0; i < ceilings.size(); ++i)
    {
        EXPECT_EQ (drawer->ceilingBox.getItemText (i), ceilings[i]);
        // Ids follow the item order, starting at 1.
        EXPECT_EQ (drawer->ceilingBox.getItemId (i), i + 1);
    }
    for (auto* box : { &drawer->preRollBox, &drawer->postRollBox })
    {
        ASSERT_EQ (box->getNumItems(), rolls.size());
        for (int i = 0; i < rolls.size(); ++i)
            EXPECT_EQ (box->getItemText (i), rolls[i]);
    }
    EXPECT_EQ (drawer->ceilingBox.getItemText (0)[0], (juce::juce_wchar) 0x2212) << "a minus sign, not a hyphen";
}

// Ceiling id 1 sends -2.0. Pre id 6 sends (4, 0.5), with post still at its default. Post id 2
// sends (4, 0.25), so a roll choice sends both values together. Id 0 clears the box and sends
// nothing.
TEST_F (SettingsDrawerTest, ChoicesAreSentAsTheirValues)
{
    const auto drawer = make ({});
    drawer->ceilingBox.setSelectedId (1, juce::sendNotificationSync);
    drawer->preRollBox.setSelectedId (6, juce::sendNotificationSync);
    drawer->postRollBox.setSelectedId (2, juce::sendNotificationSync);
    drawer->ceilingBox.setSelectedId (0, juce::sendNotificationSync);   // nothing selected sends nothing
    drawer->postRollBox.setSelectedId (0, juce::sendNotificationSync);

    EXPECT_EQ (calls.ceiling, (std::vector<float> { -2.0f }));
    const std::vector<std::pair<float, float>> rolls { { 4.0f, 0.5f }, { 4.0f, 0.25f } };
    EXPECT_EQ (calls.rolls, rolls);
}

// Panel heights are 422 with the host flag off, 446 with it on, and 476 with the note as well. The
// ceiling row moves from 46 to 94 for the two switch rows of 24, then to 124 for the 30 pixel
// note. The panel is centred, e.g. y = (736 - 446) / 2 = 145.
TEST_F (SettingsDrawerTest, PanelRowsInAndOutsideProTools)
{
    struct Case
    {
        const char* what;
        bool host, unanswered;
        int height;
        bool linkShown, noteShown;
        int ceilingY;   // the ceiling row's top in the panel
    };
    const Case cases[] = {
        { "outside Pro Tools", false, false, 422, false, false, 46 },
        { "in Pro Tools", true, false, 446, true, false, 94 },
        { "in Pro Tools, link unanswered", true, true, 476, true, true, 124 },
        { "outside Pro Tools, unanswered: still hidden", false, true, 422, false, false, 46 },
    };
    for (const auto& c : cases)
    {
        Stored s;
        s.host = c.host;
        s.unanswered = c.unanswered;
        const auto d = make (s);
        EXPECT_EQ (d->panelHeight(), c.height) << c.what;
        EXPECT_EQ (d->panelBounds(), juce::Rectangle<int> (240, (736 - c.height) / 2, 640, c.height)) << c.what;
        EXPECT_EQ (d->linkToggle.isVisible(), c.linkShown) << c.what;
        EXPECT_EQ (d->followToggle.isVisible(), c.linkShown) << c.what;
        EXPECT_EQ (d->linkNote.isVisible(), c.noteShown) << c.what;
        EXPECT_TRUE (d->tooltipsToggle.isVisible()) << c.what;

        // With y two above the ceiling row, the rows below start at y + 2, y + 30 and y + 58, each
        // 28 apart.
        const int y = c.ceilingY - 2;
        EXPECT_EQ (inPanel (*d, d->tooltipsToggle), juce::Rectangle<int> (20, 20, 600, 24)) << c.what;
        if (c.linkShown)
        {
            EXPECT_EQ (inPanel (*d, d->linkToggle), juce::Rectangle<int> (20, 44, 600, 24)) << c.what;
            EXPECT_EQ (inPanel (*d, d->followToggle), juce::Rectangle<int> (44, 68, 576, 24)) << c.what;
        }
        if (c.noteShown)
        {
            EXPECT_EQ (inPanel (*d, d->linkNote), juce::Rectangle<int> (44, 92, 576, 30)) << c.what;
        }
        EXPECT_EQ (inPanel (*d, d->ceilingLabel), juce::Rectangle<int> (20, y + 2, 460, 24)) << c.what;
        EXPECT_EQ (inPanel (*d, d->ceilingBox), juce::Rectangle<int> (480, y + 2, 140, 24)) << c.what;
        EXPECT_EQ (inPanel (*d, d->rollLabel), juce::Rectangle<int> (20, y + 30, 414, 24)) << c.what;
        EXPECT_EQ (inPanel (*d, d->preRollBox), juce::Rectangle<int> (434, y + 30, 90, 24)) << c.what;
        EXPECT_EQ (inPanel (*d, d->postRollBox), juce::Rectangle<int> (530, y + 30, 90, 24)) << c.what;
        EXPECT_EQ (inPanel (*d, d->cacheLabel), juce::Rectangle<int> (20, y + 58, 504, 24)) << c.what;
        EXPECT_EQ (inPanel (*d, d->chooseButton), juce::Rectangle<int> (530, y + 58, 90, 24)) << c.what;
        EXPECT_EQ (inPanel (*d, d->outputHeading), juce::Rectangle<int> (20, y + 96, 600, 18)) << c.what;
        EXPECT_EQ (inPanel (*d, d->outputNote), juce::Rectangle<int> (20, y + 114, 600, 20)) << c.what;
        // JUCE's device selector then fits its height to what it shows.
        const auto devices = inPanel (*d, d->devices);
        // Only the selector's top, left and width are fixed; its height is only checked to fit.
        EXPECT_EQ (devices.withHeight (0), juce::Rectangle<int> (20, y + 142, 600, 0)) << c.what;
        EXPECT_GT (devices.getHeight(), 0) << c.what;
        // The bound keeps the selector's bottom at least 52 above the panel's bottom, since y +
        // 142 + height <= panel height - 52. That leaves 8 pixels above the CLOSE button at panel
        // height - 44.
        EXPECT_LE (devices.getHeight(), c.height - y - 194) << c.what;
        EXPECT_EQ (inPanel (*d, d->closeButton), juce::Rectangle<int> (536, c.height - 44, 84, 24)) << c.what;

        // The snapshot's name is the case text with its spaces, commas and colons turned into
        // underscores.
        vt::writeSnapshot (vt::render (*d), "drawer", juce::String (c.what).replaceCharacters (" ,:", "___"));
    }
}

// Rendered over black. Outside the panel only the overlay at 0.88 alpha shows. Inside, the panel
// colour lies over it, and along the top edge the line colour lies over both.
TEST_F (SettingsDrawerTest, PaintDimsAroundAPanelWithAHairline)
{
    const auto d = make ({});
    const auto shot = vt::render (*d, 1, juce::Colours::black);
    const auto panel = d->panelBounds().toFloat();
    const auto dim = vt::blend (juce::Colours::black, { Theme::overlay.withAlpha (0.88f) });
    EXPECT_TRUE (vt::pixelIs (shot, 10.0f, 10.0f, dim));
    // Three pixels left of the panel's edge is still the dimmed surround.
    EXPECT_TRUE (vt::pixelIs (shot, panel.getX() - 3.0f, panel.getCentreY(), dim));
    // Inside the panel, away from every control: left of the CLOSE button.
    EXPECT_TRUE (vt::pixelIs (shot, panel.getX() + 100.0f, panel.getBottom() - 10.0f,
                              vt::blend (juce::Colours::black, { Theme::overlay.withAlpha (0.88f), Theme::panel })));
    // The hairline runs along the panel's top edge, half a pixel in.
    EXPECT_TRUE (vt::pixelIs (shot, panel.getCentreX(), panel.getY(),
                              vt::blend (juce::Colours::black, { Theme::overlay.withAlpha (0.88f), Theme::panel,
                                                                 Theme::line }),
                              3));
}

TEST_F (SettingsDrawerTest, FollowWaitsForTheLink)
{
    Stored s;
    s.link = false;
    const auto d = make (s);
    // With the link stored off, follow is shown, since the host flag defaults on, but it is
    // disabled.
    EXPECT_FALSE (d->linkToggle.getToggleState());
    EXPECT_TRUE (d->linkToggle.isEnabled());
    EXPECT_TRUE (d->followToggle.isVisible());
    EXPECT_FALSE (d->followToggle.isEnabled()) << "shown but disabled while the link is off";

    // A click flips the link on, reports true and enables follow with no further step.
    vt::click (d->linkToggle, d->linkToggle.getLocalBounds().getCentre().toFloat());
    EXPECT_TRUE (d->followToggle.isEnabled()) << "enabled at once";
    EXPECT_EQ (calls.link, (std::vector<bool> { true }));

    // Follow and tooltips were stored on, so each click reports false.
    vt::click (d->followToggle, d->followToggle.getLocalBounds().getCentre().toFloat());
    vt::click (d->tooltipsToggle, d->tooltipsToggle.getLocalBounds().getCentre().toFloat());
    EXPECT_EQ (calls.follow, (std::vector<bool> { false }));
    EXPECT_EQ (calls.tooltips, (std::vector<bool> { false }));

    vt::click (d->linkToggle, d->linkToggle.getLocalBounds().getCentre().toFloat());
    EXPECT_FALSE (d->followToggle.isEnabled());
    EXPECT_EQ (calls.link, (std::vector<bool> { true, false }));
}

TEST_F (SettingsDrawerTest, AnUnansweredLinkDisablesBothSwitches)
{
    Stored s;
    s.unanswered = true;
    // An unanswered link disables both switches but leaves their stored states showing.
    const auto d = make (s);
    EXPECT_FALSE (d->linkToggle.isEnabled());
    EXPECT_FALSE (d->followToggle.isEnabled());
    EXPECT_TRUE (d->linkToggle.getToggleState()) << "the stored choice still shows";
}

TEST_F (SettingsDrawerTest, SessionPutsCacheFilesNextToTheSessionAgain)
{
    // The folder is created first, because the chooser's end takes only an existing folder.
    const juce::File chosen = home.base().getChildFile ("captures");
    ASSERT_TRUE (chosen.createDirectory());
    Stored s;
    s.folder = chosen;
    const auto d = make (s);
    EXPECT_EQ (d->cacheLabel.getText(), "Cache files for long captures: " + chosen.getFullPathName());
    EXPECT_TRUE (d->sessionButton.isVisible());
    // The SESSION button takes room from the label. It is 408 wide, ending at 428, 6 before the
    // button at 434; hidden, it is 504 wide, ending 6 before CHOOSE at 530.
    EXPECT_EQ (inPanel (*d, d->cacheLabel).getWidth(), 408);
    // 150 is the cache row's top: with the host flag on by default the ceiling row sits at 94, so
    // y = 92 and y + 58 = 150.
    EXPECT_EQ (inPanel (*d, d->sessionButton), juce::Rectangle<int> (434, 150, 90, 24));
    vt::writeSnapshot (vt::render (*d), "drawer", "folder_chosen");

    vt::click (d->sessionButton, d->sessionButton.getLocalBounds().getCentre().toFloat());
    EXPECT_FALSE (d->sessionButton.isVisible());
    EXPECT_EQ (inPanel (*d, d->cacheLabel).getWidth(), 504);
    EXPECT_EQ (d->cacheLabel.getText(), "Cache files for long captures: next to the Pro Tools session");
    // SESSION reports an empty File, which the label shows as next to the session.
    EXPECT_EQ (calls.folders, (std::vector<juce::File> { juce::File() }));
}

TEST_F (SettingsDrawerTest, TheChoosersEndTakesOnlyAnExistingFolderForALiveDrawer)
{
    const juce::File folder = home.base().getChildFile ("cache here");
    ASSERT_TRUE (folder.createDirectory());
    const juce::File file = home.base().getChildFile ("a file");
    ASSERT_TRUE (file.replaceWithText ("x"));

    struct Case
    {
        const char* what;
        juce::File result;
        bool taken;
    };
    const Case cases[] = {
        { "cancelled", juce::File(), false },
        { "a file, not a folder", file, false },
        { "a folder that is not there", home.base().getChildFile ("gone"), false },
        { "an existing folder", folder, true },
    };
    for (const auto& c : cases)
    {
        // Reset so that each case counts only its own callbacks.
        calls = {};
        const auto d = make ({});
        // folderChosen is static and is given the drawer as a pointer; here it is called directly
        // with each result the chooser could end with.
        SettingsDrawer::folderChosen (d.get(), c.result);
        EXPECT_EQ (d->sessionButton.isVisible(), c.taken) << c.what;
        EXPECT_EQ (calls.folders.size(), c.taken ? 1u : 0u) << c.what;
        if (c.taken)
        {
            EXPECT_EQ (calls.folders[0], folder);
            EXPECT_EQ (d->cacheLabel.getText(), "Cache files for long captures: " + folder.getFullPathName());
        }
    }

    calls = {};
    auto d = make ({});
    // A SafePointer turns null when its component is deleted, so the late call finds no drawer and
    // reports nothing.
    juce::Component::SafePointer<SettingsDrawer> asked (d.get());
    d.reset();   // the drawer went while its chooser was open
    SettingsDrawer::folderChosen (asked, folder);
    EXPECT_TRUE (calls.folders.empty());
}

TEST_F (SettingsDrawerTest, CloseAndAPressOutsideThePanelAskToClose)
{
    const auto d = make ({});
    const auto panel = d->panelBounds().toFloat();

    // A press inside the panel, even 5 pixels from its corner, does not ask to close.
    vt::click (*d, panel.getCentre());   // inside, on no control
    vt::click (*d, { panel.getX() + 5.0f, panel.getBottom() - 5.0f });
    EXPECT_EQ (calls.closes, 0);

    // One pixel outside the panel, to the left or below, asks to close once per press.
    vt::click (*d, { panel.getX() - 1.0f, panel.getCentreY() });
    vt::click (*d, { panel.getCentreX(), panel.getBottom() + 1.0f });
    EXPECT_EQ (calls.closes, 2);

    vt::click (d->closeButton, d->closeButton.getLocalBounds().getCentre().toFloat());
    EXPECT_EQ (calls.closes, 3);
}

TEST_F (SettingsDrawerTest, APanelWiderThanTheDrawerIsCentredTowardZero)
{
    const auto d = make ({});
    // 601 by 401 is narrower and shorter than the 640 by 446 panel. (601 - 640) / 2 = -19.5 and
    // (401 - 446) / 2 = -22.5 become -19 and -22, as integer division truncates toward zero.
    d->setSize (601, 401);
    EXPECT_EQ (d->panelBounds(), juce::Rectangle<int> (-19, -22, 640, 446));
}

} // namespace
} // namespace kvr::test
