#pragma once

// Thread quality-of-service classes. The numbers are Darwin's classes, which
// the engine passes around; on Linux a class maps onto the thread's nice value
// and scheduling policy (utility = nice 10 under SCHED_BATCH).

namespace kvr
{

namespace qos
{
    constexpr unsigned userInteractive = 0x21;
    constexpr unsigned userInitiated = 0x19;
    constexpr unsigned defaultClass = 0x15;
    constexpr unsigned utility = 0x11;
    constexpr unsigned background = 0x09;
    constexpr unsigned unspecified = 0x00;
}

/** The calling thread's class: the one last set on it by adoptQos when the
    thread still runs as that class asks, else read back from its nice value and
    policy. */
unsigned currentQos();

/** Sets the calling thread's class; a refusal by the system (raising priority
    without the right to) is ignored. */
void adoptQos (unsigned cls);

/** adoptQos (qos::utility): the single-clip scan runs at this class. */
void becomeUtilityWork();

} // namespace kvr
