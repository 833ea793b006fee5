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

    // What B not being A costs at a seam, against what a matched side leaves:
    // inside an insert a matched side's residual is the insert plus A under
    // it, about the insert alone when the insert is the louder, so that
    // counted in full the seam would drift through the insert on the
    // residuals' chance ups and downs. Counted at half, the seam goes where
    // the matched side stops nulling B. Noise inserted 20 dB over a quiet
    // passage of game music left its seams 20 to 30 ms inside the noise
    // (AlignRealCases, the row of noise 20 dB over quiet music).
    constexpr double unmatchedShare = 0.5;

    inline double seamCost (const FullRate& full, const SideModel& side, int64_t q)
    {
        const float r = residualOf (full, side, q);
        return side.matched ? double (r * r) : unmatchedShare * double (r * r);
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

    // A read at the lag, window after window, for the gain's fit.
    std::vector<int> lens;
    std::vector<float> y;
    double ea = 0.0, cross = 0.0;
    for (const int64_t p : starts)
    {
        const int n = int (std::max<int64_t> (0, std::min<int64_t> (len, bLength - p)));
        lens.push_back (n);
        if (n < 1)
            continue;
        const size_t at = y.size();
        y.resize (at + size_t (n));
        dsputil::interpolate (full.a, p + lag, kernel, y.data() + at, n);
        ea += dsputil::dot (y.data() + at, y.data() + at, n);
        cross += dsputil::dot (y.data() + at, full.b.data() + p, n);
    }

    const double g = ea > 1e-20 ? cross / ea : 0.0;
    if (gain != nullptr)
        *gain = g;

    // The residual is summed from its own samples. Near the true fraction it
    // lies some 70 dB below B's energy on dark material (a bass line, a low
    // drone), where told as B's energy less the fit's it would be lost in
    // float's rounding of the two, and the search would settle anywhere in a
    // few hundredths of a sample.
    double residual = 0.0;
    std::vector<float> d;
    size_t at = 0;
    for (size_t w = 0; w < starts.size(); ++w)
    {
        const int n = lens[w];
        if (n < 1)
            continue;
        d.resize (size_t (n));
        const float* bp = full.b.data() + starts[w];
        for (int i = 0; i < n; ++i)
            d[size_t (i)] = float (double (bp[i]) - g * double (y[at + size_t (i)]));
        residual += dsputil::dot (d.data(), d.data(), n);
        at += size_t (n);
    }
    return residual;
}

namespace
{
    // The windows a span is measured on: their starts in B, lengths, and B's
    // energy in each.
    struct Windows
    {
        std::vector<int64_t> starts;
        std::vector<int> lens;
        std::vector<double> energies;

        size_t size() const { return starts.size(); }

        bool fits (const FullRate& full, size_t w, int64_t lag) const
        {
            return starts[w] + lag >= 0 && starts[w] + lag + lens[w] <= lengthOf (full.a);
        }

        Windows only (const std::vector<bool>& keep) const
        {
            Windows kept;
            for (size_t w = 0; w < size(); ++w)
                if (keep[w])
                {
                    kept.starts.push_back (starts[w]);
                    kept.lens.push_back (lens[w]);
                    kept.energies.push_back (energies[w]);
                }
            return kept;
        }
    };

    Windows windowsAt (const FullRate& full, std::vector<int64_t> starts, int win)
    {
        Windows w;
        for (const int64_t p : starts)
        {
            w.lens.push_back (int (std::min<int64_t> (win, lengthOf (full.b) - p)));
            w.energies.push_back (dsputil::dot (full.b.data() + p, full.b.data() + p, w.lens.back()));
        }
        w.starts = std::move (starts);
        return w;
    }

    // The whole-sample lag of a span within reach of centre, and the windows
    // it was measured on.
    struct WholeLag
    {
        int64_t lag = 0;
        double sum = 0.0;       // sum over the kept windows of B × A at the lag
        std::vector<bool> keep;
    };

