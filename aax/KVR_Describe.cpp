#include "aax/AaxConstants.h"
#include "aax/KVR_GUI.h"
#include "aax/KVR_HostProcessor.h"
#include "aax/KVR_Parameters.h"

#include <iterator>

namespace
{
using namespace kvr::aax;

struct Property
{
    AAX_EProperty number;
    AAX_CPropertyValue value;
};

// In the order they are added. No real-time processing procedure is
// registered, so the effect is offline (AudioSuite) only.
constexpr Property effectProperties[] = {
    { 11, AAX_CPropertyValue (manufacturerID) },
    { 12, AAX_CPropertyValue (productID) },
    { 14, AAX_CPropertyValue (audioSuiteID) },
    { 113, 48 },
    { 114, 48 },
    { 151, 0 },
    { 102, 1 },
    { 104, 1 },
    { 107, 1 },
    { 108, 1 },
    { 115, 1 },
    { 118, 1 },
};

// The last failure of the property calls, success when all succeeded.
AAX_Result addProperties (AAX_IPropertyMap& map)
{
    AAX_Result result = ok;
    for (const auto& property : effectProperties)
        if (const auto r = map.AddProperty (property.number, property.value); r != ok)
            result = r;
    return result;
}

// Names, category and factories. Hosts do not fail these in a way the
// description could act on, so their results are not looked at.
void addNamesAndProcedures (AAX_IEffectDescriptor& descriptor)
{
    descriptor.AddName ("KELVARO");
    descriptor.AddName ("KELVAROS");
    descriptor.AddName ("KvRo");
    descriptor.AddCategory (0);
    descriptor.AddProcPtr (procedure (&KVR_Parameters::Create), effectParametersProc);
    descriptor.AddProcPtr (procedure (&KVR_HostProcessor::Create), hostProcessorProc);
    descriptor.AddProcPtr (procedure (&KVR_GUI_Create), guiProc);
}

// Set whatever became of the effect, so the host can name the bundle in its
// report of a failed description.
void nameThePackage (AAX_ICollection& collection)
{
    collection.SetManufacturerName ("orvanel");
    collection.AddPackageName ("KELVARO");
    collection.AddPackageName ("KvRo");
    collection.SetPackageVersion (1);
}
} // namespace

AAX_Result GetEffectDescriptions (AAX_ICollection* collection)
{
    if (collection == nullptr)
        return missingObject;
    auto* descriptor = collection->NewDescriptor();
    if (descriptor == nullptr)
        return missingObject;

    AAX_Result result = missingObject;
    if (auto* properties = descriptor->NewPropertyMap())
    {
        result = addProperties (*properties);
        addNamesAndProcedures (*descriptor);
        if (const auto r = descriptor->SetProperties (properties); r != ok)
            result = r;
        if (result == ok)
            result = collection->AddEffect (effectID, descriptor);
    }

    nameThePackage (*collection);
    return result;
}
