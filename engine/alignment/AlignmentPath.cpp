#include "engine/alignment/AlignmentPath.h"

#include <algorithm>
#include <cmath>

namespace kvr::refine
{
namespace
{
    // Tiles of 0.4 s: the length over which a null is told, as the comparison
    // reads it. A span's last tile takes in a rest shorter than half a tile.
    constexpr double tileSeconds = 0.4;

    // A tile whose energy is below this share of B's loudest tile's is near
    // silence (0.003 in amplitude, as the removed parts' rule has it): any lag
    // explains it.
    constexpr double nearSilence = 1e-5;

    // A tile tells lags apart only when one of them nulls it, to 20 dB: where
    // none does (another mix, a changed stretch) every lag explains it alike.
    constexpr double nullsAtAll = 1e-2;

    // The lags that explain a tile: those that null it to 30 dB, and those
    // within 6 dB of the best one. Bars that repeat bit for bit null alike at
    // every lag that lands on one of them; a lag that leaves 9 dB where
    // another nulls does not explain the tile.
    constexpr double nullsOutright = 1e-3;
    constexpr double asGoodAs = 4.0;

    // A tile that a lag does not explain costs that lag one, and a change of
    // lag costs one: a change is taken for two tiles that only the other lag
    // explains, a stretch at a lag between two others for three.
    constexpr double unexplainedCost = 1.0;
    constexpr double changeCost = 1.0;

    // A tile that tells no lags apart (near silence, or no lag nulls it)
    // costs any lag but its own span's moveCost: where nothing shows a span
    // wrong, it keeps its lag. More than edgeCost, or an excerpt of a rough
    // bounce, which nulls nowhere, moves to A's start (AlignRealCases, an
    // excerpt that nulls nowhere keeps its place).
    constexpr double moveCost = 1.0 / 256.0;

    // B's first matched sample at A's first, and its last at A's last, are
    // tried as lags of their own on the minute next to them, and a path that
    // starts or ends elsewhere costs edgeCost more (a power of two, so that
    // paths alike cost exactly alike): of paths alike, the one that keeps
    // B's ends at A's. Two bars cut across the first section's edge of a
    // loop-built song left no peak of the whole-signal correlation at the
    // lag before the cut, and the bars before it, alike, were read a bar
    // late, A's first bar missing at the edge and a bar removed further on
    // (AlignRealCases, the row of two bars cut across the first section's
    // edge).
    constexpr double edgeCost = 1.0 / 1024.0;

    // A stretch that no lag tried nulls, in a run that its lags null
    // elsewhere, is looked for in A within 30 s either way of its own lag:
    // its first 3 s at most, in places that explain it as well as the best
    // one (to 90 % of its energy), up to six of them, for bars that repeat
    // bit for bit are as good at every lag landing on one of them, and the
    // path chooses among them. A cut after the fifth of 48 bars left no peak
    // of the whole-signal correlation at the lag before it (AlignRealCases,
    // the row of a bar cut inside a run of identical bars). A place found is
    // tried on the tiles within a minute of the stretch.
    constexpr double searchedSeconds = 3.0, searchReach = 30.0, triedReach = 60.0;
    constexpr int placesSearched = 6;
    constexpr double placesWithin = 0.9;
    constexpr int maxSearches = 8;

    struct Tile
    {
        int64_t from = 0, to = 0;
        size_t span = 0;                // the span it lies in
    };

    // One lag of a run of matched spans, and where its values come from.
    struct Lag
    {
        int64_t whole = 0;
        int ownerSpan = -1;                     // the span whose own lag it is; -1 for one found otherwise
        int64_t triedFrom = 0, triedTo = 0;     // where a lag that was looked for or is an edge's is tried
    };

    std::vector<Tile> tilesOf (const std::vector<Placed>& spans, size_t first, size_t last, int64_t tile)
    {
        std::vector<Tile> tiles;
        for (size_t i = first; i <= last; ++i)
        {
            const Span& s = spans[i].span;
            for (int64_t at = s.bStart; at < s.bEnd; at += tile)
            {
                const int64_t rest = s.bEnd - at;
                const int64_t to = rest < tile + tile / 2 ? s.bEnd : at + tile;
                tiles.push_back ({ at, to, i });
                at = to - tile;
            }
        }
        return tiles;
    }

