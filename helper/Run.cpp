/*
 * Drives one helper run. run checks the argument count, opens a Client on the fixed service
 * address, registers, installs the returned session id, then dispatches on the mode word to
 * readSelection or setSelection and emits one JSON line. Both modes start from the host's current
 * timeline selection in samples. readSelection adds the session name and the first selected audio
 * track, while setSelection keeps the current pre- and post-roll lengths around the new in and
 * out. Positions are parsed strictly by toInt, and arithmetic on them saturates at the 64-bit
 * ends.
 */
#include "helper/Run.h"

#include "helper/Emit.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>

namespace kvr::helper
{

const char* const usageText = "usage: kvr-ptsl --selection | --select <in> <out> [track]";
const char* const serviceAddress = "127.0.0.1:31416";

namespace
{
    using PTSLC_CPP::CommandId;
    using Int = std::int64_t;
    // These are the saturation bounds, also quoted in the out-of-range message.
    constexpr Int most = std::numeric_limits<Int>::max();
    constexpr Int least = std::numeric_limits<Int>::min();

    // Arguments and replies can hold any 64-bit position: sums and
    // differences of two of them stop at the ends of the range rather than
    // wrap.
    Int add (Int a, Int b)
    {
        Int sum = 0;
        // On overflow the sign of b tells which end was passed: most + 1 gives most, and least +
        // (-1) gives least.
        return __builtin_add_overflow (a, b, &sum) ? (b > 0 ? most : least) : sum;
    }

    Int subtract (Int a, Int b)
    {
        Int difference = 0;
        // Subtracting a negative b can only overflow upward, so b < 0 picks most: most - (-1)
        // gives most, and least - 1 gives least.
        return __builtin_sub_overflow (a, b, &difference) ? (b < 0 ? most : least) : difference;
    }

    /** The whole text as a decimal number: digits, with a minus sign in
        front at most. Anything else throws std::invalid_argument, where
        reading the digits in front and dropping the rest would select from
        1 for "1e3", and from 12 for "12abc"; a number past the 64-bit
        range throws std::out_of_range. */
    Int toInt (const std::string& text)
    {
        Int value = 0;
        const char* const end = text.data() + text.size();
        // Base-10 from_chars takes a leading minus but no plus sign or blanks, so "+5", " 5" and
        // the empty text all come back as invalid_argument.
        const auto [stop, error] = std::from_chars (text.data(), end, value, 10);
        if (error == std::errc::invalid_argument || stop != end)
            throw std::invalid_argument ("not a decimal number");
        // This check comes second, so a too-long number followed by other text, as in
        // "99999999999999999999x", is reported as not a number.
        if (error == std::errc::result_out_of_range)
            throw std::out_of_range ("past the 64-bit range");
        return value;
    }

    /** A position converted as toInt does, with a failure that says what
        names the position ("The in position") and the fault, joined by
        joins (" is "). */
    Int position (const std::string& what, const std::string& text, const char* joins)
    {
        try
        {
            return toInt (text);
        }
        catch (const std::out_of_range&)
        {
            // The message quotes text whole. From argument it reads "The in position
            // 99999999999999999999 is out of range: ...". From requirePosition it reads "Pro Tools
            // sent an in_time of 99999999999999999999, out of range: ...".
            throw std::runtime_error (what + " " + text + joins + "out of range: sample positions run from "
                                      + std::to_string (least) + " to " + std::to_string (most) + ".");
        }
        catch (const std::invalid_argument&)
        {
            throw std::runtime_error (what + " \"" + text + "\"" + joins + "not a decimal number of samples.");
        }
    }

    /** A position given on the command line. */
    Int argument (const char* which, const std::string& text)
    {
        return position (std::string ("The ") + which + " position", text, " is ");
    }

