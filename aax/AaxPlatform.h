#pragma once

// The plug-in's one door to the AAX interface it is built on. Every plug-in
// source includes the interface through this file, and every call the
// plug-in makes that its design names no interface call for goes through the
// functions below, so that moving to other interface headers touches this
// file alone: how a factory becomes a procedure pointer, how parameters are
// added and found, how the host processor reaches its controller,
// host-processing delegate, parameters object, source range and location, and
// which kind of native view the GUI object takes.
//
// The build chooses the headers (KVR_AAX_OWN_INTERFACE): our own layer in
// platform/aax, the only setting that is built and tested.

#if KVR_AAX_OWN_INTERFACE
#include "platform/aax/AaxInterface.h"
#else
#include <KvrAaxInterface.h>   // from the interface folder the build names
#endif

#include <cstdint>
#include <memory>

namespace kvr::aax
{

// ------------------------------------------------------------ description

inline AAX_CProcPtr procedure (AAX_CEffectParametersFactory factory) { return AAX_ToProcPtr (factory); }
inline AAX_CProcPtr procedure (AAX_CHostProcessorFactory factory) { return AAX_ToProcPtr (factory); }
inline AAX_CProcPtr procedure (AAX_CEffectGUIFactory factory) { return AAX_ToProcPtr (factory); }

// ------------------------------------------------------------ parameters

/** Hands the parameter to the manager; false when it was refused (a null
    parameter or an identifier taken already). */
inline bool addParameter (AAX_CParameterManager& manager, std::unique_ptr<AAX_IParameter> parameter)
{
    return manager.AddParameter (std::move (parameter));
}

/** Null when the manager holds no parameter of that identifier. */
inline AAX_IParameter* findParameter (const AAX_CParameterManager& manager, const char* identifier)
{
    return manager.GetParameterByID (identifier);
}

// ------------------------------------------------------------ host processor

/** Null before the host initialised the processor. */
inline AAX_IController* controller (const AAX_CHostProcessor& processor) { return processor.GetController(); }
inline AAX_IHostProcessorDelegate* hostDelegate (const AAX_CHostProcessor& processor)
{
    return processor.GetHostProcessorDelegate();
}
inline AAX_IEffectParameters* effectParameters (const AAX_CHostProcessor& processor)
{
    return processor.GetEffectParameters();
}

/** The current pass's source range in samples, and the current block's
    position on the host's timeline. */
inline std::int64_t sourceStart (const AAX_CHostProcessor& processor) { return processor.GetSrcStart(); }
inline std::int64_t sourceEnd (const AAX_CHostProcessor& processor) { return processor.GetSrcEnd(); }
inline std::int64_t location (const AAX_CHostProcessor& processor) { return processor.GetLocation(); }

// ------------------------------------------------------------ view

/** The view container type this platform's windows come in: an NSView on
    macOS, an X11 window elsewhere. The editor joins no other. */
#if defined(__APPLE__)
constexpr std::int32_t nativeViewType = AAX_eViewContainer_Type_NSView;
#else
constexpr std::int32_t nativeViewType = AAX_eViewContainer_Type_X11Window;
#endif

inline AAX_IEffectParameters* effectParameters (const AAX_CEffectGUI& gui) { return gui.GetEffectParameters(); }
inline AAX_IViewContainer* viewContainer (const AAX_CEffectGUI& gui) { return gui.GetViewContainer(); }

} // namespace kvr::aax
