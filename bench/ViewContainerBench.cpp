// The editor in the host's window, opened through the GUI object as a host
// opens it, on a virtual X server of this benchmark's own:
// - "view built in" (the GUI object's own log line, whole milliseconds) and
//   the whole SetViewContainer call, over 10 opens, each by a new GUI object
//   on the same plug-in instance as when a user closes and opens the window
//   again; the first open and the median; with the null audio device and
//   with ALSA playing into a file (the user's asoundrc makes "default" a
//   file PCM over the null PCM, writing into /dev/null: the null PCM takes
//   frames as fast as they come, and a real file grew by 2 GB a second while
//   the window was open); on a new instance's empty session and on the
//   editor benchmark's ten-minute comparison. The whole call includes the
//   editor's first paint, which JUCE does as the window joins the desktop.
//   Goal: under 250 ms.
// - follow: from a click on a CHANGES row (a mouse press and release on the
//   row) to the scripting service's selection moved by this build's kvr-ptsl
//   (the service's SetTimelineSelection), over 50 changes, p50 and p95 in ms;
//   the peer, taking turns with it, is kvr-ptsl --select started directly,
//   from its start to the same moment. Also the click's own time on the
//   message thread, the time until the editor has its reply, and how many
//   selects each click ran (the list reports a click on a new row twice; the
//   second select waits for the first). Goal: p95 under 100 ms.
//
//   ./build/bench/kvr_bench --benchmark_filter=ViewContainer
//
// JUCE opens its X display once per process, when it first needs it: this
// benchmark starts Xvfb and JUCE itself, so it runs only where no other
// benchmark started JUCE before it in the same run, and skips with a message
// otherwise (or when Xvfb cannot be started). The follow benchmark serves on
// a free loopback port of the benchmark program's own, exported as
// KVR_PTSL_PORT for the helpers it starts (tests/ptsl/support/TestService.h).

