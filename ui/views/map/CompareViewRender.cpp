// The change map's picture: the comparison's tiles over a dimmed spectrogram
// of A or B (renderMap), or the lone capture's spectrogram (renderSolo).
//
// Both write every pixel of a new image exactly once, column by column, from
// lists built once per call: per image row the band that covers it and the
// two spectrogram bands it lies between; per column the frames it covers. No
// pixel of an earlier picture can survive into a new one, and no scan reads
// past a list (frame ranges come from mapgeometry::framesOf, which is empty
// for an empty list).

#include "ui/views/map/CompareView.h"

#include "ui/look/Theme.h"
#include "ui/views/map/MapData.h"
#include "ui/views/map/MapGeometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace kvr
{
namespace
{
    namespace geo = mapgeometry;
    using Stops = std::array<juce::uint32, 6>;

    // Darkest first.
    constexpr Stops steelStops { 0xFF07060D, 0xFF142238, 0xFF2C5A8A, 0xFF5F93C4, 0xFFA9CBE8, 0xFFEAF4FF };   // A behind the map
    constexpr Stops sandStops { 0xFF07060D, 0xFF2E2412, 0xFF7A5A22, 0xFFC49A4A, 0xFFE8CF9A, 0xFFFFF4DF };    // B behind the map
    constexpr Stops stops { 0xFF07060D, 0xFF261F52, 0xFF7A3A78, 0xFFD56F63, 0xFFF2B56A, 0xFFFFF4E6 };        // the lone capture

    // The spectrograms' floor: a magnitude at it was not measured (silence).
    constexpr float unmeasuredDb = -200.0f;

    // Peak scans look at no more frames than this; tile scans at about this
    // many per column.
    constexpr int64_t peakFrames = 4000;
    constexpr int64_t tileFramesPerColumn = 48;

    // Colour ranges under the peak: the map's dimmed background, the lone
    // spectrogram.
    constexpr float backgroundRangeDb = 70.0f;
    constexpr float soloRangeDb = 84.0f;

    // Entries of the colour tables read by value.
    constexpr int lutSize = 1024;

    juce::PixelARGB pixelOf (juce::Colour c)
    {
        return c.getPixelARGB();
    }

    // juce::Colour::interpolatedWith for opaque colours, in the same 8-bit
    // steps, without the round trip through juce::Colour.
    juce::PixelARGB mix (juce::PixelARGB from, juce::PixelARGB to, float proportion)
    {
        if (proportion <= 0.0f)
            return from;
        if (proportion >= 1.0f)
            return to;
        from.tween (to, (juce::uint32) juce::roundToInt (proportion * 255.0f));
        return from;
    }

    juce::PixelARGB mixSteps (juce::PixelARGB from, juce::PixelARGB to, juce::uint32 amount)
    {
        if (amount == 0)
            return from;
        if (amount > 255)
            return to;   // a strength of 1 or more: the tint itself
        from.tween (to, amount);
        return from;
    }

    // A stop table read at t in [0, 1].
    juce::PixelARGB readStops (const Stops& table, float t)
    {
        const float scaled = 5.0f * std::clamp (t, 0.0f, 1.0f);
        const int i = std::min (int (scaled), 4);
        return mix (pixelOf (juce::Colour (table[size_t (i)])), pixelOf (juce::Colour (table[size_t (i) + 1])),
                    scaled - float (i));
    }

    // The colour of a value in dB over a range above a floor, through a
    // table built once per render: below the floor the darkest stop, then
    // ((value - floor) / range)^gamma into the stops, then optionally dimmed
    // towards the well. Until it is placed (nothing measured in view) every
    // value reads the darkest stop.
    class ValueColours
    {
    public:
        ValueColours (const Stops& table, float gamma, float dimming)
        {
            const auto well = pixelOf (Theme::well);
            for (int i = 0; i < lutSize; ++i)
            {
                const float t = std::pow (float (i) / float (lutSize - 1), gamma);
                colours[size_t (i)] = mix (readStops (table, t), well, dimming);
            }
        }

        void place (float floorDb, float rangeDb)
        {
            floor = floorDb;
            scale = float (lutSize - 1) / rangeDb;
        }

        juce::PixelARGB operator() (float valueDb) const
        {
            const float x = (valueDb - floor) * scale;
            if (! (x > 0.0f))
                return colours.front();
            return colours[size_t (std::min (x + 0.5f, float (lutSize - 1)))];
        }

    private:
        std::array<juce::PixelARGB, lutSize> colours;
        float floor = std::numeric_limits<float>::infinity();
        float scale = 1.0f;
    };

    // Per image row: the value is v[upper] + fraction x (v[lower] - v[upper])
    // of the column's per-band values.
    struct RowBlend
    {
        int upper = 0;
        int lower = 0;
        float fraction = 0.0f;
    };

    // The image row of a frequency: H - H x (erb (f) - erb (low)) / (erb
    // (high) - erb (low)), the map's axis with the image's height.
    double rowOf (const geo::FrequencyAxis& axis, double hz, int height)
    {
        return axis.yFor (hz, 0.0, double (height));
    }

    double centreHz (float low, float high)
    {
        return std::sqrt (double (low) * double (high));
    }

    // A spectrogram's bands laid on the image's rows, built once per render:
    // per band its tilt (3 dB per octave around 1 kHz) and the row of its
    // centre; per row the two bands it lies between, found walking down from
    // the top band with the band carried from row to row; the loudest tilted
    // magnitude in view; and the values of the column being drawn.
    struct SpecLayout
    {
        // wideRule, the lone spectrogram's: a row is never blended into a
        // wide band below it (upper edge over 1.06 times its lower edge).
        SpecLayout (const Spectrogram& s, int bands, const geo::FrequencyAxis& axis, int height, bool wideRule)
            : spectrogram (s), bandValue (static_cast<size_t> (bands), unmeasuredDb), rows (static_cast<size_t> (height))
        {
            for (int k = 0; k < bands; ++k)
            {
                const double centre = centreHz (s.bandLow[size_t (k)], s.bandHigh[size_t (k)]);
                tiltDb.push_back (float (3.0 * std::log2 (centre / 1000.0)));
                bandRow.push_back (float (rowOf (axis, centre, height)));
            }
            if (bands == 0)
                return;
            int k = bands - 1;
            for (int r = 0; r < height; ++r)
            {
                const float yc = float (r) + 0.5f;
                while (k >= 1 && yc > bandRow[size_t (k - 1)])
                    --k;
                auto& row = rows[size_t (r)];
                row.upper = row.lower = k;
                if (yc <= bandRow[size_t (k)] || k == 0)
                    continue;
                if (wideRule && s.bandHigh[size_t (k - 1)] / s.bandLow[size_t (k - 1)] > 1.06f)
                {
                    row.upper = row.lower = rowOf (axis, s.bandLow[size_t (k)], height) > double (yc) ? k : k - 1;
                    continue;
                }
                row.lower = k - 1;
                row.fraction = (yc - bandRow[size_t (k)])
                               / std::max (bandRow[size_t (k - 1)] - bandRow[size_t (k)], 0.001f);
            }
        }

        // bandValue = the loudest magnitude of each band over the frames,
        // from the floor, plus the band's tilt; the floor alone for no frames.
        void readColumn (geo::FrameSpan frames)
        {
            std::fill (bandValue.begin(), bandValue.end(), unmeasuredDb);
            if (frames.empty())
                return;
            const size_t bands = bandValue.size();
            for (int64_t f = frames.first; f < frames.end; ++f)
            {
                const float* m = spectrogram.magnitudes.data() + size_t (f) * bands;
                for (size_t k = 0; k < bands; ++k)
                    bandValue[k] = std::max (bandValue[k], m[k]);
            }
            for (size_t k = 0; k < bands; ++k)
                bandValue[k] += tiltDb[k];
        }

        float valueAt (int row) const
        {
            if (bandValue.empty())
                return unmeasuredDb;
            const auto& blend = rows[size_t (row)];
            const float upper = bandValue[size_t (blend.upper)];
            return upper + blend.fraction * (bandValue[size_t (blend.lower)] - upper);
        }

        // peakDb = the loudest tilted magnitude over every step-th frame of
        // the span (about 4000 frames at most), only magnitudes above the
        // floor counting, and never under the floor; empty when none is, so
        // that a view of silence draws dark rather than at the top of the
        // scale. Each band's loudest magnitude is found first and tilted
        // after: rounding keeps the order of sums with one addend, so the
        // peak is the same as over every tilted magnitude.
        void findPeak (geo::FrameSpan frames)
        {
            peakDb.reset();
            if (frames.empty())
                return;
            const int64_t step = std::max<int64_t> (1, (frames.end - frames.first) / peakFrames);
            const size_t bands = bandValue.size();
            std::vector<float> loudest (bands, unmeasuredDb);
            for (int64_t f = frames.first; f < frames.end; f += step)
            {
                const float* m = spectrogram.magnitudes.data() + size_t (f) * bands;
                for (size_t k = 0; k < bands; ++k)
                    loudest[k] = m[k] > loudest[k] ? m[k] : loudest[k];
            }
            for (size_t k = 0; k < bands; ++k)
                if (loudest[k] > unmeasuredDb)
                    peakDb = std::max (peakDb.value_or (unmeasuredDb), loudest[k] + tiltDb[k]);
        }

        const Spectrogram& spectrogram;
        std::vector<float> tiltDb;
        std::vector<float> bandRow;
        std::vector<float> bandValue;
        std::vector<RowBlend> rows;
        std::optional<float> peakDb;
    };

    // The spectrogram behind the comparison map: A's in steel, each column
    // placed by the offset of the matched span at its centre (the well where
    // no span holds it), or B's in sand; dimmed 35 % towards the well.
    class Background
    {
    public:
        Background (const Spectrogram& s, bool isA, const Alignment* spans, TimeRange view,
                    const geo::FrequencyAxis& axis, int height)
            : extent (mapdata::extentOf (s)),
              layout (s, extent.bands, axis, height, false),
              colours (isA ? steelStops : sandStops, 2.2f, 0.35f),
              alignment (isA ? spans : nullptr),
              placedOnA (isA),
              hop (s.hop)
        {
            // The peak of what is in view, on A's timeline for A's.
            int64_t from = view.start, to = view.end;
            if (const auto* span = spanAt (view.start + view.length() / 2))
            {
                const auto shift = std::llround (span->offset);
                from = std::max<int64_t> (0, from + shift);
                to = std::max<int64_t> (0, to + shift);
            }
            layout.findPeak (geo::framesOf (from, to, hop, extent.frames));
            if (layout.peakDb)
                colours.place (*layout.peakDb - backgroundRangeDb, backgroundRangeDb);
        }

        // The background pixel of every row of one column.
        void column (geo::ColumnSpan samples, std::vector<juce::PixelARGB>& out)
        {
            int64_t centre = samples.s0 + (samples.s1 - samples.s0) / 2;
            const int64_t half = (samples.s1 - samples.s0) / 2;
            if (placedOnA)
            {
                const auto* span = spanAt (centre);
                if (span == nullptr)
                {
                    std::fill (out.begin(), out.end(), pixelOf (Theme::well));
                    return;
                }
                centre = std::llround (double (centre) + span->offset);
            }
            layout.readColumn (centre + half >= 0
                                   ? geo::framesOf (std::max<int64_t> (0, centre - half), centre + half + 1, hop,
                                                    extent.frames)
                                   : geo::FrameSpan {});
            for (size_t r = 0; r < out.size(); ++r)
                out[r] = colours (layout.valueAt (int (r)));
        }

    private:
        const Span* spanAt (int64_t position) const
        {
            return alignment != nullptr ? alignment->spanAt (position) : nullptr;
        }

        mapdata::Extent extent;
        SpecLayout layout;
        ValueColours colours;
        const Alignment* alignment;
        bool placedOnA;
        int hop;
    };

    // Which band fills each image row: band b fills rows floor (row (its
    // upper edge)) to floor (row (its lower edge)) - 1, a higher band (drawn
    // later) winning where edges overlap; -1 where no band does.
    std::vector<int> bandOfRows (const DiffMap& map, int bands, const geo::FrequencyAxis& axis, int height)
    {
        std::vector<int> rows (static_cast<size_t> (height), -1);
        const auto edgeRow = [&] (float hz)
        { return int (std::clamp (std::floor (rowOf (axis, hz, height)), 0.0, double (height))); };
        for (int b = 0; b < bands; ++b)
            for (int r = edgeRow (map.bandHighHz[size_t (b)]), end = edgeRow (map.bandLowHz[size_t (b)]); r < end; ++r)
                rows[size_t (r)] = b;
        return rows;
    }

    // Writes pixels straight into an image's bitmap.
    class Pixels
    {
    public:
        explicit Pixels (juce::Image& image)
            : bitmap (image, juce::Image::BitmapData::writeOnly)
        {
        }

        juce::PixelARGB& at (int x, int y)
        {
            return *reinterpret_cast<juce::PixelARGB*> (bitmap.getPixelPointer (x, y));
        }

        void column (int x, int height, juce::PixelARGB p)
        {
            for (int y = 0; y < height; ++y)
                at (x, y) = p;
        }

    private:
        juce::Image::BitmapData bitmap;
    };

    juce::Image blankImage (int width, int height)
    {
        juce::Image image (juce::Image::ARGB, width, height, false, juce::SoftwareImageType());
        image.clear (image.getBounds(), Theme::well);
        return image;
    }

    // What the regions over one column say about its tint.
    struct ColumnRegions
    {
        bool pitch = false;
        bool timing = false;
        float editSize = -1.0f;   // the largest edit's change; -1 for none
    };

    ColumnRegions regionsOver (const std::vector<ChangeRegion>* regions, int64_t s0, int64_t s1)
    {
        ColumnRegions c;
        if (regions == nullptr)
            return c;
        for (const auto& r : *regions)
        {
            if (r.bStart > s1 || r.bEnd < s0)
                continue;
            if (r.kind == ChangeRegion::Kind::Pitch)
                c.pitch = true;
            else if (r.kind == ChangeRegion::Kind::Timing)
                c.timing = true;
            else if (r.kind == ChangeRegion::Kind::Edited)
                c.editSize = std::max (c.editSize, r.change);
        }
        return c;
    }

    // One tile's colour: over a background, the tint and its strength; alone,
    // the tile's grey level with the tint on it.
    struct TileColour
    {
        juce::PixelARGB tint;
        juce::uint32 amount = 0;     // strength of the tint in 8-bit steps
        juce::PixelARGB alone;       // the grey level tinted, used without a background
    };

    // Where tile scores come from: the cache when it could be made, else the
    // grid itself, a frame at a time.
    class ScoreSource
    {
    public:
        ScoreSource (const TileScorer& s, const float* cached, int bandCount)
            : scorer (s), table (cached), bands (bandCount), scratch (table != nullptr ? 0 : size_t (bandCount))
        {
        }

        // The scores of every band of one frame, valid until the next call.
        const float* frame (int64_t f)
        {
            if (table != nullptr)
                return table + size_t (f) * size_t (bands);
            scorer.scoreFrame (int (f), scratch.data());
            return scratch.data();
        }

    private:
        const TileScorer& scorer;
        const float* table;
        int bands;
        std::vector<float> scratch;
    };

    // The frames a column's tiles look at: about 48 of its frames at most.
    int64_t tileStep (geo::FrameSpan frames)
    {
        return std::max<int64_t> (1, (frames.end - frames.first) / tileFramesPerColumn);
    }

    // Ready for the readings and sensitivity: started afresh when made for
    // others. False when it cannot be used (a sensitivity that is no number
    // never matches itself; memory ran out): then every score comes from the
    // grid.
    bool prepareScores (CompareView::ScoreCache& cache, const std::shared_ptr<const Readings>& readings,
                        float sensitivityDb, int frames, int bands)
    {
        if (std::isnan (sensitivityDb))
            return false;
        const size_t tiles = size_t (frames) * size_t (bands);
        if (cache.source == readings && cache.sensitivity == sensitivityDb && cache.scores.size() == tiles)
            return true;
        try
        {
            cache.scores.resize (tiles);
            cache.filled.assign (size_t (frames), 0);
        }
        catch (const std::bad_alloc&)
        {
            cache = {};
            return false;
        }
        cache.source = readings;
        cache.sensitivity = sensitivityDb;
        return true;
    }

    // Scores every band of the frames a column's tiles look at that the
    // cache lacks; frames without counterpart in A are never scored.
    void fillScores (CompareView::ScoreCache& cache, const TileScorer& scorer, const std::vector<uint8_t>& marks,
                     geo::FrameSpan frames, int bands)
    {
        for (int64_t f = frames.first; f < frames.end; f += tileStep (frames))
        {
            if (marks[size_t (f)] == 0 || cache.filled[size_t (f)] != 0)
                continue;
            scorer.scoreFrame (int (f), cache.scores.data() + size_t (f) * size_t (bands));
            cache.filled[size_t (f)] = 1;
        }
    }

    // Per band, the best score among a column's frames compared with A and
    // the frame it came from (the first on ties); a band no such frame holds
    // keeps -1e9 at the column's first frame.
    struct ColumnBest
    {
        explicit ColumnBest (int bands)
            : score (static_cast<size_t> (bands)), frame (static_cast<size_t> (bands))
        {
        }

        // Frame by frame, each frame's scores side by side.
        void find (ScoreSource& scores, const std::vector<uint8_t>& marks, geo::FrameSpan frames)
        {
            std::fill (score.begin(), score.end(), -1.0e9f);
            std::fill (frame.begin(), frame.end(), frames.first);
            const size_t bands = score.size();
            const int64_t step = tileStep (frames);
            for (int64_t f = frames.first; f < frames.end; f += step)
            {
                if (marks[size_t (f)] == 0)
                    continue;
                const float* s = scores.frame (f);
                for (size_t b = 0; b < bands; ++b)
                    if (s[b] > score[b])
                    {
                        score[b] = s[b];
                        frame[b] = f;
                    }
            }
        }

        std::vector<float> score;
        std::vector<int64_t> frame;
    };

    // The tile of one band over one column's frames: the best score among
    // the frames compared with A decides.
    TileColour tileColour (const TileGrid& grid, const std::vector<uint8_t>& marks, geo::FrameSpan frames,
                           const ColumnBest& column, int band, int bands, const ColumnRegions& over)
    {
        if (frames.empty())
            return { pixelOf (Theme::well), 0, pixelOf (Theme::well) };
        const float best = column.score[size_t (band)];
        const int64_t bestFrame = column.frame[size_t (band)];

        const size_t i = size_t (bestFrame) * size_t (bands) + size_t (band);
        const float level = std::clamp ((grid.refDb[i] + 78.0f) / 78.0f, 0.0f, 1.0f);
        const auto base = mix (pixelOf (Theme::well), pixelOf (Theme::ink), 0.4f * std::pow (level, 1.3f));

        const uint8_t mark = marks[size_t (bestFrame)];
        float alpha = 0.0f;
        juce::PixelARGB tint = base;
        if (mark != 0 && best > -50.0f)
        {
            float a = best >= 0.0f ? 0.38f + 0.62f * std::min (1.0f, best / 15.0f)
                                   : 0.26f * std::clamp ((best + 18.0f) / 18.0f, 0.0f, 1.0f);
            if (mark == 2)
                a *= 0.5f;
            alpha = over.editSize >= 0.0f ? 0.4f * a : a;

            if (over.editSize >= 0.0f)
                tint = mix (pixelOf (Palette::changed), pixelOf (Palette::flagGlitch),
                            std::clamp ((over.editSize - 1.0f) / 6.0f, 0.0f, 1.0f));
            else if (over.pitch)
                tint = pixelOf (Palette::pitch);
            else if (over.timing)
                tint = pixelOf (Palette::timing);
            else
            {
                const float d = std::clamp (grid.diffDb[i] / 3.0f, -1.0f, 1.0f);
                tint = d >= 0.0f ? mix (pixelOf (Palette::changed), pixelOf (Palette::louder), d)
                                 : mix (pixelOf (Palette::changed), pixelOf (Palette::quieter), -d);
            }
        }
        TileColour c;
        c.tint = tint;
        c.amount = alpha <= 0.0f ? 0 : alpha >= 1.0f ? 256 : (juce::uint32) juce::roundToInt (alpha * 255.0f);
        c.alone = mix (base, tint, alpha);
        return c;
    }
} // namespace

//==============================================================================
void CompareView::renderMap (juce::Rectangle<int> mapArea)
{
    // Always twice the map's size in points.
    const int pw = std::max (1, int (2.0 * mapArea.getWidth()));
    const int ph = std::max (1, int (2.0 * mapArea.getHeight()));
    const auto* map = comparison != nullptr ? comparison->diffMap.get() : nullptr;
    const auto tiles = map != nullptr ? mapdata::extentOf (*map) : mapdata::Extent {};
    if (tiles.frames == 0 || readings == nullptr || ! mapdata::gridFits (readings->grid, *map))
    {
        image = blankImage (pw, ph);
        return;
    }

    const auto& grid = readings->grid;
    const geo::FrequencyAxis axis (map->bandLowHz.front(), map->bandHighHz[size_t (tiles.bands - 1)]);
    const auto rowBand = bandOfRows (*map, tiles.bands, axis, ph);
    const int64_t bLength = mapdata::lengthOf (comparison->b.get());
    const auto well = pixelOf (Theme::well);

    const Spectrogram* behind = (backgroundSlot == 0 ? spectrogramA : spectrogramB).get();
    std::optional<Background> background;
    if (behind != nullptr)
        background.emplace (*behind, backgroundSlot == 0, comparison->alignment.get(), view, axis, ph);

    const bool cached = prepareScores (scoreCache, readings, sensitivityDb, tiles.frames, tiles.bands);
    const TileScorer scorer (grid, sensitivityDb);
    ScoreSource scores (scorer, cached ? scoreCache.scores.data() : nullptr, tiles.bands);

    ColumnBest columnBest (tiles.bands);
    std::vector<TileColour> bandColours (static_cast<size_t> (tiles.bands));
    std::vector<juce::PixelARGB> backgroundColumn (static_cast<size_t> (ph), well);
    juce::Image picture (juce::Image::ARGB, pw, ph, false, juce::SoftwareImageType());
    Pixels out (picture);
    for (int x = 0; x < pw; ++x)
    {
        const auto column = geo::columnSamples (view, x, pw);
        if (column.s1 <= 0 || column.s0 >= bLength)
        {
            out.column (x, ph, well);
            continue;
        }
        if (background)
            background->column (column, backgroundColumn);

        const auto frames = geo::framesOf (column.s0, column.s1, map->hop, tiles.frames);
        const auto over = regionsOver (regions.get(), column.s0, column.s1);
        if (cached)
            fillScores (scoreCache, scorer, map->frameState, frames, tiles.bands);
        if (! frames.empty())
            columnBest.find (scores, map->frameState, frames);
        for (int b = 0; b < tiles.bands; ++b)
            bandColours[size_t (b)] = tileColour (grid, map->frameState, frames, columnBest, b, tiles.bands, over);

        for (int r = 0; r < ph; ++r)
        {
            const int b = rowBand[size_t (r)];
            if (background)
            {
                const auto& tile = bandColours[size_t (std::max (b, 0))];
                out.at (x, r) = b < 0 ? backgroundColumn[size_t (r)]
                                      : mixSteps (backgroundColumn[size_t (r)], tile.tint, tile.amount);
            }
            else
                out.at (x, r) = b < 0 ? well : bandColours[size_t (b)].alone;
        }
    }
    image = picture;
}

void CompareView::renderSolo (juce::Rectangle<int> mapArea)
{
    // The display's scale, 1 to 3; 1 without a display (headless, no X).
    float scale = 1.0f;
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        scale = std::clamp (float (display->scale), 1.0f, 3.0f);
    const int pw = std::max (1, int (float (mapArea.getWidth()) * scale));
    const int ph = std::max (1, int (float (mapArea.getHeight()) * scale));

    const Spectrogram* s = soloSpectrogram.get();
    const auto extent = s != nullptr ? mapdata::extentOf (*s) : mapdata::Extent {};
    if (extent.frames == 0)
    {
        image = blankImage (pw, ph);
        return;
    }

    const geo::FrequencyAxis axis (s->bandLow.front(), s->bandHigh[size_t (extent.bands - 1)]);
    SpecLayout layout (*s, extent.bands, axis, ph, true);
    layout.findPeak (geo::framesOf (view.start, view.end, s->hop, extent.frames));
    ValueColours colours (stops, 1.3f, 0.0f);
    if (layout.peakDb)
        colours.place (*layout.peakDb - soloRangeDb, soloRangeDb);

    juce::Image picture (juce::Image::ARGB, pw, ph, false, juce::SoftwareImageType());
    Pixels out (picture);
    for (int x = 0; x < pw; ++x)
    {
        // Columns outside the capture repeat its edge frames.
        const auto column = geo::columnSamples (view, x, pw);
        layout.readColumn (geo::framesOf (column.s0, column.s1, s->hop, extent.frames));
        for (int r = 0; r < ph; ++r)
            out.at (x, r) = colours (layout.valueAt (r));
    }
    image = picture;
}

} // namespace kvr
