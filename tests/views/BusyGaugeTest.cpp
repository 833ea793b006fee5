/*
 * Tests BusyGauge's state handling and its drawing. SetSequence drives set through rows that
 * continue from one another, checking the drawn progress, sweep phase, tick and dot counters,
 * visibility, and whether the last call repainted. The other tests cover the 64-bit tick counter,
 * the label's padded dots, and rendered pixels of the bar and label on a 120 × 24 gauge.
 * renderGauge overrides phase and dots after set, so each render shows a chosen frame.
 */
#include "tests/views/support/ViewTesting.h"
#include "ui/views/BusyGauge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
namespace vt = kvr::viewtest;
using kvr::BusyGauge;

struct SetCase
{
    const char* what;
    BusyGauge::State state;
    float progress;
    int times;   // calls in a row; the expectations hold after the last
    bool visible;
    float drawnProgress;
    int sweeps;  // phase = sweeps / 45, modulo 1
    int64_t ticks;
    int dots;
    bool repainted;   // by the last call
};

// Every row continues from the one before it.
TEST (BusyGauge, SetSequence)
{
    // Traced through the rows: a progress change under 0.005 keeps the drawn value (0.502 stays
    // 0.5), and every non-idle call counts a tick. The dots step by one at each multiple of 12
    // ticks and wrap after 3: 1 at tick 12, 2, 3 and then 0 at ticks 24, 36 and 48, so still 0 at
    // 56. Idle leaves every counter alone. 44 more scanning calls take sweeps from 1 to 45, so the
    // phase wraps to 0.
    const SetCase cases[] = {
        { "first progress shows the gauge", BusyGauge::Analysing, 0.5f, 1, true, 0.5f, 0, 1, 0, true },
        { "0.502 keeps 0.5, no repaint", BusyGauge::Analysing, 0.502f, 1, true, 0.5f, 0, 2, 0, false },
        { "a step of 0.005 or more is drawn", BusyGauge::Analysing, 0.506f, 1, true, 0.506f, 0, 3, 0, true },
        { "scanning sweeps 1/45", BusyGauge::Scanning, 0.9f, 1, true, 0.506f, 1, 4, 0, true },
        { "back to analysing repaints for the state", BusyGauge::Analysing, 0.506f, 1, true, 0.506f, 1, 5, 0, true },
        { "quiet ticks", BusyGauge::Analysing, 0.506f, 6, true, 0.506f, 1, 11, 0, false },
        { "the twelfth tick steps the dots", BusyGauge::Analysing, 0.506f, 1, true, 0.506f, 1, 12, 1, true },
        { "idle hides at once, counts nothing", BusyGauge::Idle, 0.9f, 1, false, 0.506f, 1, 12, 1, false },
        { "scanning again: counters run on", BusyGauge::Scanning, 0.0f, 44, true, 0.506f, 45, 56, 0, true },
        { "the sweep wraps", BusyGauge::Scanning, 0.0f, 1, true, 0.506f, 46, 57, 0, true },
    };

    BusyGauge gauge;
    gauge.setBounds (0, 0, 120, 24);
    auto& counter = vt::countRepaints (gauge);
    EXPECT_FALSE (gauge.isVisible());

    for (const auto& c : cases)
    {
        int before = 0;
        for (int i = 0; i < c.times; ++i)
        {
            // before is taken ahead of each call, so repainted describes only the last call of a
            // repeated row.
            before = counter.repaints;
            gauge.set (c.state, c.progress);
        }
        EXPECT_EQ (gauge.state, c.state) << c.what;
        EXPECT_EQ (gauge.isVisible(), c.visible) << c.what;
        EXPECT_FLOAT_EQ (gauge.progress, c.drawnProgress) << c.what;
        // The phase is compared around the circle: 45/45 wraps to 0, and a gauge phase of 0.99999
        // still counts as 0 through 1 - apart.
        const float expectedPhase = std::fmod ((float) c.sweeps / 45.0f, 1.0f);
        const float apart = std::abs (gauge.phase - expectedPhase);
        EXPECT_LT (std::min (apart, 1.0f - apart), 1.0e-4f) << c.what << ": phase " << gauge.phase;
        EXPECT_GE (gauge.phase, 0.0f);
        EXPECT_LT (gauge.phase, 1.0f);
        EXPECT_EQ (gauge.ticks, c.ticks) << c.what;
        EXPECT_EQ (gauge.dots, c.dots) << c.what;
        EXPECT_EQ (counter.repaints > before, c.repainted) << c.what;
    }
}

TEST (BusyGauge, TicksOutlastAnInt)
{
    BusyGauge gauge;
    // Starting at INT_MAX shows ticks is wider than int: one more call must reach 2^31 without
    // wrapping.
    gauge.ticks = std::numeric_limits<int>::max();
    gauge.set (BusyGauge::Scanning, 0.0f);
    EXPECT_EQ (gauge.ticks, (int64_t) std::numeric_limits<int>::max() + 1);
    // Precedence makes this (12 × 1) << 40, a multiple of 12 far beyond 32 bits. The next set
    // lands ticks exactly on it, so the dots step from 0 to 1 only when the remainder is taken on
    // the full 64-bit count.
    gauge.ticks = 12 * int64_t (1) << 40;
    gauge.ticks -= 1;   // leaves 11 when divided by 12
    gauge.set (BusyGauge::Scanning, 0.0f);
    EXPECT_EQ (gauge.dots, 1);
}

