#include "engine/alignment/AlignmentRefine.h"

#include "engine/toolkit/DspUtil.h"

#include <algorithm>
#include <cmath>

namespace kvr::refine
{
namespace
{
    // Sum of squares of n samples, for ranges longer than dot's int count. The
    // chunks are whole multiples of dot's 4096-sample blocks, so the result is
    // the one a single dot over the range would give.
    double sumSquares (const float* x, int64_t n)
    {
        constexpr int64_t chunk = int64_t (4096) << 18;
        double sum = 0.0;
        for (int64_t start = 0; start < n; start += chunk)
        {
            const int len = int (std::min (chunk, n - start));
            sum += dsputil::dot (x + start, x + start, len);
        }
        return sum;
    }

    int64_t lengthOf (const std::vector<float>& x)
    {
        return int64_t (x.size());
    }

    // A's energy over each window of the whole-sample search at any of its
    // lags, from running sums over the stretch of A those lags reach: one
    // pass over it rather than a sum per lag.
    class RunningEnergy
    {
    public:
        RunningEnergy (const std::vector<float>& a, const std::vector<int64_t>& starts, const std::vector<int>& lens,
                       int64_t firstLag, int64_t lastLag)
            : firsts (starts.size()), sums (starts.size()), lengths (lens)
        {
            for (size_t w = 0; w < starts.size(); ++w)
            {
                const int64_t from = std::max<int64_t> (0, starts[w] + firstLag);
                const int64_t to = std::min (lengthOf (a), starts[w] + lastLag + lens[w]);
                firsts[w] = from;
                auto& sum = sums[w];
                sum.assign (size_t (std::max<int64_t> (0, to - from)) + 1, 0.0);
                for (int64_t q = from; q < to; ++q)
                    sum[size_t (q - from) + 1] = sum[size_t (q - from)] + double (a[size_t (q)]) * double (a[size_t (q)]);
            }
        }

        /** Window w's energy of A from position at, which lies with the
            window's length inside A and inside the lags given. */
        double operator() (size_t w, int64_t at) const
        {
            const auto i = size_t (at - firsts[w]);
            return sums[w][i + size_t (lengths[w])] - sums[w][i];
        }

    private:
        std::vector<int64_t> firsts;
        std::vector<std::vector<double>> sums;
        const std::vector<int>& lengths;
    };

    SideModel sideOf (const Span& span, double gainMag)
    {
        return { span.matched, std::llround (span.offset), float (double (span.gain) * gainMag) };
    }

