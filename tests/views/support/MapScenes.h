#pragma once

// What the change map's tests show it: a comparison made by hand (captures
// that hold only a length, one matched span unless others are given, a
// hand-made difference map and readings with a hand-scored grid), and a lone
// capture with a hand-made spectrogram.

#include "tests/support/MapFixtures.h"
#include "ui/views/map/CompareView.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kvr::viewtest
{

constexpr double mapRate = 48000.0;
constexpr int mapHop = 512;

/** A comparison for the map: B of frames x 512 samples at 48 kHz, A of aLength
    samples (B's length when 0), the given spans (one matched span over B at
    offset 0 when empty), a map of frames x bands (handMadeMap: sixth-octave
    bands from 100 Hz, every frame marked 1 unless marks say otherwise) and
    readings of it whose grid scores each tile as tileAt says at
    sensitivityDb. */
struct MapScene
{
    std::shared_ptr<Comparison> comparison;
    std::shared_ptr<Readings> readings;
    std::shared_ptr<std::vector<ChangeRegion>> regions = std::make_shared<std::vector<ChangeRegion>>();
    float sensitivityDb = -30.0f;

    DiffMap& map() { return *comparison->diffMap; }

    /** setData with all four. */
    void showIn (CompareView& view) const;
};

MapScene mapScene (int frames, int bands, const std::function<test::ScoredTile (int frame, int band)>& tileAt,
                   std::vector<Span> spans = {}, int64_t aLength = 0);

/** The sample at the centre of frame f. */
constexpr int64_t frameCentre (int f)
{
    return int64_t (f) * mapHop;
}

/** A lone capture of frames x 512 samples at 48 kHz (no channels) with a
    hand-made spectrogram of those frames and bands. */
struct CheckScene
{
    std::shared_ptr<const CapturedAudio> audio;
    std::shared_ptr<const Spectrogram> spectrogram;
    std::shared_ptr<std::vector<Click>> flags = std::make_shared<std::vector<Click>>();

    void showIn (CompareView& view, Slot slot = Slot::A) const;
};

CheckScene checkScene (int frames, int bands, const std::function<float (int frame, int band)>& magnitudeAt);

/** One real comparison, made once per process: six seconds of seeded mono
    music at 48 kHz as A, and as B the same with a bell of +4 dB, a quarter
    octave wide, at 1 kHz from 2 s to 4 s; its readings (level matched, all
    channels), its regions at the default settings, and both spectrograms. */
struct BellPair
{
    std::shared_ptr<const Comparison> comparison;
    std::shared_ptr<const Readings> readings;
    std::shared_ptr<const std::vector<ChangeRegion>> regions;
    std::shared_ptr<const Spectrogram> spectrogramA, spectrogramB;

    void showIn (CompareView& view) const;
};

const BellPair& bellPair();

/** A flag of the given kind at a position. */
Click flagAt (int64_t position, Click::Kind kind = Click::Kind::Click);

/** A change region of the kind over B positions start to end and a band range. */
ChangeRegion regionOf (ChangeRegion::Kind kind, int64_t start, int64_t end, float lowHz = 200.0f,
                       float highHz = 2000.0f);

} // namespace kvr::viewtest
