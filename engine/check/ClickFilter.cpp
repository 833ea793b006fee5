// Which flags of the single-clip check the user sees.

#include "engine/check/ClickDetect.h"

namespace kvr
{

std::optional<std::vector<Click>> filterClicks (const std::vector<Click>& flags, const ClickSettings& settings)
{
    // Splice candidates are the uncertain part of the check: from a
    // sensitivity of 0.25 they show when their jump and score reach limits
    // that fall linearly to -60 dB and 14 dB (every candidate) at 1.
    const float s = settings.sensitivity;
    const float minJumpDb = -40.0f * s - 20.0f;
    const float minScoreDb = s * -22.0f + 36.0f;

    std::vector<Click> shown;
    try
    {
        for (const auto& f : flags)
        {
            bool keep = true;
            if (f.kind == Click::Kind::Click && ! f.definite)
                keep = s >= 0.25f && f.jumpDb >= minJumpDb && f.scoreDb >= minScoreDb;
            else if (f.kind == Click::Kind::TruePeak)
                keep = f.levelDb > settings.truePeakCeilingDb;
            if (keep)
                shown.push_back (f);
        }
    }
    catch (...)
    {
        return std::nullopt;   // out of memory
    }
    return shown;
}

} // namespace kvr
