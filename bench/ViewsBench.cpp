// The overview strip, the GLOBAL panel and the tile readings, headless, on ten
// minutes of stereo and three hours of mono at 48 kHz: what the message
// thread pays on every session update and every repaint.
//
// - stripSetData/cached: setData of new captures whose 64-sample overviews
//   the background scan has cached (the lane levels and the scroll bar's
//   overview are merged from them); /unchanged: setData again with the same
//   captures and comparison, what most session updates are.
// - stripPaint/whole and /close: one paint of a 1200 x 150 strip over the
//   whole timeline (the lanes read the coarsest fitting level) and over 2000
//   samples (the lanes read the samples).
// - panelPaint/cachedNull: one paint of the panel as it is; /medianNull: the
//   same paint plus the medianNullDb it would cost if the null were taken in
//   paint.
// - readingsBuild: Readings::build for all channels, one computeGrid.
//
// Ten minutes of stereo: seeded music, its cache filled by precompute, and a
// measured map of that music against a compressed copy. Three hours of mono
// (2 GB of samples) cannot be held here: the capture is untouched address
// space whose 64-sample overview is a seeded one put in its cache, and its
// map is seeded tiles laid out by planTiles. A and B are one capture in both.
//
//   ./build/bench/kvr_bench --benchmark_filter='strip|panel|readings'

#include "engine/compare/DiffMap.h"
#include "engine/overview/Peaks.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/OutOfMemory.h"
#include "tests/support/SpanFixtures.h"
#include "tests/support/TestMaterial.h"
#include "ui/look/KvrLookAndFeel.h"
#include "ui/views/GlobalPanel.h"
#include "ui/views/OverviewStrip.h"
#include "ui/views/Readings.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>

