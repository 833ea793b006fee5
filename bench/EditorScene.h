#pragma once

// The scene the editor's benchmarks show: ten minutes of stereo at 48 kHz
// compared for real, with 2,000 change regions and 5,000 flags (2,500 on
// each capture), put into a session as its workers would publish them.
// Built once per process (the alignment and the spectrograms take seconds)
// and shared: everything in it is const.

#include "engine/compare/Comparison.h"
#include "engine/overview/Spectrogram.h"
#include "session/Session.h"

#include <memory>
#include <vector>

namespace kvr::bench
{

struct EditorScene
{
    static constexpr double rate = 48000.0;
    static constexpr int seconds = 600;
    static constexpr int regionCount = 2000;
    static constexpr int flagsPerCapture = 2500;

    std::shared_ptr<const Comparison> comparison;
    std::shared_ptr<const std::vector<ChangeRegion>> regions;
    std::shared_ptr<const std::vector<Click>> flags[2];
    std::shared_ptr<const Spectrogram> spectrograms[2];

    /** The one scene of the process, made on first use. */
    static const EditorScene& get();

    /** Puts both captures, their spectrograms and flags, the comparison and
        its regions into the session, without a change message. */
    void fill (Session& session) const;
};

} // namespace kvr::bench