#include "aax/KVR_GUI.h"
#include "aax/KVR_Parameters.h"
#include "bench/EditorScene.h"
#include "host/aaxhost/ParameterDriver.h"
#include "host/aaxhost/ViewContainer.h"
#include "host/service/ScriptingService.h"
#include "host/service/Timeline.h"
#include "tests/ptsl/support/HelperRun.h"
#include "tests/ptsl/support/TestService.h"
#include "tests/support/StorageFixture.h"
#include "tests/window/support/XErrors.h"
#include "tests/window/support/Xvfb.h"
#include "ui/link/ProToolsLink.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace juce
{
// One step of JUCE's own message loop: blocks until a message comes and
// dispatches it, as a host's loop does (runDispatchLoopUntil sleeps between
// looks).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
using Clock = std::chrono::steady_clock;
using kvr::ProToolsLink;

constexpr int opens = 10;
constexpr int changes = 50;
constexpr std::int64_t bOrigin = 1440000;   // where B sits on the host's timeline
constexpr const char* bTrack = "Mix v2";

double ms (Clock::duration d)
{
    return std::chrono::duration<double, std::milli> (d).count();
}

double percentile (std::vector<double> values, double q)
{
    std::sort (values.begin(), values.end());
    return values[(std::size_t) (q * (double) (values.size() - 1) + 0.5)];
}

//==============================================================================
// The screen.

/** The virtual screen, JUCE on it for the rest of the process (as a host
    that uses JUCE holds it), and one temporary home for every run: alsa-lib
    reads the user's asoundrc once per process, so it must stay where it is. */
struct Desk
{
    Desk()
    {
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        {
            problem = "another benchmark started JUCE in this process before this one could give it an X display: "
                      "run it on its own, --benchmark_filter=ViewContainer";
            return;
        }
        server = std::make_unique<kvr::test::Xvfb>();
        display = server->display();
        if (display.empty())
        {
            problem = "no X display: Xvfb did not start (apt-get install xvfb)";
            return;
        }
        ::setenv ("DISPLAY", display.c_str(), 1);
        kvr::test::keepGoingOnXErrors();
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        {
            problem = "JUCE found no screen on " + display;
            return;
        }

        home = std::make_unique<kvr::test::TempHome>();
        const auto asoundrc = home->base().getChildFile ("config/alsa/asoundrc");
        asoundrc.getParentDirectory().createDirectory();
        asoundrc.replaceWithText ("pcm.!default {\n    type file\n    slave.pcm \"null\"\n"
                                  "    file \"/dev/null\"\n    format \"raw\"\n}\n");

        host.setBounds (0, 0, 1400, 1000);
        host.addToDesktop (0);
        host.setVisible (true);
    }

    std::unique_ptr<kvr::test::Xvfb> server;   // for the rest of the process
    std::string display;
    std::string problem;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    std::unique_ptr<kvr::test::TempHome> home;
    /** A top-level window of the host's own, whose X window is the native view. */
    juce::Component host;
};

Desk* desk (benchmark::State& state)
{
    // Never destroyed: JUCE stays up for the process.
    static auto* d = new Desk();
    if (! d->problem.empty())
    {
        state.SkipWithError (d->problem.c_str());
        return nullptr;
    }
    return d;
}

void pumpFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

//==============================================================================
// The plug-in.

/** One plug-in instance as a host makes it. Closing it parks its session;
    the parking watcher here checks at once instead of every second, and the
    instance waits for it, so the next instance finds nothing parked to take. */
class Instance
{
public:
    explicit Instance (const kvr::bench::EditorScene* scene)
    {
        KVR_Parameters::setParkingClockForTesting ({ [] {}, [e = ends] (bool) { e->end(); } });
        driver = std::make_unique<kvr::host::ParameterDriver> (
            std::unique_ptr<AAX_IEffectParameters> (KVR_Parameters::Create()));
        ok = driver->initialize() == AAX_SUCCESS && session() != nullptr;
        if (ok && scene != nullptr)
        {
            scene->fill (*session());
            kvr::Prefs().setCompareMode (kvr::Prefs::overall);   // no AUTO switch while the views are made
        }
    }

    ~Instance()
    {
        driver.reset();
        ends->waitForOne();
        KVR_Parameters::setParkingClockForTesting ({});
    }

    kvr::Session* session() const
    {
        kvr::Session* pointer = nullptr;
        std::uint32_t written = 0;
        if (driver->customData (0x73657373, sizeof (pointer), &pointer, &written) != 0 || written != sizeof (pointer))
            return nullptr;
        return pointer;
    }

    std::unique_ptr<KVR_GUI> makeGui()
    {
        auto gui = std::unique_ptr<KVR_GUI> (static_cast<KVR_GUI*> (KVR_GUI_Create()));
        if (gui == nullptr || gui->Initialize (driver.get()) != AAX_SUCCESS)
            return nullptr;
        return gui;
    }

    bool ok = false;

private:
    struct Ends
    {
        void end()
        {
            const std::lock_guard<std::mutex> hold (lock);
            ++count;
            changed.notify_all();
        }
        void waitForOne()
        {
            std::unique_lock<std::mutex> hold (lock);
            changed.wait (hold, [this] { return count > 0; });
        }
        std::mutex lock;
        std::condition_variable changed;
        int count = 0;
    };

    std::shared_ptr<Ends> ends = std::make_shared<Ends>();
    std::unique_ptr<kvr::host::ParameterDriver> driver;
};

/** The last GUI object closes the link's reply poster when it goes, as a
    host's last plug-in window does; JUCE stays up here, so the benchmarks
    after these find the poster open again. */
struct ReopenReplies
{
    ~ReopenReplies() { ProToolsLink::openReplies(); }
};

/** The milliseconds of the log's last "view built in N ms"; -1 when none. */
double lastViewBuilt()
{
    juce::StringArray lines;
    lines.addLines (ProToolsLink::logFile().loadFileAsString());
    for (int i = lines.size(); --i >= 0;)
        if (const auto at = lines[i].indexOf ("  view built in "); at >= 0)
            return lines[i].substring (at + 16).upToFirstOccurrenceOf (" ms", false, false).getDoubleValue();
    return -1.0;
}

//==============================================================================
enum class Device
{
    null,
    alsaToFile
};

// range(0): 0 the null device, 1 ALSA into a file; range(1): 0 an empty
// session, 1 the ten-minute comparison.
void ViewContainerOpen (benchmark::State& state)
{
    auto* d = desk (state);
    if (d == nullptr)
        return;
    const auto device = state.range (0) == 0 ? Device::null : Device::alsaToFile;
    const auto* scene = state.range (1) != 0 ? &kvr::bench::EditorScene::get() : nullptr;
    if (device == Device::null)
        ::setenv ("KVR_AUDIO_DEVICE", "null", 1);
    else
        ::unsetenv ("KVR_AUDIO_DEVICE");

    const ReopenReplies reopen;
    Instance instance (scene);
    if (! instance.ok)
    {
        state.SkipWithError ("the plug-in instance did not initialise");
        return;
    }

    std::vector<double> built, whole;
    for (auto _ : state)
        for (int i = 0; i < opens; ++i)
        {
            auto gui = instance.makeGui();
            kvr::host::ViewContainer container (AAX_eViewContainer_Type_X11Window, d->host.getWindowHandle());
            const auto start = Clock::now();
            gui->SetViewContainer (&container);
            whole.push_back (ms (Clock::now() - start));
            if (gui->editor == nullptr)
            {
                state.SkipWithError ("no editor in the host's window");
                return;
            }
            built.push_back (lastViewBuilt());

            if (device == Device::alsaToFile)
            {
                const auto* current = gui->editor->player.deviceManager.getCurrentAudioDevice();
                if (current == nullptr || current->getTypeName() != "ALSA")
                {
                    state.SkipWithError (("not on ALSA: " + gui->editor->player.deviceError).toRawUTF8());
                    return;
                }
            }

            // The window as a user sees it: mapped and painted.
            pumpFor (100);
            gui->SetViewContainer (nullptr);
            gui.reset();
        }

    state.counters["built_first_ms"] = built.front();
    state.counters["built_p50_ms"] = percentile (built, 0.5);
    state.counters["built_max_ms"] = *std::max_element (built.begin(), built.end());
    state.counters["open_first_ms"] = whole.front();
    state.counters["open_p50_ms"] = percentile (whole, 0.5);
    state.counters["open_max_ms"] = *std::max_element (whole.begin(), whole.end());
    state.counters["opens"] = (double) whole.size();
}

//==============================================================================
// Follow.

/** The host's timeline, noting when and where each SetTimelineSelection put
    the selection. */
class WatchedTimeline : public kvr::scripting::MemoryTimeline
{
public:
    struct Move
    {
        Clock::time_point at;
        std::int64_t in = 0;
    };

    using MemoryTimeline::MemoryTimeline;

    void setSelection (const kvr::scripting::Selection& selection) override
    {
        const auto now = Clock::now();
        MemoryTimeline::setSelection (selection);
        const std::lock_guard<std::mutex> hold (lock);
        moves.push_back ({ now, selection.in });
    }

    std::size_t count() const
    {
        const std::lock_guard<std::mutex> hold (lock);
        return moves.size();
    }

    Move at (std::size_t index) const
    {
        const std::lock_guard<std::mutex> hold (lock);
        return moves[index];
    }

private:
    mutable std::mutex lock;
    std::vector<Move> moves;
};

/** The host's timeline as the captures left it: B's clip selected on its
    track, where the window's questions find both origins. */
kvr::scripting::TimelineState review (std::int64_t bLength)
{
    kvr::scripting::TimelineState state;
    state.selection = { bOrigin, bOrigin + bLength, bOrigin, bOrigin + bLength, false, false };
    state.sessionName = "Review";
    state.tracks = { { "Mix v1", "TT_Audio", false }, { bTrack, "TT_Audio", true } };
    return state;
}

/** A press and release of the left button in the middle of the row, as the
    row gets them from the mouse; null when the row is not on screen. */
bool clickRow (juce::ListBox& list, int row)
{
    // The row's own component, where the mouse meets it (a list that paints
    // its rows has no custom component to ask for).
    const auto centre = list.getRowPosition (row, true).getCentre();
    auto* target = list.getComponentAt (centre);
    if (target == nullptr || target == &list || list.getRowContainingPosition (centre.x, centre.y) != row)
        return false;
    const auto at = target->getLocalPoint (&list, centre).toFloat();
    const auto now = juce::Time::getCurrentTime();
    auto mouse = juce::Desktop::getInstance().getMainMouseSource();
    const juce::MouseEvent down (mouse, at, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), 1.0f, 0.0f,
                                 0.0f, 0.0f, 0.0f, target, target, now, at, now, 1, false);
    const juce::MouseEvent up (mouse, at, juce::ModifierKeys(), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, target, target, now,
                               at, now, 1, false);
    target->mouseDown (down);
    target->mouseUp (up);
    return true;
}