    int indexOf (const std::vector<Lag>& lags, int64_t whole)
    {
        for (size_t k = 0; k < lags.size(); ++k)
            if (lags[k].whole == whole)
                return int (k);
        return -1;
    }

    // The lags a run of matched spans may take: each span's own, then each
    // rival not already among them.
    std::vector<Lag> lagsOf (const std::vector<Placed>& spans, size_t first, size_t last)
    {
        std::vector<Lag> lags;
        for (size_t i = first; i <= last; ++i)
        {
            const Span& s = spans[i].span;
            const int64_t whole = std::llround (s.offset);
            if (indexOf (lags, whole) < 0)
                lags.push_back ({ whole, int (i), 0, 0 });
        }
        for (size_t i = first; i <= last; ++i)
            for (const auto& r : spans[i].rivals)
                if (indexOf (lags, std::llround (r.offset)) < 0)
                    lags.push_back ({ std::llround (r.offset), -1, 0, 0 });
        return lags;
    }

    // The tiles of a run with the share of each one's energy that each lag
    // tried there leaves (NAN where it was not tried).
    class Shares
    {
    public:
        Shares (const FullRate& f, const std::vector<Tile>& t) : full (f), tiles (t), energy (t.size(), 0.0) {}

        void tryAt (size_t t, size_t k, int64_t lag)
        {
            if (share.size() <= k)
                share.resize (k + 1, std::vector<double> (tiles.size(), NAN));
            if (! std::isnan (share[k][t]))
                return;
            const auto [e, left] = tileFit (full, tiles[t].from, tiles[t].to, lag);
            energy[t] = e;
            share[k][t] = e > 0.0 ? left / e : 1.0;
        }

        double at (size_t t, size_t k) const
        {
            return k < share.size() ? share[k][t] : NAN;
        }

        // The least share any lag tried leaves of tile t (1 when none was).
        double best (size_t t) const
        {
            double b = 1.0;
            for (const auto& s : share)
                if (! std::isnan (s[t]))
                    b = std::min (b, s[t]);
            return b;
        }

        double energyOf (size_t t) const { return energy[t]; }

    private:
        const FullRate& full;
        const std::vector<Tile>& tiles;
        std::vector<double> energy;
        std::vector<std::vector<double>> share;     // per lag, per tile
    };

    // Every tile at the lags of its span, of its neighbours in the run and
    // its rivals, and at the lags looked for near it.
    void tryLags (Shares& shares, const std::vector<Tile>& tiles, const std::vector<Placed>& spans, size_t first,
                  size_t last, const std::vector<Lag>& lags)
    {
        for (size_t t = 0; t < tiles.size(); ++t)
        {
            const size_t i = tiles[t].span;
            auto tryLag = [&] (int64_t whole)
            {
                const int k = indexOf (lags, whole);
                if (k >= 0)
                    shares.tryAt (t, size_t (k), whole);
            };
            tryLag (std::llround (spans[i].span.offset));
            if (i > first)
                tryLag (std::llround (spans[i - 1].span.offset));
            if (i < last)
                tryLag (std::llround (spans[i + 1].span.offset));
            for (const auto& r : spans[i].rivals)
                tryLag (std::llround (r.offset));
            for (size_t k = 0; k < lags.size(); ++k)
                if (lags[k].triedTo > lags[k].triedFrom && tiles[t].to > lags[k].triedFrom
                    && tiles[t].from < lags[k].triedTo)
                    shares.tryAt (t, k, lags[k].whole);
        }
    }

    bool quietTile (const Shares& shares, const std::vector<Tile>& tiles, size_t t, double loudest)
    {
        return shares.energyOf (t) < nearSilence * loudest * double (tiles[t].to - tiles[t].from);
    }

