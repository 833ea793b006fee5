// The editor on ten minutes of stereo at 48 kHz, compared for real, with
// 2,000 change regions and 5,000 flags (2,500 on each capture):
// - one 30 Hz tick while the player plays (median and p99 per tick, in µs);
// - syncFromSession after a new comparison (the readings built again), and
//   the two passes over the difference map it makes: the readings' tile
//   grid (computeGrid, spread over the machine's workers) and the GLOBAL
//   panel's null (medianNullDb);
// - a whole picture of the window at 1120 x 780 and 2560 x 1600, with the
//   map's cached picture and with the map rendered anew;
// against a bare component of the same size painting one gradient.
// Goals on one core: a tick under 1 ms median, a sync under 30 ms, a whole
// picture at 2560 x 1600 within one 30 Hz frame (33 ms).
//
//   ./build/bench/kvr_bench --benchmark_filter='Editor|BareGradient'

#include "bench/EditorScene.h"
#include "engine/compare/DiffMap.h"
#include "tests/session/SessionAccess.h"
#include "tests/support/StorageFixture.h"
#include "ui/editor/MainView.h"
#include "ui/look/Theme.h"
#include "ui/views/Readings.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace kvr;

namespace
{
    void needGui()
    {
        static const auto gui = []
        {
            unsetenv ("DISPLAY");
            return std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        }();
    }

    /** One editor on one session holding the whole scene, made once. */
    struct Scene
    {
        Scene()
        {
            needGui();
            ::setenv ("KVR_AUDIO_DEVICE", "null", 1);

            const auto& shared = bench::EditorScene::get();
            comparison = shared.comparison;
            regions = shared.regions;
            shared.fill (session);
            Prefs().setCompareMode (Prefs::overall);   // no AUTO switch in the measured syncs
            editor = std::make_unique<MainView> (session);
            editor->syncFromSession();
        }

        ~Scene()
        {
            editor.reset();
        }

        test::TempHome home;
        Session session;
        std::shared_ptr<const Comparison> comparison;
        std::shared_ptr<const std::vector<ChangeRegion>> regions;
        std::unique_ptr<MainView> editor;
    };

    Scene& scene()
    {
        static Scene s;
        return s;
    }

    void reportSpread (benchmark::State& state, std::vector<double>& micros)
    {
        if (micros.empty())
            return;
        std::sort (micros.begin(), micros.end());
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min (micros.size() - 1, micros.size() * 99 / 100)];
    }

    juce::Image paintWhole (juce::Component& c)
    {
        juce::Image image (juce::Image::ARGB, c.getWidth(), c.getHeight(), true, juce::SoftwareImageType());
        juce::Graphics g (image);
        c.paintEntireComponent (g, true);
        return image;
    }
} // namespace

static void BM_EditorTickWhilePlaying (benchmark::State& state)
{
    auto& s = scene();
    auto& e = *s.editor;
    e.player.seek (0);
    e.player.play();
    if (! e.player.isPlaying())
    {
        state.SkipWithError ("the player does not play");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state)
    {
        const auto t0 = std::chrono::steady_clock::now();
        e.timerCallback();
        const auto t1 = std::chrono::steady_clock::now();
        micros.push_back (std::chrono::duration<double, std::micro> (t1 - t0).count());
    }
    e.player.stop();
    reportSpread (state, micros);
}
BENCHMARK (BM_EditorTickWhilePlaying)->Iterations (3000)->Unit (benchmark::kMicrosecond);

static void BM_EditorSyncAfterNewComparison (benchmark::State& state)
{
    auto& s = scene();
    auto& e = *s.editor;
    std::vector<double> micros;
    for (auto _ : state)
    {
        state.PauseTiming();
        {
            // Another comparison object of the same pair, as a new result is.
            auto again = std::make_shared<const Comparison> (*s.comparison);
            auto regions = std::make_shared<const std::vector<ChangeRegion>> (*s.regions);
            const std::lock_guard<std::mutex> lock (s.session.mutex);
            SessionTestAccess::comparisonResult (s.session) = std::move (again);
            SessionTestAccess::regionList (s.session) = std::move (regions);
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        e.syncFromSession();
        const auto t1 = std::chrono::steady_clock::now();
        micros.push_back (std::chrono::duration<double, std::micro> (t1 - t0).count());
    }
    reportSpread (state, micros);
}
BENCHMARK (BM_EditorSyncAfterNewComparison)->Iterations (20)->Unit (benchmark::kMillisecond);

static void BM_EditorSyncReadings (benchmark::State& state)
{
    const auto& s = scene();
    Compensation compensation;
    compensation.levelGain = MainView::levelGainOf (s.comparison.get(), s.session.settings());
    for (auto _ : state)
        benchmark::DoNotOptimize (Readings::build (s.comparison, compensation, -1));
}
BENCHMARK (BM_EditorSyncReadings)->Iterations (20)->Unit (benchmark::kMillisecond);

static void BM_EditorSyncNull (benchmark::State& state)
{
    const auto& s = scene();
    Compensation compensation;
    compensation.levelGain = MainView::levelGainOf (s.comparison.get(), s.session.settings());
    for (auto _ : state)
        benchmark::DoNotOptimize (medianNullDb (*s.comparison->diffMap, compensation));
}
BENCHMARK (BM_EditorSyncNull)->Iterations (20)->Unit (benchmark::kMillisecond);

// range(0) x range(1): the window's size; range(2): 1 renders the map anew.
static void BM_EditorWholePicture (benchmark::State& state)
{
    auto& e = *scene().editor;
    e.setSize ((int) state.range (0), (int) state.range (1));
    const bool renderMap = state.range (2) != 0;
    paintWhole (e);   // the map's picture at this size
    for (auto _ : state)
    {
        if (renderMap)
            e.map.image = juce::Image();
        benchmark::DoNotOptimize (paintWhole (e));
    }
    e.setSize (MainView::defaultWidth, MainView::defaultHeight);
}
BENCHMARK (BM_EditorWholePicture)
    ->Args ({ 1120, 780, 0 })
    ->Args ({ 1120, 780, 1 })
    ->Args ({ 2560, 1600, 0 })
    ->Args ({ 2560, 1600, 1 })
    ->Unit (benchmark::kMillisecond);

namespace
{
    struct Gradient : juce::Component
    {
        void paint (juce::Graphics& g) override
        {
            g.setGradientFill (juce::ColourGradient (Theme::paperBright, 0.0f, 0.0f, Theme::paper, 0.0f,
                                                     (float) getHeight(), false));
            g.fillAll();
        }
    };
} // namespace

static void BM_BareGradient (benchmark::State& state)
{
    needGui();
    Gradient c;
    c.setSize ((int) state.range (0), (int) state.range (1));
    for (auto _ : state)
        benchmark::DoNotOptimize (paintWhole (c));
}
BENCHMARK (BM_BareGradient)->Args ({ 1120, 780 })->Args ({ 2560, 1600 })->Unit (benchmark::kMillisecond);
