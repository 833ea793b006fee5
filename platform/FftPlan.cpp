#include "platform/FftPlan.h"
#include "platform/PerThread.h"

#include <fftw3.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>

#if defined(__SSE__)
 #include <xmmintrin.h>
#endif

namespace kvr::platform
{
namespace
{
    // FFTW's planner keeps global state: creating or destroying plans from two
    // threads at once corrupts it. Executing finished plans is thread-safe.
    std::mutex plannerLock;
    thread_local bool holdsPlanner = false;   // this thread holds plannerLock

    /** plannerLock, held by this thread, once. */
    class PlannerHold
    {
    public:
        PlannerHold() : lock (plannerLock, std::defer_lock)
        {
            if (! holdsPlanner)
            {
                lock.lock();
                holdsPlanner = true;
            }
        }
        ~PlannerHold()
        {
            if (lock.owns_lock())
                holdsPlanner = false;
        }
        PlannerHold (const PlannerHold&) = delete;
        PlannerHold& operator= (const PlannerHold&) = delete;

    private:
        std::unique_lock<std::mutex> lock;
    };

    constexpr int maxOrder = 30;

    //==========================================================================
    // FFTW's planner ends the process when an allocation of its own fails
    // (the check in its alloc.c): asking first whether there is room and
    // planning after loses to any other thread that takes the room between
    // the two. So a plan is made while the room is held: FFTW's allocator,
    // which this build of it calls through its exported symbols, is given a
    // block of the room when the system refuses it one, and the plan is then
    // dropped and the failure thrown where it can be caught.

    /** The room held while a plan is made, and what FFTW took of it. */
    struct PlanningRoom
    {
        char* base = nullptr;
        size_t size = 0;
        size_t used = 0;
        size_t outstanding = 0;   // blocks handed out and not yet freed

        bool holds (const void* p) const
        {
            return base != nullptr && static_cast<const char*> (p) >= base && static_cast<const char*> (p) < base + size;
        }
    };

    // Guarded by plannerLock, and touched only by the thread that holds it:
    // the room being filled, and rooms that FFTW kept blocks of (its
    // planner's tables outlive a plan), which are never freed. Each one kept
    // stands for memory that ran out while planning; past a few, the room is
    // no longer offered. Other threads allocate through FFTW only for their
    // staging buffers, which never come from a room.
    PlanningRoom planning;
    std::array<PlanningRoom, 4> kept;
    size_t numKept = 0;

    constexpr size_t fftwAlignment = 32;   // what FFTW's own allocator gives: AVX

    void* roomBlock (size_t n)
    {
        if (! holdsPlanner)
            return nullptr;
        const size_t at = (planning.used + fftwAlignment - 1) & ~(fftwAlignment - 1);
        if (planning.base == nullptr || n > planning.size || at > planning.size - n)
            return nullptr;
        planning.used = at + n;
        ++planning.outstanding;
        return planning.base + at;
    }

    bool freedFromRoom (void* p)
    {
        if (! holdsPlanner)
            return false;
        if (planning.holds (p))
        {
            --planning.outstanding;
            return true;
        }
        for (size_t i = 0; i < numKept; ++i)
            if (kept[i].holds (p))
                return true;
        return false;
    }
} // namespace
} // namespace kvr::platform

extern "C"
{
    // FFTW's allocator and its free, in place of the library's own (which are
    // memalign and free). Outside planning, FFTW's public allocator returns
    // what these return, null included.
    __attribute__ ((visibility ("default"))) void* fftwf_kernel_malloc (size_t n)
    {
        void* p = nullptr;
        if (posix_memalign (&p, kvr::platform::fftwAlignment, n == 0 ? 1 : n) != 0)
            p = kvr::platform::roomBlock (n);
        return p;
    }

    __attribute__ ((visibility ("default"))) void fftwf_kernel_free (void* p)
    {
        if (p != nullptr && ! kvr::platform::freedFromRoom (p))
            std::free (p);
    }
}

namespace kvr::platform
{
namespace
{
    // FFTW sets its planner up (a few hundred small allocations) with the
    // first plan of the process, and ends the process when one of them
    // fails. A plan made and dropped as the library loads sets it up then,
    // while memory is there, rather than in whichever worker first needs a
    // transform.
    [[maybe_unused]] const bool plannerSetUp = []
    {
        float samples[2] = {};
        fftwf_complex bins[2] = {};
        if (auto* plan = fftwf_plan_dft_r2c_1d (2, samples, bins, FFTW_ESTIMATE))
            fftwf_destroy_plan (plan);
        return true;
    }();

    struct AlignedFloats
    {
        float* data = nullptr;
        size_t count = 0;

        AlignedFloats() = default;
        AlignedFloats (const AlignedFloats&) = delete;
        ~AlignedFloats() { if (data != nullptr) fftwf_free (data); }

        float* ensure (size_t n)
        {
            if (n > count)
            {
                if (data != nullptr) fftwf_free (data);
                data = fftwf_alloc_real (n);
                count = data != nullptr ? n : 0;
                if (data == nullptr) throw std::bad_alloc();
            }
            return data;
        }
    };

    // Per-thread staging: FFTW works on interleaved spectra (its split-format
    // plans run at two thirds of the speed), and on arrays with its SIMD
    // alignment, which callers' vectors need not have.
    struct Staging
    {
        AlignedFloats spectrum, time;
    };

    Staging& staging()
    {
        static PerThread<Staging> perThread;
        if (auto* s = perThread.get())
            return *s;
        throw std::bad_alloc();
    }

    bool aligned (const void* p)
    {
        return fftwf_alignment_of (const_cast<float*> (static_cast<const float*> (p))) == 0;
    }