    WholeLag chooseWholeLag (const FullRate& full, const Windows& windows, int64_t centre, int64_t reach)
    {
        const float* a = full.a.data();
        const float* b = full.b.data();
        const size_t count = windows.size();

        // Each window's sum and A's energy under it, at every lag; a window
        // that does not fit at a lag counts at neither.
        const auto numLags = size_t (2 * reach + 1);
        const RunningEnergy energyA (full.a, windows.starts, windows.lens, centre - reach, centre + reach);
        std::vector<std::vector<double>> sums (count, std::vector<double> (numLags, 0.0));
        std::vector<std::vector<double>> energies (count, std::vector<double> (numLags, 0.0));
        for (size_t w = 0; w < count; ++w)
            for (size_t i = 0; i < numLags; ++i)
            {
                const int64_t d = centre - reach + int64_t (i);
                if (windows.fits (full, w, d))
                {
                    sums[w][i] = dsputil::dot (b + windows.starts[w], a + windows.starts[w] + d, windows.lens[w]);
                    energies[w][i] = energyA (w, windows.starts[w] + d);
                }
            }

        // A span may hold audio that is not A at this lag: an insert too
        // short to be told apart as new material, or the end of a stretch
        // before an edit. Its windows would tilt the sum (on bass-heavy
        // material a lag some samples off reads almost as well as the true
        // one), so the windows vote first: each one's own best lag, and the
        // middle one of those as the span's. A window is left out when that
        // lag explains it clearly less well than its own best does (under 90 %
        // of the energy its own lag explains), or when no lag near the coarse
        // one explains it as well as 0.6 times the best-explained window.
        WholeLag result;
        result.keep.assign (count, true);
        {
            // Fraction of window w's energy that A explains at lag index i: c².
            auto explainedAt = [&] (size_t w, size_t i)
            {
                const double eb = windows.energies[w], ea = energies[w][i];
                return eb > 0.0 && ea > 0.0 ? sums[w][i] * sums[w][i] / (eb * ea) : 0.0;
            };
            std::vector<size_t> ownLag (count, 0);
            std::vector<double> own (count, 0.0);
            double bestOwn = 0.0;
            for (size_t w = 0; w < count; ++w)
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
            for (size_t w = 0; w < count; ++w)
                result.keep[w] = explainedAt (w, middle) >= 0.9 * own[w] && own[w] >= 0.36 * bestOwn;
            if (std::none_of (result.keep.begin(), result.keep.end(), [] (bool k) { return k; }))
                std::fill (result.keep.begin(), result.keep.end(), true);
        }

        // The lag chosen is the one at which A, scaled by its best gain,
        // explains the most of the kept windows' energy (s² / EA(d)): the sum s
        // alone grows with A's energy at the lag, and where the windows are
        // short against the signal's smoothness (0.4 s of a very low rate is a
        // few samples) a lag that reads louder A outscores the true one, even
        // between identical captures.
        double bestExplained = -1.0;
        for (size_t i = 0; i < numLags; ++i)
        {
            const int64_t d = centre - reach + int64_t (i);
            double s = 0.0, e = 0.0;
            for (size_t w = 0; w < count; ++w)
                if (result.keep[w] && windows.fits (full, w, d))
                {
                    s += sums[w][i];
                    e += energies[w][i];
                }
            const double explained = e > 0.0 ? s * s / e : 0.0;
            if (explained > bestExplained)
            {
                result.lag = d;
                result.sum = s;
                bestExplained = explained;
            }
        }
        return result;
    }

    // The share of the windows' energy that A, scaled by its best gain, explains at lag.
    double explainedShare (const FullRate& full, const Windows& windows, int64_t lag)
    {
        double s = 0.0, ea = 0.0, eb = 0.0;
        for (size_t w = 0; w < windows.size(); ++w)
            if (windows.fits (full, w, lag))
            {
                const float* a = full.a.data() + windows.starts[w] + lag;
                s += dsputil::dot (full.b.data() + windows.starts[w], a, windows.lens[w]);
                ea += dsputil::dot (a, a, windows.lens[w]);
                eb += windows.energies[w];
            }
        return ea > 0.0 && eb > 0.0 ? s * s / (ea * eb) : 0.0;
    }