    // Stretches of at least two tiles that no lag tried nulls outright, in a
    // run whose lags null at least half of its tiles that are not near
    // silence (material that nulls at all), looked for in A near their own
    // lag; the places found that null two of their tiles outright join the
    // lags, to be tried near them. Searches count against budget.
    void searchUnnulled (const FullRate& full, Shares& shares, const std::vector<Tile>& tiles,
                         const std::vector<Placed>& spans, std::vector<Lag>& lags, double loudest, int& budget)
    {
        const auto tile = std::max<int64_t> (1, int64_t (tileSeconds * full.rate));
        std::vector<bool> unnulled (tiles.size(), false);
        size_t loud = 0, nulled = 0;
        for (size_t t = 0; t < tiles.size(); ++t)
        {
            if (quietTile (shares, tiles, t, loudest))
                continue;
            ++loud;
            if (shares.best (t) <= nullsOutright)
                ++nulled;
            else
                unnulled[t] = true;
        }
        if (2 * nulled < loud)
            return;

        for (size_t t = 0; t < tiles.size() && budget > 0;)
        {
            size_t e = t;
            while (e < tiles.size() && unnulled[e])
                ++e;
            if (e - t >= 2)
            {
                --budget;
                const int64_t from = tiles[t].from;
                const int64_t to = std::min (tiles[e - 1].to, from + int64_t (searchedSeconds * full.rate));
                const int64_t own = std::llround (spans[tiles[t].span].span.offset);
                const auto reach = int64_t (searchReach * full.rate);
                for (const int64_t lag : placesAlike (full, from, to, from + own - reach, to + own + reach,
                                                      placesSearched, placesWithin, tile))
                {
                    if (indexOf (lags, lag) >= 0)
                        continue;
                    const auto hits = nulledTiles (full, from, to, lag, tile, nullsOutright);
                    if (std::count (hits.begin(), hits.end(), true) < 2)
                        continue;
                    const auto tried = int64_t (triedReach * full.rate);
                    lags.push_back ({ lag, -1, from - tried, to + tried });
                }
            }
            t = e + 1;
        }
    }

    // What each lag costs at each tile: nothing where it explains the tile.
    std::vector<std::vector<double>> costsOf (const Shares& shares, const std::vector<Tile>& tiles, size_t numLags,
                                              const std::vector<int>& own, double loudest)
    {
        std::vector<std::vector<double>> costs (tiles.size(), std::vector<double> (numLags, 0.0));
        for (size_t t = 0; t < tiles.size(); ++t)
        {
            const double best = shares.best (t);
            if (quietTile (shares, tiles, t, loudest) || best > nullsAtAll)
            {
                for (size_t k = 0; k < numLags; ++k)
                    costs[t][k] = int (k) == own[t] ? 0.0 : moveCost;
                continue;
            }
            for (size_t k = 0; k < numLags; ++k)
            {
                const double s = shares.at (t, k);
                costs[t][k] = ! std::isnan (s) && s <= std::max (nullsOutright, asGoodAs * best) ? 0.0 : unexplainedCost;
            }
        }
        return costs;
    }

    // The lag of each tile on the cheapest path: explained tiles cost
    // nothing, others unexplainedCost, a change of lag changeCost. The tile
    // at which the lag changes costs nothing: the change lies somewhere in
    // it, where the seams are placed afterwards, and neither lag need
    // explain the whole of it (a cut inside a tile leaves it unexplained by
    // both sides, and a third lag that explains it by chance must not win
    // the stretch around it; AlignRealCases, the row of two bars cut across
    // the first section's edge). Of paths alike, the one that starts at
    // startLag and ends at endLag (-1: none), B's first matched sample at
    // A's first and its last at A's last; then the one whose changes come
    // last: where two lags explain the same tiles (bars that repeat bit for
    // bit), B plays on in A's order for as long as it can; then the one that
    // ends at the last tile's own lag.
    std::vector<int> cheapestPath (const std::vector<std::vector<double>>& costs, const std::vector<int>& own,
                                   int startLag, int endLag)
    {
        const size_t n = costs.size(), numLags = costs.front().size();
        auto away = [] (size_t k, int edge) { return edge >= 0 && int (k) != edge ? edgeCost : 0.0; };

        std::vector<double> total (numLags), next (numLags);
        std::vector<int> cameFrom (n * numLags, 0);
        for (size_t k = 0; k < numLags; ++k)
            total[k] = costs[0][k] + away (k, startLag);
        for (size_t t = 1; t < n; ++t)
        {
            const auto m = size_t (std::min_element (total.begin(), total.end()) - total.begin());
            const double changed = total[m] + changeCost;
            for (size_t k = 0; k < numLags; ++k)
            {
                const bool stay = total[k] + costs[t][k] < changed;
                next[k] = stay ? total[k] + costs[t][k] : changed;
                cameFrom[t * numLags + k] = stay ? int (k) : int (m);
            }
            std::swap (total, next);
        }

        for (size_t k = 0; k < numLags; ++k)
            total[k] += away (k, endLag);
        auto k = size_t (std::min_element (total.begin(), total.end()) - total.begin());
        if (total[size_t (own[n - 1])] <= total[k])
            k = size_t (own[n - 1]);
        std::vector<int> path (n);
        for (size_t t = n; t-- > 0;)
        {
            path[t] = int (k);
            k = size_t (cameFrom[t * numLags + k]);
        }
        return path;
    }

