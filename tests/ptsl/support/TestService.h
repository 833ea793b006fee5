#pragma once

// A scripting service for the tests, on this test program's scripting port
// unless told otherwise: the host service's own answers over a timeline in
// memory, with switches that make it misbehave command by command, and a
// record of what it received.

#include "host/service/ScriptingServer.h"
#include "host/service/ScriptingService.h"
#include "host/service/Timeline.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvr::test
{

/** The scripting port of this test program: a loopback port that was free
    when the program was loaded, exported then as KVR_PTSL_PORT (replacing
    any value inherited), so that every helper and kvr-host the program starts
    meets its services there, and never a kvr-host, another test program or
    another checkout's tests on the service's standard port. Chosen before
    main, while no thread runs that could start a child process as the
    environment changes. */
std::uint16_t scriptingPort();

// Whatever a test puts on a port that another process holds waits (up to
// 30 s) for it to let go, so that one test's helper never meets another
// test's service.

/** ScriptingServer::start once no other process holds the port; throws
    std::runtime_error when it stays taken or cannot be had. */
std::unique_ptr<scripting::ScriptingServer> serveWhenFree (std::uint16_t port, scripting::Handler handler);

/** Selection 48000..96000 with pre-roll from 24000 (on) and post-roll to
    120000 (off); session "Mix 12 – final"; tracks "Click" (MIDI, selected),
    "Lead Vox" (audio, selected), "Bass" (audio). */
scripting::TimelineState standardTimeline();

/** Instead of the command's own answer. The texts the error faults send are
    under TestService::errorText. */
enum class Fault
{
    Hang,                            // no reply, the connection kept open
    Drop,                            // the connection closed without a reply
    VersionMismatch,                 // an "errors" list naming VersionMismatch
    ProToolsIsNotAvailable,          // an "errors" list naming ProToolsIsNotAvailable
    Unavailable,                     // a plain text holding "UNAVAILABLE"
    VersionMismatchAndUnavailable,   // a text naming both
    TwoErrors,                       // two messages, the first with "[Error]: " in front
    EmptyErrorList,                  // {"errors":[]}
    NonJsonError,                    // a plain text
    InvalidUtf8Error,                // a plain text with bytes that are not UTF-8
    InvalidUtf8SessionName,          // completes, the body's session name holding bytes that are not UTF-8
};

struct Received
{
    int command = 0;
    std::string sessionId;
    std::string body;   // as sent
};

class TestService
{
public:
    /** Serves once the port is free; throws std::runtime_error when it stays
        taken. */
    explicit TestService (scripting::TimelineState initial = standardTimeline(), std::uint16_t port = scriptingPort());
    ~TestService();

    static std::string errorText (Fault fault);

    /** Every later request of this command meets the fault. */
    void inject (int command, Fault fault);
    /** Fails every later request of this command with this error text. */
    void fail (int command, const std::string& errorText);
    /** The command's own reply, this much later. */
    void delay (int command, std::chrono::milliseconds by);
    /** The command's own reply body without key, or with key set to value. */
    void omit (int command, const std::string& key);
    void change (int command, const std::string& key, const nlohmann::json& value);
    /** The command completes with exactly these body bytes. */
    void replyBody (int command, const std::string& body);

    std::vector<Received> received() const;
    /** The command numbers received, in order. */
    std::vector<int> commands() const;
    /** The body of the last request of a command, parsed; null when none. */
    nlohmann::json lastBody (int command) const;
    scripting::TimelineState timeline() const { return state.state(); }
    std::uint16_t port() const;

private:
    struct Switches
    {
        std::optional<scripting::Answer> answer;
        std::chrono::milliseconds delay { 0 };
        std::vector<std::string> omitted;
        std::map<std::string, nlohmann::json> changed;
        std::optional<std::string> body;
    };

    scripting::Answer answer (const scripting::Request& request);

    scripting::MemoryTimeline state;
    scripting::ScriptingService service;
    mutable std::mutex lock;
    std::map<int, Switches> switches;
    std::vector<Received> log;
    std::unique_ptr<scripting::ScriptingServer> server;
};

/** A listener on the port that never accepts, its backlog full: a connect to
    it neither completes nor fails. */
class FullBacklog
{
public:
    explicit FullBacklog (std::uint16_t port = scriptingPort());
    ~FullBacklog();
    FullBacklog (const FullBacklog&) = delete;
    FullBacklog& operator= (const FullBacklog&) = delete;

private:
    int listener = -1;
    std::vector<int> waiting;
};

} // namespace kvr::test
