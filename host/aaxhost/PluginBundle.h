#pragma once

// A plug-in's shared object loaded into this process, as a host loads it: by
// its path, with one symbol looked up, the entry that describes its effects.
// Never unloaded: a plug-in may leave detached threads sleeping in its code
// and static state that outlives every object the host deleted.

#include "platform/aax/AaxInterface.h"

#include <memory>
#include <string>

namespace kvr::host
{

class PluginBundle
{
public:
    /** Loads the shared object at path (absolute) and finds its entry; null,
        with the reason in error, when either fails. */
    static std::unique_ptr<PluginBundle> load (const std::string& path, std::string& error);

    /** Runs the plug-in's description into the collection. */
    AAX_Result describe (AAX_ICollection* collection) const { return entry (collection); }

private:
    PluginBundle (void* handle, AAX_EntryProc entry) : library (handle), entry (entry) {}

    void* library;
    AAX_EntryProc entry;
};

} // namespace kvr::host
