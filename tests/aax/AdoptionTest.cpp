/*
 * Checks that a session left by a closed plugin object is adopted by the next one opened: the new
 * object's defaults reach it first, then the host's restored values, while the detail mode set on
 * the session itself survives; and that afterwards a MatchTone change starts the comparison again
 * while a Sensitivity change only finds regions again.
 */
#include "tests/aax/PluginFixture.h"
#include "tests/support/TestMaterial.h"

namespace
{
using kvr::test::PluginTest;

TEST_F (PluginTest, AnAdoptedSessionTakesTheDefaultsThenTheRestoredValuesAndKeepsItsDetailMode)
{
    auto& first = open();
    auto* session = sessionOf (first);
    ASSERT_NE (session, nullptr);
    // Moves Sensitivity off its -30 dB default, so reading -30 dB after the second open shows the
    // defaults were pushed in.
    ASSERT_EQ (first.automate ("Sensitivity", 0.75), 0);
    ASSERT_EQ (first.automate ("MatchTone", 0.0), 0);
    ASSERT_EQ (first.automate ("MatchDynamics", 0.0), 0);
    // Set on the session directly, not through a parameter, so no default replaces it.
    session->updateSettings ([] (kvr::DiffSettings& s) { s.detail = true; });
    close (first);

    // Initialising the new object pushes its defaults into the adopted session...
    auto& second = open();
    ASSERT_EQ (sessionOf (second), session);
    auto settings = session->settings();
    EXPECT_EQ (settings.sensitivityDb, -30.0f);
    EXPECT_TRUE (settings.matchTone);
    EXPECT_TRUE (settings.matchDynamics);
    EXPECT_TRUE (settings.detail);

    // ...then the host restores the saved values.
    EXPECT_EQ (second.restore ("Sensitivity", 0.25), 0);
    // MatchTone and MatchLevel are not restored, so they keep their defaults.
    EXPECT_EQ (second.restore ("MatchDynamics", 0.0), 0);
    settings = session->settings();
    EXPECT_EQ (settings.sensitivityDb, -40.0f);
    EXPECT_TRUE (settings.matchTone);
    EXPECT_FALSE (settings.matchDynamics);
    EXPECT_TRUE (settings.matchLevel);
    EXPECT_TRUE (settings.detail);
}

TEST_F (PluginTest, AfterAdoptionAMatchToneChangeRestartsTheComparisonAndASensitivityChangeOnlyFindsRegionsAgain)
{
    auto& first = open();
    auto* session = sessionOf (first);
    ASSERT_NE (session, nullptr);
    // B is A made 6 dB louder over its second second.
    auto louder = kvr::test::makeMusic (3 * 48000, 1, 48000.0, 7);
    // Scales samples 48000 to 95999 by 2, about +6 dB; the same seed 7 makes A and B equal
    // everywhere else.
    louder.applyGain (48000, 48000, 2.0f);
    session->loadCapture (kvr::A, kvr::test::makeMusicCapture (3 * 48000, 1, 48000.0, 7));
    session->loadCapture (kvr::B, kvr::test::makeCapture (std::move (louder)));
    session->waitForAnalysis();
    const auto compared = session->comparison();
    ASSERT_NE (compared, nullptr) << session->takeLastError();
    close (first);

    // The defaults equal the session's settings: nothing starts again.
    auto& second = open();
    ASSERT_EQ (sessionOf (second), session);
    EXPECT_EQ (session->comparison(), compared);

    const auto foundBefore = session->regions();
    ASSERT_EQ (second.restore ("Sensitivity", 0.25), 0);
    EXPECT_EQ (session->comparison(), compared);
    // A new regions list while the comparison object stays the same and no analysis is running.
    EXPECT_NE (session->regions(), foundBefore);
    EXPECT_NE (session->regions(), nullptr);
    EXPECT_FALSE (session->analysisRunning.load());

    ASSERT_EQ (second.restore ("MatchTone", 0.0), 0);
    session->waitForAnalysis();
    const auto again = session->comparison();
    ASSERT_NE (again, nullptr) << session->takeLastError();
    EXPECT_NE (again, compared);
}

} // namespace
