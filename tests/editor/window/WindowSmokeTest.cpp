// The editor as a real window on a (virtual) desktop: it opens at its size,
// paints, takes keys through its peer and closes cleanly.

#include "tests/editor/EditorRig.h"
#include "tests/editor/window/Display.h"
#include "ui/look/Theme.h"

#include <gtest/gtest.h>

namespace kvr::test
{
namespace
{

TEST (EditorWindow, OpensPaintsTakesKeysAndCloses)
{
    if (! haveDisplay())
        GTEST_SKIP() << "no Xvfb on this machine";

    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (2.0));
    rig.deliver();

    editor.addToDesktop (0);
    editor.setVisible (true);
    auto* peer = editor.getPeer();
    ASSERT_NE (peer, nullptr);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    editor.grabKeyboardFocus();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    EXPECT_EQ (editor.getWidth(), 1120);
    EXPECT_EQ (editor.getHeight(), 780);
    EXPECT_EQ (editor.modeTitle.getText(), "CHECK");

    // A key pressed in the window reaches the editor through its peer.
    if (editor.hasKeyboardFocus (true))
    {
        EXPECT_TRUE (peer->handleKeyPress (juce::KeyPress ('3', {}, '3')));
        EXPECT_EQ (rig.session.monitorSource.load(), 2);
    }
    else
    {
        ADD_FAILURE() << "the editor did not take the keyboard focus";
    }

    const auto shot = editor.createComponentSnapshot (editor.getLocalBounds());
    EXPECT_EQ (shot.getWidth(), 1120);
    EXPECT_EQ (shot.getPixelAt (250, 30), Theme::panel) << "the header painted";

    editor.removeFromDesktop();
    rig.close();
}

} // namespace
} // namespace kvr::test
