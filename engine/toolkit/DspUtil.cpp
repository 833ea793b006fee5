/*
 * Float signal primitives built on two inner loops: dot where every tap meets an input sample, and
 * edgeSum near the ends, where missing samples count as zero; decimate and interpolate choose
 * between them per output. Both correlation paths zero-pad to a power of two, transform through
 * RealFFT and pass the spectra to correlationFromSpectra. Correlator keeps a's spectrum, so each
 * call transforms only b.
 */
#include "engine/toolkit/DspUtil.h"

#include "platform/FftPlan.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

namespace kvr::dsputil
{
namespace
{
    // Floats are summed within a block of this length and the block sums are added in double, so
    // float rounding builds over at most 4096 products.
    constexpr int dotBlock = 4096;

    using Float4 = float __attribute__ ((vector_size (16)));

    // memcpy reads four floats without assuming 16-byte alignment, since callers pass offsets such
    // as x + start.
    inline Float4 load4 (const float* p)
    {
        Float4 v;
        std::memcpy (&v, p, sizeof v);
        return v;
    }

    // One block's sum in float. Four independent vector accumulators keep the
    // adder pipeline full; the order differs from a serial loop only by float
    // rounding, which the callers' formulas allow.
    float blockDot (const float* a, const float* b, int n)
    {
        Float4 acc0 {}, acc1 {}, acc2 {}, acc3 {};
        int i = 0;
        for (; i + 16 <= n; i += 16)
        {
            acc0 += load4 (a + i) * load4 (b + i);
            acc1 += load4 (a + i + 4) * load4 (b + i + 4);
            acc2 += load4 (a + i + 8) * load4 (b + i + 8);
            acc3 += load4 (a + i + 12) * load4 (b + i + 12);
        }
        const Float4 acc = (acc0 + acc1) + (acc2 + acc3);
        float s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        for (; i < n; ++i)
            s += a[i] * b[i];
        return s;
    }

    // The same sum with each product and the sum in double.
    double wideDot (const float* a, const float* b, int n)
    {
        double s = 0.0;
        for (int i = 0; i < n; ++i)
            s += double (a[i]) * double (b[i]);
        return s;
    }

    // Power series of I0: each term is the previous one times (z/m)^2 with m = 2k, stopping once a
    // term falls below 1e-12 of the sum or after 39 terms.
    double besselI0 (double z)
    {
        double term = 1.0, sum = 1.0;
        for (int m = 2; m <= 78; m += 2)
        {
            const double q = z / m;
            term *= q * q;
            sum += term;
            if (term < sum * 1e-12)
                break;
        }
        return sum;
    }

