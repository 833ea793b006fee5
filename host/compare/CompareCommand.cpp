#include "host/compare/CompareCommand.h"

#include "host/compare/CompareJob.h"
#include "host/compare/Printable.h"

#include <iostream>
#include <unistd.h>

namespace kvr::host
{

int runCompare (const std::vector<std::string>& args)
{
    std::string error;
    const auto options = parseCompareOptions (args, error);
    if (! options)
    {
        std::cerr << "kvr-host compare: " << printable (error) << "\n" << compareUsage;
        return 2;
    }
    if (options->help)
    {
        std::cout << compareUsage;
        return 0;
    }
    // Progress is for a person watching: never into a pipe or a file.
    CompareJob job (*options, std::cout, std::cerr, ::isatty (STDERR_FILENO) == 1);
    return job.run();
}

} // namespace kvr::host
