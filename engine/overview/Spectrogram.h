#pragma once

// Levels of a capture on a fixed time grid and 1/24-octave bands from 25 Hz
// up to 20 kHz (or 96 % of Nyquist, whichever is lower), from three window
// lengths crossfaded over an octave at each seam: sharp in time at the top,
// sharp in frequency at the bottom.

#include "engine/capture/CapturedAudio.h"
#include "engine/toolkit/Workers.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kvr
{

/** Frame t describes the stretch centred on sample t·hop; the level of band b
    in frame t is magnitudes[t·bands + b], in dB with a floor of -200. A
    full-scale sine reads about 0 dB in the band that holds it. */
struct Spectrogram
{
    double sampleRate = 48000.0;
    int hop = 512;
    int frames = 0;
    int bands = 0;
    std::vector<float> bandLow;      // lower edge of each band in Hz, ascending
    std::vector<float> bandHigh;     // upper edge of each band in Hz
    std::vector<float> magnitudes;   // frames × bands, frame-major
};

/** The time grid of a capture: the base window (the short resolution's length;
    the others are twice and four times it), the hop and the frame count. The
    hop grows with the length so that there are never more than 240,000
    frames. */
struct SpectrogramGrid
{
    int window = 256;
    int hop = 32;
    int frames = 1;
};

SpectrogramGrid spectrogramGrid (double sampleRate, int64_t numSamples);

/** The shares (short, middle, long window) of a band centred at centreHz: the
    long window alone below 200 Hz, the middle alone from 400 to 800 Hz, the
    short alone from 1600 Hz, crossfaded in log frequency between. They add up
    to 1. */
std::array<float, 3> spectrogramBandWeights (double centreHz);

/** The spectrogram of one channel (channel >= 0, limited to the last one) or of
    the mean of all channels (channel < 0). Spreads its frames over
    workerCount() workers that run at the calling thread's priority class;
    worker 0, on the calling thread, reports progress every 1024 of its frames.

    A null pointer means the callback asked to stop, or memory ran out; nothing
    partial is ever returned. A capture of 0 samples gives one frame, every band
    at -200 dB. */
std::shared_ptr<Spectrogram> analyseSpectrogram (const CapturedAudio& capture, const ProgressFn& progress,
                                                 int channel);

} // namespace kvr
