#pragma once

// The host's side of a plug-in's description: a collection that records every
// call the plug-in makes on it, its descriptors and property maps, keeps what
// was registered, and makes an effect's objects through its factories. A plan
// of failures makes chosen calls fail, as a host short of memory or refusing a
// property would.

#include "platform/aax/AaxInterface.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::host
{

class RecordingCollection;

/** The procedure identifiers of an effect's factories. */
constexpr AAX_CProcPtrID effectParametersProc = 0;
constexpr AAX_CProcPtrID guiProc = 1;
constexpr AAX_CProcPtrID hostProcessorProc = 3;

class RecordingPropertyMap final : public AAX_IPropertyMap
{
public:
    explicit RecordingPropertyMap (RecordingCollection& owner) : collection (owner) {}

    AAX_Result AddProperty (AAX_EProperty property, AAX_CPropertyValue value) override;

    /** The value of a property added without failure; none when absent. */
    std::optional<AAX_CPropertyValue> property (AAX_EProperty property) const;

private:
    RecordingCollection& collection;
    std::map<AAX_EProperty, AAX_CPropertyValue> values;
};

class RecordingDescriptor final : public AAX_IEffectDescriptor
{
public:
    explicit RecordingDescriptor (RecordingCollection& owner) : collection (owner) {}

    AAX_IPropertyMap* NewPropertyMap() override;
    AAX_Result AddName (const char* name) override;
    AAX_Result AddCategory (std::uint32_t category) override;
    AAX_Result AddProcPtr (AAX_CProcPtr proc, AAX_CProcPtrID procID) override;
    AAX_Result SetProperties (AAX_IPropertyMap* properties) override;

    const std::vector<std::string>& names() const { return nameList; }
    /** The factory registered under procID; null when none was. */
    AAX_CProcPtr procedure (AAX_CProcPtrID procID) const;
    /** The map given to SetProperties; null before. */
    const RecordingPropertyMap* properties() const { return propertyMap; }

private:
    RecordingCollection& collection;
    std::vector<std::string> nameList;
    std::map<AAX_CProcPtrID, AAX_CProcPtr> procedures;
    const RecordingPropertyMap* propertyMap = nullptr;
};

/** One effect the plug-in added. */
struct DescribedEffect
{
    std::string id;
    const RecordingDescriptor* descriptor = nullptr;
};

/** Calls of a recording collection to fail, and the code they fail with. */
struct CollectionFailures
{
    bool noDescriptor = false;                      // NewDescriptor answers null
    bool noPropertyMap = false;                     // NewPropertyMap answers null
    std::optional<AAX_EProperty> failingProperty;   // AddProperty of this number fails
    bool failSetProperties = false;
    AAX_Result code = -1;
};

class RecordingCollection final : public AAX_ICollection
{
public:
    using Failures = CollectionFailures;

    explicit RecordingCollection (Failures plan = Failures()) : failures (plan) {}
    RecordingCollection (const RecordingCollection&) = delete;
    RecordingCollection& operator= (const RecordingCollection&) = delete;

    AAX_IEffectDescriptor* NewDescriptor() override;
    AAX_Result AddEffect (const char* effectID, AAX_IEffectDescriptor* descriptor) override;
    AAX_Result SetManufacturerName (const char* name) override;
    AAX_Result AddPackageName (const char* name) override;
    AAX_Result SetPackageVersion (std::uint32_t version) override;

    /** Every call made on the collection, its descriptors and maps, in order,
        one line each: the call's name and its arguments ("AddName KELVARO",
        "AddProperty 113 48", "AddProcPtr 3"). */
    const std::vector<std::string>& calls() const { return record; }

    const std::vector<DescribedEffect>& effects() const { return added; }
    const std::string& manufacturer() const { return maker; }
    const std::vector<std::string>& packageNames() const { return packages; }
    std::optional<std::uint32_t> packageVersion() const { return version; }

    /** New objects of an effect through its factories; null when the effect
        registered no such factory or the factory made nothing. */
    static std::unique_ptr<AAX_IEffectParameters> createEffectParameters (const DescribedEffect& effect);
    static std::unique_ptr<AAX_IHostProcessor> createHostProcessor (const DescribedEffect& effect);
    static std::unique_ptr<AAX_IEffectGUI> createEffectGUI (const DescribedEffect& effect);

private:
    friend class RecordingPropertyMap;
    friend class RecordingDescriptor;

    void note (std::string line) { record.push_back (std::move (line)); }
    bool owns (const AAX_IEffectDescriptor* descriptor) const;
    bool owns (const AAX_IPropertyMap* map) const;

    Failures failures;
    std::vector<std::string> record;
    std::vector<std::unique_ptr<RecordingDescriptor>> descriptors;
    std::vector<std::unique_ptr<RecordingPropertyMap>> maps;
    std::vector<DescribedEffect> added;
    std::string maker;
    std::vector<std::string> packages;
    std::optional<std::uint32_t> version;
};

} // namespace kvr::host
