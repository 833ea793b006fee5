/*
 * Checks GetEffectDescriptions against a RecordingCollection, which logs every call it receives as
 * a string and can be planned to fail. A full run must create a descriptor and property map, add
 * properties, names and procedures, set the properties, register one effect and then name the
 * package. Failing runs must register no effect. Expected call lists are built by joining shared
 * fragments, so the order inside and between fragments is part of every assertion. Once a
 * descriptor exists, the package calls still happen even when something later fails.
 */
#include "aax/KVR_GUI.h"
#include "aax/KVR_HostProcessor.h"
#include "aax/KVR_Parameters.h"
#include "host/aaxhost/RecordingCollection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using kvr::host::RecordingCollection;
using Calls = std::vector<std::string>;

// Exact strings and order recorded for the property map. The failure cases refuse properties 11,
// 113 and 118 from this list, so editing it changes what they expect.
const Calls propertyCalls = {
    "AddProperty 11 'Manu'", "AddProperty 12 'Kvlr'", "AddProperty 14 'KvAS'", "AddProperty 113 48",
    "AddProperty 114 48",    "AddProperty 151 0",     "AddProperty 102 1",     "AddProperty 104 1",
    "AddProperty 107 1",     "AddProperty 108 1",     "AddProperty 115 1",     "AddProperty 118 1",
};
// Names, category and three procedure pointers, recorded after the properties and before
// SetProperties.
const Calls nameAndProcedureCalls = { "AddName KELVARO", "AddName KELVAROS", "AddName KvRo", "AddCategory 0",
                                      "AddProcPtr 0", "AddProcPtr 3", "AddProcPtr 1" };
// Package calls come last on every path where NewDescriptor succeeded, including failing ones.
const Calls packageCalls = { "SetManufacturerName orvanel", "AddPackageName KELVARO", "AddPackageName KvRo",
                             "SetPackageVersion 1" };

// Concatenates the fragments in order, so join ({ {x}, {y, z} }) gives {x, y, z}; an empty list
// gives an empty Calls.
Calls join (std::initializer_list<Calls> parts)
{
    Calls all;
    for (const auto& part : parts)
        all.insert (all.end(), part.begin(), part.end());
    return all;
}

TEST (Description, RegistersOneOfflineEffectWithItsNamesPropertiesAndFactories)
{
    RecordingCollection collection;
    // Zero is success here. ASSERT stops the test, so the call checks never run against a
    // half-filled collection.
    ASSERT_EQ (GetEffectDescriptions (&collection), 0);

    EXPECT_EQ (collection.calls(),
               join ({ { "NewDescriptor", "NewPropertyMap" }, propertyCalls, nameAndProcedureCalls,
                       { "SetProperties", "AddEffect com.orvanel.kelvaro" }, packageCalls }));

    ASSERT_EQ (collection.effects().size(), 1u);
    const auto& effect = collection.effects()[0];
    EXPECT_EQ (effect.id, "com.orvanel.kelvaro");
    // Each procedure is looked up by its kind. A factory registered under the wrong kind fails
    // here even though the recorded call strings would still match.
    EXPECT_EQ (effect.descriptor->procedure (kvr::host::effectParametersProc),
               AAX_ToProcPtr (&KVR_Parameters::Create));
    EXPECT_EQ (effect.descriptor->procedure (kvr::host::hostProcessorProc),
               AAX_ToProcPtr (&KVR_HostProcessor::Create));
    EXPECT_EQ (effect.descriptor->procedure (kvr::host::guiProc), AAX_ToProcPtr (&KVR_GUI_Create));
    ASSERT_NE (effect.descriptor->properties(), nullptr);
    EXPECT_EQ (effect.descriptor->properties()->property (14), 0x4B764153);   // 'KvAS'

    EXPECT_EQ (collection.manufacturer(), "orvanel");
    EXPECT_EQ (collection.packageNames(), (std::vector<std::string> { "KELVARO", "KvRo" }));
    EXPECT_EQ (collection.packageVersion(), 1u);
}

// One planned failure: the plan given to RecordingCollection, the result GetEffectDescriptions
// must return, and the exact calls it must record.
struct FailureCase
{
    const char* name;
    RecordingCollection::Failures plan;
    AAX_Result result;
    Calls calls;
};

TEST (Description, FailuresRegisterNoEffectAndNameThePackageOnceADescriptorExists)
{
    // A full run's calls up to the names and procedures, then lastCalls in place of SetProperties
    // and AddEffect, then the package calls.
    const auto settingUpTo = [&] (const Calls& lastCalls) {
        return join ({ { "NewDescriptor", "NewPropertyMap" }, propertyCalls, nameAndProcedureCalls, lastCalls,
                       packageCalls });
    };

    // Plans: no descriptor, no property map, the property that fails, SetProperties fails, the code.
    const FailureCase cases[] = {
        { "no descriptor", { true, false, {}, false, -1 }, -20004, { "NewDescriptor" } },
        { "no property map", { false, true, {}, false, -1 }, -20004,
          join ({ { "NewDescriptor", "NewPropertyMap" }, packageCalls }) },
        { "a property refused", { false, false, 113, false, -7 }, -7, settingUpTo ({ "SetProperties" }) },
        { "the first property refused", { false, false, 11, false, -7 }, -7, settingUpTo ({ "SetProperties" }) },
        { "properties not set", { false, false, {}, true, -9 }, -9, settingUpTo ({ "SetProperties" }) },
        { "both: the later failure wins", { false, false, 118, true, -9 }, -9, settingUpTo ({ "SetProperties" }) },
    };
    // A refused property, even the first one, still lets every later AddProperty and SetProperties
    // run. The run returns the planned code and never reaches AddEffect.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecordingCollection collection (c.plan);
        EXPECT_EQ (GetEffectDescriptions (&collection), c.result);
        EXPECT_EQ (collection.calls(), c.calls);
        EXPECT_TRUE (collection.effects().empty());
        // A run that stopped at NewDescriptor records a single call. Any longer list reached the
        // package calls, so only that case leaves manufacturer, names and version unset.
        const bool named = c.calls.size() > 1;
        EXPECT_EQ (collection.manufacturer(), named ? "orvanel" : "");
        EXPECT_EQ (collection.packageNames().size(), named ? 2u : 0u);
        EXPECT_EQ (collection.packageVersion().has_value(), named);
    }

    // A null collection is refused with the same code as a missing descriptor.
    EXPECT_EQ (GetEffectDescriptions (nullptr), -20004);
}

} // namespace
