// The link's code in a module of its own, placed in a bundle of its own, as
// the plug-in's shared object is: what findHelper answers there.

#include "ui/link/ProToolsLink.h"

#include <cstring>

/** The helper's full path as this module's findHelper gives it (empty when
    none), at most size - 1 bytes. Plain bytes cross: the test program holds a
    JUCE of its own. */
extern "C" void kvr_link_probe_find_helper (char* path, int size)
{
    const auto found = kvr::ProToolsLink::findHelper().getFullPathName().toStdString();
    std::strncpy (path, found.c_str(), (std::size_t) size - 1);
    path[size - 1] = 0;
}
