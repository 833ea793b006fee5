#pragma once

// The numerical toolkit under the whole signal side. Every result agrees with
// the formulas documented here to float rounding; the back end (FFTW behind
// RealFFT) is an implementation detail.

#include <cstdint>
#include <memory>
#include <vector>

namespace kvr::platform { class FftPlan; }

namespace kvr::dsputil
{

/** A real FFT of length N = 2^order. Spectra are split into re and im arrays of
    N/2 + 1 bins (k = 0 to N/2). Not copyable. forward and inverse only read the
    object, so one object may serve several threads, though stages keep their
    own per worker. */
class RealFFT
{
public:
    /** order 1 to 30. */
    explicit RealFFT (int order);
    ~RealFFT();
    RealFFT (const RealFFT&) = delete;
    RealFFT& operator= (const RealFFT&) = delete;

    int getOrder() const noexcept { return order; }
    int getSize() const noexcept { return size; }

    /** re[k] + i·im[k] = sum of in[n]·e^(-2πikn/N), unnormalised; im[0] and
        im[N/2] are exactly 0. */
    void forward (const float* in, float* re, float* im) const;

    /** out[n] = (1/N)·sum of X[k]·e^(+2πikn/N) over the Hermitian extension of
        re, im. im[0] and im[N/2] are not read; re and im hold unspecified values
        afterwards. */
    void inverse (float* re, float* im, float* out) const;

private:
    int order;
    int size;
    std::shared_ptr<const platform::FftPlan> setup;
};

/** Sum of a[i]·b[i] for i < n, in float blocks of 4096 whose sums are added in
    double; a block whose float sum passes float's range (samples beyond about
    1e19) is summed in double instead. 0 when n <= 0. Inputs are finite. */
double dot (const float* a, const float* b, int n);

/** x low-pass filtered (Blackman-windowed sinc of 16·factor + 1 taps, cut-off
    0.45/factor, unit DC gain) and kept every factor-th sample: ceil(n / factor)
    outputs, output i centred on input i·factor, samples beyond the ends read as
    0. A copy of x when factor <= 1. */
std::vector<float> decimate (const float* x, int64_t n, int factor);
std::vector<float> decimate (const std::vector<float>& x, int factor);

/** In place: x[i] -= a·x[i-1] (using the old x[i-1]); x[0] unchanged. */
void preEmphasis (std::vector<float>& x, float a);

/** Cross-correlation of a and b at every lag, na + nb - 1 values; element i is
    lag i - (nb - 1), and a peak at lag m > 0 means a holds at j + m what b holds
    at j. The spectrum 4·A·conj(B) is whitened by |.|^-p when p > 0 (bins not
    above 1e-20 become 0); with p <= 0 each value is 4N times the plain
    correlation, N being the padded power-of-two length. na, nb >= 1; empty when
    either is below 1. */
std::vector<float> crossCorrelate (const float* a, int na, const float* b, int nb, float p);

/** The plain cross-correlation (p = 0) of one signal a with any number of
    signals of one length nb, a's spectrum made once: correlate (b) is
    crossCorrelate (a, na, b, nb, 0) value for value. Empty results when na or
    nb is below 1. Reads only itself once made, so one object may serve
    several threads. */
class Correlator
{
public:
    Correlator (const float* a, int na, int nb);

    /** b holds nb samples. */
    std::vector<float> correlate (const float* b) const;

private:
    int aLength, bLength, order;
    std::vector<float> aRe, aIm;
};

/** 48 taps of a Kaiser-windowed (beta 8) sinc; read through interpolate, the
    output at p is the signal at p + frac. Callers pass 0 <= frac < 1. */
std::vector<float> fractionalKernel (double frac);

/** out[j] = sum over t < K of kernel[t]·x[pos + j - K/2 + 1 + t] for j < n;
    samples outside x count as 0. Zeros when the kernel is empty; nothing when
    n < 1. */
void interpolate (const std::vector<float>& x, int64_t pos, const std::vector<float>& kernel,
                  float* out, int n);

/** interpolate over a raw array of xLength samples (for channels that live in
    a capture buffer rather than a vector). */
void interpolate (const float* x, int64_t xLength, int64_t pos, const std::vector<float>& kernel,
                  float* out, int n);

} // namespace kvr::dsputil
