// The whole window at its first size in CHECK and COMPARE, written for review
// (view-snapshots/editor-check.png, editor-compare.png), with the painted
// background checked where the editor draws it.

#include "tests/editor/EditorRig.h"
#include "tests/views/support/ViewTesting.h"

#include <gtest/gtest.h>

namespace kvr::test
{
namespace
{

// The CHECK layout: one capture in A with a spectrogram and three flags of different kinds on
// channels 0 and 1. One sync and one timer tick run before the render so the painted frame matches
// the session.
TEST (EditorSnapshot, Check)
{
    EditorRig rig;
    auto& e = rig.open();
    rig.load (A, music (6.0));
    rig.putSpectrogram (A);
    rig.putFlags (A, { flagOf (Click::Kind::Click, 48000, 0, 0b01), flagOf (Click::Kind::Clip, 96000, 1, 0b10),
                       flagOf (Click::Kind::TruePeak, 150000, 0, 0b11) });
    e.syncFromSession();
    e.timerCallback();
    const auto shot = viewtest::render (e);
    viewtest::writeSnapshot (shot, "editor", "check");

    EXPECT_TRUE (viewtest::pixelIs (shot, 250, 30, Theme::panel)) << "the header";
    // x = 749 is where COMPARE paints the MODE well, so in CHECK the same pixel must still be the
    // plain panel colour.
    EXPECT_TRUE (viewtest::pixelIs (shot, 749, 30, Theme::panel)) << "no MODE well in CHECK";
    EXPECT_TRUE (viewtest::inkReaches (shot, { 20, 10, 90, 24 }, Theme::accent, 3)) << "the title";
    // More than 100 inked pixels inside the CAPTURE A button's box shows it is drawn lit.
    EXPECT_GT (viewtest::inkCount (shot, { 16, 711, 124, 32 }), 100) << "CAPTURE A lit";
}

TEST (EditorSnapshot, Compare)
{
    EditorRig rig;
    auto& e = rig.open();
    const auto pair = pairWith (false, true, -1, 2);
    rig.load (A, pair->a);
    rig.load (B, pair->b);
    rig.putSpectrogram (A);
    rig.putSpectrogram (B);
    rig.putFlags (A, {});
    rig.putFlags (B, { flagOf (Click::Kind::Click, 48000, 0, 0b01) });
    rig.putSettings ([] (DiffSettings& s) { s.detail = false; });
    rig.putComparison (pair, regionsOf (3));
    // The second sync stands for the session's change message after its regions, as in the AUTO
    // tests. This lets a mode decided on the first pass settle before the render.
    e.syncFromSession();
    e.syncFromSession();
    e.timerCallback();
    const auto shot = viewtest::render (e);
    viewtest::writeSnapshot (shot, "editor", "compare");

    // The well is painted at 70% alpha, so the expected pixel is its blend over the panel, not the
    // well colour itself.
    EXPECT_TRUE (viewtest::pixelIs (shot, 749, 30, viewtest::blend (Theme::panel, { Theme::well.withAlpha (0.7f) })))
        << "the MODE group's well";
    EXPECT_TRUE (viewtest::pixelIs (shot, 402, 20, viewtest::blend (Theme::panel, { Theme::line }))) << "its divider";
}

} // namespace
} // namespace kvr::test
