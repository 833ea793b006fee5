// Reading the helper's output: bytes decoded as UTF-8, the log's view of
// them, the line taken as the reply, and the two readings of the reply.

#include "ui/link/HelperReply.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using kvr::link::lastObjectLine;
using kvr::link::loggedOutput;
using kvr::link::maxLoggedCharacters;
using kvr::link::readSelect;
using kvr::link::readSelection;
using kvr::link::validUtf8;
using kvr::ProToolsLink;

// The UTF-8 bytes of U+FFFD, the replacement character; each expected text below holds one copy of
// it for every broken piece of input.
const std::string replacement = "\xEF\xBF\xBD";

// Valid sequences of two to four bytes pass unchanged. A sequence cut short gives a single
// replacement, and the ASCII byte that cut it is kept. Overlong forms, surrogates and values past
// U+10FFFF give one replacement per byte: two, three and four here.
TEST (HelperReply, InvalidUtf8BecomesOneReplacementPerBrokenPiece)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        { "ASCII", "{\"a\":1}", "{\"a\":1}" },
        { "two-, three- and four-byte characters", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x8E\xB5", "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x8E\xB5" },
        { "a character cut at the end", "ok\xE2\x82", "ok" + replacement },
        { "a character cut before ASCII", "\xE2\x82" "A", replacement + "A" },
        { "a four-byte one cut before ASCII", "\xF0\x9F\x8E" "x", replacement + "x" },
        { "overlong", "\xC0\xAF", replacement + replacement },
        { "a surrogate", "\xED\xA0\x80", replacement + replacement + replacement },
        { "past U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement },
        { "bytes never valid", "a\xFF" "b\xFE", "a" + replacement + "b" + replacement },
        { "a lone continuation byte", "\x80", replacement },
    };
    for (const auto& c : cases)
        EXPECT_EQ (validUtf8 (c.bytes), c.text) << c.name;
}

// loggedOutput takes already decoded text and a flag saying output was dropped in front, and gives
// the single line the log shows for it.
TEST (HelperReply, LogShowsOutputOnOneLineEscapedAndCapped)
{
    struct Case
    {
        const char* name;
        std::string decoded;
        bool cutInFront;
        juce::String shown;
    };
    // Line feeds join lines with " | " and a trailing one is dropped. CR, tab, DEL, NUL and other
    // controls become \xNN, and blank output shows as "(no output)". Longer text keeps only its
    // tail after "...": 2000 characters give "..." plus 997, which is 1000 in all. An escape is
    // never split, so the tail before "\x01y" keeps 992 x's: 3 + 992 + 5 = 1000.
    const Case cases[] = {
        { "nothing", "", false, "(no output)" },
        { "white space only", " \n\t\n", false, "(no output)" },
        { "a line and its line feed", "{\"done\":true}\n", false, "{\"done\":true}" },
        { "several lines", "hello\n{\"a\":1}\n", false, "hello | {\"a\":1}" },
        { "a bare CR, a tab, DEL", "a\rb\tc\x7F" "d", false, "a\\x0db\\x09c\\x7fd" },
        { "a CR before a line feed", "a\r\nb", false, "a\\x0d | b" },
        { "a NUL", std::string ("a\0b", 3), false, "a\\x00b" },
        { "non-ASCII as it is", "Gesang \xC3\xBC", false, juce::String::fromUTF8 ("Gesang \xC3\xBC") },
        { "2000 characters: the last 997 after ...", std::string (1000, 'a') + std::string (1000, 'x'), false,
          "..." + juce::String::repeatedString ("x", 997) },
        { "an escape is never cut", std::string (1000, 'x') + std::string ("\x01" "y"), false,
          "..." + juce::String::repeatedString ("x", 992) + "\\x01y" },
        { "exactly 1000 characters", std::string (1000, 'x'), false, juce::String::repeatedString ("x", 1000) },
        { "output dropped in front", "{\"a\":1}", true, "...{\"a\":1}" },
    };
    for (const auto& c : cases)
    {
        const auto shown = loggedOutput (c.decoded, c.cutInFront);
        EXPECT_EQ (shown, c.shown) << c.name;
        // The cap holds in every case, including those whose escapes make the shown text longer
        // than the input.
        EXPECT_LE (shown.length(), maxLoggedCharacters) << c.name;
    }
}

