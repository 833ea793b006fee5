// libFuzzer target: the helper's failure texts and its output line over any
// error text and any reply body. Nothing throws out of describe and emit,
// and what emit writes is one line of one JSON object in valid UTF-8.
//
// Input: the error text, a 0 byte, then the reply body (no 0 byte: the whole
// input is the error text and the body is empty).

#include "helper/Client.h"
#include "helper/Emit.h"
#include "helper/Run.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>

using kvr::helper::Client;
using kvr::helper::json;

namespace
{
void emitChecked (const json& value)
{
    std::ostringstream out;
    kvr::helper::emit (value, out);
    const auto line = out.str();
    if (line.empty() || line.find ('\n') != line.size() - 1)
        std::abort();
    // The parser refuses bytes that are not UTF-8.
    const auto parsed = json::parse (line.substr (0, line.size() - 1), nullptr, false);
    if (parsed.is_discarded() || ! parsed.is_object())
        std::abort();
}
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const std::string input ((const char*) data, size);
    const auto split = input.find ('\0');
    const auto errorText = input.substr (0, split);
    const auto body = split == std::string::npos ? std::string() : input.substr (split + 1);

    // A failed command, as the helper's last step reports it.
    const auto text = Client::describe (errorText);
    if (Client::unavailable (errorText))
        emitChecked ({ { "error", text }, { "unavailable", true } });
    else
        emitChecked ({ { "error", text } });

    // A completed command's body, read as the helper reads its replies.
    try
    {
        const auto reply = Client::parseBody (body);
        json session = nullptr;
        if (reply.is_object() && reply.contains ("session_name"))
            session = reply.at ("session_name");
        const auto in = kvr::helper::readTimeField (reply, "in_time", -1);
        const bool flag = kvr::helper::readFlagField (reply, "pre_roll_enabled");
        emitChecked ({ { "in", in }, { "out", flag ? 1 : 0 }, { "session", session }, { "track", "" } });
    }
    catch (const std::exception& failure)
    {
        emitChecked ({ { "error", failure.what() } });
    }
    return 0;
}
