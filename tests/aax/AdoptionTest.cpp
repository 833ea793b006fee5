#include "tests/aax/PluginFixture.h"

namespace
{
using kvr::test::PluginTest;

TEST_F (PluginTest, AnAdoptedSessionTakesTheDefaultsThenTheRestoredValuesAndKeepsItsDetailMode)
{
    auto& first = open();
    auto* session = sessionOf (first);
    ASSERT_NE (session, nullptr);
    ASSERT_EQ (first.automate ("Sensitivity", 0.75), 0);
    ASSERT_EQ (first.automate ("MatchTone", 0.0), 0);
    ASSERT_EQ (first.automate ("MatchDynamics", 0.0), 0);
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
    EXPECT_EQ (second.restore ("MatchDynamics", 0.0), 0);
    settings = session->settings();
    EXPECT_EQ (settings.sensitivityDb, -40.0f);
    EXPECT_TRUE (settings.matchTone);
    EXPECT_FALSE (settings.matchDynamics);
    EXPECT_TRUE (settings.matchLevel);
    EXPECT_TRUE (settings.detail);
}

} // namespace
