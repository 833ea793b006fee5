// What the editor lets go of: a comparison the session dropped, with the
// captures it was made of, A-on-B, its cache files and its difference map,
// is held by nothing once the editor has synced and the player's delayed
// release has run.

#include "tests/editor/EditorRig.h"

#include "engine/compare/DiffMap.h"
#include "engine/capture/ScratchBuffer.h"
#include "tests/support/CompareScenarios.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kvr::test
{
namespace
{

constexpr double rate = 48000.0;

// Two seconds of seeded music, and the same with a bell over its middle.
juce::AudioBuffer<float> musicOfA()
{
    return makeMusic ((int64_t) (2.0 * rate), 2, rate, 1);
}

juce::AudioBuffer<float> musicOfB()
{
    return withBellBetween (musicOfA(), rate, 2000.0, 1.0, 6.0, 48000, 72000, 4800);
}

// Weak references to everything a comparison reaches.
struct Reach
{
    explicit Reach (const std::shared_ptr<const Comparison>& c)
        : comparison (c), a (c->a), b (c->b), alignment (c->alignment), diffMap (c->diffMap), aOnB (c->aOnB),
          files (c->scratch), filesOfA (c->a->scratch), filesOfB (c->b->scratch)
    {
    }

    // What is still alive, by name; the captures the session still holds are
    // left out. Once asked, forgets A-on-B: the control block a weak
    // reference keeps carries the deleter that holds A-on-B's cache files.
    std::vector<std::string> alive (bool aKept, bool bKept)
    {
        std::vector<std::string> names;
        const auto check = [&names] (const auto& weak, const char* name)
        {
            if (! weak.expired())
                names.push_back (name);
        };
        check (comparison, "comparison");
        check (alignment, "alignment");
        check (diffMap, "difference map");
        check (aOnB, "A-on-B");
        aOnB.reset();
        check (files, "A-on-B's cache files");
        if (! aKept)
        {
            check (a, "capture A");
            check (filesOfA, "capture A's cache files");
        }
        if (! bKept)
        {
            check (b, "capture B");
            check (filesOfB, "capture B's cache files");
        }
        return names;
    }

    std::weak_ptr<const Comparison> comparison;
    std::weak_ptr<const CapturedAudio> a, b;
    std::weak_ptr<const Alignment> alignment;
    std::weak_ptr<DiffMap> diffMap;
    std::weak_ptr<juce::AudioBuffer<float>> aOnB;
    std::weak_ptr<ScratchBuffer> files, filesOfA, filesOfB;
};

// A comparison of the slots' own captures whose alignment matched nothing.
std::shared_ptr<const Comparison> matchingNothing (Session& session)
{
    auto c = alignAndCompare (session.capture (A), session.capture (B));
    auto alignment = std::make_shared<Alignment> (*c->alignment);
    alignment->anyMatch = false;
    c->alignment = std::move (alignment);
    return c;
}

struct LetGoCase
{
    const char* name;
    std::function<void (EditorRig&)> drop;   // the session lets the comparison go
    bool aKept, bKept;                       // the captures the session still holds

    friend void PrintTo (const LetGoCase& c, std::ostream* os)
    {
        *os << c.name;
    }
};

class EditorLetsGo : public ::testing::TestWithParam<LetGoCase>
{
};

TEST_P (EditorLetsGo, OfAComparisonTheSessionDropped)
{
    const auto& c = GetParam();
    EditorRig rig;
    auto& editor = rig.open();
    std::optional<Reach> reach;
    {
        // Held in cache files, so that A-on-B goes into cache files too.
        const auto a = makeCachedCapture (musicOfA(), rate);
        const auto b = makeCachedCapture (musicOfB(), rate);
        ASSERT_NE (a, nullptr);
        ASSERT_NE (b, nullptr);
        rig.load (A, a);
        rig.load (B, b);
        const auto comparison = alignAndCompare (a, b);
        ASSERT_NE (comparison, nullptr);
        ASSERT_TRUE (comparison->alignment->anyMatch);
        ASSERT_NE (comparison->scratch, nullptr) << "A-on-B in cache files";
        rig.putComparison (comparison, regionsOf (2));
        reach.emplace (comparison);
    }
    rig.deliver();
    editor.syncFromSession();
    ASSERT_TRUE (editor.globalPanel.shown().compare);
    ASSERT_TRUE (editor.comparison != nullptr);

    c.drop (rig);
    rig.deliver();
    editor.syncFromSession();

    // The player holds a replaced material a while before releasing it.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 5000.0;
    while (editor.player.source.retiredCount() > 0 && juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    ASSERT_EQ (editor.player.source.retiredCount(), 0u);

    EXPECT_EQ (reach->alive (c.aKept, c.bKept), std::vector<std::string>()) << c.name;
}

INSTANTIATE_TEST_SUITE_P (
    Table, EditorLetsGo,
    ::testing::Values (
        LetGoCase { "ClearAll", [] (EditorRig& r) { r.editor().clearAll.onClick(); }, false, false },
        LetGoCase { "ANewCaptureA", [] (EditorRig& r) { r.load (A, music (2.0, 2, 48000.0, 3)); }, false, true },
        LetGoCase { "ANewCaptureB", [] (EditorRig& r) { r.load (B, music (2.0, 2, 48000.0, 3)); }, true, false },
        LetGoCase { "AComparisonMatchingNothing",
                    [] (EditorRig& r) { r.putComparison (matchingNothing (r.session), regionsOf (0)); }, true, true }),
    [] (const ::testing::TestParamInfo<LetGoCase>& info) { return std::string (info.param.name); });

} // namespace
} // namespace kvr::test