    // Sum over the taps whose samples exist, each product and the sum in double.
    float edgeSum (const float* taps, int numTaps, const float* x, int64_t xLength, int64_t start)
    {
        double s = 0.0;
        // With start = -3, 5 taps and 10 samples, first = 3 and last = 5, so only taps 3 and 4
        // meet x[0] and x[1].
        const int64_t first = std::max<int64_t> (0, -start);
        const int64_t last = std::min<int64_t> (numTaps, xLength - start);
        for (int64_t t = first; t < last; ++t)
            s += double (taps[t]) * double (x[start + t]);
        return float (s);
    }
}

//==============================================================================
RealFFT::RealFFT (int orderToUse)
    : order (orderToUse), size (1 << orderToUse), setup (platform::FftPlan::forOrder (orderToUse))
{
}

RealFFT::~RealFFT() = default;

void RealFFT::forward (const float* in, float* re, float* im) const
{
    setup->forward (in, re, im);
    // Bins 0 and N/2 of a real input are real, so their imaginary parts are set to exact zeros
    // whatever the plan left there.
    im[0] = 0.0f;
    im[size / 2] = 0.0f;
}

void RealFFT::inverse (float* re, float* im, float* out) const
{
    // Scaling the N/2 + 1 bins before the transform costs half of scaling the
    // N outputs after it, and equals it to float rounding.
    setup->inverse (re, im, out, 1.0f / float (size));
}

//==============================================================================
double dot (const float* a, const float* b, int n)
{
    double sum = 0.0;
    for (int start = 0; start < n; start += dotBlock)
    {
        const int len = std::min (dotBlock, n - start);
        const float s = blockDot (a + start, b + start, len);
        // Finite inputs make a non-finite block sum only by passing float's
        // range (a product or a partial sum beyond 3.4e38): that block is
        // summed again in double, where it fits. Ordinary blocks keep their
        // float sum bit for bit.
        sum += std::isfinite (s) ? double (s) : wideDot (a + start, b + start, len);
    }
    return sum;
}

std::vector<float> decimate (const float* x, int64_t n, int factor)
{
    if (n <= 0)
        return {};
    if (factor <= 1)
        return std::vector<float> (x, x + n);

    const int64_t d = factor;
    // Half-width m = 8·factor gives 16·factor + 1 taps: factor 2 gives m = 16 and 33 taps.
    const int64_t m = 8 * d;
    const int numTaps = int (16 * d + 1);
    // c is twice the cut-off 0.45/d, so sin(c·k·π)/(c·k·π) is the ideal low-pass at 0.45/d cycles
    // per sample.
    const double c = 0.45 / double (d) + 0.45 / double (d);

    std::vector<float> taps (static_cast<size_t> (numTaps));
    double total = 0.0;
    for (int64_t k = -m; k <= m; ++k)
    {
        double s = 1.0;
        if (k != 0)
        {
            const double u = (c * double (k)) * M_PI;
            s = std::sin (u) / u;
        }
        // Blackman window centred on k = 0: 0.42 + 0.5 + 0.08 = 1 there, and 0.42 - 0.5 + 0.08 = 0
        // at k = ±m.
        const double w = (0.5 * std::cos (M_PI * double (k) / double (m)) + 0.42)
                         + 0.08 * std::cos (2.0 * M_PI * double (k) / double (m));
        const double g = w * s;
        taps[size_t (k + m)] = float (g);
        total += g;
    }
    for (auto& t : taps)
        t = float (double (t) / total);

    // ceil(n / d) outputs: n = 10 and d = 4 give 3, centred on inputs 0, 4 and 8.
    const int64_t count = (n + d - 1) / d;
    std::vector<float> y (static_cast<size_t> (count));
    for (int64_t i = 0; i < count; ++i)
    {
        const int64_t start = i * d - m;
        // Outputs whose taps x[start] to x[i·d + m] all lie inside the input take dot; those near
        // either end go through edgeSum.
        if (start >= 0 && i * d + m < n)
            y[size_t (i)] = float (dot (taps.data(), x + start, numTaps));
        else
            y[size_t (i)] = edgeSum (taps.data(), numTaps, x, n, start);
    }
    return y;
}

std::vector<float> decimate (const std::vector<float>& x, int factor)
{
    return decimate (x.data(), int64_t (x.size()), factor);
}

void preEmphasis (std::vector<float>& x, float a)
{
    // Walks down to index 1, so x[i - 1] still holds its old value when x[i] is updated; sizes 0
    // and 1 change nothing.
    for (size_t i = x.size(); i-- > 1;)
        x[i] = x[i] + x[i - 1] * (-a);
}

namespace
{
    // The order of the power-of-two length that holds every lag of a and b.
    int correlationOrder (int na, int nb)
    {
        const int64_t length = int64_t (na) + nb - 1;
        // q starts at 1, so the shortest transform has 2 points even for na = nb = 1; na = 3 and
        // nb = 2 need length 4, giving q = 2.
        int q = 1;
        while ((int64_t (1) << q) < length)
            ++q;
        return q;
    }

