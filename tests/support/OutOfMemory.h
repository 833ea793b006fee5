#pragma once

// Running a stage out of memory on purpose, without using any: a capture whose
// samples are address space never touched, and a cap on the address space of a
// death-test child, so that the stage's first large allocation fails there.

#include "engine/capture/CapturedAudio.h"

#include <cstdint>
#include <memory>

namespace kvr::test
{

/** Sanitizers map shadow memory as they go, so a cap on the address space
    ends them rather than the allocation; tests skip under them. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif

/** A capture of numSamples zeros per channel on an anonymous mapping that is
    never written: it costs address space only, whatever its length. The
    mapping lives as long as the capture. Null when the mapping fails. */
std::shared_ptr<const CapturedAudio> makeUntouchedCapture (int numChannels, int64_t numSamples,
                                                           double sampleRate = 48000.0);

/** For a death-test child only: caps the process's address space at what it
    maps now and extraBytes more, so that every allocation needing new pages
    fails from then on, once those are taken. */
void capAddressSpace (size_t extraBytes = 0);

/** For a death-test child only: lifts the cap again. */
void uncapAddressSpace();

} // namespace kvr::test
