#include "host/window/WindowCommand.h"

#include "host/compare/Printable.h"
#include "host/window/WindowHost.h"

#include <iostream>
#include <sys/resource.h>

namespace kvr::host
{
namespace
{
    /** The address space (ulimit -v) below which the window is not opened.
        JUCE, the X connection, the plug-in and a dozen threads with their
        stacks and allocator arenas map about 0.4 GB once the window is open,
        and 0.9 to 1.1 GB unlimited through captures of A and B, their
        comparison, a preview and a render. Under a lower limit the window ran
        out where JUCE does not check what it allocates: a crash in its fills
        or in libpng, std::terminate, or its timer thread never started and
        the window waited for ever; at 200 to 270 MB as it opened, and up to
        950 MB through that session on pairs of 4 s and 60 s (crashes at 650,
        750 and 850 MB, a hang at 950 MB). At 1 GiB the same session ran whole
        on every run: pairs of 4 s (3 runs), 60 s (4), 60 s of 5 min (2) and
        the demo pair (3). KvrHostWindow.UnderTooSmallAnAddressSpaceItDoesNotOpen
        fails without it. */
    constexpr rlim_t windowAddressSpaceAtLeast = rlim_t (1) << 30;

    /** Why the window cannot open in the address space it is allowed; empty
        when it can. */
    std::string addressSpaceShortfall()
    {
        rlimit limit {};
        if (::getrlimit (RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
            || limit.rlim_cur >= windowAddressSpaceAtLeast)
            return {};
        return "Not enough memory to open the window: its address space is limited to "
               + std::to_string (limit.rlim_cur >> 20) + " MiB (ulimit -v " + std::to_string (limit.rlim_cur >> 10)
               + "), and it needs " + std::to_string (windowAddressSpaceAtLeast >> 20) + " MiB";
    }
} // namespace

int runWindow (const std::vector<std::string>& args)
{
    std::string error;
    const auto options = parseWindowOptions (args, error);
    if (! options)
    {
        std::cerr << "kvr-host window: " << printable (error) << "\n" << windowUsage;
        return 2;
    }
    if (options->help)
    {
        std::cout << windowUsage;
        return 0;
    }
    if (const auto shortfall = addressSpaceShortfall(); ! shortfall.empty())
    {
        std::cerr << "kvr-host: " << shortfall << "\n";
        return 1;
    }
    XInput::prepareXlib();
    WindowHost host (*options, std::cout, std::cerr);
    return host.run();
}

} // namespace kvr::host
