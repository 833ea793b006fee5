// libFuzzer target: the scripting client's reading of a service's bytes.
// Any bytes either decode to a response that writes back to a line reading
// the same, or are refused with a reason; base64 accepts only its own
// canonical text; the line splitter never hands out a line over the limit.

#include "platform/ptsl/Wire.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace PTSLC_CPP::wire;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes ((const char*) data, size);

    std::string why;
    if (const auto response = readResponse (bytes, why))
    {
        const auto line = writeResponse (*response);
        const auto again = readResponse (std::string_view (line).substr (0, line.size() - 1), why);
        if (! again || again->status != response->status || again->body != response->body
            || again->error != response->error)
            std::abort();
    }
    else if (why.empty())
        std::abort();

    if (const auto decoded = decodeBase64 (bytes); decoded && encodeBase64 (*decoded) != bytes)
        std::abort();

    LineBuffer lines;
    lines.append (bytes.data(), bytes.size());
    std::string line;
    LineBuffer::Next next;
    while ((next = lines.next (line)) == LineBuffer::Next::Line)
        if (line.size() > maxLineBytes || line.find ('\n') != std::string::npos)
            std::abort();
    return 0;
}
