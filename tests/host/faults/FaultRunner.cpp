// kvr-host compare with a fault planted in the plug-in's session: the program
// opens the plug-in once, installs the session's worker hook, closes it (the
// session is parked) and runs `compare`, whose instance adopts that session.
// Linked as kvr-host is and placed beside it, so it loads the same bundle and
// shares the plug-in's one copy of the code.
//
//     kvr_host_faults FAULT compare [A B] [options]
//
// The faults stand for a worker that runs out of memory or is refused its
// thread, at the points of the job where a failure can arrive.

#include "host/app/HostPasses.h"
#include "host/compare/CompareCommand.h"
#include "tests/session/SessionAccess.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace
{
using kvr::Session;
using Point = Session::WorkerPoint;
using namespace std::chrono_literals;

/** What the hook's threads tell each other: events by name, each awaited
    with a deadline so that a fault never holds a worker for good. */
class Events
{
public:
    void raise (const std::string& name)
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            raised[name] = true;
        }
        changed.notify_all();
    }

    void await (const std::string& name)
    {
        std::unique_lock<std::mutex> hold (lock);
        changed.wait_for (hold, 30s, [&] { return raised[name]; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, bool> raised;
};

Events events;

[[noreturn]] void outOfMemory()
{
    throw std::bad_alloc();
}

using Hook = std::function<void (Point, int)>;

/** The hook of each fault, by name. */
std::map<std::string, Hook> faults()
{
    return {
        // A's capture ends and its scan is refused a thread: the first failure
        // the job can meet, before anything else runs.
        { "scanThreadOfA",
          [] (Point point, int slot) {
              if (point == Point::startScanThread && slot == kvr::A)
                  throw std::runtime_error ("no thread");
          } },
        // A's scan runs out of memory once the comparison has begun; the
        // comparison ends a little later, after the failure has been read.
        { "scanOfAWhileComparing",
          [] (Point point, int slot) {
              if (point == Point::comparisonBegins)
                  events.raise ("comparing");
              if (point == Point::storeFlags && slot == kvr::A)
              {
                  events.await ("comparing");
                  events.raise ("scanFailed");
                  outOfMemory();
              }
              if (point == Point::storeComparison)
              {
                  events.await ("scanFailed");
                  std::this_thread::sleep_for (100ms);
              }
          } },
        // B's scan runs out of memory just as the comparison stores its end.
        { "scanOfBWithTheComparisonsEnd",
          [] (Point point, int slot) {
              if (point == Point::storeFlags && slot == kvr::B)
              {
                  events.await ("comparisonEnds");
                  outOfMemory();
              }
              if (point == Point::storeComparison)
                  events.raise ("comparisonEnds");
          } },
        // Both scans and the comparison run out of memory at once.
        { "everythingAtTheComparisonsEnd",
          [] (Point point, int) {
              if (point == Point::storeFlags)
              {
                  events.await ("comparisonEnds");
                  outOfMemory();
              }
              if (point == Point::storeComparison)
              {
                  events.raise ("comparisonEnds");
                  outOfMemory();
              }
          } },
    };
}

/** Opens the plug-in, plants the hook in its session and closes it again, so
    that the next instance adopts the session; false when it cannot. */
bool plant (const Hook& hook)
{
    std::string loadError;
    // Never unloaded, as a host keeps a plug-in it has loaded.
    static const auto bundle = kvr::host::PluginBundle::load (
        kvr::host::bundledPlugin().getFullPathName().toStdString(), loadError);
    if (bundle == nullptr)
    {
        std::cerr << "kvr_host_faults: " << loadError << "\n";
        return false;
    }
    kvr::host::HostTimeline timeline ("kvr-host");
    kvr::host::HostPasses passes (timeline, [] (const kvr::host::PassReport&) {});
    juce::String error;
    auto instance = kvr::host::PluginInstance::open (*bundle, passes, error);
    if (instance == nullptr || instance->session() == nullptr)
    {
        std::cerr << "kvr_host_faults: " << error << "\n";
        return false;
    }
    kvr::SessionTestAccess::setHook (*instance->session(), hook);
    instance.reset();   // parks the session
    return true;
}
} // namespace

int main (int argc, char* argv[])
{
    const std::vector<std::string> args (argv + std::min (argc, 1), argv + argc);
    const auto all = faults();
    if (args.size() < 2 || all.count (args[0]) == 0 || args[1] != "compare")
    {
        std::cerr << "usage: kvr_host_faults FAULT compare [A B] [options]\n";
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    if (! plant (all.at (args[0])))
        return 3;
    return kvr::host::runCompare ({ args.begin() + 2, args.end() });
}