    const json& requireObject (const json& reply)
    {
        // JSON find on a non-object returns end(), so without this check an array or null reply
        // would read as a missing field rather than a malformed reply.
        if (! reply.is_object())
            throw std::runtime_error ("Pro Tools sent a reply that is not a JSON object.");
        return reply;
    }

    /** A field the run cannot go on without. */
    std::string requireText (const json& reply, const char* key)
    {
        const auto found = requireObject (reply).find (key);
        if (found == reply.end())
            throw std::runtime_error (std::string ("Pro Tools sent a reply without \"") + key + "\".");
        // A field that is present but not a string throws the JSON library's type error, and run
        // prints that error's text.
        return found->get<std::string>();
    }

    /** A position field the run cannot go on without. */
    Int requirePosition (const json& reply, const char* key)
    {
        // Reply positions arrive as decimal strings, so the field must be text before it is
        // converted strictly.
        return position (std::string ("Pro Tools sent an ") + key + " of", requireText (reply, key), ", ");
    }

    json usageError()
    {
        return { { "error", usageText } };
    }

    json timelineSelection (Client& client)
    {
        // TLType_Samples makes every time in the reply, and in the later set request, a sample
        // count.
        return client.call (CommandId::GetTimelineSelection, { { "location_type", "TLType_Samples" } });
    }

    std::string firstSelectedAudioTrack (Client& client)
    {
        const json filter { { "filter", "TLFilter_Selected" }, { "is_inverted", false } };
        // At most 100 tracks (page_limit) are requested, filtered to the selected ones only.
        const auto reply = client.call (CommandId::GetTrackList, { { "page_limit", 100 },
                                                                    { "track_filter_list", json::array ({ filter }) },
                                                                    { "is_filter_list_additive", false } });
        // at() throws when track_list is absent, and readSelection swallows that throw.
        for (const auto& element : reply.at ("track_list"))
        {
            const auto type = element.value ("type", std::string());
            // Both type spellings count as an audio track.
            if (type == "TT_Audio" || type == "TType_Audio")
                return element.at ("name").get<std::string>();
        }
        // When no selected track is audio, the result is the empty string, which is emitted as
        // "track": "".
        return {};
    }

    json readSelection (Client& client)
    {
        const auto selection = timelineSelection (client);
        const auto in = requirePosition (selection, "in_time");
        // A missing or malformed in or out aborts the run, unlike the session and track fields
        // below.
        const auto out = requirePosition (selection, "out_time");

        const auto names = client.call (CommandId::GetSessionName, json::object());
        const auto found = requireObject (names).find ("session_name");
        // A missing session_name becomes null. A present one is passed through with whatever JSON
        // type it has.
        const json session = found == names.end() ? json (nullptr) : *found;

        std::string track;
        // This also catches Unavailable, so a host that stops answering at the track query still
        // yields the selection.
        try
        {
            track = firstSelectedAudioTrack (client);
        }
        catch (const std::exception&)
        {
            // The track is a courtesy: the selection stands without it.
        }
        return { { "in", in }, { "out", out }, { "session", session }, { "track", track } };
    }

