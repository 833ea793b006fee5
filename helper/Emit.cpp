/*
 * Dumps with indent -1 for a single line and the replace handler for invalid UTF-8, then flushes.
 */
#include "helper/Emit.h"

#include <ostream>

namespace kvr::helper
{

void emit (const nlohmann::json& value, std::ostream& out)
{
    out << value.dump (-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    out.flush();
}

} // namespace kvr::helper