    // The spans of a run rebuilt from its tiles' lags: a stretch at the lag
    // that was its own span's, or another span's of the run, takes that
    // span's values; one at a rival's is refined over its new range.
    std::vector<Placed> rebuilt (const FullRate& full, const std::vector<Placed>& spans, const std::vector<Tile>& tiles,
                                 const std::vector<int>& path, const std::vector<Lag>& lags)
    {
        std::vector<Placed> out;
        for (size_t t = 0; t < tiles.size();)
        {
            size_t e = t;
            while (e < tiles.size() && path[e] == path[t])
                ++e;
            const Lag& lag = lags[size_t (path[t])];
            const int64_t from = tiles[t].from, to = tiles[e - 1].to;

            // The span of the stretch whose own lag this is, else the run's.
            int owner = -1;
            for (size_t u = t; u < e && owner < 0; ++u)
                if (std::llround (spans[tiles[u].span].span.offset) == lag.whole)
                    owner = int (tiles[u].span);
            if (owner < 0)
                owner = lag.ownerSpan;

            Placed p;
            if (owner >= 0)
            {
                p = spans[size_t (owner)];
                p.rivals.clear();
            }
            else
            {
                const auto r = refineSpan (full, from, to, double (lag.whole), 1);
                p.span.matched = true;
                p.span.offset = r.offset;
                p.span.gain = r.sign;
                p.span.quality = r.quality;
                p.gainMag = r.gainMag;
            }
            p.span.bStart = from;
            p.span.bEnd = to;
            out.push_back (std::move (p));
            t = e;
        }
        return out;
    }
}

std::vector<Placed> followNulls (const FullRate& full, std::vector<Placed> spans)
{
    const auto tile = std::max<int64_t> (1, int64_t (tileSeconds * full.rate));

    double loudest = 0.0;
    for (int64_t at = 0; at + tile <= int64_t (full.b.size()); at += tile)
        loudest = std::max (loudest, tileFit (full, at, at + tile, 0).first);
    loudest /= double (tile);

    size_t firstMatched = spans.size(), lastMatched = spans.size();
    for (size_t i = 0; i < spans.size(); ++i)
        if (spans[i].span.matched)
        {
            firstMatched = std::min (firstMatched, i);
            lastMatched = i;
        }

    int budget = maxSearches;
    std::vector<Placed> out;
    for (size_t first = 0; first < spans.size();)
    {
        if (! spans[first].span.matched)
        {
            out.push_back (std::move (spans[first++]));
            continue;
        }
        size_t last = first;
        while (last + 1 < spans.size() && spans[last + 1].span.matched)
            ++last;

        const auto tiles = tilesOf (spans, first, last, tile);
        auto lags = lagsOf (spans, first, last);
        const auto tried = int64_t (triedReach * full.rate);
        auto edgeLag = [&lags] (int64_t whole, int64_t from, int64_t to)
        {
            const int k = indexOf (lags, whole);
            if (k < 0)
            {
                lags.push_back ({ whole, -1, from, to });
                return int (lags.size()) - 1;
            }
            auto& lag = lags[size_t (k)];
            lag.triedFrom = lag.triedTo > lag.triedFrom ? std::min (lag.triedFrom, from) : from;
            lag.triedTo = std::max (lag.triedTo, to);
            return k;
        };
        const int64_t bStart = spans[first].span.bStart, bEnd = spans[last].span.bEnd;
        const int startLag = first == firstMatched ? edgeLag (-bStart, bStart, bStart + tried) : -1;
        const int endLag = last == lastMatched ? edgeLag (int64_t (full.a.size()) - bEnd, bEnd - tried, bEnd) : -1;
        Shares shares (full, tiles);
        tryLags (shares, tiles, spans, first, last, lags);
        const size_t known = lags.size();
        searchUnnulled (full, shares, tiles, spans, lags, loudest, budget);
        if (lags.size() > known)
            tryLags (shares, tiles, spans, first, last, lags);

        std::vector<int> own;
        for (const auto& t : tiles)
            own.push_back (indexOf (lags, std::llround (spans[t.span].span.offset)));
        const auto path = cheapestPath (costsOf (shares, tiles, lags.size(), own, loudest), own, startLag, endLag);
        if (path == own)
            for (size_t i = first; i <= last; ++i)
                out.push_back (std::move (spans[i]));
        else
            for (auto& p : rebuilt (full, spans, tiles, path, lags))
                out.push_back (std::move (p));
        first = last + 1;
    }
    return out;
}

namespace
{
    // The samples of A, rounded to whole ones, that no matched span covers.
    int64_t uncoveredOfA (const std::vector<Span>& spans, int64_t aLength)
    {
        std::vector<std::pair<int64_t, int64_t>> covers;
        for (const auto& s : spans)
            if (s.matched)
                covers.emplace_back (std::max<int64_t> (0, int64_t (std::llround (double (s.bStart) + s.offset))),
                                     std::min<int64_t> (aLength, std::llround (double (s.bEnd) + s.offset)));
        std::sort (covers.begin(), covers.end());
        int64_t covered = 0, reach = 0;
        for (const auto& [from, to] : covers)
        {
            if (to > reach)
                covered += to - std::max (from, reach);
            reach = std::max (reach, to);
        }
        return aLength - covered;
    }

