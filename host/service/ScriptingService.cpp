/*
 * Turns one decoded request into a reply: the body is parsed as a JSON object under a depth limit,
 * a registerConnection request hands out the next session id, and every other command must carry
 * an id already handed out before it reads or changes the timeline. The counter `registered` is
 * the state shared by answer and handedOut, so a client must register before anything else it
 * sends can succeed. Helpers refuse by throwing a Refusal, which answer turns into a failed reply
 * whose error text holds an "errors" array; a json::exception from a wrongly typed field becomes a
 * BadRequest the same way.
 */
#include "host/service/ScriptingService.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace kvr::scripting
{
namespace
{
    using json = nlohmann::json;

    enum Command
    {
        getTrackList = 3,
        getSessionName = 42,
        registerConnection = 70,
        selectTracksByName = 73,
        setTimelineSelection = 81,
        getTimelineSelection = 82,
    };

    /** A request the service refuses; becomes the failed reply. */
    struct Refusal
    {
        std::string type;
        std::string message;
    };

    Reply completed (const json& body)
    {
        // Compact output (indent -1); error_handler_t::replace writes invalid UTF-8 in a string as
        // a replacement character rather than throwing from dump.
        return Reply { 3, body.dump (-1, ' ', false, json::error_handler_t::replace), {} };
    }

    Reply failed (const Refusal& refusal)
    {
        // A failed reply leaves its body empty and carries the JSON in its error field: one entry
        // whose message is prefixed "[Error]: ".
        const json error { { "errors", json::array ({ { { "commandErrorType", refusal.type },
                                                         { "commandErrorMessage", "[Error]: " + refusal.message } } }) } };
        return Reply { 4, {}, error.dump (-1, ' ', false, json::error_handler_t::replace) };
    }

    [[noreturn]] void refuse (const std::string& message)
    {
        throw Refusal { "BadRequest", message };
    }

    // The deepest request body a client sends is three levels deep (a track
    // filter in its list in the body). Copying, comparing or writing out a
    // value recurses once per level, so a body nested a few hundred thousand
    // levels deep would exhaust the thread's stack: it is refused while it is
    // parsed, before a level past the limit is built.
    constexpr int maxBodyDepth = 32;

    json parseBody (const std::string& text)
    {
        const auto shallow = [] (int depth, json::parse_event_t event, json&)
        {
            // depth is the nesting level at which the container opens, so the top-level object at
            // depth 0 passes and the 33rd nested level is refused. The Refusal thrown here leaves
            // json::parse, so it reaches answer's handler.
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
                && depth >= maxBodyDepth)
                refuse ("the request body is nested deeper than " + std::to_string (maxBodyDepth) + " levels");
            return true;
        };
        // Without exceptions, malformed text yields a discarded value instead of throwing, and is
        // refused as not an object on the next line.
        auto body = json::parse (text, shallow, false);
        if (body.is_discarded() || ! body.is_object())
            refuse ("the request body is not a JSON object");
        return body;
    }

    std::string textField (const json& body, const char* key)
    {
        const auto found = body.find (key);
        if (found == body.end() || ! found->is_string())
            refuse (std::string ("\"") + key + "\" must be a string");
        return found->get<std::string>();
    }

    std::int64_t timeValue (const std::string& text, const char* key)
    {
        std::int64_t value = 0;
        const auto* end = text.data() + text.size();
        // Only plain decimal digits with an optional leading minus are taken: "480000" gives
        // 480000, "48k" stops at 'k' and is refused, and a value past int64 is refused through
        // result_out_of_range. A negative number passes here and is refused by the caller.
        const auto [stop, error] = std::from_chars (text.data(), end, value, 10);
        if (text.empty() || error != std::errc() || stop != end)
            refuse (std::string ("\"") + key + "\" must be a decimal number of samples");
        return value;
    }

    void requireSamples (const json& body)
    {
        if (textField (body, "location_type") != "TLType_Samples")
            refuse ("only \"location_type\" \"TLType_Samples\" is served");
    }

    json selectionBody (const Selection& selection)
    {
        return { { "in_time", std::to_string (selection.in) },
                 { "out_time", std::to_string (selection.out) },
                 { "pre_roll_start_time", std::to_string (selection.preRollStart) },
                 { "post_roll_stop_time", std::to_string (selection.postRollStop) },
                 { "pre_roll_enabled", selection.preRollEnabled },
                 { "post_roll_enabled", selection.postRollEnabled } };
    }

    // Starts from the current selection, so any optional key left out keeps its present value,
    // while in_time and out_time must always be sent. Example: current in 0 and out 100, body in
    // "200" and out "150": both parse, then out < in refuses the whole change and the timeline is
    // left as it was.
    Selection changedSelection (const json& body, Selection selection)
    {
        requireSamples (body);
        const auto time = [&body] (const char* key, std::int64_t& into)
        {
            if (! body.contains (key))
                return;
            into = timeValue (textField (body, key), key);
            if (into < 0)
                refuse (std::string ("\"") + key + "\" must not be negative");
        };
        const auto flag = [&body] (const char* key, bool& into)
        {
            if (! body.contains (key))
                return;
            const auto word = textField (body, key);
            if (word != "TBool_True" && word != "TBool_False")
                refuse (std::string ("\"") + key + "\" must be \"TBool_True\" or \"TBool_False\"");
            into = word == "TBool_True";
        };
        if (! body.contains ("in_time") || ! body.contains ("out_time"))
            refuse ("\"in_time\" and \"out_time\" are required");
        time ("in_time", selection.in);
        time ("out_time", selection.out);
        time ("pre_roll_start_time", selection.preRollStart);
        time ("post_roll_stop_time", selection.postRollStop);
        flag ("pre_roll_enabled", selection.preRollEnabled);
        flag ("post_roll_enabled", selection.postRollEnabled);
        if (selection.out < selection.in)
            refuse ("\"out_time\" lies before \"in_time\"");
        return selection;
    }

    json trackList (const json& body, const std::vector<Track>& tracks)
    {
        // With no page_limit every kept track is listed; a limit above the track count is cut down
        // to it.
        std::size_t limit = tracks.size();
        if (body.contains ("page_limit"))
        {
            const auto& page = body.at ("page_limit");
            if (! page.is_number_integer() || page.get<std::int64_t>() < 1)
                refuse ("\"page_limit\" must be a positive integer");
            limit = (std::size_t) std::min<std::int64_t> (page.get<std::int64_t>(), (std::int64_t) tracks.size());
        }
        const auto filters = body.contains ("track_filter_list") ? body.at ("track_filter_list") : json::array();
        if (! filters.is_array())
            refuse ("\"track_filter_list\" must be an array");
        // value() throws a type_error when the key holds a non-boolean; answer reports it as
        // BadRequest.
        const bool additive = body.value ("is_filter_list_additive", false);

        // Each filter as a test on a track: selected or not, or any.
        std::vector<std::pair<bool, bool>> tests;   // {only selected ones, inverted}
        for (const auto& filter : filters)
        {
            if (! filter.is_object())
                refuse ("a track filter must be an object");
            const auto name = textField (filter, "filter");
            if (name != "TLFilter_All" && name != "TLFilter_Selected")
                refuse ("the track filter \"" + name + "\" is not served");
            tests.emplace_back (name == "TLFilter_Selected", filter.value ("is_inverted", false));
        }

        json list = json::array();
        for (const auto& track : tracks)
        {
            // Additive filters start from false and OR their matches, others start from true and
            // AND them; no filters keeps every track. Example: one non-inverted TLFilter_Selected
            // keeps the selected tracks, the same filter inverted keeps the unselected ones, and
            // additive [All, Selected] keeps all.
            bool keep = tests.empty() || ! additive;
            for (const auto& [selectedOnly, inverted] : tests)
            {
                const bool match = (selectedOnly ? track.selected : true) != inverted;
                keep = additive ? keep || match : keep && match;
            }
            // Past the limit the loop still visits the remaining tracks but adds none.
            if (keep && list.size() < limit)
                list.push_back ({ { "name", track.name }, { "type", track.type } });
        }
        return { { "track_list", list } };
    }

    std::vector<std::string> trackNames (const json& body, const std::vector<Track>& tracks)
    {
        if (textField (body, "selection_mode") != "SMode_Replace")
            refuse ("only \"selection_mode\" \"SMode_Replace\" is served");
        const auto found = body.find ("track_names");
        if (found == body.end() || ! found->is_array() || found->empty())
            refuse ("\"track_names\" must be an array of track names");
        std::vector<std::string> names;
        for (const auto& name : *found)
        {
            if (! name.is_string())
                refuse ("\"track_names\" must be an array of track names");
            const auto& text = name.get_ref<const std::string&>();
            bool known = false;
            for (const auto& track : tracks)
                known = known || track.name == text;
            if (! known)
                throw Refusal { "TrackNotFound", "no track is named \"" + text + "\"" };
            names.push_back (text);
        }
        return names;
    }
}

