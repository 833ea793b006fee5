/*
 * Exercises the AAX_CHostProcessor base through a processor that renders nothing and a delegate
 * that only counts analysis requests and records the last GetAudio location. Initialize with a
 * ParameterDriver as controller makes that controller, its host delegate and its effect parameters
 * reachable through the kvr::aax helpers, and Uninitialize clears them. The base keeps the source
 * range and location it is given. A second test checks that the driver reports sample rate and
 * stem format only once they have been set.
 */
#include "aax/AaxPlatform.h"
#include "host/aaxhost/ParameterDriver.h"

#include <gtest/gtest.h>

namespace
{
// The least a processor must add to the base.
struct SilentProcessor final : AAX_CHostProcessor
{
    AAX_Result RenderAudio (const float* const[], std::int32_t, float* const[], std::int32_t, std::int32_t*) override
    {
        return AAX_SUCCESS;
    }
};

// Records rather than acts: GetAudio returns zero samples and keeps the location, so the test can
// see what the base forwarded.
struct QueuedAnalysis final : AAX_IHostProcessorDelegate
{
    AAX_Result ForceAnalyze() override
    {
        ++requests;
        return AAX_SUCCESS;
    }
    AAX_Result GetAudio (float* const[], std::int32_t, std::int64_t location, std::int32_t* ioNumSamples) override
    {
        lastLocation = location;
        *ioNumSamples = 0;
        return AAX_SUCCESS;
    }
    int requests = 0;
    std::int64_t lastLocation = -1;
};

TEST (HostProcessorBase, ReachesTheInstanceThroughTheControllerAndKeepsRangeAndLocation)
{
    kvr::host::ParameterDriver host (nullptr);
    QueuedAnalysis delegate;
    host.setHostProcessorDelegate (&delegate);
    SilentProcessor processor;

    EXPECT_EQ (processor.Initialize (nullptr), AAX_ERROR_NULL_ARGUMENT);
    EXPECT_EQ (kvr::aax::controller (processor), nullptr);
    std::int32_t n = 64;
    // Before Initialize there is no delegate to forward to, so GetAudio fails.
    EXPECT_NE (processor.GetAudio (nullptr, 0, 0, &n), AAX_SUCCESS);   // no delegate yet

    ASSERT_EQ (processor.Initialize (&host), AAX_SUCCESS);
    EXPECT_EQ (kvr::aax::controller (processor), &host);
    EXPECT_EQ (kvr::aax::hostDelegate (processor), &delegate);
    EXPECT_EQ (kvr::aax::effectParameters (processor), host.parameters());
    EXPECT_EQ (kvr::aax::hostDelegate (processor)->ForceAnalyze(), AAX_SUCCESS);
    EXPECT_EQ (delegate.requests, 1);
    EXPECT_EQ (processor.GetAudio (nullptr, 0, 77, &n), AAX_SUCCESS);
    EXPECT_EQ (delegate.lastLocation, 77);

    std::int64_t dstStart = 0, dstEnd = 0;
    // The output range is the source range unchanged, and the base keeps it for sourceStart and
    // sourceEnd.
    EXPECT_EQ (processor.InitOutputBounds (1000, 49000, &dstStart, &dstEnd), AAX_SUCCESS);
    EXPECT_EQ (dstStart, 1000);
    EXPECT_EQ (dstEnd, 49000);
    // A null output pointer is refused, and the bounds from the earlier call stay as they were.
    EXPECT_EQ (processor.InitOutputBounds (0, 10, nullptr, &dstEnd), AAX_ERROR_NULL_ARGUMENT);
    EXPECT_EQ (kvr::aax::sourceStart (processor), 1000);
    EXPECT_EQ (kvr::aax::sourceEnd (processor), 49000);
    EXPECT_EQ (processor.SetLocation (4096), AAX_SUCCESS);
    EXPECT_EQ (kvr::aax::location (processor), 4096);

    // Starts non-empty so the check shows that GetClipNameSuffix clears it.
    std::string suffix = "x";
    EXPECT_EQ (processor.GetClipNameSuffix (32, &suffix), AAX_SUCCESS);
    EXPECT_EQ (suffix, "");
    EXPECT_EQ (processor.GetSideChainInputNum(), 0);

    EXPECT_EQ (processor.Uninitialize(), AAX_SUCCESS);
    EXPECT_EQ (kvr::aax::controller (processor), nullptr);
    EXPECT_EQ (kvr::aax::hostDelegate (processor), nullptr);
}

TEST (HostProcessorBase, ControllerReportsOnlyWhatTheHostHas)
{
    kvr::host::ParameterDriver host (nullptr);
    AAX_CSampleRate rate = 0;
    AAX_EStemFormat format = 0;
    // Before the setters run, both getters fail instead of reporting a default.
    EXPECT_NE (host.GetSampleRate (&rate), AAX_SUCCESS);
    EXPECT_NE (host.GetInputStemFormat (&format), AAX_SUCCESS);
    host.setSampleRate (44100.0f);
    host.setInputStemFormat (0x00020002u);
    EXPECT_EQ (host.GetSampleRate (&rate), AAX_SUCCESS);
    EXPECT_EQ (rate, 44100.0f);
    EXPECT_EQ (host.GetInputStemFormat (&format), AAX_SUCCESS);
    EXPECT_EQ (format, 0x00020002u);
}

} // namespace
