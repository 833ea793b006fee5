/*
 * Tests ChannelStrip, a row of buttons made from a ChannelLayout: "ALL" first, then one button per
 * channel name. selected holds a channel index, or -1 for ALL, and the lit button is selected + 1.
 * The tests check that setLayout and setSelected never call onChannel while clicks do, that a
 * selection survives a layout that still has its channel, and that layouts of one channel or none
 * hide the strip and delete its buttons. They also check button widths, spacing, the underline on
 * the chosen button, and snapshots.
 */
#include "tests/views/support/ViewTesting.h"
#include "ui/views/ChannelStrip.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
namespace vt = kvr::viewtest;
using kvr::ChannelLayout;
using kvr::ChannelStrip;

// Joins the buttons' texts with blanks so a whole layout compares as one string.
juce::String texts (const ChannelStrip& strip)
{
    juce::StringArray t;
    for (auto* b : strip.buttons)
        t.add (b->getButtonText());
    return t.joinIntoString (" ");
}

// The index of every button toggled on.
std::vector<int> lit (const ChannelStrip& strip)
{
    std::vector<int> on;
    for (int i = 0; i < strip.buttons.size(); ++i)
        if (strip.buttons[i]->getToggleState())
            on.push_back (i);
    return on;
}

// Fixture strip 600 by 24 px whose onChannel appends every reported channel.
struct Strip
{
    Strip()
    {
        strip.setBounds (0, 0, 600, 24);
        strip.onChannel = [this] (int c) { reported.push_back (c); };
    }

    void clickButton (int index)
    {
        auto& b = *strip.buttons[index];
        // Clicks the centre of the button, as a user would.
        vt::click (b, b.getLocalBounds().toFloat().getCentre());
    }

    ChannelStrip strip;
    std::vector<int> reported;
};

TEST (ChannelStrip, SixChannelsWithOneChosenThenStereo)
{
    Strip s;
    s.strip.setLayout (ChannelLayout::forHostCount (6));
    EXPECT_TRUE (s.strip.isVisible());
    EXPECT_EQ (texts (s.strip), "ALL L C R Ls Rs LFE");
    EXPECT_EQ (lit (s.strip), std::vector<int> { 0 });

    s.strip.setSelected (4);
    EXPECT_EQ (s.strip.selected, 4);
    // Channel 4 lights button 5, one place right of its index because ALL comes first.
    EXPECT_EQ (lit (s.strip), std::vector<int> { 5 });

    s.strip.setLayout (ChannelLayout::forHostCount (2));
    EXPECT_EQ (texts (s.strip), "ALL L R");
    EXPECT_EQ (s.strip.selected, -1) << "channel 4 is not in stereo";
    EXPECT_EQ (lit (s.strip), std::vector<int> { 0 });
    EXPECT_TRUE (s.reported.empty()) << "neither setSelected nor setLayout reports";
}

TEST (ChannelStrip, ChosenChannelSurvivesALayoutThatHasIt)
{
    Strip s;
    s.strip.setLayout (ChannelLayout::forHostCount (6));
    s.strip.setSelected (1);
    // The 8-channel layout still has channel 1, so the selection stays and button 2 stays lit.
    s.strip.setLayout (ChannelLayout::forCount (8));
    EXPECT_EQ (s.strip.selected, 1);
    EXPECT_EQ (lit (s.strip), std::vector<int> { 2 });
}

// With the same channel names under another layout name, the button objects are kept (the same
// pointer) and so are their tooltips, and layout.name stays "5.1".
TEST (ChannelStrip, SameNamesUnderAnotherLayoutNameKeepButtonsAndTooltips)
{
    Strip s;
    s.strip.setLayout ({ "5.1", { "L", "C", "R", "Ls", "Rs", "LFE" } });
    const auto* firstChannel = s.strip.buttons[1];
    s.strip.setLayout ({ "5.1 film", { "L", "C", "R", "Ls", "Rs", "LFE" } });
    EXPECT_EQ (s.strip.buttons[1], firstChannel);
    EXPECT_EQ (s.strip.layout.name, "5.1");
    EXPECT_EQ (s.strip.buttons[1]->getTooltip(), "Channel L of 5.1: map, lanes and playback follow it");
    EXPECT_EQ (s.strip.buttons[0]->getTooltip(),
               "All channels: the map is their mean, the lanes their envelope, playback a stereo mix of them");
}

TEST (ChannelStrip, OneChannelOrNoneHidesAndDeletesTheButtons)
{
    for (const auto& few : { ChannelLayout::forHostCount (1), ChannelLayout {} })
    {
        Strip s;
        s.strip.setLayout (ChannelLayout::forHostCount (6));
        s.strip.setSelected (3);
        // A SafePointer turns null once its component is deleted, which shows the button was
        // destroyed and not just hidden.
        juce::Component::SafePointer<juce::Component> button (s.strip.buttons[2]);
        s.strip.setLayout (few);
        EXPECT_FALSE (s.strip.isVisible()) << few.name;
        EXPECT_TRUE (s.strip.buttons.isEmpty());
        EXPECT_EQ (button.getComponent(), nullptr);
        EXPECT_EQ (s.strip.getNumChildComponents(), 0);
        EXPECT_EQ (s.strip.selected, 3) << "kept while hidden";

        // Back at six channels, the kept selection 3 lights button 4 again.
        s.strip.setLayout (ChannelLayout::forHostCount (6));
        EXPECT_TRUE (s.strip.isVisible());
        EXPECT_EQ (lit (s.strip), std::vector<int> { 4 });
    }
}

