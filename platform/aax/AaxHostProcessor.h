#pragma once

// The object a host creates for an effect's offline (AudioSuite) passes: an
// analysis pass (PreAnalyze, AnalyzeAudio per block, PostAnalyze) and a render
// or preview pass (PreRender, RenderAudio per block, PostRender) over a source
// range of the host's timeline.
//
// The host creates it through the effect's host-processor factory, calls
// Initialize once with its controller, announces each pass's source range
// with InitOutputBounds and each block's position with SetLocation, and
// deletes it when the instance closes. The calls of one pass come from one
// host thread; analysis and render passes may use different threads.

#include "platform/aax/AaxEffectParameters.h"

#include <string>

/** What a host processor may ask of the host. Implemented by the host. */
class AAX_IHostProcessorDelegate
{
public:
    virtual ~AAX_IHostProcessorDelegate() = default;

    /** Asks the host to run an analysis pass over the current selection. */
    virtual AAX_Result ForceAnalyze() = 0;

    /** Up to *ioNumSamples samples of the source's channels from location into
        audio (numChannels pointers); *ioNumSamples becomes the count given. */
    virtual AAX_Result GetAudio (float* const audio[], std::int32_t numChannels, std::int64_t location,
                                 std::int32_t* ioNumSamples) = 0;
};

/** The host processor as the host calls it. */
class AAX_IHostProcessor
{
public:
    virtual ~AAX_IHostProcessor() = default;

    virtual AAX_Result Initialize (AAX_IController* controller) = 0;
    virtual AAX_Result Uninitialize() = 0;

    /** The pass's source range [srcStart, srcEnd) in samples; the processor
        answers the output range it will write. */
    virtual AAX_Result InitOutputBounds (std::int64_t srcStart, std::int64_t srcEnd, std::int64_t* dstStart,
                                         std::int64_t* dstEnd) = 0;

    /** The timeline position of the next block. */
    virtual AAX_Result SetLocation (std::int64_t location) = 0;

    virtual AAX_Result RenderAudio (const float* const inputs[], std::int32_t numInputs, float* const outputs[],
                                    std::int32_t numOutputs, std::int32_t* ioWindowSize) = 0;
    virtual AAX_Result PreRender (std::int32_t numInputs, std::int32_t numOutputs, std::int32_t windowSize) = 0;
    virtual AAX_Result PostRender() = 0;

    virtual AAX_Result AnalyzeAudio (const float* const inputs[], std::int32_t numChannels,
                                     std::int32_t* ioWindowSize) = 0;
    virtual AAX_Result PreAnalyze (std::int32_t numChannels, std::int32_t windowSize) = 0;
    virtual AAX_Result PostAnalyze() = 0;

    /** Text the host appends to the names of rendered clips, at most maxLength
        characters; empty for none. */
    virtual AAX_Result GetClipNameSuffix (std::int32_t maxLength, std::string* suffix) const = 0;

    /** How many side-chain inputs the processor reads. */
    virtual std::int32_t GetSideChainInputNum() const = 0;
};

/** The base of a plug-in's host processor: keeps the controller, the
    host-processing delegate and the parameters object from Initialize, the
    source range and the location. A plug-in overrides the pass entries it
    uses; the base's other passes do nothing and succeed. RenderAudio is left
    to the plug-in: only it knows what its outputs hold. */
class AAX_CHostProcessor : public AAX_IHostProcessor
{
public:
    AAX_Result Initialize (AAX_IController* controller) override
    {
        if (controller == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        host = controller;
        delegate = controller->GetHostProcessorDelegate();
        parameters = controller->GetEffectParameters();
        return AAX_SUCCESS;
    }

    AAX_Result Uninitialize() override
    {
        host = nullptr;
        delegate = nullptr;
        parameters = nullptr;
        return AAX_SUCCESS;
    }

    /** Keeps the source range and answers the output range
        TranslateOutputBounds gives. */
    AAX_Result InitOutputBounds (std::int64_t start, std::int64_t end, std::int64_t* dstStart,
                                 std::int64_t* dstEnd) override
    {
        if (dstStart == nullptr || dstEnd == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        srcStart = start;
        srcEnd = end;
        return TranslateOutputBounds (start, end, *dstStart, *dstEnd);
    }

    AAX_Result SetLocation (std::int64_t position) override
    {
        location = position;
        return AAX_SUCCESS;
    }

    AAX_Result PreRender (std::int32_t, std::int32_t, std::int32_t) override { return AAX_SUCCESS; }
    AAX_Result PostRender() override { return AAX_SUCCESS; }

    AAX_Result AnalyzeAudio (const float* const[], std::int32_t, std::int32_t*) override { return AAX_SUCCESS; }
    AAX_Result PreAnalyze (std::int32_t, std::int32_t) override { return AAX_SUCCESS; }
    AAX_Result PostAnalyze() override { return AAX_SUCCESS; }

    AAX_Result GetClipNameSuffix (std::int32_t, std::string* suffix) const override
    {
        if (suffix == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        suffix->clear();
        return AAX_SUCCESS;
    }

    std::int32_t GetSideChainInputNum() const override { return 0; }

    /** The output range of a source range: the same range. */
    virtual AAX_Result TranslateOutputBounds (std::int64_t start, std::int64_t end, std::int64_t& dstStart,
                                              std::int64_t& dstEnd)
    {
        dstStart = start;
        dstEnd = end;
        return AAX_SUCCESS;
    }

    /** Audio of the source from the host (through the delegate). */
    virtual AAX_Result GetAudio (float* const audio[], std::int32_t numChannels, std::int64_t position,
                                 std::int32_t* ioNumSamples)
    {
        if (delegate == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        return delegate->GetAudio (audio, numChannels, position, ioNumSamples);
    }

    /** What Initialize kept; null before it and after Uninitialize. */
    AAX_IController* GetController() const { return host; }
    AAX_IHostProcessorDelegate* GetHostProcessorDelegate() const { return delegate; }
    AAX_IEffectParameters* GetEffectParameters() const { return parameters; }

    /** The current pass's source range and the current block's location
        (0 until the host sets them). */
    std::int64_t GetSrcStart() const { return srcStart; }
    std::int64_t GetSrcEnd() const { return srcEnd; }
    std::int64_t GetLocation() const { return location; }

private:
    AAX_IController* host = nullptr;
    AAX_IHostProcessorDelegate* delegate = nullptr;
    AAX_IEffectParameters* parameters = nullptr;
    std::int64_t srcStart = 0;
    std::int64_t srcEnd = 0;
    std::int64_t location = 0;
};
