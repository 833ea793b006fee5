/*
 * Implements the host side of one effect's parameters object. The driver owns the object, passes
 * itself to Initialize as the controller, and forwards the host's own calls to it. Each forwarding
 * call returns AAX_ERROR_NULL_ARGUMENT when no object was given. As controller it answers sample
 * rate and stem format from values set beforehand, and fails while they are unset. As automation
 * delegate it logs each touch, set and release as a text line, and turns a set request straight
 * into an automate call.
 */
#include "host/aaxhost/ParameterDriver.h"

#include <sstream>

namespace kvr::host
{
namespace
{
    std::string idText (AAX_CParamID identifier)
    {
        // A null identifier is logged as "(null)" rather than dereferenced.
        return identifier != nullptr ? std::string (identifier) : std::string ("(null)");
    }
} // namespace

ParameterDriver::ParameterDriver (std::unique_ptr<AAX_IEffectParameters> parameters)
    : effect (std::move (parameters))
{
}

ParameterDriver::~ParameterDriver()
{
    effect.reset();   // before the controller it may still call goes
}

AAX_Result ParameterDriver::initialize()
{
    return effect != nullptr ? effect->Initialize (this) : AAX_ERROR_NULL_ARGUMENT;
}

AAX_Result ParameterDriver::automate (const char* identifier, double value)
{
    // The update source tells the plug-in a live control change (Parameter) apart from a restore
    // of saved state (Chunk).
    return effect != nullptr ? effect->UpdateParameterNormalizedValue (identifier, value, AAX_eUpdateSource_Parameter)
                             : AAX_ERROR_NULL_ARGUMENT;
}

AAX_Result ParameterDriver::restore (const char* identifier, double value)
{
    return effect != nullptr ? effect->UpdateParameterNormalizedValue (identifier, value, AAX_eUpdateSource_Chunk)
                             : AAX_ERROR_NULL_ARGUMENT;
}

std::optional<double> ParameterDriver::normalised (const char* identifier) const
{
    double value = 0.0;
    // The value is returned only when the get call reports AAX_SUCCESS.
    if (effect == nullptr || effect->GetParameterNormalizedValue (identifier, &value) != AAX_SUCCESS)
        return std::nullopt;
    return value;
}

std::optional<std::string> ParameterDriver::text (const char* identifier) const
{
    const auto* parameter = effect != nullptr ? effect->GetParameter (identifier) : nullptr;
    std::string shown;
    // An unknown parameter, or a GetValueString that returns false, both give none.
    if (parameter == nullptr || ! parameter->GetValueString (&shown))
        return std::nullopt;
    return shown;
}

AAX_Result ParameterDriver::notify (AAX_CTypeID type, const void* data, std::uint32_t size)
{
    return effect != nullptr ? effect->NotificationReceived (type, data, size) : AAX_ERROR_NULL_ARGUMENT;
}

AAX_Result ParameterDriver::customData (AAX_CTypeID block, std::uint32_t size, void* data,
                                        std::uint32_t* written) const
{
    return effect != nullptr ? effect->GetCustomData (block, size, data, written) : AAX_ERROR_NULL_ARGUMENT;
}

AAX_Result ParameterDriver::GetSampleRate (AAX_CSampleRate* rate) const
{
    if (rate == nullptr || ! sampleRate)
        return AAX_ERROR_NULL_ARGUMENT;
    *rate = *sampleRate;
    return AAX_SUCCESS;
}

AAX_Result ParameterDriver::GetInputStemFormat (AAX_EStemFormat* format) const
{
    if (format == nullptr || ! stemFormat)
        return AAX_ERROR_NULL_ARGUMENT;
    *format = *stemFormat;
    return AAX_SUCCESS;
}

AAX_Result ParameterDriver::TouchParameter (AAX_CParamID identifier)
{
    gestureLog.push_back ("touch " + idText (identifier));
    return AAX_SUCCESS;
}

AAX_Result ParameterDriver::ReleaseParameter (AAX_CParamID identifier)
{
    gestureLog.push_back ("release " + idText (identifier));
    return AAX_SUCCESS;
}

AAX_Result ParameterDriver::PostSetValueRequest (AAX_CParamID identifier, double value)
{
    std::ostringstream line;
    // The stream's default precision keeps six significant digits, so 0.1234567 is logged as
    // 0.123457.
    line << "set " << idText (identifier) << " " << value;
    gestureLog.push_back (line.str());
    // The set is logged even if the update fails, and automate's result goes back to the plug-in.
    return automate (identifier, value);
}

} // namespace kvr::host