TEST (BusyGauge, LabelWithPaddedDots)
{
    BusyGauge gauge;
    // The label pads to three dot places with spaces, so its width does not change as the dots
    // step; three dots need no padding.
    const std::tuple<BusyGauge::State, int, const char*> cases[] = {
        { BusyGauge::Analysing, 0, "ANALYSING   " },
        { BusyGauge::Analysing, 2, "ANALYSING.. " },
        { BusyGauge::Scanning, 3, "SCANNING..." },
        { BusyGauge::Scanning, 1, "SCANNING.  " },
    };
    for (const auto& [state, dots, text] : cases)
    {
        gauge.state = state;
        gauge.dots = dots;
        EXPECT_EQ (gauge.label(), juce::String (text));
    }
}

// The bar of a 120 x 24 gauge: 3 px thick, its top at 24 - 3 - 4 = 17.
constexpr float barY = 18.5f;

vt::Render renderGauge (BusyGauge::State state, float progress, float phase, int dots)
{
    BusyGauge gauge;
    gauge.setBounds (0, 0, 120, 24);
    gauge.set (state, progress);
    // Set after set(), which in Scanning would have advanced the phase by 1/45, so the render
    // shows exactly the phase given.
    gauge.phase = phase;
    gauge.dots = dots;
    return vt::render (gauge, 2);
}

TEST (BusyGauge, BarPixels)
{
    // track is the half-alpha faint band over paper. lit adds accentBright over that same band.
    const auto track = vt::blend (Theme::paper, { Theme::faint.withAlpha (0.5f) });
    const auto lit = vt::blend (Theme::paper, { Theme::faint.withAlpha (0.5f), Theme::accentBright });

    struct BarCase
    {
        const char* what;
        BusyGauge::State state;
        float progress;
        float phase;
        int dots;
        std::vector<std::pair<float, juce::Colour>> probes;   // x along the bar, colour
        const char* snapshot;                                 // null: none
    };
    // At progress 0.5 the fill ends at x = 60 of 120, so 58 is lit and 62 is track. Progress 3 is
    // held to the full width.
    const BarCase cases[] = {
        { "analysing at 0.5", BusyGauge::Analysing, 0.5f, 0.0f, 2, { { 2.0f, lit }, { 58.0f, lit }, { 62.0f, track }, { 118.0f, track } }, "analysing" },
        { "analysing past 1 fills the bar", BusyGauge::Analysing, 3.0f, 0.0f, 0, { { 2.0f, lit }, { 118.0f, lit } }, nullptr },
        { "scanning at phase 0: nothing in the track", BusyGauge::Scanning, 0.0f, 0.0f, 0, { { 0.5f, track }, { 60.0f, track }, { 118.0f, track } }, nullptr },
        // s = 36, left = -36 + 156 x 0.5 = 42: the segment covers 42 to 78.
        { "scanning at phase 0.5", BusyGauge::Scanning, 0.0f, 0.5f, 1, { { 40.0f, track }, { 44.0f, lit }, { 60.0f, lit }, { 76.0f, lit }, { 80.0f, track } }, "scanning" },
    };
    for (const auto& c : cases)
    {
        const auto shot = renderGauge (c.state, c.progress, c.phase, c.dots);
        if (c.snapshot != nullptr)
            vt::writeSnapshot (shot, "busy-gauge", c.snapshot);
        for (const auto& [x, colour] : c.probes)
            EXPECT_TRUE (vt::pixelIs (shot, x, barY, colour, 2)) << c.what << " at x " << x;
        // A pixel at y = 22 lies in the 4 px under the bar and must be bare paper.
        EXPECT_TRUE (vt::pixelIs (shot, 60.0f, 22.0f, Theme::paper)) << c.what << ": 4 px free under the bar";
        // The label, in muted ink, above the bar and clear of both ends.
        const auto label = vt::inkBounds (shot, { 0.0f, 0.0f, 120.0f, 17.0f });
        ASSERT_FALSE (label.isEmpty()) << c.what << ": the label";
        EXPECT_TRUE (vt::inkReaches (shot, label, Theme::muted, 2)) << c.what;
        // The label keeps more than 4 px from each end of the gauge.
        EXPECT_GT (label.getX(), 4.0f) << c.what;
        EXPECT_LT (label.getRight(), 116.0f) << c.what;
    }
}

TEST (BusyGauge, LabelSitsCentredAboveTheBar)
{
    const auto shot = renderGauge (BusyGauge::Analysing, 0.0f, 0.0f, 3);
    const auto ink = vt::inkBounds (shot, { 0.0f, 0.0f, 120.0f, 17.0f });
    ASSERT_FALSE (ink.isEmpty());
    // 8.5 is the middle of the 17 px above the bar's top.
    EXPECT_NEAR (ink.getCentreX(), 60.0f, 2.0f) << "ANALYSING... is centred";
    EXPECT_NEAR (ink.getCentreY(), 8.5f, 2.0f);
    EXPECT_TRUE (vt::inkReaches (shot, ink, Theme::muted, 2));
}

TEST (BusyGauge, IdlePaintsNothing)
{
    BusyGauge gauge;
    gauge.setBounds (0, 0, 120, 24);
    gauge.set (BusyGauge::Analysing, 0.5f);
    gauge.set (BusyGauge::Idle, 0.5f);
    // Going to Idle after Analysing hides the gauge, so rendering it must leave no ink at all.
    EXPECT_EQ (vt::inkCount (vt::render (gauge), { 0.0f, 0.0f, 120.0f, 24.0f }, 0), 0);
}
} // namespace
