#pragma once

// The change map: the editor's main view.
//
// COMPARE (a comparison is set): a time-frequency picture of where B differs
// from A, its tiles tinted by how far they stand above the sensitivity and by
// what changed, over a dimmed spectrogram of A or B; the listed change regions
// on it, the CHANGE lane under it when the comparison has an edit track, a time
// ruler, the playhead, a drag-to-loop selection and a readout of the tile
// under the pointer. CHECK (no comparison, a lone capture set): that capture's
// spectrogram, its LEVEL lane and its flags. Without what either mode needs,
// the placeholder text and its progress bar.
//
// Who owns what: the editor hands over results as shared pointers to const
// (captures, comparison, readings, regions, spectrograms, flags) and writes
// some members directly (placeholder, progress, selection, selectedRegion,
// selectedFlag, fixedAnchor, timeOrigin, backgroundSlot); the view keeps the
// pointers and never changes what they point to. Every callback is the
// editor's to install and is called only when set.
//
// Threads: message thread only. Painting never locks, never calls the session
// and reads only the members below.
//
// What counts as data: a comparison counts only with its difference map and
// readings of that very comparison whose grid has the map's frames and bands
// (a grid left empty because memory ran out must not be scored); otherwise
// the placeholder is drawn and nothing is scored. A lone capture counts only
// with its spectrogram.
//
// The picture (the tiles or the lone spectrogram) is costly: it is rendered
// into `image` and drawn from there until what it depends on changes
// (`imageKey`, the setters below, resized). Moving the playhead or the
// pointer repaints from the image. A comparison render slower than 100 ms
// leaves "map rendered in <n> ms" in the plug-in's log.
//
// Geometry: the map sits 44 px from the left (frequency labels), 8 px from the
// right, 18 px under the top (the ruler) and 6 px over the bottom, with the
// CHANGE lane (COMPARE with an edit track) or the LEVEL lane (CHECK) between
// map and bottom. Positions are samples of B's timeline in COMPARE mode and of
// the lone capture in CHECK mode, as int64; gestures report them held inside
// the timeline extent.

