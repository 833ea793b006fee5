#pragma once

// The plug-in's own numbers towards the host: result codes, procedure
// identifiers, four-character codes and the effect's identity.

#include "aax/AaxPlatform.h"

#include <cstdint>

namespace kvr::aax
{

/** A four-character code, first character in the most significant byte. */
constexpr AAX_CTypeID fourCC (const char (&code)[5])
{
    return (AAX_CTypeID (std::uint8_t (code[0])) << 24) | (AAX_CTypeID (std::uint8_t (code[1])) << 16)
         | (AAX_CTypeID (std::uint8_t (code[2])) << 8) | AAX_CTypeID (std::uint8_t (code[3]));
}

// Result codes the plug-in returns.
constexpr AAX_Result ok = 0;
/** Something the call needs is missing: no descriptor or property map, no
    session, no block length, or an object that could not be made. */
constexpr AAX_Result missingObject = -20004;
/** An argument the call cannot use: no custom-data buffer or one under 8
    bytes, a value that is not finite. */
constexpr AAX_Result badArgument = -20043;

// Procedure identifiers of the effect's factories.
constexpr AAX_CProcPtrID effectParametersProc = 0;
constexpr AAX_CProcPtrID guiProc = 1;           // the view container's, registered with the editor's window
constexpr AAX_CProcPtrID hostProcessorProc = 3;

// Identity of the plug-in.
constexpr AAX_CTypeID manufacturerID = fourCC ("Manu");
constexpr AAX_CTypeID productID = fourCC ("Kvlr");
constexpr AAX_CTypeID audioSuiteID = fourCC ("KvAS");
constexpr const char* effectID = "com.orvanel.kelvaro";

/** The custom-data block that holds the session pointer. */
constexpr AAX_CTypeID sessionBlock = fourCC ("sess");
/** The host's AudioSuite preview-state notification: a 32-bit 1 while a
    preview runs. */
constexpr AAX_CTypeID previewStateNotification = fourCC ("ASPv");

} // namespace kvr::aax
