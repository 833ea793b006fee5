#include "host/window/WindowCommand.h"

#include "host/compare/Printable.h"
#include "host/window/WindowHost.h"

#include <iostream>

namespace kvr::host
{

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
    XInput::prepareXlib();
    WindowHost host (*options, std::cout, std::cerr);
    return host.run();
}

} // namespace kvr::host