#include "engine/capture/CapturedAudio.h"
#include "engine/check/ClickDetect.h"
#include "engine/compare/Comparison.h"
#include "engine/overview/Spectrogram.h"
#include "engine/regions/ChangeRegion.h"
#include "session/Session.h"
#include "ui/views/Readings.h"
#include "ui/views/Timeline.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kvr
{

class CompareView : public juce::Component,
                    public juce::SettableTooltipClient
{
public:
    CompareView();
    ~CompareView() override;

    /** A click (no drag, or one shorter than 50 ms of material) on no region
        (COMPARE) or flag (CHECK): the sample under the pointer, held inside
        the timeline extent. */
    std::function<void (int64_t position)> onSeek;

    /** Every such click in COMPARE mode, before the seek: the region hit, -1
        for none. */
    std::function<void (int index)> onRegionClick;

    /** A click on a flag in CHECK mode: its index in soloFlags. */
    std::function<void (int index)> onFlagClick;

    /** Each drag event once a drag has started, with the selection (both ends
        inside the extent); (0, 0) when a drag ends shorter than 50 ms. */
    std::function<void (int64_t start, int64_t end)> onLoopRange;

    /** The view after a double-click, wheel, pinch, zoomAround, setViewRange
        or a showRange that moved it. */
    std::function<void (TimeRange view)> onViewChange;

    /** A position on B's timeline plus this is A's position, fixed by the
        editor from the host's timeline origins; empty: from the alignment.
        Call clampView after changing it. */
    std::optional<int64_t> fixedAnchor;

    /** Samples added to a position before it is written as a time. */
    int64_t timeOrigin = 0;

    std::shared_ptr<const Comparison> comparison;
    std::shared_ptr<const Readings> readings;

    /** The listed changes, numbered 1, 2, ... on the map in list order. */
    std::shared_ptr<const std::vector<ChangeRegion>> regions;

    /** CHECK mode: the capture shown alone and its spectrogram. */
    std::shared_ptr<const CapturedAudio> soloAudio;
    std::shared_ptr<const Spectrogram> soloSpectrogram;

    /** Per frame of a lone spectrogram its total level in dB, with the
        spectrogram it was built from (held, so that another spectrogram can
        never pass for it); rebuilt by paint when soloSpectrogram is another. */
    struct LevelCache
    {
        std::shared_ptr<const Spectrogram> source;
        std::vector<float> levels;
    };
    LevelCache levelCache;

    /** The spectrograms behind the comparison map. */
    std::shared_ptr<const Spectrogram> spectrogramA;
    std::shared_ptr<const Spectrogram> spectrogramB;

    /** 0: A's spectrogram behind the map; anything else: B's. The editor
        drops the image when it changes this (image = {}). */
    int backgroundSlot = 1;

    std::shared_ptr<const std::vector<Click>> soloFlags;
    Slot soloSlot = Slot::A;
    int selectedFlag = -1;

    /** Handed to TileGrid::score when the map is rendered. */
    float sensitivityDb = -30.0f;

    /** The visible range (B's timeline in COMPARE, the lone capture in CHECK). */
    TimeRange view { 0, 1 };

    /** -1: none. */
    int64_t playhead = -1;

    /** The loop drawn on the map; none when end <= start. */
    TimeRange selection { 0, 0 };

    int selectedRegion = -1;

    /** Drawn when there is nothing to show ("Comparing..."). */
    juce::String placeholder;

    /** 0 to 1: a bar under the placeholder; negative: none. */
    float progress = -1.0f;

    /** The rendered picture (twice the map's size in COMPARE mode, the
        display's scale in CHECK mode) and what it was rendered for. The key
        holds the sources themselves, not their addresses: a new result
        allocated where a freed one lay never passes for it. */
    juce::Image image;
    struct ImageKey
    {
        int64_t viewStart = 0;
        int64_t viewEnd = 0;
        int width = 0;
        int height = 0;
        std::shared_ptr<const void> source;               // the Readings (COMPARE) or soloSpectrogram (CHECK)
        float sensitivity = 0.0f;                         // 0 in CHECK mode
        std::shared_ptr<const Spectrogram> background;    // null in CHECK mode
    };
    ImageKey imageKey;

    /** The pointer over the view; (0, 0) once it left. */
    juce::Point<float> hoverPos;

    bool dragging = false;

    /** The sample under the pointer at mouse-down, not held to the extent. */
    int64_t dragAnchor = 0;

    /** The clock a render is timed by, in milliseconds
        (juce::Time::getMillisecondCounterHiRes unless replaced). */
    std::function<double()> renderClock;

    //==============================================================================
    /** The four areas; an absent lane is an empty rectangle. */
    struct Layout
    {
        juce::Rectangle<float> map;
        juce::Rectangle<float> timeLane;
        juce::Rectangle<float> levelLane;
        juce::Rectangle<float> content;   // map united with the lanes present
    };

    /** Takes the comparison's results. B counts as changed when the comparison
        is set and either none was before or its B is another capture; then the
        view becomes the whole timeline and no region is selected. A set
        comparison releases the lone capture, its spectrogram and flags; a null
        one leaves them. Drops the image, keeps the view valid, repaints. */
    void setData (std::shared_ptr<const Comparison> newComparison, std::shared_ptr<const Readings> newReadings,
                  std::shared_ptr<const std::vector<ChangeRegion>> newRegions, float newSensitivityDb);

    /** Takes the lone capture (shown while no comparison is set). Another
        capture: image dropped, view = the whole capture, no flag selected; a
        spectrogram given: image dropped. Keeps the view valid, repaints. */
    void setSolo (std::shared_ptr<const CapturedAudio> audio, std::shared_ptr<const Spectrogram> spectrogram,
                  std::shared_ptr<const std::vector<Click>> flags, Slot slot);

    /** Nothing when both are the ones held; else stores them, drops the image
        and repaints. */
    void setSpectrograms (std::shared_ptr<const Spectrogram> a, std::shared_ptr<const Spectrogram> b);

    /** view = range, kept valid; no callback. */
    void setView (TimeRange range);

    /** Stores and repaints only when it changes; -1 hides the playhead. */
    void setPlayhead (int64_t position);

    /** The view factor times as long around centre, which stays where it is
        on the map. Nothing without data or for a factor that is not a
        positive finite number. Then onViewChange. */
    void zoomAround (int64_t centre, double factor);

    /** view = {start, max (start + 1, end)}, kept valid, then onViewChange.
        Nothing without data. */
    void setViewRange (int64_t start, int64_t end);

    /** Brings a change into view with at least 10 s around it, unless it is
        visible with half its margin already in a view not wider than twice
        that (then nothing, no callback). Nothing without data. */
    void showRange (int64_t start, int64_t end);

    /** Keeps the view inside the timeline extent and at least 50 ms long (or
        the whole extent, when that is shorter). Nothing without data. */
    void clampView();

    Layout layout() const;

    /** The 18 px strip above the map. */
    juce::Rectangle<float> rulerArea() const;

    /** A comparison with an edit track is set. */
    bool showTimeLane() const;

    /** The frequency axis over an area, linear in ERB rate from the lowest to
        the highest band edge of the comparison's map (else of the lone
        spectrogram). Without band edges yForHz gives the bottom, hzForY 0. */
    float yForHz (float hz, juce::Rectangle<float> area) const;
    float hzForY (float y, juce::Rectangle<float> area) const;

    /** The region under a point, the later one in the list on overlaps; -1
        for none. */
    int regionAt (juce::Point<float> p) const;

    /** CHECK mode: the flag nearest the point, under 6 px away, the earlier on
        equal distance; -1 for none. */
    int clickAt (juce::Point<float> p) const;

    /** COMPARE mode: what the readout writes for the tile under a point of
        the map: the time, the frequency, then "only in B", "identical" or B's
        level against A and the tile's difference level. Empty outside the map,
        in any other mode, or without a rate to write times at. */
    juce::String readoutText (juce::Point<float> p) const;

    /** The timeline the view lives in: B and A placed on B's timeline
        (COMPARE), the lone capture (CHECK); {0, 1} without data. */
    TimeRange extent() const;

    /** The level of every frame of a spectrogram in dB: 10 log10 of the sum
        over its bands of 10^(magnitude / 10), plus 1e-30; none for a
        spectrogram whose lists do not hold its frames and bands. What the
        LEVEL lane draws (levelCache). */
    static std::vector<float> frameLevels (const Spectrogram& spectrogram);

    /** Render the picture for the map rectangle (whole pixels) into image.
        Called by paint when the key differs; public for the benchmarks. */
    void renderMap (juce::Rectangle<int> map);
    void renderSolo (juce::Rectangle<int> map);

    /** The tile scores of some readings at one sensitivity, filled frame by
        frame as renders reach the frames, so that a scroll or a zoom scores
        only what it brings into view. Holds the readings it was made for;
        other readings or another sensitivity start it afresh in the same
        memory. */
    struct ScoreCache
    {
        std::shared_ptr<const Readings> source;
        float sensitivity = 0.0f;
        std::vector<float> scores;     // frames x bands, valid where filled
        std::vector<uint8_t> filled;   // per frame
    };

    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void mouseMagnify (const juce::MouseEvent&, float scaleFactor) override;
    void paint (juce::Graphics&) override;
    void resized() override;

private:
    enum class Mode
    {
        placeholder,
        compare,
        check
    };

    /** What paint can show: COMPARE needs the map and readings of that
        comparison, CHECK a lone capture with its spectrogram. */
    Mode mode() const;

    bool hasData() const;
    double sampleRate() const;
    double xOf (double sample) const;
    int64_t sampleAt (float x) const;
    void dropImage();
    void changeView (TimeRange newView);
    void clickReleased (juce::Point<float> p);

    // Painting, step by step (CompareViewPaint.cpp).
    void renderIfNeeded (Mode shown, const Layout& l);
    void paintPicture (juce::Graphics&, const Layout&);
    void paintFrequencyGrid (juce::Graphics&, const Layout&);
    void paintChangeLane (juce::Graphics&, const Layout&);
    void paintLevelLane (juce::Graphics&, const Layout&);
    void paintRegions (juce::Graphics&, const Layout&);
    void paintFlags (juce::Graphics&, const Layout&);
    void paintSelectionAndPlayhead (juce::Graphics&, const Layout&);
    void paintRuler (juce::Graphics&, const Layout&, double rate);
    void paintReadout (juce::Graphics&, const Layout&);
    void paintSlotLetter (juce::Graphics&, const Layout&);
    void paintPlaceholder (juce::Graphics&);
    const std::vector<float>& levels();

    ScoreCache scoreCache;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CompareView)
};

} // namespace kvr
