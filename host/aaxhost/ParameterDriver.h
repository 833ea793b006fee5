#pragma once

// The host's side of one effect instance's parameters object: the controller
// and automation delegate it is initialised with, and the host's own calls on
// it (automation, restores, notifications, custom data). Plays the host's
// parameter and user-interface threads for tests and the host stand-in.

#include "platform/aax/AaxInterface.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::host
{

class ParameterDriver final : public AAX_IController, public AAX_IAutomationDelegate
{
public:
    /** Takes the instance's parameters object (which may be null: every call
        then fails with AAX_ERROR_NULL_ARGUMENT). */
    explicit ParameterDriver (std::unique_ptr<AAX_IEffectParameters> parameters);

    /** Deletes the parameters object, as a host closing the instance does. */
    ~ParameterDriver() override;

    ParameterDriver (const ParameterDriver&) = delete;
    ParameterDriver& operator= (const ParameterDriver&) = delete;

    /** Null when the driver was given none. */
    AAX_IEffectParameters* parameters() const { return effect.get(); }

    /** Initialize with this driver as the controller. */
    AAX_Result initialize();

    /** A host update of a parameter: from a control or automation, or
        restored with saved state. */
    AAX_Result automate (const char* identifier, double normalised);
    AAX_Result restore (const char* identifier, double normalised);

    /** The parameter's normalised value and display text; none when the
        parameter is unknown. */
    std::optional<double> normalised (const char* identifier) const;
    std::optional<std::string> text (const char* identifier) const;

    AAX_Result notify (AAX_CTypeID type, const void* data, std::uint32_t size);

    AAX_Result customData (AAX_CTypeID block, std::uint32_t size, void* data, std::uint32_t* written) const;

    /** The gestures the plug-in made through the automation delegate, one line
        each: "touch <id>", "set <id> <value>", "release <id>". */
    const std::vector<std::string>& gestures() const { return gestureLog; }

    /** What the controller reports; none makes the call fail. */
    void setSampleRate (std::optional<AAX_CSampleRate> rate) { sampleRate = rate; }
    void setInputStemFormat (std::optional<AAX_EStemFormat> format) { stemFormat = format; }
    void setHostProcessorDelegate (AAX_IHostProcessorDelegate* delegate) { processorDelegate = delegate; }

    // AAX_IController
    AAX_Result GetSampleRate (AAX_CSampleRate* rate) const override;
    AAX_Result GetInputStemFormat (AAX_EStemFormat* format) const override;
    AAX_IEffectParameters* GetEffectParameters() override { return effect.get(); }
    AAX_IHostProcessorDelegate* GetHostProcessorDelegate() override { return processorDelegate; }
    AAX_IAutomationDelegate* GetAutomationDelegate() override { return this; }

    // AAX_IAutomationDelegate: a set request is answered at once with an
    // update from a control.
    AAX_Result TouchParameter (AAX_CParamID identifier) override;
    AAX_Result ReleaseParameter (AAX_CParamID identifier) override;
    AAX_Result PostSetValueRequest (AAX_CParamID identifier, double normalised) override;

private:
    std::unique_ptr<AAX_IEffectParameters> effect;
    std::optional<AAX_CSampleRate> sampleRate;
    std::optional<AAX_EStemFormat> stemFormat;
    AAX_IHostProcessorDelegate* processorDelegate = nullptr;
    std::vector<std::string> gestureLog;
};

} // namespace kvr::host
