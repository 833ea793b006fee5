// An editor closed while the session's workers announce results and the
// player still holds material to release: nothing reaches the editor after it
// is gone (the sanitizer builds see any touch of its memory).

#include "tests/editor/EditorRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kvr::test
{
namespace
{

TEST (EditorLifetimeThreads, ClosingWhileChangeMessagesArriveAndAReleaseIsPending)
{
    EditorRig rig;
    auto& editor = rig.open();
    rig.load (A, music (2.0));
    rig.load (B, music (2.0, 2, 48000.0, 2));
    rig.putComparison (pairWith (false), regionsOf (2));
    editor.syncFromSession();
    // A new material for the player: the one it replaces waits for its
    // delayed release.
    rig.putComparison (nullptr, nullptr);
    editor.syncFromSession();
    ASSERT_GT (editor.player.source.retiredCount(), 0u);

    std::atomic<bool> stop { false };
    std::atomic<int> sent { 0 };
    std::thread worker ([&]
    {
        while (! stop.load())
        {
            rig.session.sendChangeMessage();
            ++sent;
            std::this_thread::yield();
        }
    });
    while (sent.load() < 100)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

    rig.close();
    const int atClose = sent.load();
    while (sent.load() < atClose + 100)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    stop = true;
    worker.join();
    rig.deliver();
    // Past the player's release delay: its timer went with the editor.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (400);
    SUCCEED();
}

TEST (EditorLifetimeThreads, ASecondEditorOnTheSameSessionTakesItsState)
{
    EditorRig rig;
    rig.open();
    rig.load (A, music (2.0));
    rig.deliver();
    rig.close();

    auto& again = rig.open();
    EXPECT_EQ (again.modeTitle.getText(), "CHECK");
    EXPECT_NE (again.shownA, nullptr);
}

} // namespace
} // namespace kvr::test