    // The middle of the windows' own best lags within wide of centre, each
    // found by one correlation of the window against the stretch of A those
    // lags reach: a look past the reach of the whole-sample search. centre
    // when no window has A to correlate with.
    int64_t widerLag (const FullRate& full, const Windows& windows, int64_t centre, int64_t wide)
    {
        std::vector<int64_t> lags;
        for (size_t w = 0; w < windows.size(); ++w)
        {
            const int64_t p = windows.starts[w];
            const int len = windows.lens[w];
            const int64_t from = std::max<int64_t> (0, p + centre - wide);
            const int64_t to = std::min (lengthOf (full.a), p + centre + wide + len);
            if (to - from < len || windows.energies[w] <= 0.0)
                continue;
            const float* seg = full.a.data() + from;
            const int segLen = int (to - from);
            const auto xc = dsputil::crossCorrelate (seg, segLen, full.b.data() + p, len, 0.0f);
            std::vector<double> cum (size_t (segLen) + 1, 0.0);
            for (int i = 0; i < segLen; ++i)
                cum[size_t (i) + 1] = cum[size_t (i)] + double (seg[i]) * double (seg[i]);

            // Lag d reads A from p + d, which is index p + d - from of the stretch.
            double bestShare = 0.0;
            int64_t bestLag = centre;
            for (int64_t d = centre - wide; d <= centre + wide; ++d)
            {
                const int64_t at = p + d - from;
                if (at < 0 || at + len > segLen)
                    continue;
                const double ea = cum[size_t (at + len)] - cum[size_t (at)];
                const double s = xc[size_t (len - 1 + at)];
                const double share = ea > 0.0 ? s * s / (ea * windows.energies[w]) : 0.0;
                if (share > bestShare)
                {
                    bestShare = share;
                    bestLag = d;
                }
            }
            lags.push_back (bestLag);
        }
        if (lags.empty())
            return centre;
        std::sort (lags.begin(), lags.end());
        return lags[(lags.size() - 1) / 2];
    }
}

