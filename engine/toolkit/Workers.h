#pragma once

// How long engine stages report progress, stop, and spread their work over
// threads. Every stage takes a ProgressFn: the fraction 0 to 1 of its own job,
// answered true to go on and false to stop, after which the stage returns its
// empty result. An empty ProgressFn is never called and means "go on".

#include <atomic>
#include <cstdint>
#include <functional>

namespace kvr
{

using ProgressFn = std::function<bool (float)>;

/** Asks the callback, when there is one. True = go on. */
inline bool report (const ProgressFn& progress, float fraction)
{
    return ! progress || progress (fraction);
}

/** A sub-stage's fraction p reported as lo + (hi - lo)·p of the caller's job;
    the caller's answer passes back unchanged. */
ProgressFn rangeMap (const ProgressFn& progress, float lo, float hi);

/** A sub-stage whose reports serve only as stop checks: each of them reports
    the fixed fraction of the caller's job. */
ProgressFn fixedPoll (const ProgressFn& progress, float fraction);

/** A callback that never lets a fraction go below the highest one reported
    through it, so that sub-stages mapped onto overlapping ranges cannot make
    the caller's progress go backwards. */
ProgressFn monotonic (const ProgressFn& progress);

/** The platform's count of hardware threads, or the count set by
    overrideHardwareThreads. */
int hardwareThreads();

/** Replaces the hardware count seen by every stage (tests and benchmarks pin
    it to compare 1 worker with 8); 0 restores the platform's. */
void overrideHardwareThreads (int count);

/** clamp(hardware, 1, 8); where the items are channels (items > 0) the
    hardware count is first lowered to the number of items. */
int workerCountFor (int hardware, int items = 0);

/** workerCountFor (hardwareThreads(), items). */
int workerCount (int items = 0);

/** One run of a threaded stage: n workers, worker 0 on the calling thread, the
    others on threads of their own, all joined before run returns. Items are
    dealt by stride. A worker that throws (an allocation failure above all)
    cancels the run instead of escaping its thread, and the stage then returns
    its empty result like a stopped one. A thread that cannot be started has its
    worker run on the calling thread after worker 0. */
class Workers
{
public:
    explicit Workers (int count);

    int size() const noexcept { return count; }

    /** The cancel flag: a stop was asked for or a worker failed. */
    bool stopped() const noexcept { return cancelFlag.load (std::memory_order_relaxed); }

    /** Sets the cancel flag. */
    void cancel() noexcept { cancelFlag.exchange (true); }

    /** For worker 0: reports a fraction; a false answer sets the cancel flag.
        Returns whether to go on. */
    bool report (const ProgressFn& progress, float fraction);

    enum class Qos { keep, followCaller };

    /** Runs body (worker) for every worker and joins. With Qos::followCaller
        every worker first adopts the class the calling thread has at the start.
        Returns true unless the run was stopped or a worker failed. */
    bool run (const std::function<void (int worker)>& body, Qos qos = Qos::keep);

    /** Worker w's items by stride (w, w + n, ...), checking the cancel flag
        before each; fn (item). */
    template <typename Fn>
    void deal (int worker, int64_t numItems, Fn&& fn) const
    {
        for (int64_t item = worker; item < numItems; item += count)
        {
            if (stopped())
                return;
            fn (item);
        }
    }

private:
    void runGuarded (const std::function<void (int)>& body, int worker, bool adopt, unsigned cls);

    int count;
    std::atomic<bool> cancelFlag { false };
};

/** Runs fn, turning any exception (an allocation failure above all) into
    false; for the parts of entry points that run outside Workers::run. The
    callable is taken as it is: wrapping it would itself allocate, outside the
    guard. */
template <typename Fn>
bool guarded (Fn&& fn) noexcept
{
    try
    {
        fn();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

} // namespace kvr