bool ScriptingService::handedOut (const std::string& id) const
{
    static const std::string prefix = "session-";
    // Needs "session-" followed by at least one character.
    if (id.size() <= prefix.size() || id.compare (0, prefix.size(), prefix) != 0)
        return false;
    int number = 0;
    const auto* end = id.data() + id.size();
    const auto [stop, error] = std::from_chars (id.data() + prefix.size(), end, number);
    // With registered at 2, "session-2" passes, while "session-3", "session-0" and "session-x"
    // fail; "session-01" also passes, since from_chars reads it as 1.
    return error == std::errc() && stop == end && number >= 1 && number <= registered;
}

Reply ScriptingService::answer (const Request& request)
{
    try
    {
        // The body is parsed before the command is looked at, so even a registration with
        // unparsable text is refused as a BadRequest.
        const auto body = parseBody (request.body);
        if (request.command == registerConnection)
        {
            // Both names must be strings, but their values are not kept.
            textField (body, "company_name");
            textField (body, "application_name");
            // Pre-increment: the first registration gets "session-1", which handedOut then
            // accepts.
            return completed ({ { "session_id", "session-" + std::to_string (++registered) } });
        }

        // Checked for every other command, including ones not served, so an unregistered client
        // gets SessionIdNotFound before CommandNotServed.
        if (! handedOut (request.sessionId))
            throw Refusal { "SessionIdNotFound", "the request carries no session id this service handed out" };

        switch (request.command)
        {
            case getTimelineSelection:
                // Only the sample location type is answered; any other value is refused before the
                // selection is read.
                requireSamples (body);
                return completed (selectionBody (timeline.state().selection));
            case getSessionName:
                return completed ({ { "session_name", timeline.state().sessionName } });
            case getTrackList:
                return completed (trackList (body, timeline.state().tracks));
            case selectTracksByName:
                // Each name is checked against the track list in the current state before
                // selectOnly replaces the selection.
                timeline.selectOnly (trackNames (body, timeline.state().tracks));
                return completed (json::object());
            case setTimelineSelection:
                timeline.setSelection (changedSelection (body, timeline.state().selection));
                return completed (json::object());
            default:
                throw Refusal { "CommandNotServed", "command " + std::to_string (request.command) + " is not served" };
        }
    }
    catch (const Refusal& refusal)
    {
        return failed (refusal);
    }
    catch (const json::exception& wrongType)
    {
        // The library's message, such as a type error from value() or get(), becomes the refusal
        // text.
        return failed ({ "BadRequest", wrongType.what() });
    }
}

} // namespace kvr::scripting
