// The whole road as a person walks it, end to end: kvr-host's window on a
// virtual display with the plug-in of this build in it, a session "Review"
// with the earlier mix on one track and the new one further down another,
// captured by clicking CAPTURE A and B, the first change chosen in CHANGES,
// played on the plug-in's own output (recorded by the null device), the
// selection put back with RESTORE A SELECTION, the settings drawer opened and
// closed, and the window closed. A picture of the window after each step goes
// to e2e-snapshots/ in the build folder.
//
// Clicks go to the centres of the controls as the editor lays them out at its
// first size, 1120 x 780.

#include "tests/e2e/support/HostConsole.h"
#include "tests/host/support/HostRun.h"
#include "tests/ptsl/support/TestService.h"
#include "tests/window/support/Xvfb.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <thread>

namespace kvr::test
{
namespace
{
using namespace std::chrono_literals;

constexpr double rate = 48000.0;
constexpr std::int64_t clipLength = 960000;   // 20 s
constexpr std::int64_t bOrigin = 1440000;     // "Mix v2" sits at 30 s
constexpr std::int64_t roll = 24000;          // the default rolls, 0.5 s
constexpr int edgeFade = 384;                 // the player's loop-edge fade, 8 ms
constexpr int stripHeight = 112;              // kvr-host's strip with two tracks, above the view

// The editor's controls at 1120 x 780, in the view.
const char* const captureA = "click 78 727";
const char* const captureB = "click 572 727";
const char* const firstChange = "click 954 296";
const char* const restoreA = "click 253 727";
const char* const settings = "click 1096 22";
const juce::Rectangle<int> loopButton { 280, 676, 54, 26 };

/** A with +4 dB around 3 kHz from 5 s to 6 s, faded in and out over 20 ms
    outside that stretch, the filter running from 0.2 s before it. */
juce::AudioBuffer<float> boosted (const juce::AudioBuffer<float>& a)
{
    juce::AudioBuffer<float> b (a);
    const int from = int (5.0 * rate), to = int (6.0 * rate), ramp = int (0.02 * rate), settle = int (0.2 * rate);
    const auto peak = juce::IIRCoefficients::makePeakFilter (rate, 3000.0, 1.0, juce::Decibels::decibelsToGain (4.0));
    for (int c = 0; c < a.getNumChannels(); ++c)
    {
        juce::IIRFilter filter;
        filter.setCoefficients (peak);
        for (int p = from - ramp - settle; p < to + ramp; ++p)
        {
            const float dry = a.getSample (c, p);
            const float wet = filter.processSingleSampleRaw (dry);
            const float w = p < from ? float (p - (from - ramp)) / float (ramp)
                                     : p >= to ? float (to + ramp - p) / float (ramp) : 1.0f;
            if (w > 0.0f)
                b.setSample (c, p, dry + std::min (w, 1.0f) * (wet - dry));
        }
    }
    return b;
}

/** The samples a WAV file holds so far, interleaved 32-bit floats, read from
    its data chunk to the end of the file: the null device is still writing
    it, and its header tells the length only once it is closed. */
std::vector<float> samplesSoFar (const juce::File& file, int& channels)
{
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes) || bytes.getSize() < 12)
        return {};
    const auto* data = static_cast<const char*> (bytes.getData());
    const auto at32 = [data] (size_t p) {
        std::uint32_t v = 0;
        std::memcpy (&v, data + p, 4);
        return v;
    };
    channels = 0;
    for (size_t p = 12; p + 8 <= bytes.getSize();)
    {
        const std::string id (data + p, 4);
        const auto length = at32 (p + 4);
        if (id == "fmt " && p + 12 <= bytes.getSize())
            channels = int (std::uint8_t (data[p + 10]) | (std::uint8_t (data[p + 11]) << 8));
        if (id == "data")
        {
            const size_t start = p + 8, count = (bytes.getSize() - start) / sizeof (float);
            std::vector<float> samples (count);
            std::memcpy (samples.data(), data + start, count * sizeof (float));
            return samples;
        }
        p += 8 + length + (length & 1);
    }
    return {};
}

