// The one symbol the plug-in's shared object exports (exports.map hides every
// other): the entry a host looks up to have the bundle's effects described.

#include "aax/AaxConstants.h"

#include <type_traits>

extern "C" __attribute__ ((visibility ("default"))) AAX_Result kvr_aax_entry (AAX_ICollection* collection)
{
    try
    {
        return GetEffectDescriptions (collection);
    }
    catch (...)
    {
        return kvr::aax::missingObject;
    }
}

static_assert (std::is_same_v<decltype (&kvr_aax_entry), AAX_EntryProc>);
