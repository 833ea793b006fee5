// Where the link finds its helper: in the bundle of the module that holds the
// link's code (the plug-in's shared object), whatever program loaded it.

#include "ui/link/ProToolsLink.h"

#include "tests/link/LinkSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{

TEST (FindHelper, LooksBesideTheModuleHoldingTheLinkNotBesideTheProgram)
{
    const juce::File probe (KVR_LINK_PROBE);
    const auto resources = probe.getParentDirectory().getParentDirectory().getChildFile ("Resources");
    const auto helper = resources.getChildFile ("kvr-ptsl");
    resources.deleteRecursively();

    // Loaded by its absolute path, as the host loads the plug-in; never
    // unloaded, as the host never unloads it.
    void* module = ::dlopen (probe.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (module, nullptr) << ::dlerror();
    const auto find = reinterpret_cast<void (*) (char*, int)> (::dlsym (module, "kvr_link_probe_find_helper"));
    ASSERT_NE (find, nullptr);
    const auto found = [find]
    {
        char path[4096];
        find (path, (int) sizeof path);
        return juce::String::fromUTF8 (path);
    };

    EXPECT_EQ (found(), "") << "no helper in the bundle";
    helper.createDirectory();
    EXPECT_EQ (found(), "") << "a folder where the helper should be";
    helper.deleteRecursively();
    kvr::test::writeScript (resources, "kvr-ptsl", "exit 0");
    EXPECT_EQ (found(), helper.getFullPathName());

    // This program holds the link's code too, outside any bundle.
    EXPECT_EQ (kvr::ProToolsLink::findHelper(), juce::File());
    resources.deleteRecursively();
}

} // namespace