    void deinterleave (const float* c, float* re, float* im, int bins)
    {
        int k = 0;
#if defined(__SSE__)
        for (; k + 4 <= bins; k += 4)
        {
            const __m128 a = _mm_loadu_ps (c + 2 * k), b = _mm_loadu_ps (c + 2 * k + 4);
            _mm_storeu_ps (re + k, _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0)));
            _mm_storeu_ps (im + k, _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1)));
        }
#endif
        for (; k < bins; ++k)
        {
            re[k] = c[2 * k];
            im[k] = c[2 * k + 1];
        }
    }

    void interleave (const float* re, const float* im, float* c, int bins, float scale)
    {
        int k = 0;
#if defined(__SSE__)
        const __m128 s = _mm_set1_ps (scale);
        for (; k + 4 <= bins; k += 4)
        {
            const __m128 r = _mm_mul_ps (_mm_loadu_ps (re + k), s), i = _mm_mul_ps (_mm_loadu_ps (im + k), s);
            _mm_storeu_ps (c + 2 * k, _mm_unpacklo_ps (r, i));
            _mm_storeu_ps (c + 2 * k + 4, _mm_unpackhi_ps (r, i));
        }
#endif
        for (; k < bins; ++k)
        {
            c[2 * k] = re[k] * scale;
            c[2 * k + 1] = im[k] * scale;
        }
    }
}

struct FftPlan::Plans
{
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

FftPlan::FftPlan (int order) : n (1 << order), plans (std::make_unique<Plans>())
{
    AlignedFloats time, spectrum;
    time.ensure ((size_t) n);
    spectrum.ensure ((size_t) n + 2);
    auto* complexData = reinterpret_cast<fftwf_complex*> (spectrum.data);

    // ESTIMATE keeps planning cheap and the chosen algorithm, hence the
    // rounding of every result, the same from run to run.
    plans->forward = fftwf_plan_dft_r2c_1d (n, time.data, complexData, FFTW_ESTIMATE);
    plans->inverse = fftwf_plan_dft_c2r_1d (n, complexData, time.data, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    if (plans->forward == nullptr || plans->inverse == nullptr)
        throw std::runtime_error ("FFTW could not plan a real transform");
}

FftPlan::~FftPlan()
{
    const PlannerHold hold;
    if (plans->forward != nullptr) fftwf_destroy_plan (plans->forward);
    if (plans->inverse != nullptr) fftwf_destroy_plan (plans->inverse);
}

std::shared_ptr<const FftPlan> FftPlan::planInRoom (int order)
{
    // A plan keeps about 8 bytes a point and takes up to 16 while it is
    // made, its staging buffers too; the room hands out blocks without
    // reusing those freed, and FFTW asks for up to 23 bytes a point in all
    // (for 2^20 and more; more below, within the few MiB).
    const size_t room = (size_t (4) << 20) + (size_t (24) << order);
    if (numKept == kept.size())
    {
        // Rooms are no longer offered: the room is asked for and let go.
        void* probe = std::malloc (room);
        if (probe == nullptr)
            throw std::bad_alloc();
        std::free (probe);
        return std::shared_ptr<const FftPlan> (new FftPlan (order));
    }
    planning.size = room;
    planning.base = static_cast<char*> (std::malloc (planning.size));
    if (planning.base == nullptr)
        throw std::bad_alloc();
    std::shared_ptr<const FftPlan> plan;
    std::exception_ptr failure;
    try
    {
        plan.reset (new FftPlan (order));
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    // A plan that holds blocks of the room cannot outlive it.
    const bool tookRoom = planning.used > 0;
    if (tookRoom)
        plan.reset();
    if (planning.outstanding > 0)
        kept[numKept++] = planning;
    else
        std::free (planning.base);
    planning = {};
    if (tookRoom)
        throw std::bad_alloc();
    if (failure)
        std::rethrow_exception (failure);
    return plan;
}

std::shared_ptr<const FftPlan> FftPlan::forOrder (int order)
{
    if (order < 1 || order > maxOrder)
        throw std::invalid_argument ("FFT order out of range");

    static std::array<std::shared_ptr<const FftPlan>, maxOrder + 1> cache;
    const PlannerHold hold;
    auto& slot = cache[(size_t) order];
    if (slot == nullptr)
    {
        slot = planInRoom (order);
    }
    return slot;
}

void FftPlan::forward (const float* in, float* re, float* im) const
{
    auto& s = staging();
    float* spectrum = s.spectrum.ensure ((size_t) n + 2);
    if (! aligned (in))
    {
        float* t = s.time.ensure ((size_t) n);
        std::memcpy (t, in, sizeof (float) * (size_t) n);
        in = t;
    }
    fftwf_execute_dft_r2c (plans->forward, const_cast<float*> (in), reinterpret_cast<fftwf_complex*> (spectrum));
    deinterleave (spectrum, re, im, n / 2 + 1);
}

void FftPlan::inverse (const float* re, const float* im, float* out, float scale) const
{
    auto& s = staging();
    float* spectrum = s.spectrum.ensure ((size_t) n + 2);
    interleave (re, im, spectrum, n / 2 + 1, scale);
    spectrum[1] = 0.0f;
    spectrum[n + 1] = 0.0f;

    float* target = aligned (out) ? out : s.time.ensure ((size_t) n);
    fftwf_execute_dft_c2r (plans->inverse, reinterpret_cast<fftwf_complex*> (spectrum), target);
    if (target != out)
        std::memcpy (out, target, sizeof (float) * (size_t) n);
}

} // namespace kvr::platform