using namespace kvr;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int64_t tenMinutes = int64_t (600 * rate);
    constexpr int64_t threeHours = int64_t (3 * 3600 * rate);

    // One GUI initialiser and the product's look and feel for the benchmarks
    // that paint, made on first use on the main thread, no display needed.
    void needGui()
    {
        static const auto gui = []
        {
            unsetenv ("DISPLAY");
            auto init = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
            static KvrLookAndFeel look;
            juce::LookAndFeel::setDefaultLookAndFeel (&look);
            return init;
        }();
    }

    // A seeded 64-sample overview shaped like music: a level that wanders
    // between -30 and -6 dBFS, every bucket somewhat below it.
    std::shared_ptr<Peaks> seededOverview (int64_t samples)
    {
        auto p = std::make_shared<Peaks>();
        p->bucket = Peaks::baseBucket;
        const auto count = size_t ((samples + Peaks::baseBucket - 1) / Peaks::baseBucket);
        p->mins.resize (count);
        p->maxs.resize (count);
        test::Rng rng (5);
        double levelDb = -12.0;
        for (size_t i = 0; i < count; ++i)
        {
            levelDb = std::clamp (levelDb + rng.uniform (-0.05, 0.05), -30.0, -6.0);
            const double peak = std::pow (10.0, levelDb / 20.0);
            p->maxs[i] = float (peak * rng.uniform (0.3, 1.0));
            p->mins[i] = float (-peak * rng.uniform (0.3, 1.0));
        }
        return p;
    }

    // Seeded tiles over the layout planTiles gives B: A and B about equal,
    // B a little off in level and not quite coherent, every frame matched.
    std::shared_ptr<DiffMap> seededMap (int64_t samples, int channels)
    {
        const auto plan = planTiles (rate, samples, channels, channels);
        auto m = std::make_shared<DiffMap>();
        m->sampleRate = rate;
        m->hop = plan.hop;
        m->window = plan.window;
        m->frames = plan.frames;
        m->bands = int (plan.bandLowHz.size());
        m->channels = plan.channels;
        m->bandLowHz = plan.bandLowHz;
        m->bandHighHz = plan.bandHighHz;
        const size_t tiles = size_t (m->channels) * size_t (m->frames) * size_t (m->bands);
        m->aPower.resize (tiles);
        m->bPower.resize (tiles);
        m->crossRe.resize (tiles);
        m->crossIm.assign (tiles, 0.0f);
        test::Rng rng (9);
        for (size_t i = 0; i < tiles; ++i)
        {
            const double a = std::pow (10.0, rng.uniform (-8.0, -2.0));
            const double b = a * std::pow (10.0, rng.uniform (-0.05, 0.05));
            m->aPower[i] = float (a);
            m->bPower[i] = float (b);
            m->crossRe[i] = float (std::sqrt (a * b) * rng.uniform (0.95, 1.0));
        }
        m->frameState.assign (size_t (m->frames), 1);
        m->levelDb = -0.4f;
        m->toneDb.assign (size_t (m->bands), 0.0f);
        m->toneValid.assign (size_t (m->bands), 1);
        return m;
    }

    struct Material
    {
        std::shared_ptr<const CapturedAudio> capture;
        std::shared_ptr<const Comparison> comparison;
    };

    // A few edits, as a real take has: new material, a moved stretch, a removed part.
    std::shared_ptr<const Alignment> editedAlignment (int64_t n)
    {
        auto alignment = test::alignmentOf ({ test::matchedSpan (0, n / 3), test::newSpan (n / 3, n / 3 + 48000),
                                              test::matchedSpan (n / 3 + 48000, 2 * n / 3, -48000.0),
                                              test::matchedSpan (2 * n / 3, n, 96000.0) });
        alignment.removed = { { 2 * n / 3 - 48000, 2 * n / 3 + 96000, 2 * n / 3, false } };
        return std::make_shared<const Alignment> (std::move (alignment));
    }

    const Material& material (int which)
    {
        static std::unique_ptr<Material> made[2];
        if (made[which] == nullptr)
        {
            auto m = std::make_unique<Material>();
            auto c = std::make_shared<Comparison>();
            if (which == 0)
            {
                m->capture = test::makeMusicCapture (tenMinutes, 2, rate, 1);
                Peaks::precompute (*m->capture);
                const auto& x = m->capture->audio;
                const auto b = test::compressed (x, rate, -30.0, 4.0);
                c->diffMap = std::make_shared<DiffMap> (test::measured (b, x, rate, test::wholeMatch (tenMinutes)));
            }
            else
            {
                m->capture = test::makeUntouchedCapture (1, threeHours, rate);
                const auto overview = seededOverview (threeHours);
                m->capture->cache[0] = overview;
                m->capture->cache[-1] = overview;
                c->diffMap = seededMap (threeHours, 1);
            }
            c->a = m->capture;
            c->b = m->capture;
            c->alignment = editedAlignment (m->capture->audio.getNumSamples());
            m->comparison = c;
            made[which] = std::move (m);
        }
        return *made[which];
    }

    const char* const names[] = { "10 min stereo", "3 h mono" };

    void stripSetDataCached (benchmark::State& state)
    {
        needGui();
        const auto& m = material (int (state.range (0)));
        OverviewStrip strip;
        strip.setBounds (0, 0, 1200, 150);
        strip.clock = [] { return 0.0; };   // nothing slow logged into the user's log
        for (auto _ : state)
        {
            state.PauseTiming();
            strip.setData (nullptr, nullptr, nullptr);
            state.ResumeTiming();
            strip.setData (m.capture, m.capture, m.comparison);
        }
        state.SetLabel (names[state.range (0)]);
    }

    void stripSetDataUnchanged (benchmark::State& state)
    {
        needGui();
        const auto& m = material (int (state.range (0)));
        OverviewStrip strip;
        strip.setBounds (0, 0, 1200, 150);
        strip.setData (m.capture, m.capture, m.comparison);
        for (auto _ : state)
            strip.setData (m.capture, m.capture, m.comparison);
        state.SetLabel (names[state.range (0)]);
    }

    void stripPaint (benchmark::State& state)
    {
        needGui();
        const auto& m = material (int (state.range (0)));
        OverviewStrip strip;
        strip.setBounds (0, 0, 1200, 150);
        strip.setData (m.capture, m.capture, m.comparison);
        const int64_t n = m.capture->audio.getNumSamples();
        const bool close = state.range (1) != 0;
        strip.view = close ? TimeRange { n / 2, n / 2 + 2000 } : strip.extent();
        strip.playhead = n / 2 + 1000;
        auto flags = std::make_shared<std::vector<Click>>();
        for (int i = 0; i < 200; ++i)
        {
            Click c;
            c.kind = Click::Kind (i % 7);
            c.position = n / 200 * i;
            flags->push_back (c);
        }
        strip.flagsA = flags;
        strip.flagsB = flags;

        juce::Image image (juce::Image::ARGB, 1200, 150, true, juce::SoftwareImageType());
        for (auto _ : state)
        {
            juce::Graphics g (image);
            strip.paintEntireComponent (g, true);
        }
        state.SetLabel (juce::String (names[state.range (0)]).toStdString() + (close ? ", 2000 samples" : ", whole"));
    }

    void panelPaint (benchmark::State& state)
    {
        needGui();
        const auto& m = material (int (state.range (0)));
        const bool medianInPaint = state.range (1) != 0;
        GlobalPanel panel;
        panel.setBounds (0, 0, 320, 172);
        DiffSettings settings;
        panel.setData (m.comparison, settings, false);
        const auto& map = *m.comparison->diffMap;

        juce::Image image (juce::Image::ARGB, 320, 172, true, juce::SoftwareImageType());
        for (auto _ : state)
        {
            juce::Graphics g (image);
            panel.paintEntireComponent (g, true);
            if (medianInPaint)
                benchmark::DoNotOptimize (medianNullDb (map, compensationFor (map, settings.matchLevel)));
        }
        state.SetLabel (juce::String (names[state.range (0)]).toStdString()
                        + (medianInPaint ? ", medianNullDb in paint" : ", cached null"));
    }

    void readingsBuild (benchmark::State& state)
    {
        const auto& m = material (int (state.range (0)));
        const auto comp = compensationFor (*m.comparison->diffMap, true);
        for (auto _ : state)
            benchmark::DoNotOptimize (Readings::build (m.comparison, comp, -1));
        state.SetLabel (names[state.range (0)]);
    }
}

BENCHMARK (stripSetDataCached)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (stripSetDataUnchanged)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);
BENCHMARK (stripPaint)->Args ({ 0, 0 })->Args ({ 0, 1 })->Args ({ 1, 0 })->Args ({ 1, 1 })->Unit (benchmark::kMillisecond);
BENCHMARK (panelPaint)->Args ({ 0, 0 })->Args ({ 0, 1 })->Args ({ 1, 0 })->Args ({ 1, 1 })->Unit (benchmark::kMillisecond);
BENCHMARK (readingsBuild)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->UseRealTime();
