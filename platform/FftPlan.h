#pragma once

// The one door to FFTW. Engine code reaches it only through
// kvr::dsputil::RealFFT; nothing else includes FFTW's header.

#include <memory>

namespace kvr::platform
{

/** A prepared real transform of length 2^order, forward and inverse, on split
    (re, im) spectra of N/2 + 1 bins. Shared and immutable once made: any number
    of threads may execute one plan at once. */
class FftPlan
{
public:
    /** The plan for 2^order (order 1 to 30), made on first use and kept for the
        life of the process. Planning is serialised; execution is not. Throws
        std::bad_alloc when memory for the planning cannot be had, also when
        it runs out while FFTW plans, which would otherwise end the process. */
    static std::shared_ptr<const FftPlan> forOrder (int order);

    ~FftPlan();
    FftPlan (const FftPlan&) = delete;
    FftPlan& operator= (const FftPlan&) = delete;

    int size() const noexcept { return n; }

    /** re + i·im = unnormalised DFT of n samples, bins 0 to n/2. Does not write in.
        Both transforms work in staging buffers of the calling thread, made on
        its first use of each size; std::bad_alloc when they cannot be. */
    void forward (const float* in, float* re, float* im) const;

    /** out = scale · inverse DFT (without 1/n) of the Hermitian spectrum re, im.
        The imaginary parts of bins 0 and n/2 are ignored; re and im are not
        written. */
    void inverse (const float* re, const float* im, float* out, float scale) const;

private:
    explicit FftPlan (int order);

    /** A new plan for 2^order, made with plannerLock held; std::bad_alloc
        when memory ran out while it was made. */
    static std::shared_ptr<const FftPlan> planInRoom (int order);

    struct Plans;
    int n = 0;
    std::unique_ptr<Plans> plans;
};

} // namespace kvr::platform