    // The correlation from the spectra of a and b: 4·A·conj(B), whitened by
    // |.|^-p when p > 0, into re and im (which may be a's own arrays), back
    // to the time domain through time, and read out lag by lag.
    std::vector<float> correlationFromSpectra (const float* aRe, const float* aIm, const float* bRe, const float* bIm,
                                               float* re, float* im, std::vector<float>& time, int q, int na, int nb,
                                               float p)
    {
        const int n = 1 << q;
        const int bins = n / 2 + 1;
        for (int k = 0; k < bins; ++k)
        {
            float r = 4.0f * (aRe[k] * bRe[k] + aIm[k] * bIm[k]);
            float i = 4.0f * (aIm[k] * bRe[k] - aRe[k] * bIm[k]);
            if (p > 0.0f)
            {
                const float magnitude = std::sqrt (r * r + i * i);
                // Bins not above 1e-20 become 0 instead of being scaled by a huge power of a
                // vanishing magnitude.
                const float scale = magnitude > 1e-20f ? std::pow (magnitude, -p) : 0.0f;
                r *= scale;
                i *= scale;
            }
            // Bin k of a is read before re[k] and im[k] are written, which is what lets re and im
            // be a's own arrays.
            re[k] = r;
            im[k] = i;
        }

        // The correlation is defined without the inverse's 1/N.
        platform::FftPlan::forOrder (q)->inverse (re, im, time.data(), 1.0f);

        const int64_t length = int64_t (na) + nb - 1;
        std::vector<float> result (static_cast<size_t> (length));
        for (int64_t i = 0; i < length; ++i)
        {
            // Negative lags wrap to the end of the circular result: with nb = 2 and n = 4, element
            // 0 is lag -1, read from time[3]; padding to at least na + nb - 1 keeps them clear of
            // the positive lags.
            const int64_t lag = i - (nb - 1);
            result[size_t (i)] = time[size_t (lag < 0 ? lag + n : lag)];
        }
        return result;
    }
}

std::vector<float> crossCorrelate (const float* a, int na, const float* b, int nb, float p)
{
    if (na < 1 || nb < 1)
        return {};

    const int q = correlationOrder (na, nb);
    const int n = 1 << q;
    const auto numBins = static_cast<size_t> (n / 2 + 1);

    RealFFT fft (q);
    std::vector<float> time (static_cast<size_t> (n), 0.0f);
    std::vector<float> aRe (numBins), aIm (numBins), bRe (numBins), bIm (numBins);

    std::copy (a, a + na, time.begin());
    fft.forward (time.data(), aRe.data(), aIm.data());
    std::fill (time.begin(), time.end(), 0.0f);
    std::copy (b, b + nb, time.begin());
    fft.forward (time.data(), bRe.data(), bIm.data());

    return correlationFromSpectra (aRe.data(), aIm.data(), bRe.data(), bIm.data(), aRe.data(), aIm.data(), time, q,
                                   na, nb, p);
}

Correlator::Correlator (const float* a, int na, int nb)
    : aLength (na), bLength (nb), order (na >= 1 && nb >= 1 ? correlationOrder (na, nb) : 0)
{
    if (order == 0)
        return;
    const int n = 1 << order;
    const auto numBins = static_cast<size_t> (n / 2 + 1);
    aRe.resize (numBins);
    aIm.resize (numBins);
    std::vector<float> time (static_cast<size_t> (n), 0.0f);
    std::copy (a, a + na, time.begin());
    RealFFT (order).forward (time.data(), aRe.data(), aIm.data());
}

std::vector<float> Correlator::correlate (const float* b) const
{
    if (order == 0)
        return {};
    const int n = 1 << order;
    const auto numBins = static_cast<size_t> (n / 2 + 1);
    std::vector<float> time (static_cast<size_t> (n), 0.0f);
    std::vector<float> bRe (numBins), bIm (numBins), re (numBins), im (numBins);
    // b fills the start of a zeroed buffer of the padded length a used, so the two spectra match
    // bin for bin.
    std::copy (b, b + bLength, time.begin());
    RealFFT (order).forward (time.data(), bRe.data(), bIm.data());
    return correlationFromSpectra (aRe.data(), aIm.data(), bRe.data(), bIm.data(), re.data(), im.data(), time, order,
                                   aLength, bLength, 0.0f);
}

std::vector<float> fractionalKernel (double frac)
{
    // I0(8) scales the Kaiser window to 1 at its centre; the static is computed once, on the first
    // call.
    static const double i0OfBeta = besselI0 (8.0);

    std::vector<float> taps (48);
    for (int t = 0; t < 48; ++t)
    {
        // d is the distance from the point pos + j + frac to the sample tap t reads; with frac =
        // 0, tap 23 has d = 0 and weight 1, and every other tap sits on a sinc zero.
        const double d = double (23 - t) + frac;
        const double sinc = std::abs (d) < 1e-12 ? 1.0 : std::sin (M_PI * d) / (M_PI * d);
        const double r = d / 24.0;
        const double window = std::abs (r) >= 1.0 ? 0.0 : besselI0 (8.0 * std::sqrt (1.0 - r * r)) / i0OfBeta;
        taps[size_t (t)] = float (sinc * window);
    }
    return taps;
}

void interpolate (const float* x, int64_t xLength, int64_t pos, const std::vector<float>& kernel,
                  float* out, int n)
{
    if (n < 1)
        return;
    const int numTaps = int (kernel.size());
    if (numTaps == 0)
    {
        std::fill (out, out + n, 0.0f);
        return;
    }

    const int64_t half = numTaps / 2;
    for (int j = 0; j < n; ++j)
    {
        // For K = 48 the window spans x[pos + j - 23] to x[pos + j + 24].
        const int64_t start = pos + j - half + 1;
        if (start >= 0 && start + numTaps <= xLength)
            out[j] = float (dot (kernel.data(), x + start, numTaps));
        else
            out[j] = edgeSum (kernel.data(), numTaps, x, xLength, start);
    }
}

void interpolate (const std::vector<float>& x, int64_t pos, const std::vector<float>& kernel, float* out, int n)
{
    interpolate (x.data(), int64_t (x.size()), pos, kernel, out, n);
}

} // namespace kvr::dsputil
