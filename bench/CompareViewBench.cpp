// The change map, headless, in a map of 1100 x 400 points (a 2200 x 800
// picture):
// - a fresh render of the ten-minute comparison of the Compare benchmark (the
//   same material: stereo 48 kHz music, B with three edits and a compressor),
//   over B's spectrogram, with its regions; its peer, in the same run, is
//   juce::Graphics::fillAll of an image of the same size (fill_x: the render's
//   time over the fill's);
// - a repaint from the cache (the playhead moved), and repaints after a
//   scroll by a tenth of the view and after zoomAround by 0.8 (each renders
//   anew);
// - the same four on a synthetic map at the engine's frame cap, 240,000 frames
//   for three hours of 48 kHz, with a spectrogram of as many frames;
// - the LEVEL lane's frame levels of a 240,000-frame spectrogram.
//
// Goals: a fresh ten-minute render under 100 ms, a repaint from the cache
// under 10 ms, the frame levels under 50 ms.
//
//   ./build/bench/kvr_bench --benchmark_filter=ChangeMap

#include "engine/alignment/Alignment.h"
#include "engine/compare/Comparison.h"
#include "engine/compare/DiffMap.h"
#include "engine/overview/Spectrogram.h"
#include "engine/regions/Regions.h"
#include "tests/support/AlignmentFixtures.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/MapFixtures.h"
#include "tests/support/TestMaterial.h"
#include "ui/views/Readings.h"
#include "ui/views/map/CompareView.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdlib>
#include <memory>

using namespace kvr;

