#include "helper/Client.h"

#include <future>

namespace kvr::helper
{
namespace
{
    // The client layer gives up after 4000 ms; this bound only guards the
    // wait on its futures, inside the 5000 ms the plug-in allows a run.
    constexpr auto runLimit = std::chrono::milliseconds (4500);

    // Writing a value out recurses once per level of nesting: a reply nested
    // deeper than any the service sends is refused before it can exhaust the
    // stack.
    constexpr int maxDepth = 100;

    bool contains (const std::string& text, const char* word)
    {
        return text.find (word) != std::string::npos;
    }

    /** The messages of an "errors" list, prefixes dropped, joined by blanks;
        throws when the text is not such a list. */
    std::string collectMessages (const std::string& errorText)
    {
        const auto parsed = Client::parseBody (errorText);
        std::string collected;
        if (! parsed.is_object() || ! parsed.contains ("errors"))
            return collected;
        for (const auto& element : parsed.at ("errors"))
        {
            auto message = element.value ("commandErrorMessage", std::string());
            static const std::string prefix = "[Error]: ";
            if (message.compare (0, prefix.size(), prefix) == 0)
                message.erase (0, prefix.size());
            if (message.empty())
                continue;
            if (! collected.empty())
                collected += ' ';
            collected += message;
        }
        return collected;
    }
}

Client::Client (const PTSLC_CPP::ClientConfig& config)
    : client (config), deadline (std::chrono::steady_clock::now() + runLimit)
{
}

json Client::call (PTSLC_CPP::CommandId id, const json& body)
{
    auto pending = client.SendRequest (PTSLC_CPP::CppPTSLRequest (id, body.dump()), {});
    if (pending.wait_until (deadline) != std::future_status::ready)
        throw Unavailable (describe ("UNAVAILABLE: no reply in time"));
    const auto response = pending.get();

    if (response.GetStatus() != PTSLC_CPP::CommandStatus::Completed)
    {
        const auto& errorText = response.GetResponseErrorJson();
        if (unavailable (errorText))
            throw Unavailable (describe (errorText));
        throw std::runtime_error (describe (errorText));
    }
    return parseBody (response.GetResponseBodyJson());
}

json Client::parseBody (const std::string& text)
{
    if (text.empty())
        return json::object();
    return json::parse (text, [] (int depth, json::parse_event_t, json&)
    {
        if (depth > maxDepth)
            throw std::runtime_error ("Pro Tools sent a reply nested deeper than " + std::to_string (maxDepth)
                                      + " levels.");
        return true;
    });
}

bool Client::unavailable (const std::string& errorText)
{
    return contains (errorText, "ProToolsIsNotAvailable") || contains (errorText, "VersionMismatch")
           || contains (errorText, "UNAVAILABLE");
}

std::string Client::describe (const std::string& errorText)
{
    if (contains (errorText, "VersionMismatch"))
        return "This Pro Tools is too old to link with KELVARO (its scripting interface predates this plug-in).";
    if (contains (errorText, "ProToolsIsNotAvailable") || contains (errorText, "UNAVAILABLE"))
        return "Pro Tools is not responding to the link. It needs a Pro Tools with scripting (Setup > Preferences > "
               "Operation > 'Enable Pro Tools Scripting' on) and a session open.";
    try
    {
        const auto collected = collectMessages (errorText);
        if (! collected.empty())
            return "Pro Tools said: " + collected;
    }
    catch (const std::exception&)
    {
        // Not JSON, or not a list of error objects: the raw text below.
    }
    return "Pro Tools command failed: " + errorText;
}

} // namespace kvr::helper