    // Whether A at lag explains every tile of the span as well as A at its
    // own lag does.
    bool nullsAlike (const FullRate& full, const Span& span, int64_t lag, int64_t tile)
    {
        const int64_t own = std::llround (span.offset);
        for (int64_t at = span.bStart; at < span.bEnd; at += tile)
        {
            const int64_t to = std::min (span.bEnd, at + tile);
            const auto [e, left] = tileFit (full, at, to, lag);
            if (e <= 0.0)
                continue;
            const double ownShare = tileFit (full, at, to, own).second / e;
            if (left / e > std::max (nullsOutright, asGoodAs * ownShare))
                return false;
        }
        return true;
    }
}

void coverRemoved (const FullRate& full, Alignment& alignment)
{
    const auto tile = std::max<int64_t> (1, int64_t (tileSeconds * full.rate));
    const auto aLength = int64_t (full.a.size());
    bool moved = false;
    for (const auto& part : std::vector<Removed> (alignment.removed))
    {
        if (part.atEdge)
            continue;
        for (auto& span : alignment.spans)
        {
            if (! span.matched)
                continue;
            const int64_t before = uncoveredOfA (alignment.spans, aLength);
            for (const int64_t lag : { part.aStart - span.bStart, part.aEnd - span.bEnd })
            {
                if (lag == std::llround (span.offset) || ! nullsAlike (full, span, lag, tile))
                    continue;
                const Span was = span;
                const auto refined = refineSpan (full, span.bStart, span.bEnd, double (lag), 1);
                if (std::llround (refined.offset) != lag)
                    continue;
                span.offset = refined.offset;
                span.gain = refined.sign;
                span.quality = refined.quality;
                if (uncoveredOfA (alignment.spans, aLength) < before)
                {
                    moved = true;
                    break;
                }
                span = was;
            }
        }
    }
    if (moved)
    {
        alignment.spans = mergeSpans (alignment.spans, int64_t (full.b.size()));
        setPolarity (alignment);
        alignment.removed = findRemoved (full, alignment.spans);
    }
}

} // namespace kvr::refine