void ViewContainerFollow (benchmark::State& state)
{
    auto* d = desk (state);
    if (d == nullptr)
        return;
    ::setenv ("KVR_AUDIO_DEVICE", "null", 1);
    const auto& scene = kvr::bench::EditorScene::get();
    const auto bLength = (std::int64_t) scene.comparison->b->audio.getNumSamples();

    WatchedTimeline timeline (review (bLength));
    kvr::scripting::ScriptingService service (timeline);
    std::unique_ptr<kvr::scripting::ScriptingServer> server;
    try
    {
        server = kvr::test::serveWhenFree (kvr::test::scriptingPort(), service.handler());
    }
    catch (const std::exception& failure)
    {
        state.SkipWithError (failure.what());
        return;
    }
    ProToolsLink::setHelperForTests (juce::File (kvr::test::helperPath()));

    const ReopenReplies reopen;
    Instance instance (&scene);
    auto gui = instance.makeGui();
    kvr::host::ViewContainer container (AAX_eViewContainer_Type_X11Window, d->host.getWindowHandle());
    if (gui == nullptr || (gui->SetViewContainer (&container), gui->editor == nullptr))
    {
        state.SkipWithError ("no editor in the host's window");
        ProToolsLink::setHelperForTests ({});
        return;
    }
    auto& editor = *gui->editor;

    // The window asks where the captures came from as it opens.
    const auto asked = Clock::now() + std::chrono::seconds (10);
    while (editor.origins[kvr::B].in != bOrigin && Clock::now() < asked)
        pumpFor (10);
    if (editor.origins[kvr::B].in != bOrigin || editor.origins[kvr::B].track != bTrack)
    {
        state.SkipWithError ("the window did not learn B's origin from the host");
        ProToolsLink::setHelperForTests ({});
        return;
    }
    pumpFor (200);

    std::vector<double> follow, helper, click, settled, selects;
    bool failed = false;
    const auto fail = [&] (const char* why)
    {
        state.SkipWithError (why);
        failed = true;
    };
    for (auto _ : state)
        for (int k = 0; k < changes && ! failed; ++k)
        {
            // Rows spread over the list, each new to the selection.
            const int row = k * (int) scene.regions->size() / changes + 1;
            const auto in = bOrigin + (*scene.regions)[(std::size_t) row].bStart;
            editor.changeList.listBox.scrollToEnsureRowIsOnscreen (row);
            pumpFor (20);

            auto before = timeline.count();
            const auto start = Clock::now();
            if (! clickRow (editor.changeList.listBox, row))
            {
                fail ("the row is not on screen");
                break;
            }
            click.push_back (ms (Clock::now() - start));
            const auto deadline = start + std::chrono::seconds (10);
            while ((timeline.count() == before || editor.proToolsSelects.running()) && Clock::now() < deadline)
                juce::dispatchNextMessageOnSystemQueue (false);
            settled.push_back (ms (Clock::now() - start));
            if (timeline.count() == before || editor.proToolsSelects.running() || editor.selectedRegion != row)
            {
                fail ("the click did not move the host's selection in 10 s");
                break;
            }
            const auto moved = timeline.at (before);
            if (moved.in != in)
            {
                fail ("the host's selection went elsewhere than the change");
                break;
            }
            follow.push_back (ms (moved.at - start));
            selects.push_back ((double) (timeline.count() - before));

            // The peer: the helper alone, to the same place.
            before = timeline.count();
            const auto started = Clock::now();
            const auto run = kvr::test::runHelper ({ "--select", std::to_string (in),
                                                     std::to_string (in + 4800), bTrack });
            if (run.status != 0 || timeline.count() == before)
            {
                fail ("kvr-ptsl --select failed");
                break;
            }
            helper.push_back (ms (timeline.at (before).at - started));
        }
    ProToolsLink::setHelperForTests ({});
    gui->SetViewContainer (nullptr);
    gui.reset();
    if (failed || follow.empty())
        return;

    state.counters["follow_p50_ms"] = percentile (follow, 0.50);
    state.counters["follow_p95_ms"] = percentile (follow, 0.95);
    state.counters["helper_p50_ms"] = percentile (helper, 0.50);
    state.counters["helper_p95_ms"] = percentile (helper, 0.95);
    state.counters["added_p50_ms"] = percentile (follow, 0.50) - percentile (helper, 0.50);
    state.counters["click_p50_ms"] = percentile (click, 0.50);
    state.counters["click_p95_ms"] = percentile (click, 0.95);
    state.counters["settled_p50_ms"] = percentile (settled, 0.50);
    state.counters["selects_per_click"] = percentile (selects, 0.50);
    state.counters["changes"] = (double) follow.size();
}
} // namespace

BENCHMARK (ViewContainerOpen)
    ->ArgNames ({ "alsa", "compared" })
    ->Args ({ 0, 0 })
    ->Args ({ 0, 1 })
    ->Args ({ 1, 0 })
    ->Args ({ 1, 1 })
    ->Unit (benchmark::kMillisecond)
    ->Iterations (1)
    ->UseRealTime();
BENCHMARK (ViewContainerFollow)->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();
