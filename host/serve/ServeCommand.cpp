/*
 * Runs `kvr-host serve`: loads two clips (two files or the demo pair), puts them on a host
 * timeline as one track each with B's clip selected, and serves that timeline to the scripting
 * helper on a local port. It then blocks in JUCE's message loop until standard input reaches its
 * end or fails. Usage errors return 2, a bad port or unreadable file returns 1, and a normal stop
 * returns 0.
 */
#include "host/serve/ServeCommand.h"

#include "host/app/HostTimeline.h"
#include "host/app/FileArgument.h"
#include "host/compare/Printable.h"
#include "host/material/DemoPair.h"
#include "host/service/ScriptingService.h"
#include "platform/ptsl/Wire.h"

#include <juce_events/juce_events.h>

#include <iostream>
#include <unistd.h>

namespace kvr::host
{
namespace
{
    const char* const usage =
        "usage: kvr-host serve [A B]\n"
        "  Serves the host's timeline (a track per file, B's clip selected) to the kvr-ptsl helper on\n"
        "  127.0.0.1:31416 (the port KVR_PTSL_PORT names, when set) until standard input ends. Without\n"
        "  files, the demo pair's.\n";
} // namespace

int runServe (const std::vector<std::string>& args)
{
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h"))
    {
        std::cout << usage;
        return 0;
    }
    // Exactly zero or two arguments are accepted; a lone non-help argument is an error.
    if (args.size() != 0 && args.size() != 2)
    {
        std::cerr << "kvr-host serve: give two files, A and B, or none for the demo\n" << usage;
        return 2;
    }
    std::string portError;
    // The port is resolved before any file is opened, so a bad port setting fails fast.
    const auto port = PTSLC_CPP::wire::servicePort (portError);
    if (! port)
    {
        std::cerr << "kvr-host: " << printable (portError) << "\n";
        return 1;
    }

    std::shared_ptr<ClipAudio> a, b;
    if (args.empty())
    {
        auto pair = material::makeDemoPair();
        a = memoryClip (std::move (pair.a), pair.sampleRate, "demo A");
        b = memoryClip (std::move (pair.b), pair.sampleRate, "demo B");
    }
    else
    {
        for (int i = 0; i < 2; ++i)
        {
            const auto file = fileArgument (args[size_t (i)]);
            juce::String error;
            auto clip = openAudioFile (file, error);
            if (clip == nullptr)
            {
                std::cerr << "kvr-host: " << printable ((i == 0 ? "A " : "B ") + file.getFullPathName() + ": " + error) << "\n";
                return 1;
            }
            // A warning from opening a file is printed, but the clip is still used.
            if (clip->warning().isNotEmpty())
                std::cerr << "kvr-host: "
                          << printable ("warning: " + juce::String (i == 0 ? "A " : "B ") + file.getFullPathName() + ": " + clip->warning())
                          << "\n";
            (i == 0 ? a : b) = std::move (clip);
        }
    }

    HostTimeline timeline ("kvr-host");
    timeline.addTrack (a);
    // The selected clip is the one on B's track, the second track added.
    timeline.selectClip (timeline.addTrack (b));

    scripting::ScriptingService service (timeline);
    std::string error;
    const auto server = scripting::ScriptingServer::start (*port, service.handler(), error);
    // Failing to start the server is not fatal: the loop still runs and the message says the
    // service is absent.
    if (server == nullptr)
        std::cerr << "kvr-host: the timeline is not served: " << error << "\n";
    std::cout << "kvr-host: "
              << (server != nullptr ? "serving the timeline on 127.0.0.1:" + std::to_string (*port)
                                    : std::string ("running without the scripting service"))
              << "; end standard input to stop" << std::endl;

    juce::LinuxEventLoop::registerFdCallback (STDIN_FILENO, [] (int fd) {
        char buffer[256];
        // Input bytes are discarded; only end of file (0) or a read error (negative) stops the
        // loop.
        if (::read (fd, buffer, sizeof (buffer)) <= 0)
        {
            juce::LinuxEventLoop::unregisterFdCallback (fd);
            juce::MessageManager::getInstance()->stopDispatchLoop();
        }
    });
    // Blocks until the stdin callback stops the loop. The server stays alive until runServe
    // returns.
    juce::MessageManager::getInstance()->runDispatchLoop();
    return 0;
}

} // namespace kvr::host
