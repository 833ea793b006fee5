/*
 * Builds the editor benchmarks' shared scene once: two ten-minute stereo captures, where B is A
 * with a bell added for one second from a third of the way in, are aligned and compared, then
 * even-spaced synthetic change regions, flags for each capture and both spectrograms are added.
 * fill hands the same shared pointers to a session under its mutex, so a filled session shares the
 * data rather than holding its own copy.
 */
#include "bench/EditorScene.h"

#include "tests/session/SessionAccess.h"
#include "tests/support/CompareScenarios.h"
#include "tests/support/TestMaterial.h"

namespace kvr::bench
{
namespace
{
    using Scene = EditorScene;

    std::shared_ptr<const std::vector<ChangeRegion>> manyRegions (int64_t length)
    {
        auto list = std::make_shared<std::vector<ChangeRegion>>();
        test::Rng rng (11);
        // A fixed seed gives the same regions in every run.
        for (int i = 0; i < Scene::regionCount; ++i)
        {
            ChangeRegion r;
            // Cycles through the first six Kind values in turn.
            r.kind = (ChangeRegion::Kind) (i % 6);
            // Starts are evenly spaced; multiplying before dividing keeps precision: 28,800,000 ×
            // i / 2,000 puts one every 14,400 samples (0.3 s).
            r.bStart = length * i / Scene::regionCount;
            // Removed regions have zero length in B; the others last 0.05 to 0.25 s, that is 2,400
            // to 12,000 samples.
            r.bEnd = r.kind == ChangeRegion::Kind::Removed ? r.bStart
                                                           : r.bStart + int64_t (rng.uniform (0.05, 0.25) * Scene::rate);
            r.aStart = r.bStart;
            r.aEnd = r.bEnd;
            r.lowHz = float (rng.uniform (100.0, 2000.0));
            // The band spans two octaves above its low edge.
            r.highHz = r.lowHz * 4.0f;
            r.levelDb = float (rng.uniform (-6.0, 6.0));
            // Channel cycles through -1, 0 and 1.
            r.channel = i % 3 - 1;
            list->push_back (r);
        }
        return list;
    }

    std::shared_ptr<const std::vector<Click>> manyFlags (int64_t length, uint64_t seed)
    {
        auto list = std::make_shared<std::vector<Click>>();
        test::Rng rng (seed);
        for (int i = 0; i < Scene::flagsPerCapture; ++i)
        {
            Click c;
            c.kind = (Click::Kind) (i % 7);
            // Flags fall every 28,800,000 / 2,500 = 11,520 samples, each one sample long.
            c.position = length * i / Scene::flagsPerCapture;
            c.end = c.position + 1;
            c.channel = i % 2;
            // The mask's single bit matches the flag's channel, 0 or 1.
            c.channelMask = 1u << c.channel;
            c.levelDb = float (rng.uniform (-20.0, 1.0));
            list->push_back (c);
        }
        return list;
    }

    EditorScene make()
    {
        const int64_t length = int64_t (Scene::seconds * Scene::rate);
        auto music = std::make_shared<CapturedAudio>();
        music->sampleRate = Scene::rate;
        music->audio = test::makeMusic (length, 2, Scene::rate, 3);
        music->layout = ChannelLayout::forCount (2);
        std::shared_ptr<const CapturedAudio> a = music;
        auto b = std::make_shared<CapturedAudio>();
        b->sampleRate = Scene::rate;
        // The bell covers samples 9,600,000 to 9,648,000, one second at 48 kHz.
        b->audio = test::withBellBetween (a->audio, Scene::rate, 2000.0, 1.0, 6.0, length / 3,
                                          length / 3 + int64_t (Scene::rate), 4800);
        b->layout = ChannelLayout::forCount (2);
        auto pair = test::alignAndCompare (a, b);
        // Overrides what the comparison found, before the pair is shared as const.
        pair->suitsDetail = false;

        EditorScene scene;
        scene.comparison = pair;
        scene.regions = manyRegions (length);
        // Different seeds give the two captures different levels at the same positions.
        scene.flags[0] = manyFlags (length, 5);
        scene.flags[1] = manyFlags (length, 6);
        scene.spectrograms[0] = analyseSpectrogram (*pair->a, {}, -1);
        scene.spectrograms[1] = analyseSpectrogram (*pair->b, {}, -1);
        return scene;
    }
} // namespace

const EditorScene& EditorScene::get()
{
    // Thread-safe local static: the first caller pays the alignment and the spectrograms, and
    // every later caller shares the result.
    static const EditorScene scene = make();
    return scene;
}

void EditorScene::fill (Session& session) const
{
    // Holding the mutex makes all the fields change together for any reader of the session; raw
    // and shown clicks receive the same lists.
    const std::lock_guard<std::mutex> lock (session.mutex);
    session.captures = { comparison->a, comparison->b };
    SessionTestAccess::spectrograms (session) = { spectrograms[0], spectrograms[1] };
    SessionTestAccess::rawClicks (session) = { flags[0], flags[1] };
    SessionTestAccess::shownClicks (session) = { flags[0], flags[1] };
    SessionTestAccess::comparisonResult (session) = comparison;
    SessionTestAccess::regionList (session) = regions;
}

} // namespace kvr::bench
