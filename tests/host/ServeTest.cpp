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

#include <algorithm>
#include <cstdlib>
#include <string_view>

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

// A file whose data chunk claims more than it holds is served as what it
// holds, and the host says so, as compare does.
TEST (HostServe, AFileReadToItsEndIsSaid)
{
    kvr::test::TempHome home;
    const auto a = home.base().getChildFile ("verse.wav"), b = home.base().getChildFile ("chorus.wav");
    ASSERT_TRUE (kvr::test::writeAudio (a, kvr::test::makeMusic (48000, 2, 48000.0, 1), 48000.0));
    ASSERT_TRUE (kvr::test::writeAudio (b, kvr::test::makeMusic (48000, 2, 48000.0, 2), 48000.0));
    juce::MemoryBlock bytes;
    ASSERT_TRUE (b.loadFileAsData (bytes));
    const auto* begin = static_cast<const char*> (bytes.getData());
    const std::string_view head (begin, std::min<size_t> (bytes.getSize(), 256));
    const auto data = head.find ("data");
    ASSERT_NE (data, std::string_view::npos);
    const uint8_t claims16MiB[4] = { 0x00, 0x00, 0x00, 0x01 };   // far more than 1 s of stereo holds
    bytes.copyFrom (claims16MiB, data + 4, 4);
    ASSERT_TRUE (b.replaceWithData (bytes.getData(), bytes.getSize()));

    const auto run = kvr::test::runHost ({ "serve", a.getFullPathName().toStdString(), b.getFullPathName().toStdString() });
    EXPECT_EQ (run.status, 0) << run.err;
    EXPECT_NE (run.err.find ("kvr-host: warning: B " + b.getFullPathName().toStdString() + ": its header claims "),
               std::string::npos)
        << run.err;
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
