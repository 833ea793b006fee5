// A render of another take as long as capture B, through kvr-host's window:
// a session with a mix on one track and a take of other music on another, A
// captured over the whole mix and B over its middle, then the take selected
// and rendered under MONITOR B and MONITOR A. The take is not B: MONITOR B
// renders the take itself and MONITOR A silence (its blocks lie nowhere in
// B), where reading B from the capture by the range's length alone would
// render capture B, and A from B's place. B's own range, rendered beside it,
// still reads B from the capture.

#include "tests/e2e/support/HostConsole.h"
#include "tests/host/support/HostRun.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"
#include "tests/window/support/Xvfb.h"

#include <gtest/gtest.h>

namespace kvr::test
{
namespace
{
using namespace std::chrono_literals;

constexpr double rate = 48000.0;
constexpr int mixLength = 960000;   // 20 s
constexpr int bIn = 240000, bOut = 720000;
constexpr int takeAt = 1440000;     // the take sits at 30 s on its own track

// The editor's controls at 1120 x 780, in the view.
const char* const captureA = "click 78 727";
const char* const captureB = "click 572 727";

/** The samples of one channel that differ from the expected ones. */
int differing (const juce::AudioBuffer<float>& got, const juce::AudioBuffer<float>& expected, int from)
{
    int wrong = 0;
    for (int c = 0; c < expected.getNumChannels(); ++c)
        for (int i = 0; i < got.getNumSamples(); ++i)
            wrong += got.getSample (c, i) != expected.getSample (c, from + i);
    return wrong;
}

TEST (EndToEndTakeRender, AnotherTakeAsLongAsBRendersItselfUnderBAndSilenceUnderA)
{
    TempHome home;
    const Xvfb display (1920, 1200, false);
    ASSERT_FALSE (display.display().empty()) << "Xvfb did not start";

    const auto mix = makeMusic (mixLength, 2, rate, 7);
    const auto take = makeMusic (bOut - bIn, 2, rate, 8);
    const auto folder = home.base();
    ASSERT_TRUE (writeAudio (folder.getChildFile ("mix.wav"), mix, rate));
    ASSERT_TRUE (writeAudio (folder.getChildFile ("take.wav"), take, rate));
    const auto errors = folder.getChildFile ("stderr.txt");

    HostConsole host ({ "window", "--session", folder.getChildFile ("Takes").getFullPathName().toStdString(),
                        "--clip", "Mix", folder.getChildFile ("mix.wav").getFullPathName().toStdString() + "@0",
                        "--clip", "Take", folder.getChildFile ("take.wav").getFullPathName().toStdString() + "@30s" },
                      display.display(), errors.getFullPathName().toStdString(),
                      { "KVR_AUDIO_DEVICE=null:" + folder.getChildFile ("tap.wav").getFullPathName().toStdString() });
    ASSERT_TRUE (host.started());
    const auto trace = [&] { return host.transcript() + errors.loadFileAsString().toStdString(); };
    ASSERT_TRUE (host.waitForPrefix (0, "kvr-host: window open", 60s)) << trace();

    ASSERT_TRUE (host.command ("select 0 " + std::to_string (mixLength) + " Mix")) << trace();
    ASSERT_TRUE (host.command (captureA)) << trace();
    ASSERT_TRUE (host.command ("wait-log origin A: selection 0..960000")) << trace();
    ASSERT_TRUE (host.command ("select " + std::to_string (bIn) + " " + std::to_string (bOut) + " Mix")) << trace();
    ASSERT_TRUE (host.command (captureB)) << trace();
    ASSERT_TRUE (host.command ("wait-log origin B: selection 240000..720000")) << trace();
    ASSERT_TRUE (host.command ("wait-log analysis done in")) << trace();

    struct Row
    {
        const char* what;
        const char* selection;
        const char* monitorKey;
        const char* file;
        const juce::AudioBuffer<float>* expected;   // null: silence
        int from;                                   // where the render's samples start in expected
    };
    juce::AudioBuffer<float> silence (2, bOut - bIn);
    silence.clear();
    const std::string takeRange = std::to_string (takeAt) + " " + std::to_string (takeAt + bOut - bIn) + " Take";
    const std::string bRange = std::to_string (bIn) + " " + std::to_string (bOut) + " Mix";
    const Row rows[] = {
        { "the take under MONITOR B is the take", takeRange.c_str(), "2", "take-b.wav", &take, 0 },
        { "the take under MONITOR A is silence", takeRange.c_str(), "1", "take-a.wav", nullptr, 0 },
        { "B's own range under MONITOR B is capture B", bRange.c_str(), "2", "b-b.wav", &mix, bIn },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        ASSERT_TRUE (host.command (std::string ("select ") + row.selection)) << trace();
        ASSERT_TRUE (host.command (std::string ("key ") + row.monitorKey)) << trace();
        const auto file = folder.getChildFile (row.file);
        ASSERT_TRUE (host.command ("render " + file.getFullPathName().toStdString(), 300s)) << trace();
        const auto rendered = readAudio (file);
        ASSERT_EQ (rendered.getNumSamples(), bOut - bIn);
        ASSERT_EQ (rendered.getNumChannels(), 2);
        EXPECT_EQ (differing (rendered, row.expected != nullptr ? *row.expected : silence, row.from), 0)
            << folder.getChildFile ("state/KELVARO/ptsl.log").loadFileAsString();
    }

    ASSERT_TRUE (host.command ("quit", 10s)) << trace();
    EXPECT_EQ (host.waitForExit (60s), 0) << trace();
    const auto log = folder.getChildFile ("state/KELVARO/ptsl.log").loadFileAsString();
    EXPECT_TRUE (log.contains ("B from the capture")) << log;
    EXPECT_TRUE (log.contains ("is not capture B")) << log;
}

} // namespace
} // namespace kvr::test
