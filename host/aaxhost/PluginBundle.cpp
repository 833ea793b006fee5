#include "host/aaxhost/PluginBundle.h"

#include <dlfcn.h>

namespace kvr::host
{

std::unique_ptr<PluginBundle> PluginBundle::load (const std::string& path, std::string& error)
{
    // Local symbols: the plug-in's own copies of its libraries stay its own.
    void* handle = ::dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr)
    {
        const char* reason = ::dlerror();
        error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown reason");
        return nullptr;
    }
    auto* symbol = ::dlsym (handle, AAX_EntryName);
    if (symbol == nullptr)
    {
        error = path + " has no entry " + AAX_EntryName;
        return nullptr;   // still never closed
    }
    return std::unique_ptr<PluginBundle> (new PluginBundle (handle, reinterpret_cast<AAX_EntryProc> (symbol)));
}

} // namespace kvr::host
