#pragma once

// How a plug-in describes its effects to the host: the host hands the
// plug-in's description entry a collection; the plug-in asks it for effect
// descriptors and property maps, fills them, and adds each effect.
//
// Ownership: the collection owns every descriptor and property map it hands
// out, for as long as the collection lives; the plug-in never deletes them and
// keeps no pointer to them after its description entry returns. Strings are
// copied by the callee. The host side implements all three interfaces.

#include "platform/aax/AaxTypes.h"

class AAX_IEffectParameters;
class AAX_IHostProcessor;

/** A procedure pointer of an effect description: one of the factory types
    below, cast to this generic type and cast back by the host according to
    the procedure's identifier. */
using AAX_CProcPtr = void (*)();

/** Factories the host calls to create an instance's objects. Each returns a
    new object that the host owns and deletes, or null when none could be made. */
using AAX_CEffectParametersFactory = AAX_IEffectParameters* (*)();
using AAX_CHostProcessorFactory = AAX_IHostProcessor* (*)();

/** A factory as the generic procedure pointer, and back. Only the factory
    types above make the round trip; calling a pointer cast back to the wrong
    type is undefined, so hosts choose the type from the procedure identifier. */
template <typename Factory>
AAX_CProcPtr AAX_ToProcPtr (Factory factory) noexcept
{
    return reinterpret_cast<AAX_CProcPtr> (factory);
}

template <typename Factory>
Factory AAX_FromProcPtr (AAX_CProcPtr proc) noexcept
{
    return reinterpret_cast<Factory> (proc);
}

/** Property numbers and values of one effect. */
class AAX_IPropertyMap
{
public:
    virtual ~AAX_IPropertyMap() = default;

    /** Sets a property (a later call for the same number replaces the value). */
    virtual AAX_Result AddProperty (AAX_EProperty property, AAX_CPropertyValue value) = 0;
};

/** One effect: its names, category, factories and properties. */
class AAX_IEffectDescriptor
{
public:
    virtual ~AAX_IEffectDescriptor() = default;

    /** A new, empty property map owned by the collection; null when the host
        cannot make one. */
    virtual AAX_IPropertyMap* NewPropertyMap() = 0;

    /** Adds a name of the effect; hosts show the longest that fits. */
    virtual AAX_Result AddName (const char* name) = 0;

    virtual AAX_Result AddCategory (std::uint32_t category) = 0;

    /** Registers a factory under its procedure identifier. */
    virtual AAX_Result AddProcPtr (AAX_CProcPtr proc, AAX_CProcPtrID procID) = 0;

    /** Gives the effect the properties of a map from NewPropertyMap. */
    virtual AAX_Result SetProperties (AAX_IPropertyMap* properties) = 0;
};

/** What one plug-in bundle registers with the host. */
class AAX_ICollection
{
public:
    virtual ~AAX_ICollection() = default;

    /** A new, empty effect descriptor owned by the collection; null when the
        host cannot make one. */
    virtual AAX_IEffectDescriptor* NewDescriptor() = 0;

    /** Registers a described effect under its identifier. */
    virtual AAX_Result AddEffect (const char* effectID, AAX_IEffectDescriptor* descriptor) = 0;

    virtual AAX_Result SetManufacturerName (const char* name) = 0;

    /** Adds a name of the bundle; hosts show the longest that fits. */
    virtual AAX_Result AddPackageName (const char* name) = 0;

    virtual AAX_Result SetPackageVersion (std::uint32_t version) = 0;
};

/** The plug-in's description entry, which the bundle's exported entry calls:
    describes every effect of the bundle into the collection. Defined by the
    plug-in. */
AAX_Result GetEffectDescriptions (AAX_ICollection* collection);

/** The one symbol a host looks up in a plug-in bundle's shared object: a C
    function of type AAX_EntryProc that runs GetEffectDescriptions and lets no
    exception out. */
using AAX_EntryProc = AAX_Result (*) (AAX_ICollection* collection);
constexpr const char* AAX_EntryName = "kvr_aax_entry";
