#pragma once

// The six scripting commands the kvr-ptsl helper sends, answered from a
// timeline:
//
//   70 RegisterConnection      {"company_name","application_name"} -> {"session_id"}
//   82 GetTimelineSelection    {"location_type":"TLType_Samples"} -> {"in_time","out_time",
//                              "pre_roll_start_time","post_roll_stop_time" (decimal texts),
//                              "pre_roll_enabled","post_roll_enabled" (JSON booleans)}
//   42 GetSessionName          {} -> {"session_name"}
//    3 GetTrackList            {"page_limit","track_filter_list":[{"filter","is_inverted"}],
//                              "is_filter_list_additive"} -> {"track_list":[{"name","type"}]}
//   73 SelectTracksByName      {"track_names":[...],"selection_mode":"SMode_Replace"} -> {}
//   81 SetTimelineSelection    {"in_time","out_time", optional "play_start_marker_time",
//                              "pre_roll_start_time","post_roll_stop_time" (decimal texts, none
//                              negative), "pre_roll_enabled","post_roll_enabled" ("TBool_True"/"TBool_False"),
//                              "location_type":"TLType_Samples"} -> {}
//
// Every command but 70 must carry a session id that 70 handed out. A request
// it cannot carry out fails with an error text shaped as the host's are:
// {"errors":[{"commandErrorType":"...","commandErrorMessage":"[Error]: ..."}]}.
//
// To serve a timeline (a host stand-in, say):
//
//   kvr::scripting::MemoryTimeline timeline (state);
//   kvr::scripting::ScriptingService service (timeline);
//   std::string error;
//   const auto port = PTSLC_CPP::wire::servicePort (error);   // 31416, or KVR_PTSL_PORT's
//   if (! port)  // KVR_PTSL_PORT is not a port number: say so (error)
//   auto server = kvr::scripting::ScriptingServer::start (*port, service.handler(), error);
//   if (server == nullptr)  // the port is taken: say so (error) and go on without it
//
// The service and the timeline must outlive the server.

#include "host/service/ScriptingServer.h"
#include "host/service/Timeline.h"

#include <atomic>

namespace kvr::scripting
{

class ScriptingService
{
public:
    explicit ScriptingService (Timeline& timeline) : timeline (timeline) {}

    /** The reply to one request. Called on the server's thread. */
    Reply answer (const Request& request);

    /** A handler for ScriptingServer::start that replies at once. */
    Handler handler()
    {
        return [this] (const Request& request) { return Answer { answer (request) }; };
    }

private:
    bool handedOut (const std::string& sessionId) const;

    Timeline& timeline;
    std::atomic<int> registered { 0 };   // session ids handed out: "session-1" up to this
};

} // namespace kvr::scripting
