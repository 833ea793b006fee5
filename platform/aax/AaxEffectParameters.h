#pragma once

// An effect instance's parameters object, and what the host gives the
// plug-in's objects to reach it: the controller (the instance's context in
// the host) and the automation delegate (how a plug-in asks the host to
// change a parameter).
//
// The host creates the parameters object through the effect's
// effect-parameters factory, calls Initialize once with its controller, and
// deletes the object when the instance closes. It may call the update,
// notification and custom-data entries from any of its threads.

#include "platform/aax/AaxParameters.h"

#include <string>

class AAX_IEffectParameters;
class AAX_IHostProcessorDelegate;

/** How the plug-in asks the host to change a parameter. The host answers a
    set request by calling the parameters object's
    UpdateParameterNormalizedValue (at once or later), which stores the value.
    Touch and release bracket a gesture, so that the host records it as one
    automation pass. Implemented by the host. */
class AAX_IAutomationDelegate
{
public:
    virtual ~AAX_IAutomationDelegate() = default;
    virtual AAX_Result TouchParameter (AAX_CParamID identifier) = 0;
    virtual AAX_Result ReleaseParameter (AAX_CParamID identifier) = 0;
    virtual AAX_Result PostSetValueRequest (AAX_CParamID identifier, double normalised) = 0;
};

/** One effect instance's context in the host, shared by all of the instance's
    objects. Implemented by the host; lives as long as the instance. */
class AAX_IController
{
public:
    virtual ~AAX_IController() = default;

    /** The host's sample rate; a failure code when it has none to report. */
    virtual AAX_Result GetSampleRate (AAX_CSampleRate* rate) const = 0;

    /** The stem format of the instance's input; a failure code when it has
        none to report. */
    virtual AAX_Result GetInputStemFormat (AAX_EStemFormat* format) const = 0;

    /** The instance's parameters object; null when it has none. */
    virtual AAX_IEffectParameters* GetEffectParameters() = 0;

    /** The instance's host-processing delegate; null when it has none. */
    virtual AAX_IHostProcessorDelegate* GetHostProcessorDelegate() = 0;

    /** The instance's automation delegate; null when it has none. */
    virtual AAX_IAutomationDelegate* GetAutomationDelegate() = 0;
};

/** The parameters object as the host and the instance's other objects call it. */
class AAX_IEffectParameters
{
public:
    virtual ~AAX_IEffectParameters() = default;

    /** Called once by the host, before anything else but custom data and
        notifications. */
    virtual AAX_Result Initialize (AAX_IController* controller) = 0;
    virtual AAX_Result Uninitialize() = 0;

    /** A notification of the given type, with size bytes of data (which may be
        null, and has no particular alignment). */
    virtual AAX_Result NotificationReceived (AAX_CTypeID type, const void* data, std::uint32_t size) = 0;

    /** The host stores a parameter's value (automation, a control, a restore). */
    virtual AAX_Result UpdateParameterNormalizedValue (AAX_CParamID identifier, double normalised,
                                                       AAX_EUpdateSource source) = 0;

    virtual AAX_Result GetParameterNormalizedValue (AAX_CParamID identifier, double* normalised) const = 0;

    /** The plug-in's own request to change a parameter (from its editor). */
    virtual AAX_Result SetParameterNormalizedValue (AAX_CParamID identifier, double normalised) = 0;
    virtual AAX_Result TouchParameter (AAX_CParamID identifier) = 0;
    virtual AAX_Result ReleaseParameter (AAX_CParamID identifier) = 0;

    /** A block of plug-in data of the given type: up to size bytes copied into
        data (no particular alignment), the count written into *written when
        written is not null. */
    virtual AAX_Result GetCustomData (AAX_CTypeID block, std::uint32_t size, void* data,
                                      std::uint32_t* written) const = 0;

    /** The parameters, for the host to list and show. */
    virtual std::int32_t GetNumberOfParameters() const = 0;
    /** Null outside 0 .. GetNumberOfParameters() - 1. */
    virtual const AAX_IParameter* GetParameter (std::int32_t index) const = 0;
    /** Null for an unknown identifier. */
    virtual const AAX_IParameter* GetParameter (AAX_CParamID identifier) const = 0;
};

