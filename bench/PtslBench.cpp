// kvr-ptsl --selection against the test service, as the plug-in runs it for
// every followed change: the whole process (start, load, connect, four round
// trips, exit) against the same four round trips made in-process through the
// client layer. The difference is the helper's own cost per run; the goal is
// under 50 ms a run.
//
//   ./build/bench/kvr_bench --benchmark_filter=helperSelection
//
// The process benchmark serves on a free loopback port of the benchmark
// program's own, exported as KVR_PTSL_PORT for the helpers it starts
// (tests/ptsl/support/TestService.h): it runs beside the tests and a
// kvr-host on the standard port.

#include "platform/ptsl/PtslClient.h"
#include "tests/ptsl/support/HelperRun.h"
#include "tests/ptsl/support/TestService.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
using namespace PTSLC_CPP;

std::unique_ptr<kvr::test::TestService> serve (benchmark::State& state, std::uint16_t port)
{
    try
    {
        return std::make_unique<kvr::test::TestService> (kvr::test::standardTimeline(), port);
    }
    catch (const std::exception& failure)
    {
        state.SkipWithError (failure.what());
        return nullptr;
    }
}

void helperSelectionProcess (benchmark::State& state)
{
    const auto service = serve (state, kvr::test::scriptingPort());
    if (service == nullptr)
        return;
    for (auto _ : state)
    {
        const auto run = kvr::test::runHelper ({ "--selection" });
        if (run.status != 0)
            state.SkipWithError (run.out.c_str());
        benchmark::DoNotOptimize (run.out.data());
    }
}

void helperSelectionInProcess (benchmark::State& state)
{
    const auto service = serve (state, 0);
    if (service == nullptr)
        return;
    const ClientConfig config { "127.0.0.1:" + std::to_string (service->port()), 0 };
    const std::string trackListBody = R"({"is_filter_list_additive":false,"page_limit":100,)"
                                      R"("track_filter_list":[{"filter":"TLFilter_Selected","is_inverted":false}]})";
    for (auto _ : state)
    {
        CppPTSLClient client (config);
        const auto registered = client.SendRequest (CppPTSLRequest (CommandId::RegisterConnection,
                                                                    R"({"application_name":"KELVARO","company_name":"orvanel"})"),
                                                    {}).get();
        client.SetSessionId ("session-" + std::to_string (state.iterations() + 1));
        benchmark::DoNotOptimize (registered.GetResponseBodyJson().data());
        for (const auto& [id, body] : { std::pair { CommandId::GetTimelineSelection, std::string (R"({"location_type":"TLType_Samples"})") },
                                        std::pair { CommandId::GetSessionName, std::string ("{}") },
                                        std::pair { CommandId::GetTrackList, trackListBody } })
        {
            const auto response = client.SendRequest (CppPTSLRequest (id, body), {}).get();
            if (response.GetStatus() != CommandStatus::Completed)
                state.SkipWithError (response.GetResponseErrorJson().c_str());
        }
    }
}
}

BENCHMARK (helperSelectionProcess)->Unit (benchmark::kMillisecond)->MinTime (2.0)->UseRealTime();
BENCHMARK (helperSelectionInProcess)->Unit (benchmark::kMillisecond)->MinTime (2.0)->UseRealTime();
