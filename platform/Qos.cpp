#include "platform/Qos.h"
#include "platform/PerThread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kvr
{
namespace
{
    struct Mapping
    {
        int nice;
        int policy;
    };

    Mapping mappingOf (unsigned cls)
    {
        if (cls == qos::unspecified || cls >= qos::defaultClass)
            return { 0, SCHED_OTHER };
        if (cls >= qos::utility)
            return { 10, SCHED_BATCH };
        return { 19, SCHED_BATCH };
    }

    // The class last set on each thread, read where the system cannot tell
    // two classes of one mapping apart: the class shifted left by one with
    // bit 0 set, 0 while none was set. Kept where a thread that starts after
    // memory has run out needs no allocation for it (PerThread.h).
    platform::PerThreadNumber& lastSet()
    {
        static platform::PerThreadNumber perThread;
        return perThread;
    }

    Mapping readBack()
    {
        const int policy = sched_getscheduler (0);
        const int nice = getpriority (PRIO_PROCESS, (id_t) gettid());
        return { nice, policy };
    }
}

unsigned currentQos()
{
    const auto now = readBack();
    if (const auto last = lastSet().get(); (last & 1) != 0)
    {
        const auto cls = unsigned (last >> 1);
        const auto asked = mappingOf (cls);
        if (asked.nice == now.nice && asked.policy == now.policy)
            return cls;
    }
    if (now.nice >= 19)
        return qos::background;
    if (now.nice >= 10 || now.policy == SCHED_BATCH || now.policy == SCHED_IDLE)
        return qos::utility;
    return qos::defaultClass;
}

void adoptQos (unsigned cls)
{
    const auto target = mappingOf (cls);
    sched_param param {};
    param.sched_priority = 0;
    // Linux applies both per thread when given the thread's own id (0 = caller).
    sched_setscheduler (0, target.policy, &param);
    setpriority (PRIO_PROCESS, (id_t) gettid(), target.nice);
    lastSet().set ((uintptr_t (cls) << 1) | 1);
}

void becomeUtilityWork()
{
    adoptQos (qos::utility);
}

} // namespace kvr