/** Where in the interleaved stereo tap the body of the loop (its samples of
    B but for the edge fades) is played whole, each within 1e-5. */
std::vector<size_t> loopBodiesIn (const std::vector<float>& tap, const juce::AudioBuffer<float>& b,
                                  std::int64_t loopStart, std::int64_t loopEnd)
{
    const auto first = loopStart + edgeFade, last = loopEnd - edgeFade;   // [first, last) of B
    const auto frames = tap.size() / 2;
    const auto length = size_t (last - first);
    const auto same = [] (float x, float y) { return std::abs (x - y) <= 1e-5f; };
    std::vector<size_t> found;
    for (size_t t = 0; t + length <= frames; ++t)
    {
        if (! same (tap[2 * t], b.getSample (0, int (first))) || ! same (tap[2 * t + 1], b.getSample (1, int (first))))
            continue;
        bool whole = true;
        for (size_t k = 0; k < length && whole; ++k)
            whole = same (tap[2 * (t + k)], b.getSample (0, int (first + std::int64_t (k))))
                    && same (tap[2 * (t + k) + 1], b.getSample (1, int (first + std::int64_t (k))));
        if (whole)
        {
            found.push_back (t);
            t += length - 1;
        }
    }
    return found;
}

/** The selection a printed line names: "selection IN..OUT on "TRACK"". */
struct Printed
{
    std::int64_t in = -1, out = -1;
    std::string track;
};

std::optional<Printed> printedSelection (const std::string& line)
{
    Printed p;
    char track[256] = {};
    long long in = 0, out = 0;
    if (std::sscanf (line.c_str(), "selection %lld..%lld on \"%255[^\"]\"", &in, &out, track) != 3)
        return std::nullopt;
    p.in = in;
    p.out = out;
    p.track = track;
    return p;
}

/** The processes called kvr-ptsl that are this process's children: once
    kvr-host has ended, the helpers it left come here, their subreaper. Other
    test programs run this build's helper meanwhile, on scripting ports of
    their own: theirs are not counted. */
std::vector<std::string> helpersLeft()
{
    std::vector<std::string> left;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        if (! stat.contains ("(kvr-ptsl)"))
            continue;
        const auto ppid = stat.fromLastOccurrenceOf (")", false, false).trim().fromFirstOccurrenceOf (" ", false, false)
                              .upToFirstOccurrenceOf (" ", false, false).getIntValue();
        if (ppid == ::getpid())
            left.push_back (stat.toStdString());
    }
    return left;
}

float brightness (const juce::Image& picture, juce::Point<int> viewPoint)
{
    return picture.getPixelAt (viewPoint.x, stripHeight + viewPoint.y).getPerceivedBrightness();
}