TEST (ChannelStrip, ChannelsOutsideTheLayoutChooseAll)
{
    Strip s;
    s.strip.setLayout (ChannelLayout::forHostCount (6));
    // Pairs of asked and chosen channel: any index outside 0 to 5 falls back to ALL (-1).
    const std::pair<int, int> cases[] = { { 5, 5 }, { 6, -1 }, { -2, -1 }, { 0, 0 }, { 99, -1 }, { -1, -1 } };
    for (const auto& [asked, chosen] : cases)
    {
        s.strip.setSelected (asked);
        EXPECT_EQ (s.strip.selected, chosen) << asked;
        EXPECT_EQ (lit (s.strip), std::vector<int> { chosen + 1 }) << asked;
    }
    EXPECT_TRUE (s.reported.empty());
}

TEST (ChannelStrip, ButtonWidthsAndPlaces)
{
    const std::pair<const char*, int> widths[] = {
        { "ALL", 44 }, { "L", 34 }, { "LFE", 36 }, { "ch10", 44 }, { "ch16", 44 }, { "", 34 }, { "ABCDEFG", 68 },
    };
    for (const auto& [text, width] : widths)
        EXPECT_EQ (ChannelStrip::buttonWidth (text), width) << text;

    Strip s;
    s.strip.setLayout ({ "odd", { "ALL", "L", "LFE" } });   // a channel named "ALL" is as wide as ALL
    std::vector<juce::Rectangle<int>> bounds;
    for (auto* b : s.strip.buttons)
        bounds.push_back (b->getBounds());
    // Buttons are placed left to right with 2 px gaps: 0 + 44 + 2 = 46, 46 + 44 + 2 = 92, 92 + 34
    // + 2 = 128.
    const std::vector<juce::Rectangle<int>> expected { { 0, 0, 44, 24 }, { 46, 0, 44, 24 }, { 92, 0, 34, 24 }, { 128, 0, 36, 24 } };
    EXPECT_EQ (bounds, expected);
}

TEST (ChannelStrip, ClicksChooseOnceAndReport)
{
    Strip s;
    s.strip.setLayout (ChannelLayout::forHostCount (6));
    for (auto* b : s.strip.buttons)
    {
        // Clicking does not toggle a button by itself, and each button carries the "word" property
        // that the underline check below relies on.
        EXPECT_FALSE (b->getClickingTogglesState());
        EXPECT_TRUE ((bool) b->getProperties()["word"]);
    }

    s.clickButton (3);   // R
    s.clickButton (3);   // the chosen one again: nothing
    s.clickButton (0);   // ALL
    // Button 3 reports channel 2 (button index minus one), the repeated click reports nothing, and
    // ALL reports -1.
    EXPECT_EQ (s.reported, (std::vector<int> { 2, -1 }));
    EXPECT_EQ (s.strip.selected, -1);
    EXPECT_EQ (lit (s.strip), std::vector<int> { 0 });

    s.strip.onChannel = nullptr;
    s.clickButton (6);   // LFE, with nobody listening
    EXPECT_EQ (s.strip.selected, 5);
    EXPECT_EQ (lit (s.strip), std::vector<int> { 6 });
}

// The chosen button carries the word style's underline; the others none.
void expectUnderlineOnlyUnder (const vt::Render& shot, const ChannelStrip& strip)
{
    for (int i = 0; i < strip.buttons.size(); ++i)
    {
        const auto b = strip.buttons[i]->getBounds().toFloat();
        // The pixel 2 px above the bottom centre of each button must be accentBright under button
        // selected + 1 and paper under every other button.
        const auto expected = i == strip.selected + 1 ? Theme::accentBright : Theme::paper;
        EXPECT_TRUE (vt::pixelIs (shot, b.getCentreX(), b.getBottom() - 2.0f, expected)) << "button " << i;
    }
}

TEST (ChannelStrip, Snapshots)
{
    struct Shot
    {
        const char* state;
        ChannelLayout layout;
        int chosen;
    };
    const Shot shots[] = {
        { "stereo", ChannelLayout::forHostCount (2), -1 },
        { "5.1", ChannelLayout::forHostCount (6), 1 },
        { "16-channels", ChannelLayout::forHostCount (16), 11 },
        { "generic-16", ChannelLayout::generic (16), 15 },
    };
    for (const auto& shot : shots)
    {
        Strip s;
        s.strip.setBounds (0, 0, 760, 24);
        s.strip.setLayout (shot.layout);
        s.strip.setSelected (shot.chosen);
        // One button per channel name plus ALL.
        ASSERT_EQ (s.strip.buttons.size(), shot.layout.channelNames.size() + 1);
        const auto last = s.strip.buttons.getLast()->getBounds();
        EXPECT_LE (last.getRight(), 760) << shot.state << ": every button fits the editor's width";

        const auto image = vt::render (s.strip, 2);
        expectUnderlineOnlyUnder (image, s.strip);
        for (auto* b : s.strip.buttons)
            EXPECT_GT (vt::inkCount (image, b->getBounds().toFloat().withTrimmedBottom (5.0f)), 0) << b->getButtonText();
        vt::writeSnapshot (image, "channel-strip", shot.state);
    }
}
} // namespace
