/*
 * Progress adapters, the worker-count policy and the threaded run of Workers. run starts workers 1
 * to count - 1 on threads of their own, then on the calling thread runs worker 0 and any worker
 * whose thread failed to start, and joins all of them before returning. Each body call goes
 * through runGuarded, which turns an exception into a cancel; the cancel flag is how workers learn
 * of a stop or a failure.
 */
#include "engine/toolkit/Workers.h"

#include "platform/Qos.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvr
{
namespace
{
    // Zero means no override, and hardwareThreads then asks the platform.
    std::atomic<int> hardwareOverride { 0 };
}

ProgressFn rangeMap (const ProgressFn& progress, float lo, float hi)
{
    if (! progress)
        return [] (float) { return true; };
    return [progress, lo, hi] (float p) { return progress (lo + (hi - lo) * p); };
}

ProgressFn fixedPoll (const ProgressFn& progress, float fraction)
{
    if (! progress)
        return [] (float) { return true; };
    return [progress, fraction] (float) { return progress (fraction); };
}

ProgressFn monotonic (const ProgressFn& progress)
{
    if (! progress)
        return [] (float) { return true; };
    // The highest fraction lives behind a shared pointer, so every copy of the returned callback
    // raises the same floor.
    auto highest = std::make_shared<float> (0.0f);
    return [progress, highest] (float p)
    {
        *highest = std::max (*highest, p);
        return progress (*highest);
    };
}

int hardwareThreads()
{
    const int forced = hardwareOverride.load();
    return forced > 0 ? forced : int (std::thread::hardware_concurrency());
}

void overrideHardwareThreads (int count)
{
    hardwareOverride.store (std::max (0, count));
}

int workerCountFor (int hardware, int items)
{
    if (items > 0)
        hardware = std::min (hardware, items);
    // hardware_concurrency may report 0, and the clamp still gives 1 worker; 16 threads with 3
    // channel items give 3.
    return std::clamp (hardware, 1, 8);
}

int workerCount (int items)
{
    return workerCountFor (hardwareThreads(), items);
}

//==============================================================================
Workers::Workers (int n) : count (std::max (1, n))
{
}

bool Workers::report (const ProgressFn& progress, float fraction)
{
    if (stopped())
        return false;
    if (kvr::report (progress, fraction))
        return true;
    cancel();
    return false;
}

void Workers::runGuarded (const std::function<void (int)>& body, int worker, bool adopt, unsigned cls)
{
    try
    {
        if (adopt)
            adoptQos (cls);
        body (worker);
    }
    catch (...)
    {
        cancel();
    }
}

bool Workers::run (const std::function<void (int)>& body, Qos qos)
{
    const bool adopt = qos == Qos::followCaller;
    // The class is read once here, on the calling thread, before any worker starts.
    const unsigned cls = adopt ? currentQos() : 0;

    std::vector<std::thread> threads;
    std::vector<int> unstarted;
    try
    {
        threads.reserve (size_t (count - 1));
        unstarted.reserve (size_t (count - 1));
    }
    catch (...)
    {
        cancel();
        return false;
    }

    for (int w = 1; w < count; ++w)
    {
        try
        {
            // body is captured by reference, which holds because every thread is joined before run
            // returns.
            threads.emplace_back ([this, &body, w, adopt, cls] { runGuarded (body, w, adopt, cls); });
        }
        catch (...)
        {
            unstarted.push_back (w);   // reserved above, so this cannot throw
        }
    }

    runGuarded (body, 0, adopt, cls);
    for (int w : unstarted)
        runGuarded (body, w, adopt, cls);
    for (auto& t : threads)
        t.join();

    return ! stopped();
}

} // namespace kvr
