#include "host/material/DemoPair.h"

#include <algorithm>
#include <cmath>

namespace kvr::material
{
namespace
{
    constexpr double joinSeconds = 0.005;    // crossfade of every edit
    constexpr double rampSeconds = 0.05;     // the boost fades in and out over this
    constexpr double settleSeconds = 0.1;    // the filter runs this long before it is heard

    /** A stretch of B read from a buffer: B position p plays source[p + offset]. */
    struct Segment
    {
        int64_t bStart, bEnd;
        const juce::AudioBuffer<float>* source;
        int64_t offset;

        float at (int channel, int64_t p) const
        {
            const int64_t i = p + offset;
            return i >= 0 && i < source->getNumSamples() ? source->getSample (channel, int (i)) : 0.0f;
        }
    };

    /** RBJ's peaking equaliser, one channel at a time. */
    struct Peaking
    {
        Peaking (double hz, double db, double q, double rate)
        {
            const double gain = std::pow (10.0, db / 40.0);
            const double w0 = 2.0 * M_PI * hz / rate;
            const double alpha = std::sin (w0) / (2.0 * q);
            const double a0 = 1.0 + alpha / gain;
            b0 = (1.0 + alpha * gain) / a0;
            b1 = -2.0 * std::cos (w0) / a0;
            b2 = (1.0 - alpha * gain) / a0;
            a1 = b1;
            a2 = (1.0 - alpha / gain) / a0;
        }

        double process (double x)
        {
            const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            return y;
        }

        double b0, b1, b2, a1, a2;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };

    juce::AudioBuffer<float> assemble (const std::vector<Segment>& segments, int channels, int64_t length,
                                       int64_t join)
    {
        juce::AudioBuffer<float> b (channels, int (length));
        for (size_t s = 0; s < segments.size(); ++s)
            for (int c = 0; c < channels; ++c)
                for (int64_t p = segments[s].bStart; p < segments[s].bEnd; ++p)
                    b.setSample (c, int (p), segments[s].at (c, p));

        // Each join: the segment before played on past it and the one after
        // played from before it, faded into each other.
        for (size_t s = 1; s < segments.size(); ++s)
        {
            const auto& before = segments[s - 1];
            const auto& after = segments[s];
            const int64_t at = after.bStart;
            for (int64_t p = std::max<int64_t> (at - join, 0); p < std::min (at + join, length); ++p)
            {
                const float w = float (p - (at - join)) / float (2 * join);
                for (int c = 0; c < channels; ++c)
                    b.setSample (c, int (p), (1.0f - w) * before.at (c, p) + w * after.at (c, p));
            }
        }
        return b;
    }

    // The boost fades in after its start and out before its end, so that
    // all of it lies inside [boostFrom, boostTo).
    void boost (juce::AudioBuffer<float>& b, const DemoPlan& plan)
    {
        const double rate = plan.sampleRate;
        const auto from = int64_t (plan.boostFrom * rate), to = std::min<int64_t> (int64_t (plan.boostTo * rate), b.getNumSamples());
        const auto ramp = int64_t (rampSeconds * rate);
        const auto first = std::max<int64_t> (from - int64_t (settleSeconds * rate), 0);
        for (int c = 0; c < b.getNumChannels(); ++c)
        {
            Peaking filter (plan.boostHz, plan.boostDb, 1.0, rate);
            float* samples = b.getWritePointer (c);
            for (int64_t p = first; p < to; ++p)
            {
                const double dry = samples[p];
                const double wet = filter.process (dry);
                const double w = std::clamp (std::min (double (p - from), double (to - p)) / double (ramp), 0.0, 1.0);
                samples[p] = float (dry + w * (wet - dry));
            }
        }
    }
} // namespace

DemoPair makeDemoPair (const DemoPlan& plan)
{
    const double rate = plan.sampleRate;
    const auto samples = [rate] (double seconds) { return int64_t (std::llround (seconds * rate)); };
    const auto aLength = samples (plan.aSeconds);
    const auto cutAt = samples (plan.cutAt), cut = samples (plan.cutSeconds);
    const auto insertAt = samples (plan.insertAt), inserted = samples (plan.insertSeconds);
    const auto join = samples (joinSeconds);
    const auto bLength = aLength - cut + inserted;

    DemoPair pair;
    pair.sampleRate = rate;
    pair.a = makeMusic (aLength, plan.channels, rate, plan.seed);
    // The new material, with room for the fades on both sides.
    const auto fresh = makeMusic (inserted + 2 * join, plan.channels, rate, plan.seed + 1000);

    const std::vector<Segment> segments = {
        { 0, cutAt, &pair.a, 0 },
        { cutAt, insertAt, &pair.a, cut },
        { insertAt, insertAt + inserted, &fresh, join - insertAt },
        { insertAt + inserted, bLength, &pair.a, cut - inserted },
    };
    pair.b = assemble (segments, plan.channels, bLength, join);
    boost (pair.b, plan);

    // The click: one sample knocked towards the other side of zero.
    const auto clickAt = samples (plan.clickAt);
    const float original = pair.b.getSample (0, int (clickAt));
    pair.b.setSample (0, int (clickAt), original + (original > 0.0f ? -plan.clickSize : plan.clickSize));

    const auto boostFrom = samples (plan.boostFrom), boostTo = samples (plan.boostTo);
    pair.planted = {
        { PlantedChange::Kind::removed, cutAt, cutAt, cutAt, cutAt + cut },
        { PlantedChange::Kind::bandBoost, boostFrom, boostTo, boostFrom + cut, boostTo + cut },
        { PlantedChange::Kind::newInB, insertAt, insertAt + inserted, 0, 0 },
        { PlantedChange::Kind::click, clickAt, clickAt + 1, clickAt + cut - inserted, clickAt + cut - inserted + 1 },
    };
    return pair;
}

} // namespace kvr::material