// A one-key object whose value nests depth - 1 arrays, so that, counting the object, the reply is
// depth levels deep; nested (3) is {"a":[[]]}.
juce::String nested (int depth)
{
    return "{\"a\":" + juce::String::repeatedString ("[", depth - 1) + juce::String::repeatedString ("]", depth - 1) + "}";
}

// lastObjectLine looks for the last line that is one object and nothing else, with blanks and CR
// allowed around it. A later non-object line is skipped, but extra text on the object's own line
// rejects that line. Nesting up to 32 levels is taken and 33 is not. Brackets inside quoted text
// do not count toward the depth. A NUL byte rejects the line.
TEST (HelperReply, ReplyIsTheLastLineHoldingOneShallowObject)
{
    struct Case
    {
        const char* name;
        std::string output;
        juce::String reply;   // empty: no reply
        double in = 0;        // when not 0: what "in" reads as
    };
    // The last three cases show that an over-long number still yields an object: a 64-bit overflow
    // or a 32-bit exponent overflow reads as plus or minus infinity, which JSON::toString writes
    // as null. Eighteen digits read as the same double as the literal.
    const Case cases[] = {
        { "nothing", "", "" },
        { "text, then an object", "Connecting...\n{\"a\":1}\n", "{\"a\":1}" },
        { "two objects: the second", "{\"a\":1}\n{\"a\":2}\n", "{\"a\":2}" },
        { "an object, then garbage", "{\"a\":1}\nSegmentation fault\n", "{\"a\":1}" },
        { "an object without its line feed", "{\"a\":1}", "{\"a\":1}" },
        { "blanks and CR around the object", "  {\"a\":1} \r\n", "{\"a\":1}" },
        { "something after the object on its line", "{\"a\":1} trailing\n", "" },
        { "two objects on one line", "{\"a\":1}{\"a\":2}\n", "" },
        { "an array", "[{\"a\":1}]\n", "" },
        { "a truncated object", "{\"a\":1\n", "" },
        { "32 levels deep", nested (32).toStdString(), nested (32) },
        { "33 levels deep", nested (33).toStdString(), "" },
        { "30,000 brackets", "{\"a\":" + std::string (30000, '['), "" },
        { "brackets inside a text count for nothing", "{\"a\":\"[[[[{{{{\"}", "{\"a\":\"[[[[{{{{\"}" },
        { "an escaped quote inside a text", R"({"a":"\"}[["})", R"({"a":"\"}[["})" },
        { "a single-quoted text", "{\"a\":'[x'}", "" },
        { "a minus without digits", "{\"in\":- ,\"out\":20}", "" },
        { "a number running into letters", "{\"in\":12ab}", "" },
        { "a NUL inside", std::string ("{\"a\":1}\0", 8), "" },
        { "an integer past 64 bits reads as infinite", "{\"in\":18446744073709551621}", "{\"in\":null}", HUGE_VAL },
        { "an exponent past 32 bits reads as infinite", "{\"in\":-1e4294967297}", "{\"in\":null}", -HUGE_VAL },
        { "18 digits stay exact", "{\"in\":999999999999999999}", "{\"in\":999999999999999999}", 999999999999999999.0 },
    };
    for (const auto& c : cases)
    {
        const auto reply = lastObjectLine (c.output);
        if (c.reply.isEmpty())
        {
            // A reply that must be rejected has to come back void; the message prints whatever was
            // parsed instead.
            EXPECT_TRUE (reply.isVoid()) << c.name << ": " << juce::JSON::toString (reply, true);
        }
        else
        {
            // Both sides pass through JSON::toString, so key order and number form are compared as
            // the parser writes them.
            EXPECT_EQ (juce::JSON::toString (reply, true), juce::JSON::toString (juce::JSON::parse (c.reply), true)) << c.name;
        }
        // An "in" of 0 means no number check, so no case here can check a reading of 0.
        if (c.in != 0)
        {
            EXPECT_EQ (static_cast<double> (reply["in"]), c.in) << c.name;
        }
    }
}

// One reply read both ways: the Outcome that readSelection gives and the error text that
// readSelect gives.
struct SelectionCase
{
    const char* name;
    const char* reply;   // nullptr: no object
    ProToolsLink::Outcome outcome;
    juce::String selectError;
};

const juce::String cannotRead = "Pro Tools sent a selection KELVARO cannot read.";
const juce::String reported = "Pro Tools reported an error.";
const juce::String noAnswer = "Pro Tools did not answer.";

