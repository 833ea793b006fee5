// kvr-host's scripting service as the kvr-ptsl helper meets it: both
// programs of this build run as child processes, on the port this test
// program exported as KVR_PTSL_PORT.

#include "tests/host/support/HostRun.h"
#include "tests/ptsl/support/HelperRun.h"
#include "tests/ptsl/support/TestService.h"
#include "tests/support/StorageFixture.h"
#include "tests/support/TestMaterial.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace
{
using json = nlohmann::json;

json helperLine (const std::vector<std::string>& args)
{
    const auto run = kvr::test::runHelper (args);
    EXPECT_EQ (run.status, 0) << run.out << run.err;
    EXPECT_EQ (run.err, "");
    return json::parse (run.out, nullptr, false);
}

TEST (HostServe, TheHelperReadsTheHostsSelectionAndMovesIt)
{
    kvr::test::TempHome home;
    const auto a = home.base().getChildFile ("verse.wav"), b = home.base().getChildFile ("chorus.wav");
    ASSERT_TRUE (kvr::test::writeAudio (a, kvr::test::makeMusic (48000, 2, 48000.0, 1), 48000.0));
    ASSERT_TRUE (kvr::test::writeAudio (b, kvr::test::makeMusic (96000, 2, 48000.0, 2), 48000.0));

    kvr::test::RunningHost host ({ "serve", a.getFullPathName().toStdString(), b.getFullPathName().toStdString() });
    ASSERT_EQ (host.readLine(), "kvr-host: serving the timeline on 127.0.0.1:" + std::to_string (kvr::test::scriptingPort())
                                    + "; end standard input to stop");

    // B's clip is selected, on B's track.
    EXPECT_EQ (helperLine ({ "--selection" }),
               json::parse (R"({"in":0,"out":96000,"session":"kvr-host","track":"chorus.wav"})"));

    helperLine ({ "--select", "12000", "24000", "verse.wav" });
    EXPECT_EQ (helperLine ({ "--selection" }),
               json::parse (R"({"in":12000,"out":24000,"session":"kvr-host","track":"verse.wav"})"));

    const auto run = host.finish();
    EXPECT_EQ (run.status, 0);
    EXPECT_EQ (run.err, "");
}

TEST (HostServe, ATakenPortIsSaidAndTheHostGoesOnWithoutTheService)
{
    kvr::test::TempHome home;
    const kvr::test::TestService other;   // holds the port
    kvr::test::RunningHost host ({ "serve" });
    EXPECT_EQ (host.readLine(), "kvr-host: running without the scripting service; end standard input to stop");
    const auto run = host.finish();
    EXPECT_EQ (run.status, 0);
    EXPECT_NE (run.err.find ("kvr-host: the timeline is not served: "), std::string::npos) << run.err;
    EXPECT_NE (run.err.find (std::to_string (kvr::test::scriptingPort())), std::string::npos) << run.err;

    // The port's holder still answers.
    EXPECT_EQ (helperLine ({ "--selection" })["session"], "Mix 12 \xe2\x80\x93 final");
}

TEST (HostServe, AKvrPtslPortThatIsNoPortNumberIsSaidAndNothingIsServed)
{
    kvr::test::TempHome home;
    const std::string exported = std::getenv ("KVR_PTSL_PORT");
    for (const char* setting : { "70000", "port" })
    {
        ::setenv ("KVR_PTSL_PORT", setting, 1);
        const auto run = kvr::test::runHost ({ "serve" });
        ::setenv ("KVR_PTSL_PORT", exported.c_str(), 1);
        EXPECT_EQ (run.status, 1) << setting;
        EXPECT_EQ (run.out, "") << setting;
        EXPECT_EQ (run.err, std::string ("kvr-host: KVR_PTSL_PORT is \"") + setting
                                + "\", not a port number from 1 to 65535\n");
    }
}

} // namespace