Refined refineSpan (const FullRate& full, int64_t bStart, int64_t bEnd, double coarseOffset, int factor)
{
    Refined result;
    result.offset = coarseOffset;

    const int64_t len = bEnd - bStart;
    const int win = int (std::min (double (len < 2 ? 1 : len), 0.4 * full.rate));
    const auto all = windowsAt (full, loudWindows (full, bStart, bEnd, coarseOffset, win, 8), win);
    if (all.size() == 0)
        return result;

    // Whole samples: the coarse lag is good to about a coarse sample either
    // way.
    const int64_t reach = 2 * int64_t (factor) + 2;
    WholeLag whole = chooseWholeLag (full, all, std::llround (coarseOffset), reach);

    // Except on low, periodic material (a held note or vowel), where the
    // coarse rate cannot tell the true peak of the correlation from the
    // extremum of the other sign half a period away: a look at the full rate
    // over half the coarse stage's peak spacing either way settles it. The
    // lag moves only to one that explains clearly more of the windows (5 % of
    // their energy), so where both read alike nothing changes.
    const int64_t wide = int64_t (0.025 * full.rate);
    if (wide > reach)
    {
        const auto kept = all.only (whole.keep);
        const int64_t other = widerLag (full, kept, whole.lag, wide);
        if (explainedShare (full, kept, other) >= explainedShare (full, kept, whole.lag) + 0.05)
            whole = chooseWholeLag (full, all, other, reach);
    }

    // Only the kept windows from here on: the lag must null the audio it was
    // measured on.
    const auto windows = all.only (whole.keep);
    const int64_t best = whole.lag;
    result.sign = whole.sum < 0.0 ? -1.0f : 1.0f;

    double eb = 0.0, ea = 0.0;
    for (size_t w = 0; w < windows.size(); ++w)
    {
        eb += windows.energies[w];
        if (windows.fits (full, w, best))
        {
            const float* a = full.a.data() + windows.starts[w] + best;
            ea += dsputil::dot (a, a, windows.lens[w]);
        }
    }
    if (eb > 0.0 && ea > 0.0)
        result.quality = float (std::min (1.0, std::abs (whole.sum) / std::sqrt (eb * ea)));

    // The fraction: golden-section search of the residual on the first four
    // windows; 22 steps narrow [-0.6, 0.6] to about 3e-5 samples.
    const std::vector<int64_t> firstFour (windows.starts.begin(),
                                          windows.starts.begin() + std::min<ptrdiff_t> (4, ptrdiff_t (windows.size())));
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
        rightSum[size_t (j)] = rightSum[size_t (j + 1)] + seamCost (full, right, lo + j);

    // Of places alike (bars that repeat bit for bit, digital silence), the
    // last: B plays on in A's order for as long as it can. Taken at the
    // first, a seam before a bar moved away left that bar's tail, which the
    // bars before it share, mapped twice and the tail before it not at all
    // (AlignRealCases, the row of a bar moved to after bar 40).
    int64_t best = 0;
    double bestCost = rightSum[0];
    double leftSum = 0.0;
    for (int64_t j = 1; j <= n; ++j)
    {
        leftSum += seamCost (full, left, lo + j - 1);
        const double cost = leftSum + rightSum[size_t (j)];
        if (cost <= bestCost)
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

std::pair<double, double> tileFit (const FullRate& full, int64_t from, int64_t to, int64_t lag)
{
    const float* b = full.b.data() + from;
    const int n = int (to - from);
    const double eb = dsputil::dot (b, b, n);
    if (from + lag < 0 || to + lag > lengthOf (full.a))
        return { eb, eb };
    const float* a = full.a.data() + from + lag;
    const double ea = dsputil::dot (a, a, n);
    const double s = dsputil::dot (a, b, n);
    return { eb, ea > 1e-20 ? std::max (0.0, eb - s * s / ea) : eb };
}

double unexplainedShare (const FullRate& full, int64_t bStart, int64_t bEnd, int64_t centre, int64_t reach,
                         int64_t tile)
{
    bStart = std::max<int64_t> (0, bStart);
    bEnd = std::min (bEnd, lengthOf (full.b));
    tile = std::max<int64_t> (1, tile);
    double best = 1.0;
    for (int64_t d = centre - reach; d <= centre + reach; ++d)
    {
        double eb = 0.0, left = 0.0;
        for (int64_t p = bStart; p < bEnd; p += tile)
        {
            const auto [e, l] = tileFit (full, p, std::min (bEnd, p + tile), d);
            eb += e;
            left += l;
        }
        if (eb > 0.0)
            best = std::min (best, left / eb);
    }
    return best;
}

std::vector<bool> nulledTiles (const FullRate& full, int64_t bStart, int64_t bEnd, int64_t lag, int64_t tile,
                               double maxShare)
{
    bStart = std::max<int64_t> (0, bStart);
    bEnd = std::min (bEnd, lengthOf (full.b));
    tile = std::max<int64_t> (1, tile);
    std::vector<bool> nulled;
    for (int64_t p = bStart; p < bEnd; p += tile)
    {
        const auto [e, l] = tileFit (full, p, std::min (bEnd, p + tile), lag);
        nulled.push_back (e > 0.0 && l <= maxShare * e);
    }
    return nulled;
}

namespace
{
    // Tiles of 0.2 s for the stretches looked for beside a span: short
    // enough that a stretch of 0.4 s shows as two of them.
    constexpr double stretchTileSeconds = 0.2;

    // The share of a searched stretch of A's energy below which a place's
    // correlation is rounding: a piece of game music whose quiet intro fades
    // in from digital silence, its first samples some 90 dB under the intro,
    // had those outscore the intro's own place (AlignRealCases, the row of a
    // cut in a quiet intro that fades in from digital silence).
    constexpr double roundingFloor = 1e-9;

    // The energy of B over [from, to) that A explains at each place of
    // [aFrom, aTo) (aFrom is clipped to A, as is aTo), scaled by its best
    // gain, at the full rate; indexed by the place less aFrom, 0 where A
    // holds only rounding there.
    std::vector<double> explainedAt (const FullRate& full, int64_t from, int64_t to, int64_t& aFrom, int64_t aTo)
    {
        aFrom = std::max<int64_t> (0, aFrom);
        aTo = std::min (lengthOf (full.a), aTo);
        const int64_t n = to - from;
        if (n < 1 || aTo - aFrom <= n)
            return {};
        const float* seg = full.a.data() + aFrom;
        const int segLen = int (aTo - aFrom);
        const auto xc = dsputil::crossCorrelate (seg, segLen, full.b.data() + from, int (n), 0.0f);
        std::vector<double> cum (size_t (segLen) + 1, 0.0);
        for (int i = 0; i < segLen; ++i)
            cum[size_t (i) + 1] = cum[size_t (i)] + double (seg[i]) * double (seg[i]);

        // Where A holds almost nothing under the stretch (the first samples
        // of a fade-in from digital silence), the correlation is the FFT's
        // rounding over a near-zero energy, which reads as a better fit than
        // any real place: such places are left out, as the second search
        // leaves them out.
        const double floorA = roundingFloor * cum.back();
        std::vector<double> explained (size_t (segLen - n + 1), 0.0);
        for (int64_t at = 0; at + n <= segLen; ++at)
        {
            const double ea = cum[size_t (at + n)] - cum[size_t (at)];
            const double x = xc[size_t (n - 1 + at)];
            explained[size_t (at)] = ea > floorA ? x * x / ea : 0.0;
        }
        return explained;
    }

    // The lag at which A over [aFrom, aTo) best explains B over [from, to);
    // nothing when no place of A holds more than rounding under it.
    std::optional<int64_t> bestPlace (const FullRate& full, int64_t from, int64_t to, int64_t aFrom, int64_t aTo)
    {
        const auto explained = explainedAt (full, from, to, aFrom, aTo);
        const auto best = std::max_element (explained.begin(), explained.end());
        if (best == explained.end() || ! (*best > 0.0))
            return std::nullopt;
        return aFrom + (best - explained.begin()) - from;
    }

    Span matchedAt (const FullRate& full, int64_t bStart, int64_t bEnd, int64_t lag, double& gainMag)
    {
        const auto refined = refineSpan (full, bStart, bEnd, double (lag), 1);
        Span span;
        span.bStart = bStart;
        span.bEnd = bEnd;
        span.matched = true;
        span.offset = refined.offset;
        span.gain = refined.sign;
        span.quality = refined.quality;
        gainMag = refined.gainMag;
        return span;
    }
}

std::optional<Span> leadingStretch (const FullRate& full, const Span& first, double& gainMag)
{
    const auto tile = std::max<int64_t> (1, int64_t (stretchTileSeconds * full.rate));
    const auto longest = int64_t (2.5 * full.rate), searched = int64_t (30.0 * full.rate);
    const int64_t lag = std::llround (first.offset);
    const int64_t bEnd = std::min (first.bEnd, lengthOf (full.b));

    int64_t end = first.bStart;
    while (end < bEnd && end - first.bStart < longest)
    {
        const auto [e, left] = tileFit (full, end, std::min (bEnd, end + tile), lag);
        if (e > 0.0 && left <= 0.1 * e)
            break;
        end = std::min (bEnd, end + tile);
    }
    if (end >= bEnd || end - first.bStart >= longest)
        return std::nullopt;

    int64_t start = first.bStart;
    while (start < end && full.b[size_t (start)] == 0.0f)
        ++start;
    if (end - start < 2 * tile)
        return std::nullopt;

    // A from up to 30 s before the stretch's place at the span's lag.
    const auto found = bestPlace (full, start, end, end + lag - searched, end + lag);
    if (! found || *found == lag)
        return std::nullopt;

    const auto nulled = nulledTiles (full, start, end, *found, tile, 0.1);
    if (std::count (nulled.begin(), nulled.end(), true) < 2)
        return std::nullopt;

    auto span = matchedAt (full, start, end, *found, gainMag);
    span.bStart = first.bStart;
    return span;
}

std::optional<Span> stretchBeside (const FullRate& full, const Span& unmatched, const Span& neighbour, double& gainMag)
{
    const auto tile = std::max<int64_t> (1, int64_t (stretchTileSeconds * full.rate));
    const auto longest = int64_t (3.0 * full.rate), searched = int64_t (30.0 * full.rate);
    const bool after = neighbour.bEnd <= unmatched.bStart;
    const int64_t lag = std::llround (neighbour.offset);

    // The part of the unmatched span next to the neighbour, looked for in A
    // within 30 s either way of where the neighbour leaves off.
    const int64_t from = after ? unmatched.bStart : std::max (unmatched.bStart, unmatched.bEnd - longest);
    const int64_t to = after ? std::min (unmatched.bEnd, unmatched.bStart + longest) : unmatched.bEnd;
    if (to - from < 2 * tile)
        return std::nullopt;
    const int64_t anchor = (after ? from : to) + lag;
    const auto found = after ? bestPlace (full, from, to, anchor - searched, anchor + searched + (to - from))
                             : bestPlace (full, from, to, anchor - searched - (to - from), anchor + searched);
    if (! found || *found == lag)
        return std::nullopt;

    // The longest run of tiles the place nulls, the one nearest the
    // neighbour of runs alike.
    const auto nulled = nulledTiles (full, from, to, *found, tile, 0.1);
    size_t bestFirst = 0, bestCount = 0;
    for (size_t t = 0; t < nulled.size();)
    {
        size_t e = t;
        while (e < nulled.size() && nulled[e])
            ++e;
        if (e - t > bestCount || (e - t == bestCount && e - t > 0 && ! after))
        {
            bestFirst = t;
            bestCount = e - t;
        }
        t = e + 1;
    }
    if (bestCount < 2)
        return std::nullopt;
    const int64_t s0 = after && bestFirst == 0 ? from : from + int64_t (bestFirst) * tile;
    const int64_t s1 = ! after && bestFirst + bestCount == nulled.size() ? to
                                                                          : from + int64_t (bestFirst + bestCount) * tile;
    return matchedAt (full, s0, std::min (s1, to), *found, gainMag);
}

std::vector<int64_t> placesAlike (const FullRate& full, int64_t from, int64_t to, int64_t aFrom, int64_t aTo,
                                   int count, double within, int64_t apart)
{
    auto explained = explainedAt (full, from, to, aFrom, aTo);
    std::vector<int64_t> lags;
    double top = 0.0;
    while (int (lags.size()) < count)
    {
        const auto it = std::max_element (explained.begin(), explained.end());
        if (it == explained.end() || ! (*it > 0.0) || *it < within * top)
            break;
        top = std::max (top, *it);
        const auto at = int64_t (it - explained.begin());
        lags.push_back (aFrom + at - from);
        const auto lo = size_t (std::max<int64_t> (0, at - apart));
        const auto hi = size_t (std::min<int64_t> (int64_t (explained.size()), at + apart + 1));
        std::fill (explained.begin() + ptrdiff_t (lo), explained.begin() + ptrdiff_t (hi), 0.0);
    }
    return lags;
}

} // namespace kvr::refine