TEST (EndToEnd, ReviewCapturesChoosesPlaysRestoresAndClosesThroughTheWindow)
{
    // kvr-ptsl children that outlive kvr-host come to this process.
    ASSERT_EQ (::prctl (PR_SET_CHILD_SUBREAPER, 1), 0);
    TempHome home;
    const Xvfb display (1920, 1200, false);   // every paint in the shots
    ASSERT_FALSE (display.display().empty()) << "Xvfb did not start";

    const auto a = makeMusic (clipLength, 2, rate, 7);
    const auto b = boosted (a);
    const auto folder = home.base();
    ASSERT_TRUE (kvr::test::writeAudio (folder.getChildFile ("mix v1.wav"), a, rate));
    ASSERT_TRUE (kvr::test::writeAudio (folder.getChildFile ("mix v2.wav"), b, rate));
    const auto tap = folder.getChildFile ("tap.wav");
    const auto errors = folder.getChildFile ("stderr.txt");
    const auto shots = juce::File (KVR_E2E_SNAPSHOT_DIR).getChildFile ("review");
    shots.deleteRecursively();
    ASSERT_TRUE (shots.createDirectory());

    // Tooltips off: one that a resting pointer calls up would cover what the
    // pictures show.
    {
        juce::PropertiesFile prefs (folder.getChildFile ("config/orvanel/KELVARO.prefs"), {});
        prefs.setValue ("showTooltips", false);
        ASSERT_TRUE (prefs.save());
    }

    HostConsole host ({ "window", "--session", folder.getChildFile ("Review").getFullPathName().toStdString(),
                        "--clip", "Mix v1", folder.getChildFile ("mix v1.wav").getFullPathName().toStdString() + "@0",
                        "--clip", "Mix v2", folder.getChildFile ("mix v2.wav").getFullPathName().toStdString() + "@30s" },
                      display.display(), errors.getFullPathName().toStdString(),
                      { "KVR_AUDIO_DEVICE=null:" + tap.getFullPathName().toStdString() });
    ASSERT_TRUE (host.started());
    const auto trace = [&] { return host.transcript() + errors.loadFileAsString().toStdString(); };
    const auto shot = [&] (const char* name) {
        const auto file = shots.getChildFile (name);
        EXPECT_TRUE (host.command ("shot " + file.getFullPathName().toStdString())) << trace();
        return juce::ImageFileFormat::loadFrom (file);
    };
    const auto opened = host.waitForPrefix (0, "kvr-host: window open, session \"Review\", view 1120 x 780; ", 60s);
    ASSERT_TRUE (opened) << trace();
    // On this test program's scripting port, which kvr-host reads from KVR_PTSL_PORT.
    ASSERT_NE (opened->find ("serving the timeline on 127.0.0.1:" + std::to_string (scriptingPort()) + ";"),
               std::string::npos)
        << "another program holds this test's scripting port\n" << trace();

    // 1. A's clip selected, CAPTURE A: the plug-in learns where A came from.
    ASSERT_TRUE (host.command ("select 0 960000 \"Mix v1\"")) << trace();
    ASSERT_TRUE (host.command (captureA)) << trace();
    ASSERT_TRUE (host.command ("wait-log origin A: selection 0..960000")) << trace();
    shot ("1-capture-a.png");

    // 2. The same for B, 30 s further down; the comparison ends.
    ASSERT_TRUE (host.command ("select 1440000 2400000 \"Mix v2\"")) << trace();
    ASSERT_TRUE (host.command (captureB)) << trace();
    ASSERT_TRUE (host.command ("wait-log origin B: selection 1440000..2400000")) << trace();
    ASSERT_TRUE (host.command ("wait-log analysis done in")) << trace();
    const auto beforeChoice = shot ("2-capture-b.png");

    // 3. The first change in CHANGES: the host's selection moves onto it, on
    //    B's track and timeline, and LOOP lights.
    auto from = host.send (firstChange);
    const auto moved = host.waitFor (from, [] (const std::string& line) {
        const auto p = printedSelection (line);
        return p && p->track == "Mix v2" && p->out > p->in;
    }, 60s);
    ASSERT_TRUE (moved) << trace();
    const auto change = *printedSelection (*moved);
    EXPECT_GE (change.in, bOrigin + std::int64_t (4.9 * rate)) << *moved;
    EXPECT_LE (change.out, bOrigin + std::int64_t (6.1 * rate)) << *moved;
    const auto chosen = shot ("3-first-change.png");
    const auto loopInside = loopButton.getPosition() + juce::Point<int> (5, loopButton.getHeight() / 2);
    EXPECT_LT (brightness (beforeChoice, loopInside), 0.3f) << "LOOP is off before";
    EXPECT_GT (brightness (chosen, loopInside), 0.6f) << "LOOP is lit";

    // 4. Space plays the loop around the change (its rolls 0.5 s) on the
    //    plug-in's own output: the tap comes to hold B's samples of the loop
    //    twice, back to back. The null device keeps time only as far as the
    //    machine lets its thread run, so the tap is read until it holds them,
    //    however long the loop took to play twice. Then DIFF, and space stops.
    const auto loopStart = std::max<std::int64_t> (0, change.in - bOrigin - roll);
    const auto loopEnd = std::min<std::int64_t> (clipLength, change.out - bOrigin + roll);
    ASSERT_TRUE (host.command ("key space")) << trace();
    int channels = 0;
    std::vector<float> played;
    std::vector<size_t> bodies;
    const auto oneLoopAfterTheOther = [&] {
        for (size_t i = 1; i < bodies.size(); ++i)
            if (bodies[i] - bodies[i - 1] == size_t (loopEnd - loopStart))
                return true;
        return false;
    };
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         ! oneLoopAfterTheOther() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for (100ms))
    {
        played = samplesSoFar (tap, channels);
        bodies = loopBodiesIn (played, b, loopStart, loopEnd);
    }
    EXPECT_EQ (channels, 2);
    ASSERT_TRUE (oneLoopAfterTheOther()) << "loop " << loopStart << ".." << loopEnd << " whole " << bodies.size()
                                         << " times in " << played.size() / 2 << " frames played";
    ASSERT_TRUE (host.command ("key 3")) << trace();
    ASSERT_TRUE (host.command ("key space")) << trace();
    shot ("4-played.png");

    // 5. RESTORE A SELECTION: the host's selection is A's clip again.
    from = host.send (restoreA);
    EXPECT_TRUE (host.waitForPrefix (from, "selection 0..960000 on \"Mix v1\"", 60s)) << trace();
    shot ("5-restore-a.png");

    // 6. The settings drawer, with the link's rows, and Escape closes it.
    ASSERT_TRUE (host.command (settings)) << trace();
    const auto drawer = shot ("6-settings.png");
    // Its panel, centred below the header, is 446 px high: 422, and 24 for
    // the link's switch, shown in a plug-in hosted by Pro Tools.
    const auto panelFill = drawer.getPixelAt (600, stripHeight + 200);
    EXPECT_EQ (drawer.getPixelAt (600, stripHeight + 191), panelFill);
    EXPECT_NE (drawer.getPixelAt (600, stripHeight + 188), panelFill);
    EXPECT_EQ (drawer.getPixelAt (600, stripHeight + 633), panelFill);
    EXPECT_NE (drawer.getPixelAt (600, stripHeight + 636), panelFill);
    ASSERT_TRUE (host.command ("key Escape")) << trace();
    const auto closed = shot ("6-settings-closed.png");
    EXPECT_NE (drawer.getPixelAt (560, stripHeight + 400), closed.getPixelAt (560, stripHeight + 400))
        << "the drawer covered the map, and went";

    // 7. Closed: no helper left behind, every helper run from the bundle, the
    //    window's size kept, nothing reported by the sanitizers.
    ASSERT_TRUE (host.command ("quit", 10s)) << trace();
    EXPECT_EQ (host.waitForExit (60s), 0) << trace();
    EXPECT_EQ (helpersLeft(), std::vector<std::string>());

    juce::StringArray runs;
    runs.addLines (folder.getChildFile ("state/KELVARO/ptsl.log").loadFileAsString());
    runs.removeEmptyStrings();
    int runLines = 0;
    for (const auto& line : runs)
    {
        const auto text = line.fromFirstOccurrenceOf ("  ", false, false);
        if (! text.startsWith ("run "))
            continue;
        ++runLines;
        EXPECT_TRUE (text.startsWith (juce::String ("run ") + KVR_HELPER_PROGRAM + " --")) << line;
    }
    EXPECT_GE (runLines, 4) << runs.joinIntoString ("\n");

    juce::PropertiesFile prefs (folder.getChildFile ("config/orvanel/KELVARO.prefs"), {});
    EXPECT_EQ (prefs.getIntValue ("uiWidth"), 1120);
    EXPECT_EQ (prefs.getIntValue ("uiHeight"), 780);

    const auto stderrText = errors.loadFileAsString();
    EXPECT_FALSE (stderrText.contains ("Sanitizer") || stderrText.contains ("runtime error")) << stderrText;
}

} // namespace
} // namespace kvr::test
