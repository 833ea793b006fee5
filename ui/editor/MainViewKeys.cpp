#include "ui/editor/MainView.h"

#include <algorithm>
#include <cmath>

namespace kvr
{
namespace
{
    // The FLAGS list's dots step every twelfth tick: 0.4 s at 30 Hz.
    constexpr int ticksPerDot = 12;
    // Smaller progress steps are not worth a repaint of the map.
    constexpr float progressStep = 0.005f;
    // A page turns with a fiftieth of the view still behind the playhead.
    constexpr int64_t pageLead = 50;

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
    const bool down = key.getKeyCode() == juce::KeyPress::downKey;
    if (plain (key) && (down || key.getKeyCode() == juce::KeyPress::upKey) && regions != nullptr
        && ! regions->empty())
    {
        selectRegion (arrowTarget (selectedRegion, (int) regions->size(), down), player.isPlaying());
        return true;
    }
    return false;
}

void MainView::followPlayhead (const CapturedAudio& reference, int64_t position)
{
    const auto view = map.view;
    const bool wasInside = view.start <= lastPlayhead && lastPlayhead < view.end;
    if (! wasInside || position < view.end || position >= (int64_t) reference.audio.getNumSamples())
        return;
    const int64_t width = view.end - view.start;
    const int64_t start = position - width / pageLead;
    map.setView ({ start, start + width });
    followMapView();
}

void MainView::showTime (const CapturedAudio* reference, int64_t position)
{
    if (reference == nullptr)
    {
        timeLabel.setText ({}, juce::dontSendNotification);
        return;
    }
    const double rate = reference->sampleRate;
    const Slot originSlot = comparison != nullptr || shownB != nullptr ? B : A;
    const int64_t offset = std::max<int64_t> (0, origins[originSlot].in);
    const CapturedAudio* timeline = map.comparison != nullptr ? map.comparison->b.get() : map.soloAudio.get();
    const int64_t length = timeline != nullptr ? (int64_t) timeline->audio.getNumSamples() : 1;
    const int64_t end = timelineExtent (map.comparison.get(), length, map.fixedAnchor).end;
    timeLabel.setText (formatTime ((double) (position + offset) / rate, true) + "  /  "
                           + formatTime ((double) (end + offset) / rate, true),
                       juce::dontSendNotification);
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

    // 2. The comparison's progress on the map.
    if (session.analysisRunning.load())
    {
        const float p = session.analysisProgress.load();
        const float q = map.progress;
        if ((p < 0.0f) != (q < 0.0f) || std::abs (p - q) >= progressStep)
        {
            map.progress = p;
            map.repaint();
        }
    }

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
    map.setPlayhead (reference != nullptr ? shown : -1);
    showPlayhead (reference != nullptr ? shown : -1);

    // 7. The view turns a page when the playhead runs off its right edge.
    if (moving && reference != nullptr)
        followPlayhead (*reference, shown);
    lastPlayhead = moving ? shown : -1;

    // 8. The time, counted on the host's timeline where the capture came from.
    showTime (reference, shown);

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
