#pragma once

// One run of the kvr-ptsl helper: the command line in, one JSON line out.
//
//   usage: kvr-ptsl --selection | --select <in> <out> [track]
//
// "--selection" prints {"in","out","session","track"}, "--select" sets the
// host's timeline selection (and selects the track when one is named) and
// prints {"done":true}; a failure prints {"error"} (with "unavailable": true
// when the host cannot be reached or is too old) and a bad command line the
// usage text under "error". Exit status 0 success, 1 failure, 2 usage.

#include "helper/Client.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace kvr::helper
{

extern const char* const usageText;

/** Where the host's scripting service listens: this machine, port 31416
    (which the client layer takes for the port KVR_PTSL_PORT names, when set:
    the helper itself reads no environment). */
extern const char* const serviceAddress;

/** reply[key] as a decimal text: its digits whole, with a minus sign in
    front at most; fallback when the key is absent, is not a string or is not
    such a number ("24000abc" is none: read as 24000 it would give a roll
    nobody set). Throws when reply is not an object. */
std::int64_t readTimeField (const json& reply, const std::string& key, std::int64_t fallback);

/** True when reply[key] is JSON true or the string "true" exactly; false for
    anything else and when absent. Throws when reply is not an object. */
bool readFlagField (const json& reply, const std::string& key);

/** The whole program: connects, registers, reads or sets the selection and
    writes one line to out. Returns the exit status. Nothing else is written
    anywhere. */
int run (int argc, const char* const* argv, std::ostream& out);

} // namespace kvr::helper