namespace
{
constexpr double rate = 48000.0;

// The view's bounds that give a map of 1100 x 400 with the CHANGE lane under
// it: 44 + 8 px beside the map, 18 above, 60 + 6 below.
constexpr int viewWidth = 1100 + 52;
constexpr int viewHeight = 400 + 84;

void juceOnce()
{
    // Headless, as the view tests: fonts and images, no display.
    static auto* juce = []
    {
        unsetenv ("DISPLAY");
        return new juce::ScopedJuceInitialiser_GUI();
    }();
    juce::ignoreUnused (juce);
}

/** What one map shows: a comparison with its readings, regions and B's
    spectrogram. */
struct Shown
{
    std::shared_ptr<const Comparison> comparison;
    std::shared_ptr<const Readings> readings;
    std::shared_ptr<const std::vector<ChangeRegion>> regions;
    std::shared_ptr<const Spectrogram> spectrogramB;
};

const Shown& tenMinutes()
{
    static const Shown shown = []
    {
        auto a = test::makeMusic (int64_t (10 * 60 * rate), 2, rate, 31);
        auto b = test::compressed (test::withFewEdits (a, rate, 32), rate, -30.0, 4.0);
        auto captureA = test::makeCapture (std::move (a), rate);
        auto captureB = test::makeCapture (std::move (b), rate);
        auto alignment = std::make_shared<const Alignment> (align (*captureA, *captureB, {}));
        Shown s;
        std::shared_ptr<const Comparison> comparison = compare (captureA, captureB, alignment, {}, {});
        if (comparison == nullptr)
            return s;
        s.readings = Readings::build (comparison, compensationFor (*comparison->diffMap, true), -1);
        s.regions = std::make_shared<const std::vector<ChangeRegion>> (findRegions (*comparison, {}));
        s.spectrogramB = analyseSpectrogram (*captureB, {}, -1);
        s.comparison = std::move (comparison);
        return s;
    }();
    return shown;
}

// A capture that holds only its length.
std::shared_ptr<const CapturedAudio> lengthOnly (int64_t samples)
{
    auto c = std::make_shared<CapturedAudio>();
    c->sampleRate = rate;
    c->audio.setSize (0, int (samples));
    return c;
}

// The spectrogram's band plan: 1/24 octave from 25 Hz to 20 kHz.
Spectrogram capSpectrogram (int frames, int hop)
{
    Spectrogram s;
    s.sampleRate = rate;
    s.hop = hop;
    s.frames = frames;
    for (int k = 0;; ++k)
    {
        const double low = 25.0 * std::pow (2.0, k / 24.0), high = 25.0 * std::pow (2.0, (k + 1) / 24.0);
        if (high > 20000.0)
            break;
        s.bandLow.push_back (float (low));
        s.bandHigh.push_back (float (high));
    }
    s.bands = int (s.bandLow.size());
    s.magnitudes.resize (size_t (frames) * size_t (s.bands));
    test::Rng rng (11);
    for (auto& m : s.magnitudes)
        m = float (-90.0 + 70.0 * rng.uniform());
    return s;
}

// Three hours of 48 kHz at the frame cap: 240,000 frames of the tile plan's
// bands, a frame in fifty without counterpart in A, scores spread from 30 dB
// under to 15 dB over the sensitivity; B's spectrogram of as many frames.
const Shown& atFrameCap()
{
    static const Shown shown = []
    {
        constexpr int frames = 240000;
        constexpr int64_t length = int64_t (3) * 3600 * 48000;
        constexpr int hop = int (length / frames);
        const auto plan = planTiles (rate, length, 1, 1);

        auto map = std::make_shared<DiffMap>();
        map->sampleRate = rate;
        map->hop = hop;
        map->frames = frames;
        map->bands = int (plan.bandLowHz.size());
        map->channels = 1;
        map->bandLowHz = plan.bandLowHz;
        map->bandHighHz = plan.bandHighHz;
        map->frameState.assign (size_t (frames), 1);
        for (size_t f = 0; f < size_t (frames); f += 50)
            map->frameState[f] = 0;

        Alignment alignment;
        alignment.spans = { { 0, length, true, 0.0 } };
        alignment.anyMatch = true;
        auto comparison = std::make_shared<Comparison>();
        comparison->a = lengthOnly (length);
        comparison->b = lengthOnly (length);
        comparison->alignment = std::make_shared<const Alignment> (std::move (alignment));
        comparison->diffMap = map;

        test::Rng rng (5);
        auto readings = std::make_shared<Readings>();
        readings->comparison = comparison;
        readings->grid = test::scoredGrid (frames, map->bands, -30.0f, [&rng] (int, int)
                                           { return test::ScoredTile { float (-30.0 + 45.0 * rng.uniform()),
                                                                       float (-4.0 + 8.0 * rng.uniform()),
                                                                       float (-70.0 + 60.0 * rng.uniform()) }; });
        Shown s;
        s.comparison = comparison;
        s.readings = readings;
        s.regions = std::make_shared<const std::vector<ChangeRegion>>();
        s.spectrogramB = std::make_shared<const Spectrogram> (capSpectrogram (frames, hop));
        return s;
    }();
    return shown;
}

const Shown& material (int which)
{
    return which == 0 ? tenMinutes() : atFrameCap();
}

/** The view over the material, painted once into a canvas of its size. */
struct MapBench
{
    explicit MapBench (const Shown& shown)
    {
        view.setBounds (0, 0, viewWidth, viewHeight);
        view.setData (shown.comparison, shown.readings, shown.regions, -30.0f);
        view.setSpectrograms (nullptr, shown.spectrogramB);
        if (! shown.comparison->edit)
            view.setBounds (0, 0, viewWidth, viewHeight - 60);   // no CHANGE lane: the map keeps its height
        paint();
    }

    bool sized() const
    {
        const auto m = view.layout().map;
        return m.getWidth() == 1100.0f && m.getHeight() == 400.0f && view.image.getWidth() == 2200
               && view.image.getHeight() == 800;
    }

    void paint()
    {
        juce::Graphics g (canvas);
        view.paintEntireComponent (g, true);
    }

