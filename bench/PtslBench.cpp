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
//
// servicePipelined sends the host's service 20,000 and 100,000 requests on
// one connection without waiting, reading the replies as they come: the time
// per request (per_request) must be the same for both.
//
//   ./build/bench/kvr_bench --benchmark_filter=servicePipelined

#include "host/service/ScriptingServer.h"
#include "host/service/ScriptingService.h"
#include "platform/ptsl/PtslClient.h"
#include "platform/ptsl/Wire.h"
#include "tests/ptsl/support/HelperRun.h"
#include "tests/ptsl/support/RawConnection.h"
#include "tests/ptsl/support/TestService.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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

void servicePipelined (benchmark::State& state)
{
    kvr::scripting::MemoryTimeline timeline (kvr::test::standardTimeline());
    kvr::scripting::ScriptingService service (timeline);
    std::string error;
    const auto server = kvr::scripting::ScriptingServer::start (0, service.handler(), error);
    if (server == nullptr)
    {
        state.SkipWithError (error.c_str());
        return;
    }
    // A registration, then selections under the session id it hands out
    // (the service's first).
    const auto requests = state.range (0);
    std::string lines = wire::writeRequest ({ 70, "", R"({"application_name":"KELVARO","company_name":"orvanel"})" });
    const auto selection = wire::writeRequest ({ 82, "session-1", R"({"location_type":"TLType_Samples"})" });
    for (int64_t i = 1; i < requests; ++i)
        lines += selection;

    for (auto _ : state)
    {
        const int fd = kvr::test::connectTo (server->port());
        if (fd < 0)
        {
            state.SkipWithError ("no connection to the service");
            return;
        }
        std::thread sender ([&]
        {
            for (std::size_t sent = 0; sent < lines.size();)
            {
                const auto n = ::send (fd, lines.data() + sent, lines.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent += (std::size_t) n;
            }
        });
        int64_t replies = 0;
        char chunk[65536];
        while (replies < requests)
        {
            const auto n = ::recv (fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            const char* const end = chunk + n;
            for (const char* at = chunk; (at = (const char*) std::memchr (at, '\n', (std::size_t) (end - at))) != nullptr;
                 ++at)
                ++replies;
        }
        sender.join();
        ::close (fd);
        if (replies != requests)
            state.SkipWithError ("the service closed the connection before every reply");
    }
    state.counters["per_request"] = benchmark::Counter ((double) requests * (double) state.iterations(),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
}

BENCHMARK (helperSelectionProcess)->Unit (benchmark::kMillisecond)->MinTime (2.0)->UseRealTime();
BENCHMARK (helperSelectionInProcess)->Unit (benchmark::kMillisecond)->MinTime (2.0)->UseRealTime();
BENCHMARK (servicePipelined)->Arg (20000)->Arg (100000)->Unit (benchmark::kMillisecond)->UseRealTime();
