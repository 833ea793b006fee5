#include "ui/editor/MainView.h"

#include <algorithm>

namespace kvr
{
namespace
{
    // The FLAGS list's dots step every twelfth tick: 0.4 s at 30 Hz.
    constexpr int ticksPerDot = 12;

    bool plain (const juce::KeyPress& key)
    {
        return ! key.getModifiers().isAnyModifierKeyDown();
    }
} // namespace

bool MainView::keyPressed (const juce::KeyPress& key)
{
    if (plain (key) && key.getKeyCode() == juce::KeyPress::spaceKey)
    {
        player.toggle();
        return true;
    }
    if (plain (key) && key.getKeyCode() == juce::KeyPress::escapeKey && settingsDrawer != nullptr)
    {
        settingsDrawer.reset();
        return true;
    }
    // By the character typed, whatever the modifiers: Cmd+1 is 1, Shift+1 is not.
    switch (key.getTextCharacter())
    {
        case '1': setListen (Player::A); return true;
        case '2': setListen (Player::B); return true;
        case '3': setListen (Player::Diff); return true;
        default: break;
    }
    return false;
}

int MainView::arrowTarget (int selected, int count, bool down)
{
    if (count <= 0)
        return -1;
    return down ? std::min (selected + 1, count - 1) : std::max (selected - 1, 0);
}

void MainView::timerCallback()
{
    // 1. Each error of the session once.
    if (const auto error = session.takeLastError(); error.isNotEmpty())
        setStatus (error);

    // 3. The busy gauge.
    const auto a = session.capture (A);
    const auto b = session.capture (B);
    const bool scanning = (a != nullptr && session.clicks (A) == nullptr)
                          || (b != nullptr && session.clicks (B) == nullptr);
    const bool analysing = session.analysisRunning.load();
    busyGauge.set (analysing ? BusyGauge::Analysing : scanning ? BusyGauge::Scanning : BusyGauge::Idle,
                   session.analysisProgress.load());

    // 4. The FLAGS list's dots.
    if (clickList.scanning)
    {
        ++clickList.scanTicks;
        if (clickList.scanTicks % ticksPerDot == 0)
        {
            clickList.dots = (clickList.dots + 1) % 4;
            clickList.repaint();
        }
    }

    // 5. Whose playhead: the host's preview wins over the player, and stops
    // it once as the preview starts.
    const bool playing = player.isPlaying();
    const int64_t previewPlayhead = session.previewPlayhead.load();
    const bool hostPreview = session.previewing.load() && previewPlayhead >= 0;
    if (hostPreview && ! hostPreviewing && playing)
        player.stop();
    const int64_t shown = hostPreview ? previewPlayhead : player.position();
    const bool moving = hostPreview || playing;
    hostPreviewing = hostPreview;

    // 6. The playhead on the reference capture's timeline.
    const CapturedAudio* reference = comparison != nullptr ? comparison->b.get()
                                     : shownA != nullptr ? shownA.get() : shownB.get();
    showPlayhead (reference != nullptr ? shown : -1);
    lastPlayhead = moving ? shown : -1;

    // 9. The PLAY button follows the player alone.
    const bool nowPlaying = player.isPlaying();
    if (playButton.getToggleState() != nowPlaying)
    {
        playButton.setToggleState (nowPlaying, juce::dontSendNotification);
        playButton.getProperties().set ("icon", nowPlaying ? "stop" : "play");
        playButton.repaint();
    }
}

} // namespace kvr
