#include "platform/FftPlan.h"
#include "platform/PerThread.h"

#include <fftw3.h>

#include <array>
#include <cstdlib>
#include <cstring>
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

    constexpr int maxOrder = 30;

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
    std::lock_guard<std::mutex> lock (plannerLock);
    if (plans->forward != nullptr) fftwf_destroy_plan (plans->forward);
    if (plans->inverse != nullptr) fftwf_destroy_plan (plans->inverse);
}

std::shared_ptr<const FftPlan> FftPlan::forOrder (int order)
{
    if (order < 1 || order > maxOrder)
        throw std::invalid_argument ("FFT order out of range");

    static std::array<std::shared_ptr<const FftPlan>, maxOrder + 1> cache;
    std::lock_guard<std::mutex> lock (plannerLock);
    auto& slot = cache[(size_t) order];
    if (slot == nullptr)
    {
        // FFTW's planner ends the process when an allocation of its own
        // fails. A plan keeps about 8 bytes a point and takes more while it
        // is made: room for twice that and a few MiB is asked for first, so
        // that memory running out shows as an exception instead.
        const size_t room = (size_t (4) << 20) + (size_t (16) << order);
        void* probe = std::malloc (room);
        if (probe == nullptr)
            throw std::bad_alloc();
        std::free (probe);
        slot = std::shared_ptr<const FftPlan> (new FftPlan (order));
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
