#pragma once

// The two-lane waveform overview: capture A in the upper lane, capture B in
// the lower one, both over the same stretch of B's timeline, with a band
// between them that shows which part of A each part of B was matched to, the
// edits, the removed parts, the flags and the playhead. Under the lanes a
// scroll bar shows the whole timeline as a miniature with the visible range as
// a thumb, and two buttons zoom out and in.
//
// The strip owns no view range: every gesture is reported through onSeek,
// onViewChange and onZoom, and the editor writes the range, the playhead, the
// fixed anchor and the flags back into the public members and repaints.
//
// Message thread only. The captures, the comparison and the overviews are
// immutable shared data; the strip holds shared pointers, never locks, and
// never reads hours of samples on the message thread: a long capture whose
// overview the background scan has not cached yet is drawn without its
// waveform until a later setData finds the cache filled.

#include "engine/check/ClickDetect.h"
#include "engine/compare/Comparison.h"
#include "engine/overview/Peaks.h"
#include "ui/views/Timeline.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kvr
{

class OverviewStrip : public juce::Component, public juce::SettableTooltipClient
{
public:
    OverviewStrip();
    ~OverviewStrip() override;

    /** The user asks to move the playhead to a position of B's timeline. */
    std::function<void (int64_t position)> onSeek;
    /** The user asks for another visible range. */
    std::function<void (TimeRange range)> onViewChange;
    /** The user asks to zoom around a position; factor > 1 shows more samples. */
    std::function<void (int64_t centre, double factor)> onZoom;

    // Written by setData and setChannel.
    std::shared_ptr<const CapturedAudio> a, b;     // lane A and lane B; null = "not captured"
    std::shared_ptr<const Comparison> comparison;  // null unless its a and b are a and b above
    std::shared_ptr<Peaks> peaksA, peaksB;         // 64-sample overviews of a and b for channel; null while not at hand
    std::shared_ptr<Peaks> timelinePeaks;          // about 4096 buckets of the timeline capture, for the scroll bar
    int channel = -1;                              // channel drawn; -1 = all channels

    // Written by the editor, which repaints after.
    std::optional<int64_t> fixedAnchor;            // B's start on the host's timeline minus A's; empty = the alignment's
    std::shared_ptr<const std::vector<Click>> flagsA, flagsB;
    TimeRange view { 0, 1 };
    int64_t playhead = -1;                         // negative: none

    float gain = 1.0f;                             // waveform scale: 1 / the largest peak of A and B
    int drag = 0;                                  // 0 none, 1 moving the playhead, 2 dragging the thumb
    int64_t grab = 0;                              // during a thumb drag: grabbed position - view.start

    /** The millisecond clock setData times itself with (a test replaces it). */
    std::function<double()> clock = [] { return juce::Time::getMillisecondCounterHiRes(); };

    /** A capture is read on the message thread only when this many samples
        or fewer must be read (its length, times its channel count for all
        channels): a few milliseconds. Longer ones wait for the cache. */
    static constexpr int64_t onTheSpotLimit = int64_t (1) << 22;

    /** Takes the captures and the comparison. A comparison whose a and b are
        not these two (the editor pulls them one at a time) is dropped: the
        lanes are drawn as without a comparison, never placed by another
        capture's alignment.

        A new capture object, or a lane whose overview is still null, gets
        its 64-sample overview: computed at once when the capture is within
        onTheSpotLimit, else taken from the cache only (null until the scan
        has stored it). The scroll bar's overview is made when the timeline
        capture or the channel changed or it is still null, on the same terms;
        gain follows the lane overviews. An unchanged call keeps all of them.
        A call slower than 50 ms logs "overview peaks in <ms> ms". Repaints. */
    void setData (std::shared_ptr<const CapturedAudio> newA, std::shared_ptr<const CapturedAudio> newB,
                  std::shared_ptr<const Comparison> newComparison);

    /** A different channel rebuilds the overviews for it; an equal one does nothing. */
    void setChannel (int newChannel);

    /** Both lanes and the band between them: (44, 6, W, H). */
    juce::Rectangle<float> lanes() const;

    /** The timeline capture: the comparison's B, else a, else b; null without one. */
    const CapturedAudio* timelineCapture() const;

    /** max (1, the timeline capture's length); 1 without one. */
    int64_t total() const;

    /** The whole timeline the scroll bar shows: timelineExtent (comparison, total, fixedAnchor). */
    TimeRange extent() const;

    /** The anchor lane A is drawn with, rounded to a sample: 0 without a
        comparison; else fixedAnchor; else the offset of the matched span
        under the view's centre; else mainSpanOffset. */
    int64_t laneAnchor() const;

    /** Pixel and sample maths in double precision, so that a pixel still
        means the same sample at hours of 192 kHz. lanesBox is lanes (). */
    static double laneX (TimeRange view, juce::Rectangle<float> lanesBox, double position);
    static int64_t lanePosition (TimeRange view, juce::Rectangle<float> lanesBox, float px);
    static double barX (TimeRange extent, juce::Rectangle<float> lanesBox, double position);
    static int64_t barPosition (TimeRange extent, juce::Rectangle<float> lanesBox, float px);

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void mouseMagnify (const juce::MouseEvent&, float scale) override;
    void paint (juce::Graphics&) override;

private:
    // A lane's 64-sample overview and the coarser levels merged from it, so
    // that a far zoom reads a few dozen buckets a column, not thousands.
    using Levels = std::vector<std::shared_ptr<const Peaks>>;

    std::shared_ptr<Peaks> overviewOf (const CapturedAudio& capture) const;
    std::shared_ptr<Peaks> timelineOverviewOf (const CapturedAudio& capture) const;
    static Levels levelsOf (const std::shared_ptr<Peaks>& base);
    void updateGain();

    void drawSpans (juce::Graphics&, int64_t anchor) const;
    void drawWave (juce::Graphics&, const CapturedAudio& capture, const Levels& levels,
                   juce::Rectangle<float> box, int64_t offset, juce::Colour colour) const;
    void drawFlags (juce::Graphics&, int64_t anchor) const;
    void drawPlayhead (juce::Graphics&, int64_t anchor) const;
    void drawScrollBar (juce::Graphics&) const;
    int64_t seekPosition (float px) const;

    Levels levelsA, levelsB;                          // from peaksA and peaksB
    std::shared_ptr<const CapturedAudio> timelineFrom;   // what timelinePeaks was made for: a, b or null
    int timelineChannel = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OverviewStrip)
};

} // namespace kvr
