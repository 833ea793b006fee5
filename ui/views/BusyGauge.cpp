/*
 * Draws the busy indicator that the editor's timer drives through set. Every non-idle call
 * advances the tick count that steps the label's dots, Scanning also advances the sweep phase, and
 * Analysing keeps the last progress worth drawing. paint reads only these members: it draws the
 * label above a track, then either a progress fill or a clipped moving segment. Idle only hides
 * the component, so phase, progress, ticks and dots carry over into the next busy spell.
 */
#include "ui/views/BusyGauge.h"

#include "ui/look/Theme.h"

#include <cmath>

namespace kvr
{
namespace
{
    // At the editor's 30 Hz: the sweep crosses in 1.5 s, the dots step every 0.4 s.
    constexpr float sweepStep = 1.0f / 45.0f;
    // At 30 calls a second, twelve calls make the dots step every 0.4 s.
    constexpr int ticksPerDot = 12;
    // Smaller progress changes are not worth a repaint.
    constexpr float progressStep = 0.005f;
    constexpr float barCorner = 1.5f;
} // namespace

BusyGauge::BusyGauge() = default;

BusyGauge::~BusyGauge() = default;

void BusyGauge::set (State newState, float newProgress)
{
    const auto previous = state;
    state = newState;

    if (newState == Idle)
    {
        setVisible (false);
        return;
    }
    if (! isVisible())
        setVisible (true);

    if (newState == Scanning)
    {
        phase = std::fmod (phase + sweepStep, 1.0f);
        tickDots();
        repaint();
        return;
    }

    // Compared with the last stored progress, not the last call's, so a progress creeping by 0.002
    // per tick still repaints once the total reaches 0.005.
    if (std::abs (newProgress - progress) >= progressStep)
    {
        progress = newProgress;
        tickDots();
        repaint();
        return;
    }
    if (tickDots() || newState != previous)
        repaint();
}

bool BusyGauge::tickDots()
{
    // True on the 12th, 24th, ... call, because ticks is tested before it is incremented.
    const bool advance = ticks % ticksPerDot == ticksPerDot - 1;
    ++ticks;
    if (advance)
        dots = (dots + 1) % 4;
    return advance;
}

juce::String BusyGauge::label() const
{
    const int shown = juce::jlimit (0, 3, dots);
    // The blanks keep the text at one length, so the centred label does not shift as dots appear.
    return juce::String (state == Analysing ? "ANALYSING" : "SCANNING") + juce::String::repeatedString (".", shown)
           + juce::String::repeatedString (" ", 3 - shown);
}

void BusyGauge::paint (juce::Graphics& g)
{
    if (state == Idle)
        return;

    const auto bounds = getLocalBounds().toFloat();
    const float x = bounds.getX();
    const float y = bounds.getY();
    const float w = bounds.getWidth();
    const float h = bounds.getHeight();

    const float t = juce::jmin (h, 3.0f);
    const float barTop = y + h - t - 4.0f;

    g.setFont (Theme::mono (10.0f, true).withExtraKerningFactor (0.1f));
    g.setColour (Theme::muted);
    g.drawText (label(), juce::Rectangle<float> (x, y, w, juce::jmax (0.0f, h - t - 4.0f)),
                juce::Justification::centred, false);

    const juce::Rectangle<float> track (x, barTop, w, t);
    g.setColour (Theme::faint.withAlpha (0.5f));
    g.fillRoundedRectangle (track, barCorner);

    g.setColour (Theme::accentBright);
    if (state == Analysing)
    {
        g.fillRoundedRectangle (x, barTop, w * juce::jlimit (0.0f, 1.0f, progress), t, barCorner);
        return;
    }

    const float s = 0.3f * w;
    // left runs from x - s at phase 0, wholly before the track, to x + w at phase 1, wholly past
    // it: with w = 100, s = 30 and phase 0.5 it is 35.
    const float left = x - s + (s + w) * phase;
    const juce::Graphics::ScopedSaveState keep (g);
    // Cuts the segment at the track's ends as it enters and leaves; the saved state restores the
    // clip on return.
    g.reduceClipRegion (track.toNearestInt());
    g.fillRoundedRectangle (left, barTop, s, t, barCorner);
}

} // namespace kvr
