/*
 * Plays the host's side of a plug-in's description by writing each call, with its arguments, to
 * the collection's record before it looks at anything else, so calls that fail still show in the
 * record. The collection owns every descriptor and property map it hands out, and they stay valid
 * while it lives. Pointers the plug-in passes back are accepted only if the collection made them.
 * The failure plan, fixed at construction, makes chosen calls answer null or its code. The create
 * functions later find an added effect's factory by procedure id and call it.
 */
#include "host/aaxhost/RecordingCollection.h"

#include <algorithm>

namespace kvr::host
{
namespace
{
    // Hosts copy strings they are given; a null one is recorded, not read.
    std::string text (const char* s)
    {
        return s != nullptr ? std::string (s) : std::string ("(null)");
    }

    // Recorded property values: four-character codes as their characters in
    // quotes, other values as decimal numbers.
    std::string valueText (AAX_CPropertyValue value)
    {
        // Bytes are taken from the highest down. For example, 0x41424344 prints as 'ABCD'. 48
        // prints as decimal because its top byte, 0, is not a printable character.
        const auto v = std::uint32_t (value);
        std::string code;
        for (int shift = 24; shift >= 0; shift -= 8)
        {
            const auto c = char ((v >> shift) & 0xff);
            if (c < 0x20 || c > 0x7e)
                return std::to_string (value);
            code += c;
        }
        return "'" + code + "'";
    }
} // namespace

// ------------------------------------------------------------ property map

AAX_Result RecordingPropertyMap::AddProperty (AAX_EProperty property, AAX_CPropertyValue value)
{
    collection.note ("AddProperty " + std::to_string (property) + " " + valueText (value));
    // Only a plan that names this exact property fails it. The failed value is not stored, so
    // property() answers none for it.
    if (collection.failures.failingProperty == property)
        return collection.failures.code;
    // Adding the same property again replaces the earlier value.
    values[property] = value;
    return AAX_SUCCESS;
}

std::optional<AAX_CPropertyValue> RecordingPropertyMap::property (AAX_EProperty property) const
{
    const auto found = values.find (property);
    return found != values.end() ? std::optional (found->second) : std::nullopt;
}

// ------------------------------------------------------------ descriptor

AAX_IPropertyMap* RecordingDescriptor::NewPropertyMap()
{
    collection.note ("NewPropertyMap");
    if (collection.failures.noPropertyMap)
        return nullptr;
    // The collection owns the map, not this descriptor. Holding it by unique_ptr keeps the
    // returned address fixed when the vector grows.
    collection.maps.push_back (std::make_unique<RecordingPropertyMap> (collection));
    return collection.maps.back().get();
}

AAX_Result RecordingDescriptor::AddName (const char* name)
{
    collection.note ("AddName " + text (name));
    // The rejection comes after the note, so the record shows the null argument.
    if (name == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    nameList.emplace_back (name);
    return AAX_SUCCESS;
}

AAX_Result RecordingDescriptor::AddCategory (std::uint32_t category)
{
    collection.note ("AddCategory " + std::to_string (category));
    return AAX_SUCCESS;
}

AAX_Result RecordingDescriptor::AddProcPtr (AAX_CProcPtr proc, AAX_CProcPtrID procID)
{
    collection.note ("AddProcPtr " + std::to_string (procID));
    if (proc == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    // Registering the same procID again replaces the earlier factory.
    procedures[procID] = proc;
    return AAX_SUCCESS;
}

AAX_Result RecordingDescriptor::SetProperties (AAX_IPropertyMap* properties)
{
    collection.note ("SetProperties");
    if (collection.failures.failSetProperties)
        return collection.failures.code;
    // This ownership check is what makes the static_cast below point at a real
    // RecordingPropertyMap. A null map, or one from elsewhere, is refused.
    if (! collection.owns (properties))
        return AAX_ERROR_NULL_ARGUMENT;
    propertyMap = static_cast<const RecordingPropertyMap*> (properties);
    return AAX_SUCCESS;
}

AAX_CProcPtr RecordingDescriptor::procedure (AAX_CProcPtrID procID) const
{
    const auto found = procedures.find (procID);
    return found != procedures.end() ? found->second : nullptr;
}

// ------------------------------------------------------------ collection

AAX_IEffectDescriptor* RecordingCollection::NewDescriptor()
{
    note ("NewDescriptor");
    if (failures.noDescriptor)
        return nullptr;
    descriptors.push_back (std::make_unique<RecordingDescriptor> (*this));
    return descriptors.back().get();
}

AAX_Result RecordingCollection::AddEffect (const char* effectID, AAX_IEffectDescriptor* descriptor)
{
    note ("AddEffect " + text (effectID));
    // The same descriptor may be added under several ids, and each is kept. The id is copied into
    // the effect's string.
    if (effectID == nullptr || ! owns (descriptor))
        return AAX_ERROR_NULL_ARGUMENT;
    added.push_back ({ effectID, static_cast<const RecordingDescriptor*> (descriptor) });
    return AAX_SUCCESS;
}

AAX_Result RecordingCollection::SetManufacturerName (const char* name)
{
    note ("SetManufacturerName " + text (name));
    if (name == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    maker = name;
    return AAX_SUCCESS;
}

AAX_Result RecordingCollection::AddPackageName (const char* name)
{
    note ("AddPackageName " + text (name));
    if (name == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    packages.emplace_back (name);
    return AAX_SUCCESS;
}

AAX_Result RecordingCollection::SetPackageVersion (std::uint32_t number)
{
    note ("SetPackageVersion " + std::to_string (number));
    version = number;
    return AAX_SUCCESS;
}

bool RecordingCollection::owns (const AAX_IEffectDescriptor* descriptor) const
{
    // A linear search over every descriptor made, which also rejects null.
    return descriptor != nullptr
        && std::any_of (descriptors.begin(), descriptors.end(),
                        [descriptor] (const auto& d) { return d.get() == descriptor; });
}

bool RecordingCollection::owns (const AAX_IPropertyMap* map) const
{
    return map != nullptr
        && std::any_of (maps.begin(), maps.end(), [map] (const auto& m) { return m.get() == map; });
}

std::unique_ptr<AAX_IEffectParameters> RecordingCollection::createEffectParameters (const DescribedEffect& effect)
{
    // A null descriptor and a missing factory both lead to the same null result.
    const auto proc = effect.descriptor != nullptr ? effect.descriptor->procedure (effectParametersProc) : nullptr;
    if (proc == nullptr)
        return nullptr;
    // The stored pointer is converted back to the factory's type and called. The caller takes
    // ownership of whatever it makes.
    return std::unique_ptr<AAX_IEffectParameters> (AAX_FromProcPtr<AAX_CEffectParametersFactory> (proc)());
}

std::unique_ptr<AAX_IHostProcessor> RecordingCollection::createHostProcessor (const DescribedEffect& effect)
{
    const auto proc = effect.descriptor != nullptr ? effect.descriptor->procedure (hostProcessorProc) : nullptr;
    if (proc == nullptr)
        return nullptr;
    return std::unique_ptr<AAX_IHostProcessor> (AAX_FromProcPtr<AAX_CHostProcessorFactory> (proc)());
}

std::unique_ptr<AAX_IEffectGUI> RecordingCollection::createEffectGUI (const DescribedEffect& effect)
{
    const auto proc = effect.descriptor != nullptr ? effect.descriptor->procedure (guiProc) : nullptr;
    if (proc == nullptr)
        return nullptr;
    return std::unique_ptr<AAX_IEffectGUI> (AAX_FromProcPtr<AAX_CEffectGUIFactory> (proc)());
}

} // namespace kvr::host
