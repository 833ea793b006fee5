#include "session/Session.h"

namespace kvr
{

Session::~Session()
{
}

void Session::startClickScan (Slot, std::shared_ptr<const CapturedAudio>)
{
}

void Session::startComparison()
{
}

std::shared_ptr<const Spectrogram> Session::channelSpectrogram (Slot, int)
{
    return nullptr;
}

void Session::refilterClicks()
{
}

void Session::recomputeRegions()
{
}

void Session::waitForAnalysis()
{
}

int64_t Session::previewOffsetFor (const std::shared_ptr<const CapturedAudio>&, const float* const*, int, int,
                                   int64_t)
{
    return INT64_MIN;
}

} // namespace kvr
