/*
 * Builds the change map's test scenes: mapScene and checkScene assemble a comparison or a lone
 * capture by hand, bellPair runs one real alignment and comparison once per process, and small
 * helpers make flags and regions. Each scene's showIn hands its parts to a CompareView.
 */
#include "tests/views/support/MapScenes.h"

#include "engine/regions/Regions.h"
#include "tests/support/CompareScenarios.h"
#include "tests/support/DiffFixtures.h"
#include "tests/support/TestMaterial.h"
#include "tests/views/support/Pairs.h"

namespace kvr::viewtest
{

void MapScene::showIn (CompareView& view) const
{
    view.setData (comparison, readings, regions, sensitivityDb);
}

MapScene mapScene (int frames, int bands, const std::function<test::ScoredTile (int, int)>& tileAt,
                   std::vector<Span> spans, int64_t aLength)
{
    // B covers exactly frames hops, e.g. 10 frames give 5120 samples.
    const int64_t bLength = int64_t (frames) * mapHop;
    Alignment alignment;
    if (spans.empty())
        spans.push_back ({ 0, bLength, true, 0.0 });
    alignment.spans = std::move (spans);
    // anyMatch is true when at least one span is matched, as the default span is.
    for (const auto& s : alignment.spans)
        alignment.anyMatch = alignment.anyMatch || s.matched;

    // Every tile of the map stays default; the tile scores live only in the readings grid built
    // below.
    auto map = std::make_shared<DiffMap> (test::handMadeMap (frames, bands, [] (int, int) { return test::Tile {}; }));
    MapScene scene;
    // A takes B's length when aLength is not positive; both use the 48 kHz map rate.
    scene.comparison = pairOf (lengthOnly (aLength > 0 ? aLength : bLength, mapRate), lengthOnly (bLength, mapRate),
                               std::move (alignment), std::move (map));
    scene.readings = std::make_shared<Readings>();
    scene.readings->comparison = scene.comparison;
    // Scored at the scene's sensitivityDb, so showIn passes the same threshold the grid was scored
    // with.
    scene.readings->grid = test::scoredGrid (frames, bands, scene.sensitivityDb, tileAt);
    return scene;
}

void CheckScene::showIn (CompareView& view, Slot slot) const
{
    view.setSolo (audio, spectrogram, flags, slot);
}

CheckScene checkScene (int frames, int bands, const std::function<float (int, int)>& magnitudeAt)
{
    CheckScene scene;
    scene.audio = lengthOnly (int64_t (frames) * mapHop, mapRate);
    scene.spectrogram = std::make_shared<const Spectrogram> (
        test::handMadeSpectrogram (frames, bands, mapHop, mapRate, magnitudeAt));
    return scene;
}

void BellPair::showIn (CompareView& view) const
{
    view.setData (comparison, readings, regions, DiffSettings {}.sensitivityDb);
    view.setSpectrograms (spectrogramA, spectrogramB);
}

const BellPair& bellPair()
{
    // Built once on first use and shared by every caller.
    static const BellPair pair = []
    {
        constexpr double rate = 48000.0;
        auto music = test::makeMusic (int64_t (6 * rate), 1, rate, 7);
        auto raised = test::withBellBetween (music, rate, 1000.0, 0.25, 4.0, int64_t (2 * rate), int64_t (4 * rate),
                                             int64_t (0.05 * rate));
        BellPair p;
        auto a = test::makeCapture (std::move (music), rate);
        auto b = test::makeCapture (std::move (raised), rate);
        p.spectrogramA = analyseSpectrogram (*a, {}, -1);
        p.spectrogramB = analyseSpectrogram (*b, {}, -1);
        auto comparison = test::alignAndCompare (a, b);
        // When alignAndCompare gives no comparison, readings and regions stay null and the stored
        // comparison is null.
        if (comparison != nullptr)
        {
            p.readings = Readings::build (comparison, compensationFor (*comparison->diffMap, true), -1);
            p.regions = std::make_shared<const std::vector<ChangeRegion>> (findRegions (*comparison, DiffSettings {}));
        }
        p.comparison = std::move (comparison);
        return p;
    }();
    return pair;
}

Click flagAt (int64_t position, Click::Kind kind)
{
    Click c;
    c.kind = kind;
    c.position = position;
    // A flag has no length: its end equals its position.
    c.end = position;
    return c;
}

ChangeRegion regionOf (ChangeRegion::Kind kind, int64_t start, int64_t end, float lowHz, float highHz)
{
    ChangeRegion r;
    r.kind = kind;
    r.bStart = start;
    r.bEnd = end;
    // A uses the same positions as B.
    r.aStart = start;
    r.aEnd = end;
    r.lowHz = lowHz;
    r.highHz = highHz;
    return r;
}

} // namespace kvr::viewtest
