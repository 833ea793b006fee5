#pragma once

// A plug-in instance with its host processor, driven in-process as a host
// drives it: the parameters object through the host side's driver (which is
// the controller), the processor made by its factory and initialised with
// that controller, passes run by calling the entries. A comparison made by
// hand stands in the session, so that every rendered sample is known.

#include "aax/KVR_HostProcessor.h"
#include "engine/compare/DiffMap.h"
#include "tests/aax/PluginFixture.h"
#include "tests/session/SessionAccess.h"
#include "tests/support/TestMaterial.h"
#include "ui/link/ProToolsLink.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kvr::test
{

/** Channels of samples, and the pointer arrays a host hands over. */
struct Audio
{
    std::vector<std::vector<float>> channels;

    Audio (int numChannels, int numSamples) : channels (size_t (numChannels), std::vector<float> (size_t (numSamples))) {}

    static Audio of (const juce::AudioBuffer<float>& buffer)
    {
        Audio audio (buffer.getNumChannels(), buffer.getNumSamples());
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            std::copy_n (buffer.getReadPointer (c), buffer.getNumSamples(), audio.channels[size_t (c)].begin());
        return audio;
    }

    int numChannels() const { return int (channels.size()); }
    int numSamples() const { return channels.empty() ? 0 : int (channels[0].size()); }

    /** Pointers to the samples from position on. */
    std::vector<float*> at (int position)
    {
        std::vector<float*> pointers;
        for (auto& channel : channels)
            pointers.push_back (channel.data() + position);
        return pointers;
    }
};

/** A host-processing delegate that counts the passes asked of it. */
struct CountingDelegate final : AAX_IHostProcessorDelegate
{
    AAX_Result ForceAnalyze() override
    {
        ++requests;
        return AAX_SUCCESS;
    }
    AAX_Result GetAudio (float* const[], std::int32_t, std::int64_t, std::int32_t* ioNumSamples) override
    {
        *ioNumSamples = 0;
        return AAX_SUCCESS;
    }
    int requests = 0;
};

class ProcessorTest : public PluginTest
{
protected:
    static constexpr int bLength = 4096;

    ProcessorTest()
    {
        params.setSampleRate (48000.0f);
        params.setHostProcessorDelegate (&delegate);
        EXPECT_EQ (processor->Initialize (&params), AAX_SUCCESS);
    }

    KVR_HostProcessor& kvrProcessor() { return static_cast<KVR_HostProcessor&> (*processor); }

    /** Capture B, and A rendered onto it, stereo, seeded. */
    static juce::AudioBuffer<float> bMaterial() { return makeMusic (bLength, 2, 48000.0, 11); }
    static juce::AudioBuffer<float> aOnBMaterial() { return makeMusic (bLength, 2, 48000.0, 12); }

    /** Publishes a comparison whose A on B's timeline is aOnBMaterial, with B
        bMaterial and the given level of B against A. */
    std::shared_ptr<const Comparison> publishComparison (float levelDb = -3.0f)
    {
        auto made = std::make_shared<Comparison>();
        made->b = makeCapture (bMaterial());
        made->a = makeCapture (aOnBMaterial());
        made->alignment = std::make_shared<Alignment>();
        made->diffMap = std::make_shared<DiffMap>();
        made->diffMap->levelDb = levelDb;
        made->aOnB = std::make_shared<juce::AudioBuffer<float>> (aOnBMaterial());
        const std::lock_guard<std::mutex> hold (session.mutex);
        SessionTestAccess::comparisonResult (session) = made;
        return made;
    }

    /** One render pass over input, in blocks of window samples, with outputs
        of their own; the source range is [0, range). */
    Audio render (Audio& input, int numOutputs, int64_t range, int window, const std::function<void (int)>& beforeBlock = {})
    {
        Audio output (numOutputs, input.numSamples());
        int64_t start = 0, end = 0;
        processor->InitOutputBounds (0, range, &start, &end);
        EXPECT_EQ (processor->PreRender (input.numChannels(), numOutputs, window), AAX_SUCCESS);
        for (int position = 0, block = 0; position < input.numSamples(); position += window, ++block)
        {
            if (beforeBlock)
                beforeBlock (block);
            auto in = input.at (position);
            auto out = output.at (position);
            std::int32_t n = std::min (window, input.numSamples() - position);
            processor->SetLocation (position);
            EXPECT_EQ (processor->RenderAudio (in.data(), input.numChannels(), out.data(), numOutputs, &n), AAX_SUCCESS);
        }
        EXPECT_EQ (processor->PostRender(), AAX_SUCCESS);
        return output;
    }

    /** The log's lines that contain part. */
    static juce::StringArray logLines (const juce::String& part)
    {
        juce::StringArray lines, matching;
        lines.addLines (ProToolsLink::logFile().loadFileAsString());
        for (const auto& line : lines)
            if (line.contains (part))
                matching.add (line);
        return matching;
    }

    CountingDelegate delegate;
    host::ParameterDriver& params = open();
    Session& session = *sessionOf (params);
    std::unique_ptr<AAX_IHostProcessor> processor { KVR_HostProcessor::Create() };
};

} // namespace kvr::test