    json setSelection (Client& client, int argc, const char* const* argv)
    {
        // argv[2] and argv[3] exist because run dispatches here only when argc >= 4.
        const auto in = argument ("in", argv[2]);
        // An out below in is raised to in: in 500 with out 200 gives out 500, an empty selection.
        const auto out = std::max (in, argument ("out", argv[3]));
        // Any arguments after the fourth are ignored.
        const std::string track = argc > 4 ? argv[4] : "";

        // The session's pre- and post-roll lengths are carried over from the
        // current selection; a missing or unreadable field counts as none.
        const auto current = timelineSelection (client);
        const auto currentIn = requirePosition (current, "in_time");
        const auto currentOut = requirePosition (current, "out_time");
        // With the current in at 48000 and pre_roll_start_time at 24000, preRoll is 24000. A
        // missing field falls back to currentIn and gives 0, and a start after in also clamps to
        // 0.
        const auto preRoll = std::max<Int> (0, subtract (currentIn, readTimeField (current, "pre_roll_start_time", currentIn)));
        // With the current out at 96000 and post_roll_stop_time at 120000, postRoll is 24000.
        const auto postRoll = std::max<Int> (0, subtract (readTimeField (current, "post_roll_stop_time", currentOut), currentOut));

        // A failing track selection throws here, before the timeline selection is sent.
        if (! track.empty())
            client.call (CommandId::SelectTracksByName,
                         { { "track_names", json::array ({ track }) }, { "selection_mode", "SMode_Replace" } });

        // The roll flags are copied from the current selection.
        const auto flag = [&current] (const char* key)
        { return readFlagField (current, key) ? "TBool_True" : "TBool_False"; };
        // The play start marker goes to in. With the new in at 10000 and preRoll at 24000, the
        // pre-roll start clamps to 0. The post-roll stop saturates at most.
        client.call (CommandId::SetTimelineSelection,
                     { { "play_start_marker_time", std::to_string (in) },
                       { "in_time", std::to_string (in) },
                       { "out_time", std::to_string (out) },
                       { "pre_roll_start_time", std::to_string (std::max<Int> (0, subtract (in, preRoll))) },
                       { "post_roll_stop_time", std::to_string (add (out, postRoll)) },
                       { "pre_roll_enabled", flag ("pre_roll_enabled") },
                       { "post_roll_enabled", flag ("post_roll_enabled") },
                       { "location_type", "TLType_Samples" } });
        return { { "done", true } };
    }
}

// A non-object reply throws, whereas a bad field only yields the fallback.
std::int64_t readTimeField (const json& reply, const std::string& key, std::int64_t fallback)
{
    const auto found = requireObject (reply).find (key);
    // A JSON number, even one holding a valid position, also gets the fallback, because only
    // strings are read.
    if (found == reply.end() || ! found->is_string())
        return fallback;
    try
    {
        return toInt (found->get<std::string>());
    }
    catch (const std::exception&)
    {
        // Both invalid_argument and out_of_range from toInt end up here.
        return fallback;
    }
}

bool readFlagField (const json& reply, const std::string& key)
{
    const auto found = requireObject (reply).find (key);
    // Only the exact string "true" counts, so "True" or "1" give false.
    return found != reply.end() && (*found == true || *found == "true");
}

int run (int argc, const char* const* argv, std::ostream& out)
{
    // Too few arguments get the usage line without any connection being made.
    if (argc < 2)
    {
        emit (usageError(), out);
        return 2;
    }
    const std::string mode = argv[1];

    // The optional lets each exit path destroy the client at its own point, and it stays empty if
    // emplace itself throws.
    std::optional<Client> client;
    try
    {
        client.emplace (PTSLC_CPP::ClientConfig { serviceAddress, 0 });
        // Registering comes before the mode word is looked at.
        const auto registration = client->call (CommandId::RegisterConnection,
                                                { { "company_name", "orvanel" }, { "application_name", "KELVARO" } });
        // The session id is set before any command after registration is sent.
        client->setSessionId (requireText (registration, "session_id"));

        json result;
        // Registration comes first, so a bad mode word with the host unreachable is reported as
        // unavailable rather than as usage.
        if (mode == "--selection")
            result = readSelection (*client);
        else if (mode == "--select" && argc >= 4)
            result = setSelection (*client, argc, argv);
        else
        {
            emit (usageError(), out);
            client.reset();
            return 2;
        }
        emit (result, out);
        client.reset();
        return 0;
    }
    catch (const Unavailable& failure)
    {
        client.reset();
        // The error text may hold non-UTF-8 bytes from the service, and emit replaces them.
        emit ({ { "error", failure.what() }, { "unavailable", true } }, out);
    }
    catch (const std::exception& failure)
    {
        client.reset();
        emit ({ { "error", failure.what() } }, out);
    }
    return 1;
}

} // namespace kvr::helper