    CompareView view;
    juce::Image canvas { juce::Image::ARGB, viewWidth, viewHeight, true, juce::SoftwareImageType() };
};

bool ready (benchmark::State& state, const Shown& shown, const MapBench* bench = nullptr)
{
    if (shown.comparison == nullptr)
    {
        state.SkipWithError ("the comparison failed");
        return false;
    }
    if (bench != nullptr && ! bench->sized())
    {
        state.SkipWithError ("the map is not 1100 x 400");
        return false;
    }
    return true;
}

// fillAll of an image of the picture's size: the floor a render is held
// against.
double fillAllMs()
{
    juce::Image image (juce::Image::ARGB, 2200, 800, false, juce::SoftwareImageType());
    juce::Graphics g (image);
    const double start = juce::Time::getMillisecondCounterHiRes();
    constexpr int runs = 20;
    for (int i = 0; i < runs; ++i)
        g.fillAll (juce::Colour (0xFF13101F).withRotatedHue (float (i) * 0.01f));
    return (juce::Time::getMillisecondCounterHiRes() - start) / runs;
}

void ChangeMapFillAll (benchmark::State& state)
{
    juceOnce();
    juce::Image image (juce::Image::ARGB, 2200, 800, false, juce::SoftwareImageType());
    juce::Graphics g (image);
    float hue = 0.0f;
    for (auto _ : state)
    {
        g.fillAll (juce::Colour (0xFF13101F).withRotatedHue (hue += 0.01f));
        benchmark::DoNotOptimize (image.getPixelAt (5, 5));
    }
}

void ChangeMapRenderFresh (benchmark::State& state)
{
    juceOnce();
    const auto& shown = material (int (state.range (0)));
    if (! ready (state, shown))
        return;
    MapBench bench (shown);
    if (! ready (state, shown, &bench))
        return;
    // New settings each time, as when the results change: nothing of the
    // last render is reused.
    const auto area = bench.view.layout().map.toNearestInt();
    double total = 0.0;
    float sensitivity = -30.0f;
    for (auto _ : state)
    {
        state.PauseTiming();
        sensitivity = sensitivity == -30.0f ? -30.5f : -30.0f;
        bench.view.setData (shown.comparison, shown.readings, shown.regions, sensitivity);
        state.ResumeTiming();
        const double start = juce::Time::getMillisecondCounterHiRes();
        bench.view.renderMap (area);
        total += juce::Time::getMillisecondCounterHiRes() - start;
    }
    state.counters["fill_x"] = total / double (state.iterations()) / fillAllMs();
}

void ChangeMapRepaintFromCache (benchmark::State& state)
{
    juceOnce();
    const auto& shown = material (int (state.range (0)));
    if (! ready (state, shown))
        return;
    MapBench bench (shown);
    if (! ready (state, shown, &bench))
        return;
    const auto view = bench.view.view;
    int64_t step = 0;
    for (auto _ : state)
    {
        bench.view.setPlayhead (view.start + (++step * 997) % view.length());
        bench.paint();
    }
}

void ChangeMapRepaintAfterScroll (benchmark::State& state)
{
    juceOnce();
    const auto& shown = material (int (state.range (0)));
    if (! ready (state, shown))
        return;
    MapBench bench (shown);
    if (! ready (state, shown, &bench))
        return;
    // A tenth of the whole timeline's view back and forth, zoomed to half so
    // that either way stays inside it.
    bench.view.zoomAround (bench.view.view.start + bench.view.view.length() / 2, 0.5);
    bench.paint();
    const int64_t tenth = bench.view.view.length() / 10;
    int sign = 1;
    for (auto _ : state)
    {
        bench.view.setView ({ bench.view.view.start + sign * tenth, bench.view.view.end + sign * tenth });
        sign = -sign;
        bench.paint();
    }
}

void ChangeMapRepaintAfterZoom (benchmark::State& state)
{
    juceOnce();
    const auto& shown = material (int (state.range (0)));
    if (! ready (state, shown))
        return;
    MapBench bench (shown);
    if (! ready (state, shown, &bench))
        return;
    const int64_t centre = bench.view.view.start + bench.view.view.length() / 2;
    bench.view.zoomAround (centre, 0.8);   // from here on in by 0.8, out by 1 / 0.8
    bool in = false;
    for (auto _ : state)
    {
        bench.view.zoomAround (centre, in ? 0.8 : 1.0 / 0.8);
        in = ! in;
        bench.paint();
    }
}

void ChangeMapFrameLevels (benchmark::State& state)
{
    const auto& spectrogram = *atFrameCap().spectrogramB;
    for (auto _ : state)
        benchmark::DoNotOptimize (CompareView::frameLevels (spectrogram));
    state.counters["frames"] = double (spectrogram.frames);
    state.counters["bands"] = double (spectrogram.bands);
}
} // namespace

// Argument 0: the ten-minute comparison; 1: the synthetic map at the frame cap.
BENCHMARK (ChangeMapFillAll)->Unit (benchmark::kMillisecond);
BENCHMARK (ChangeMapRenderFresh)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (ChangeMapRepaintFromCache)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (ChangeMapRepaintAfterScroll)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (ChangeMapRepaintAfterZoom)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (ChangeMapFrameLevels)->Unit (benchmark::kMillisecond);