/** The base of a plug-in's parameters object: keeps the controller, owns the
    parameters in parameterManager, and answers every entry for them. A
    plug-in adds its parameters in EffectInit. */
class AAX_CEffectParameters : public AAX_IEffectParameters
{
public:
    /** Keeps the controller and runs EffectInit, whose result it returns. */
    AAX_Result Initialize (AAX_IController* controller) override
    {
        if (controller == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        host = controller;
        return EffectInit();
    }

    AAX_Result Uninitialize() override
    {
        host = nullptr;
        return AAX_SUCCESS;
    }

    /** No notification needs the base. */
    AAX_Result NotificationReceived (AAX_CTypeID, const void*, std::uint32_t) override { return AAX_SUCCESS; }

    /** Stores the value in the parameter. */
    AAX_Result UpdateParameterNormalizedValue (AAX_CParamID identifier, double normalised,
                                               AAX_EUpdateSource) override
    {
        auto* parameter = parameterManager.GetParameterByID (identifier);
        if (parameter == nullptr)
            return AAX_ERROR_UNKNOWN_PARAMETER;
        return parameter->SetNormalizedValue (normalised) ? AAX_SUCCESS : AAX_ERROR_INVALID_VALUE;
    }

    AAX_Result GetParameterNormalizedValue (AAX_CParamID identifier, double* normalised) const override
    {
        if (normalised == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        auto* parameter = parameterManager.GetParameterByID (identifier);
        if (parameter == nullptr)
            return AAX_ERROR_UNKNOWN_PARAMETER;
        *normalised = parameter->GetNormalizedValue();
        return AAX_SUCCESS;
    }

    /** Asks the host through its automation delegate; without one (no host
        yet), stores the value as an update of unspecified source. */
    AAX_Result SetParameterNormalizedValue (AAX_CParamID identifier, double normalised) override
    {
        if (parameterManager.GetParameterByID (identifier) == nullptr)
            return AAX_ERROR_UNKNOWN_PARAMETER;
        if (! std::isfinite (normalised))
            return AAX_ERROR_INVALID_VALUE;
        if (auto* automation = automationDelegate())
            return automation->PostSetValueRequest (identifier, std::clamp (normalised, 0.0, 1.0));
        return UpdateParameterNormalizedValue (identifier, normalised, AAX_eUpdateSource_Unspecified);
    }

    AAX_Result TouchParameter (AAX_CParamID identifier) override
    {
        if (parameterManager.GetParameterByID (identifier) == nullptr)
            return AAX_ERROR_UNKNOWN_PARAMETER;
        auto* automation = automationDelegate();
        return automation != nullptr ? automation->TouchParameter (identifier) : AAX_SUCCESS;
    }

    AAX_Result ReleaseParameter (AAX_CParamID identifier) override
    {
        if (parameterManager.GetParameterByID (identifier) == nullptr)
            return AAX_ERROR_UNKNOWN_PARAMETER;
        auto* automation = automationDelegate();
        return automation != nullptr ? automation->ReleaseParameter (identifier) : AAX_SUCCESS;
    }

    /** The base holds no blocks: nothing written, success. */
    AAX_Result GetCustomData (AAX_CTypeID, std::uint32_t, void*, std::uint32_t* written) const override
    {
        if (written != nullptr)
            *written = 0;
        return AAX_SUCCESS;
    }

    std::int32_t GetNumberOfParameters() const override { return parameterManager.NumParameters(); }
    const AAX_IParameter* GetParameter (std::int32_t index) const override
    {
        return parameterManager.GetParameterByIndex (index);
    }
    const AAX_IParameter* GetParameter (AAX_CParamID identifier) const override
    {
        return parameterManager.GetParameterByID (identifier);
    }

    /** Where the plug-in adds its parameters; the base adds none. */
    virtual AAX_Result EffectInit() { return AAX_SUCCESS; }

    /** The host's controller from Initialize; null before it and after
        Uninitialize. */
    AAX_IController* GetController() const { return host; }

protected:
    AAX_CParameterManager parameterManager;

private:
    AAX_IAutomationDelegate* automationDelegate() const
    {
        return host != nullptr ? host->GetAutomationDelegate() : nullptr;
    }

    AAX_IController* host = nullptr;
};
