#pragma once

// Our own AAX interface layer: the plain types, result codes and identifiers
// that every other header of the layer uses. The layer is written from what
// the plug-in's design expects of the host's interface; it is header-only, so
// the plug-in, the host stand-in and the tests compile the same definitions.
//
// Numbers a plug-in is described with (property numbers, four-character
// codes, the result codes it returns) are the plug-in's own: the layer
// defines only what its base classes themselves return.

#include <cstdint>

/** Result of every call between host and plug-in: 0 is success, anything else
    a failure code. */
using AAX_Result = std::int32_t;

constexpr AAX_Result AAX_SUCCESS = 0;

/** The layer's own failure codes, returned by its base classes only. */
constexpr AAX_Result AAX_ERROR_NULL_ARGUMENT = -29001;     // a required pointer was null
constexpr AAX_Result AAX_ERROR_UNKNOWN_PARAMETER = -29002; // no parameter has that identifier
constexpr AAX_Result AAX_ERROR_INVALID_VALUE = -29003;     // a value that is not finite

/** A four-character code, first character in the most significant byte. */
using AAX_CTypeID = std::uint32_t;

/** A parameter identifier: a null-terminated string owned by the caller. */
using AAX_CParamID = const char*;

/** The master bypass parameter's identifier, which hosts look for by name. */
constexpr AAX_CParamID cDefaultMasterBypassID = "MasterBypassID";

/** A property number of an effect description, and its value. */
using AAX_EProperty = std::uint32_t;
using AAX_CPropertyValue = std::int32_t;

/** Which factory a procedure pointer of an effect description is. */
using AAX_CProcPtrID = std::uint32_t;

/** A stem (channel) format: the format's index in its upper 16 bits. */
using AAX_EStemFormat = std::uint32_t;

using AAX_CSampleRate = float;

/** Where a parameter update comes from. */
enum AAX_EUpdateSource : std::int32_t
{
    AAX_eUpdateSource_Unspecified = 0,   // the host did not say
    AAX_eUpdateSource_Parameter = 1,     // a control or automation
    AAX_eUpdateSource_Chunk = 2          // restored with the plug-in's saved state
};

/** How a host presents a parameter: in steps, or as a continuous control. */
enum AAX_EParameterType : std::int32_t
{
    AAX_eParameterType_Discrete = 0,
    AAX_eParameterType_Continuous = 1
};