// A selection needs "in" and "out" as whole numbers from 0 to 2^53 - 1, with "out" not before
// "in". A name that is not text reads as empty. Any other object without an "error" key gives -1,
// -1 and the cannot-read text. An "error" key wins even beside a valid selection. An error that is
// null, empty or not text gives the reported text. "unavailable": true is passed on.
TEST (HelperReply, SelectionAndSelectRepliesRead)
{
    const SelectionCase cases[] = {
        { "a selection", R"({"in":480000,"out":960000,"session":"Review","track":"Gesang ü"})",
          { 480000, 960000, "Review", juce::String::fromUTF8 ("Gesang \xC3\xBC"), "", false }, "" },
        { "empty at 0", R"({"in":0,"out":0,"session":"S","track":""})", { 0, 0, "S", "", "", false }, "" },
        { "the largest position", R"({"in":9007199254740991,"out":9007199254740991})",
          { 9007199254740991, 9007199254740991, "", "", "", false }, "" },
        { "whole numbers written as decimals", R"({"in":1.0,"out":2e3})", { 1, 2000, "", "", "", false }, "" },
        { "a null session and a numeric track read as empty", R"({"in":1,"out":2,"session":null,"track":5})",
          { 1, 2, "", "", "", false }, "" },
        { "2^53", R"({"in":0,"out":9007199254740992})", { -1, -1, "", "", cannotRead, false }, "" },
        { "a fraction", R"({"in":1.5,"out":2})", { -1, -1, "", "", cannotRead, false }, "" },
        { "negative", R"({"in":-1,"out":2})", { -1, -1, "", "", cannotRead, false }, "" },
        { "out before in", R"({"in":5,"out":4})", { -1, -1, "", "", cannotRead, false }, "" },
        { "texts for numbers", R"({"in":"1","out":"2"})", { -1, -1, "", "", cannotRead, false }, "" },
        { "1e300", R"({"in":1e300,"out":2})", { -1, -1, "", "", cannotRead, false }, "" },
        { "past 64 bits", R"({"in":18446744073709551621,"out":18446744073709551622})", { -1, -1, "", "", cannotRead, false }, "" },
        { "no out", R"({"in":1})", { -1, -1, "", "", cannotRead, false }, "" },
        { "an empty object", "{}", { -1, -1, "", "", cannotRead, false }, "" },
        { "done", R"({"done":true})", { -1, -1, "", "", cannotRead, false }, "" },
        { "unavailable", R"({"error":"Pro Tools is not responding.","unavailable":true})",
          { -1, -1, "", "", "Pro Tools is not responding.", true }, "Pro Tools is not responding." },
        { "another error", R"({"error":"Pro Tools said: no session"})", { -1, -1, "", "", "Pro Tools said: no session", false },
          "Pro Tools said: no session" },
        { "an error of null", R"({"error":null})", { -1, -1, "", "", reported, false }, reported },
        { "an empty error", R"({"error":"","unavailable":true})", { -1, -1, "", "", reported, true }, reported },
        { "an error that is no text", R"({"error":42})", { -1, -1, "", "", reported, false }, reported },
        { "an error beside a selection", R"({"in":1,"out":2,"error":"boom"})", { -1, -1, "", "", "boom", false }, "boom" },
        { "no object", nullptr, { -1, -1, "", "", noAnswer, true }, noAnswer },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A null reply stands for output with no object line, which reaches both readers as a void
        // var.
        const auto reply = c.reply == nullptr ? juce::var() : lastObjectLine (c.reply);
        // Every reply string in the table must parse to an object, so these cases test the reading
        // rather than the parsing.
        ASSERT_EQ (reply.isVoid(), c.reply == nullptr);
        const auto outcome = readSelection (reply);
        EXPECT_EQ (outcome.in, c.outcome.in);
        EXPECT_EQ (outcome.out, c.outcome.out);
        EXPECT_EQ (outcome.session, c.outcome.session);
        EXPECT_EQ (outcome.track, c.outcome.track);
        EXPECT_EQ (outcome.error, c.outcome.error);
        EXPECT_EQ (outcome.unavailable, c.outcome.unavailable);
        // readSelect reports only an error key or a missing reply. A selection, an unreadable
        // selection and {"done":true} all give an empty text.
        EXPECT_EQ (readSelect (reply), c.selectError);
    }
}

} // namespace