    // B minus the side's model of it at q, in single precision.
    inline float residualOf (const FullRate& full, const SideModel& side, int64_t q)
    {
        const float bq = full.b[size_t (q)];
        if (! side.matched)
            return bq;
        const int64_t aq = q + side.shift;
        const float aValue = aq >= 0 && aq < lengthOf (full.a) ? full.a[size_t (aq)] : 0.0f;
        return bq - side.gain * aValue;
    }
}

//==============================================================================
std::vector<int64_t> loudWindows (const FullRate& full, int64_t bStart, int64_t bEnd, double coarseOffset,
                                  int win, int count)
{
    std::vector<std::pair<double, int64_t>> windows;   // energy, start
    if (win < 1)
        return {};

    const double aLength = double (full.a.size());
    for (int64_t p = bStart; p + win <= bEnd; p += win)
    {
        // 26 samples clear of A's ends: the 48-tap kernel and the whole-sample
        // search around the coarse offset then read mostly real samples.
        const double x = double (p) + coarseOffset;
        if (x >= 26.0 && x + win + 26.0 <= aLength)
            windows.emplace_back (dsputil::dot (full.b.data() + p, full.b.data() + p, win), p);
    }

    std::stable_sort (windows.begin(), windows.end(),
                      [] (const auto& l, const auto& r) { return l.first > r.first; });
    if (int (windows.size()) > count)
        windows.resize (size_t (std::max (0, count)));

    std::vector<int64_t> starts;
    starts.reserve (windows.size());
    for (const auto& w : windows)
        starts.push_back (w.second);
    std::sort (starts.begin(), starts.end());
    return starts;
}

double residualAt (const FullRate& full, const std::vector<int64_t>& starts, int len, int64_t lag, double frac,
                   double* gain)
{
    const auto kernel = dsputil::fractionalKernel (frac);
    const int64_t bLength = lengthOf (full.b);

    double eb = 0.0, ea = 0.0, cross = 0.0;
    std::vector<float> y;
    for (const int64_t p : starts)
    {
        const int n = int (std::min<int64_t> (len, bLength - p));
        if (n < 1)
            continue;
        y.resize (size_t (n));
        dsputil::interpolate (full.a, p + lag, kernel, y.data(), n);
        const float* bp = full.b.data() + p;
        eb += dsputil::dot (bp, bp, n);
        ea += dsputil::dot (y.data(), y.data(), n);
        cross += dsputil::dot (y.data(), bp, n);
    }

    const double g = ea > 1e-20 ? cross / ea : 0.0;
    if (gain != nullptr)
        *gain = g;
    return std::max (0.0, g * g * ea - 2.0 * g * cross + eb);
}

Refined refineSpan (const FullRate& full, int64_t bStart, int64_t bEnd, double coarseOffset, int factor)
{
    Refined result;
    result.offset = coarseOffset;

    const int64_t len = bEnd - bStart;
    const int win = int (std::min (double (len < 2 ? 1 : len), 0.4 * full.rate));
    auto starts = loudWindows (full, bStart, bEnd, coarseOffset, win, 8);
    if (starts.empty())
        return result;

    const int64_t aLength = lengthOf (full.a), bLength = lengthOf (full.b);
    const float* a = full.a.data();
    const float* b = full.b.data();

    std::vector<int> lens;
    std::vector<double> ebs;
    for (const int64_t p : starts)
    {
        lens.push_back (int (std::min<int64_t> (win, bLength - p)));
        ebs.push_back (dsputil::dot (b + p, b + p, lens.back()));
    }

    auto fits = [&] (size_t w, int64_t lag) { return starts[w] + lag >= 0 && starts[w] + lag + lens[w] <= aLength; };

    // Whole samples: the coarse lag is good to about a coarse sample either
    // way. Each window's sum and A's energy under it, at every lag; a window
    // that does not fit at a lag counts at neither.
    const int64_t reach = 2 * int64_t (factor) + 2;
    const int64_t centre = std::llround (coarseOffset);
    const auto numLags = size_t (2 * reach + 1);
    const RunningEnergy energyA (full.a, starts, lens, centre - reach, centre + reach);
    std::vector<std::vector<double>> sums (starts.size(), std::vector<double> (numLags, 0.0));
    std::vector<std::vector<double>> energies (starts.size(), std::vector<double> (numLags, 0.0));
    for (size_t w = 0; w < starts.size(); ++w)
        for (size_t i = 0; i < numLags; ++i)
        {
            const int64_t d = centre - reach + int64_t (i);
            if (fits (w, d))
            {
                sums[w][i] = dsputil::dot (b + starts[w], a + starts[w] + d, lens[w]);
                energies[w][i] = energyA (w, starts[w] + d);
            }
        }

    // The lag chosen is the one at which A, scaled by its best gain, explains
    // the most of the kept windows' energy (s² / EA(d)): the sum s alone grows
    // with A's energy at the lag, and where the windows are short against the
    // signal's smoothness (0.4 s of a very low rate is a few samples) a lag
    // that reads louder A outscores the true one, even between identical
    // captures.
    std::vector<bool> keep (starts.size(), true);
    size_t bestIndex = 0;
    double bestSum = 0.0;
    auto chooseLag = [&]
    {
        double bestExplained = -1.0;
        for (size_t i = 0; i < numLags; ++i)
        {
            double s = 0.0, e = 0.0;
            for (size_t w = 0; w < starts.size(); ++w)
                if (keep[w] && fits (w, centre - reach + int64_t (i)))
                {
                    s += sums[w][i];
                    e += energies[w][i];
                }
            const double explained = e > 0.0 ? s * s / e : 0.0;
            if (explained > bestExplained)
            {
                bestIndex = i;
                bestSum = s;
                bestExplained = explained;
            }
        }
    };

    // A span may hold audio that is not A at this lag: an insert too short to
    // be told apart as new material, or the end of a stretch before an edit.
    // Its windows would tilt the sum (on bass-heavy material a lag some
    // samples off reads almost as well as the true one), so the windows vote
    // first: each one's own best lag, and the middle one of those as the
    // span's. A window is left out when that lag explains it clearly less well
    // than its own best does (under 90 % of the energy its own lag explains),
    // or when no lag near the coarse one explains it as well as 0.6 times the
    // best-explained window.
    {
        // Fraction of window w's energy that A explains at lag index i: c².
        auto explainedAt = [&] (size_t w, size_t i)
        {
            return ebs[w] > 0.0 && energies[w][i] > 0.0 ? sums[w][i] * sums[w][i] / (ebs[w] * energies[w][i]) : 0.0;
        };
        std::vector<size_t> ownLag (starts.size(), 0);
        std::vector<double> own (starts.size(), 0.0);
        double bestOwn = 0.0;
        for (size_t w = 0; w < starts.size(); ++w)
        {
            for (size_t i = 0; i < numLags; ++i)
                if (explainedAt (w, i) > own[w])
                {
                    own[w] = explainedAt (w, i);
                    ownLag[w] = i;
                }
            bestOwn = std::max (bestOwn, own[w]);
        }
        auto sorted = ownLag;
        std::sort (sorted.begin(), sorted.end());
        const size_t middle = sorted[(sorted.size() - 1) / 2];
        for (size_t w = 0; w < starts.size(); ++w)
            keep[w] = explainedAt (w, middle) >= 0.9 * own[w] && own[w] >= 0.36 * bestOwn;
        if (std::none_of (keep.begin(), keep.end(), [] (bool k) { return k; }))
            std::fill (keep.begin(), keep.end(), true);
    }
    chooseLag();

    // Only the kept windows from here on: the lag must null the audio it was
    // measured on.
    {
        std::vector<int64_t> kept;
        std::vector<int> keptLens;
        std::vector<double> keptEbs;
        for (size_t w = 0; w < starts.size(); ++w)
            if (keep[w])
            {
                kept.push_back (starts[w]);
                keptLens.push_back (lens[w]);
                keptEbs.push_back (ebs[w]);
            }
        starts = std::move (kept);
        lens = std::move (keptLens);
        ebs = std::move (keptEbs);
    }
    const int64_t best = centre - reach + int64_t (bestIndex);
    result.sign = bestSum < 0.0 ? -1.0f : 1.0f;

    double eb = 0.0;
    for (const double e : ebs)
        eb += e;
    double ea = 0.0;
    for (size_t w = 0; w < starts.size(); ++w)
        if (fits (w, best))
            ea += dsputil::dot (a + starts[w] + best, a + starts[w] + best, lens[w]);
    if (eb > 0.0 && ea > 0.0)
        result.quality = float (std::min (1.0, std::abs (bestSum) / std::sqrt (eb * ea)));

    // The fraction: golden-section search of the residual on the first four
    // windows; 22 steps narrow [-0.6, 0.6] to about 3e-5 samples.
    const std::vector<int64_t> firstFour (starts.begin(), starts.begin() + std::min<ptrdiff_t> (4, ptrdiff_t (starts.size())));
    const int resLen = int (std::min (double (win), 0.25 * full.rate));
    auto residual = [&] (double frac, double* gain) { return residualAt (full, firstFour, resLen, best, frac, gain); };

    double g0 = 0.0, g1 = 0.0;
    const double r0 = residual (0.0, &g0);

    constexpr double phi = 0.6180339887498949;
    double xa = -0.6, xb = 0.6;
    double x1 = -0.14164078649987388, x2 = 0.14164078649987388;
    double f1 = residual (x1, nullptr), f2 = residual (x2, nullptr);
    for (int step = 0; step < 22; ++step)
    {
        if (f2 > f1)
        {
            xb = x2;
            x2 = x1;
            f2 = f1;
            x1 = xb - phi * (xb - xa);
            f1 = residual (x1, nullptr);
        }
        else
        {
            xa = x1;
            x1 = x2;
            f1 = f2;
            x2 = xa + phi * (xb - xa);
            f2 = residual (x2, nullptr);
        }
    }
    const double frac = (xa + xb) / 2.0;
    const double r1 = residual (frac, &g1);

    // A fraction must earn its place: at least 1 dB less residual (0.794 in
    // energy), and more than a hair away from the whole sample.
    const bool accepted = r1 < 0.794 * r0 && std::abs (frac) > 0.0001;
    result.offset = accepted ? double (best) + frac : double (best);
    const double g = accepted ? g1 : g0;
    result.gainMag = std::abs (g) > 1e-9 ? std::abs (g) : 1.0;
    return result;
}

int64_t refineBoundary (const FullRate& full, int64_t lo, int64_t hi, const SideModel& left, const SideModel& right)
{
    lo = std::max<int64_t> (lo, 0);
    hi = std::min (hi, lengthOf (full.b));
    const int64_t n = hi - lo;
    if (n < 2)
        return lo;

    // rightSum[j]: the right side's squared residuals over [lo + j, hi).
    std::vector<double> rightSum (size_t (n + 1), 0.0);
    for (int64_t j = n - 1; j >= 0; --j)
    {
        const float r = residualOf (full, right, lo + j);
        rightSum[size_t (j)] = rightSum[size_t (j + 1)] + double (r * r);
    }

    int64_t best = 0;
    double bestCost = rightSum[0];
    double leftSum = 0.0;
    for (int64_t j = 1; j <= n; ++j)
    {
        const float r = residualOf (full, left, lo + j - 1);
        leftSum += double (r * r);
        const double cost = leftSum + rightSum[size_t (j)];
        if (cost < bestCost)
        {
            bestCost = cost;
            best = j;
        }
    }
    return lo + best;
}

double rms (const std::vector<float>& x, int64_t from, int64_t to)
{
    from = std::max<int64_t> (from, 0);
    to = std::min (to, lengthOf (x));
    if (to <= from)
        return 0.0;
    return std::sqrt (sumSquares (x.data() + from, to - from) / double (to - from));
}

//==============================================================================
void placeSeams (const FullRate& full, std::vector<Span>& spans, const std::vector<double>& gainMags, int64_t margin)
{
    for (size_t i = 1; i < spans.size(); ++i)
    {
        Span& left = spans[i - 1];
        Span& right = spans[i];
        const int64_t lo = std::max (left.bStart, right.bStart - margin);
        const int64_t hi = std::min (right.bStart + margin, right.bEnd);
        const int64_t seam = refineBoundary (full, lo, hi, sideOf (left, gainMags[i - 1]), sideOf (right, gainMags[i]));
        left.bEnd = seam;
        right.bStart = seam;
    }
}

std::vector<Span> mergeSpans (const std::vector<Span>& spans, int64_t bLength)
{
    std::vector<Span> merged;
    for (const auto& s : spans)
    {
        if (s.bEnd <= s.bStart)
            continue;
        if (! merged.empty())
        {
            Span& last = merged.back();
            const bool agree = last.matched == s.matched
                               && (! s.matched || (std::abs (last.offset - s.offset) < 0.01 && last.gain == s.gain));
            if (agree)
            {
                last.bEnd = s.bEnd;
                last.quality = std::max (last.quality, s.quality);
                continue;
            }
        }
        merged.push_back (s);
    }
    if (! merged.empty())
    {
        merged.front().bStart = 0;
        merged.back().bEnd = bLength;
    }
    return merged;
}

void setPolarity (Alignment& alignment)
{
    int64_t neg = 0, pos = 0;
    for (const auto& s : alignment.spans)
        if (s.matched)
            (s.gain < 0.0f ? neg : pos) += s.bEnd - s.bStart;
    alignment.anyMatch = neg + pos > 0;
    alignment.polarity = neg <= pos ? 1 : -1;
}

std::vector<Removed> findRemoved (const FullRate& full, const std::vector<Span>& spans)
{
    std::vector<Cover> covers;
    for (const auto& s : spans)
        if (s.matched)
            covers.push_back ({ double (s.bStart) + s.offset, double (s.bEnd) + s.offset, s.bStart, s.bEnd });
    if (covers.empty())
        return {};
    std::stable_sort (covers.begin(), covers.end(), [] (const Cover& l, const Cover& r) { return l.aStart < r.aStart; });

    const int64_t aLength = lengthOf (full.a);

    // The loudest 0.4 s of A sets what counts as near silence; a last, shorter
    // window is left out. (At least one sample: a rate below 2.5 Hz would
    // otherwise make no window at all.)
    const int64_t win = std::max<int64_t> (1, int64_t (0.4 * full.rate));
    double loudest = 0.0;
    if (aLength >= win)
        for (int64_t j = 0; (j + 1) * win <= aLength; ++j)
            loudest = std::max (loudest, rms (full.a, j * win, (j + 1) * win));

    const int64_t minLen = std::max<int64_t> (1, int64_t (0.05 * full.rate));

    std::vector<Removed> removed;
    auto gap = [&] (double a0, double a1, int64_t bPos, bool atEdge)
    {
        const int64_t from = std::max<int64_t> (0, int64_t (std::ceil (a0)));
        const int64_t to = std::min (aLength, int64_t (std::floor (a1)));
        if (to - from >= minLen && rms (full.a, from, to) >= 0.003 * loudest)
            removed.push_back ({ from, to, bPos, atEdge });
    };

    const Cover& c0 = covers.front();
    if (c0.aStart > 1.0)
        gap (0.0, c0.aStart, c0.bStart, true);
    double reach = c0.aEnd > 0.0 ? c0.aEnd : 0.0;
    int64_t reachB = c0.aEnd > 0.0 ? c0.bEnd : 0;
    for (size_t i = 1; i < covers.size(); ++i)
    {
        const Cover& c = covers[i];
        if (c.aStart > reach + 1.0)
            gap (reach, c.aStart, reachB, false);
        if (c.aEnd > reach)
        {
            reach = c.aEnd;
            reachB = c.bEnd;
        }
    }
    if (double (aLength) > reach + 1.0)
        gap (reach, double (aLength), reachB, true);

    std::stable_sort (removed.begin(), removed.end(), [] (const Removed& l, const Removed& r) { return l.bPos < r.bPos; });
    return removed;
}

Alignment finishAlignment (const FullRate& full, std::vector<Span> spans, const std::vector<double>& gainMags,
                           int64_t margin)
{
    placeSeams (full, spans, gainMags, margin);

    Alignment alignment;
    alignment.spans = mergeSpans (spans, lengthOf (full.b));
    setPolarity (alignment);
    if (alignment.anyMatch)
        alignment.removed = findRemoved (full, alignment.spans);
    return alignment;
}

} // namespace kvr::refine
