#include "engine/compare/Comparison.h"

#include "engine/alignment/AlignedReader.h"
#include "engine/toolkit/DiagLog.h"
#include "engine/toolkit/Headroom.h"
#include "engine/compare/DiffMap.h"
#include "engine/compare/DynamicsMatch.h"
#include "engine/compare/EditTrack.h"
#include "engine/compare/LevelToneDynamics.h"
#include "engine/compare/PitchTrack.h"
#include "engine/capture/Scratch.h"
#include "engine/capture/ScratchBuffer.h"
#include "engine/compare/TimingTrack.h"
#include "engine/compare/ToneMatch.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvr
{
namespace
{
    constexpr int64_t renderBlock = 65536;
    constexpr int renderReportEvery = 32;     // blocks of worker 0

    // Where compare's own fractions stand between and around its stages.
    constexpr float renderEnd = 0.1f;
    constexpr float tiles1End = 0.5f;
    constexpr float toneAt = 0.55f;
    constexpr float afterTone = 0.6f;
    constexpr float dynamicsAt = 0.65f;
    constexpr float afterDynamics = 0.7f;
    constexpr float tracksAt = 0.99f;

    /** The caller's callback as every stage of compare sees it. Fractions pass
        through kvr::monotonic: the tracks' fixed 0.99 comes after the second
        tile pass may have reached 1.0, and the shown progress must not step
        back. A false answer is remembered, so that a stage that comes back
        empty without one is known to have run out of memory. */
    class Progress
    {
    public:
        explicit Progress (const ProgressFn& callerToUse)
            : caller (callerToUse), steady (caller ? monotonic (caller) : ProgressFn {})
        {
        }

        /** Reports x; false when the caller asked to stop. */
        bool poll (float x)
        {
            if (! caller)
                return true;
            if (steady (x))
                return true;
            stopAsked = true;
            return false;
        }

        /** For a stage: its fraction f becomes lo + (hi - lo)·f. */
        ProgressFn mapped (float lo, float hi) { return caller ? rangeMap (asFn(), lo, hi) : ProgressFn {}; }

        /** For a stage whose reports are only stop checks: each reports x. */
        ProgressFn fixed (float x) { return caller ? fixedPoll (asFn(), x) : ProgressFn {}; }

        ProgressFn asFn()
        {
            if (! caller)
                return {};
            return [this] (float x) { return poll (x); };
        }

        bool stopped() const noexcept { return stopAsked; }

    private:
        const ProgressFn& caller;
        ProgressFn steady;
        bool stopAsked = false;
    };

    /** "compare: <stage> at <ms> ms" through the log hook, when it is set. */
    class StageMarks
    {
    public:
        StageMarks() : start (juce::Time::getMillisecondCounterHiRes()) {}

        void operator() (const char* stage) const
        {
            if (diagLog)
                diagLog ("compare: " + juce::String (stage) + " at "
                         + juce::String ((juce::int64) (juce::Time::getMillisecondCounterHiRes() - start)) + " ms");
        }

    private:
        double start;
    };

    void logOutOfMemory (const char* stage)
    {
        if (diagLog)
            diagLog ("compare: out of memory in " + juce::String (stage));
    }

    /** A-on-B inside the cache files: the buffer's deleter holds the files, so
        that whoever keeps the buffer keeps what its channels point into. The
        buffer goes first, the files with the deleter after it. */
    std::shared_ptr<juce::AudioBuffer<float>> referTo (const std::shared_ptr<ScratchBuffer>& files, int64_t length)
    {
        auto buffer = std::make_unique<juce::AudioBuffer<float>>();
        files->refer (*buffer, length);
        return { buffer.release(), [files] (juce::AudioBuffer<float>* p) { delete p; } };
    }

    /** B's channels (at least 1) by B's length, in cache files when B itself
        lives in them or when it would pass the memory budget, else (and when
        the files cannot be made) in memory, uncleared: the render writes every
        sample. Throws std::bad_alloc when memory cannot be had either. */
    void makeAOnB (const CapturedAudio& b, int channels, int64_t length, std::shared_ptr<ScratchBuffer>& scratch,
                   std::shared_ptr<juce::AudioBuffer<float>>& aOnB)
    {
        if (b.scratch != nullptr || int64_t (channels) * length > Scratch::ramBudgetFloats())
        {
            juce::String ignored;   // the comparison has no user-facing errors: memory is the fallback
            if (auto files = ScratchBuffer::create (channels, length, ignored))
            {
                scratch = std::move (files);
                aOnB = referTo (scratch, length);
                return;
            }
        }
        aOnB = std::make_shared<juce::AudioBuffer<float>> (channels, int (length));
    }

    /** Renders A onto B's timeline (B's length) in blocks dealt round robin
        over the workers, and takes the peak of B and of A-on-B while each
        block is at hand. False when stopped or when a worker ran out of memory. */
    bool render (const AlignedReader& reader, const juce::AudioBuffer<float>& b, juce::AudioBuffer<float>& aOnB,
                 Progress& progress, float& peak)
    {
        const int channels = aOnB.getNumChannels();
        const int64_t length = aOnB.getNumSamples();
        std::vector<float*> out;
        for (int c = 0; c < channels; ++c)
            out.push_back (aOnB.getWritePointer (c));   // every write pointer before the workers start

        const int64_t blocks = (length + renderBlock - 1) / renderBlock;
        const auto report = progress.asFn();
        Workers workers (workerCount());
        std::vector<float> peaks (size_t (workers.size()), 0.0f);
        const bool rendered = workers.run ([&] (int worker)
        {
            std::vector<float*> dst (size_t (channels), nullptr);
            std::vector<float> work;
            int done = 0;
            float& largest = peaks[size_t (worker)];
            workers.deal (worker, blocks, [&] (int64_t block)
            {
                const int64_t start = block * renderBlock;
                if (worker == 0 && ++done % renderReportEvery == 0 && report
                    && ! workers.report (report, renderEnd * float (start) / float (length)))
                    return;
                for (int c = 0; c < channels; ++c)
                    dst[size_t (c)] = out[size_t (c)] + start;
                const int n = int (std::min (length - start, renderBlock));
                reader.read (start, n, dst.data(), channels, work);
                for (int c = 0; c < channels; ++c)
                    largest = std::max (largest, headroom::peakOf (dst[size_t (c)], n));
                for (int c = 0; c < b.getNumChannels(); ++c)
                    largest = std::max (largest, headroom::peakOf (b.getReadPointer (c) + start, n));
            });
        });
        peak = *std::max_element (peaks.begin(), peaks.end());
        return rendered;
    }

    /** The one-signal half of the single-source verdict. */
    bool oneSignal (int aChannels, const juce::AudioBuffer<float>& b)
    {
        const int channels = b.getNumChannels();
        if (channels == 1)
            return aChannels == 1;
        if (channels < 2)
            return false;

        const int64_t length = b.getNumSamples();
        std::vector<double> energy (size_t (channels), 0.0);
        double deviation = 0.0, common = 0.0;
        for (int64_t t = 0; t < length; t += 4)
        {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
                sum += b.getReadPointer (c)[t];
            // Channels near float's limit can sum past it: that mean is
            // taken in double.
            double mean = double (sum / float (channels));
            if (! std::isfinite (sum))
            {
                mean = 0.0;
                for (int c = 0; c < channels; ++c)
                    mean += double (b.getReadPointer (c)[t]);
                mean /= double (channels);
            }
            for (int c = 0; c < channels; ++c)
            {
                const double x = b.getReadPointer (c)[t];
                energy[size_t (c)] += x * x;
                deviation += (x - mean) * (x - mean);
            }
            common += double (channels) * mean * mean;
        }
        double total = 0.0, largest = 0.0;
        for (double e : energy)
        {
            total += e;
            largest = std::max (largest, e);
        }
        // Strict comparisons, so that silence passes neither.
        return deviation < 0.001 * common || total - largest < 0.001 * largest;
    }

    /** The mostly-pitched half: voiced frames among the loud ones. */
    bool mostlyPitched (const juce::AudioBuffer<float>& b, const PitchTrack& pitch)
    {
        const int64_t hop = std::max (1, pitch.hop);
        const int64_t length = b.getNumSamples();
        int64_t loud = 0, voiced = 0;
        for (size_t f = 0; f < pitch.cents.size(); ++f)
        {
            const int64_t from = hop * int64_t (f) - hop / 2;
            if (from < 0 || from + hop > length)
                continue;
            double sum = 0.0;
            for (int c = 0; c < b.getNumChannels(); ++c)
            {
                const float* x = b.getReadPointer (c) + from;
                for (int64_t i = 0; i < hop; ++i)
                    sum += double (x[i]) * double (x[i]);
            }
            if (sum / double (hop) < 1e-5)
                continue;
            ++loud;
            if (! std::isnan (pitch.cents[f]))
                ++voiced;
        }
        return loud > 0 && voiced >= (6 * loud) / 10;
    }
}

bool isSingleSource (int aChannels, const juce::AudioBuffer<float>& b, const PitchTrack& pitch)
{
    return oneSignal (aChannels, b) && mostlyPitched (b, pitch);
}

std::shared_ptr<Comparison> compare (std::shared_ptr<const CapturedAudio> a,
                                     std::shared_ptr<const CapturedAudio> b,
                                     std::shared_ptr<const Alignment> alignment,
                                     const DiffSettings& settings,
                                     const ProgressFn& callback)
{
    if (a == nullptr || b == nullptr || alignment == nullptr)
        return nullptr;

    const StageMarks mark;
    Progress progress (callback);
    const char* stage = "aOnB render";

    // A stage that comes back empty was stopped, or ran out of memory when
    // nobody asked it to stop; only the second is logged.
    const auto fail = [&]() -> std::shared_ptr<Comparison>
    {
        if (! progress.stopped())
            logOutOfMemory (stage);
        return nullptr;
    };

    try
    {
        auto result = std::make_shared<Comparison>();
        result->a = a;
        result->b = b;
        result->alignment = alignment;

        const auto& bAudio = b->audio;
        const double rate = b->sampleRate;
        const int channels = std::max (1, bAudio.getNumChannels());
        const int64_t length = bAudio.getNumSamples();

        auto map = std::make_shared<DiffMap>();
        map->sampleRate = rate;
        map->channels = a->audio.getNumChannels() == channels ? channels : 1;

        std::shared_ptr<ScratchBuffer> scratch;
        std::shared_ptr<juce::AudioBuffer<float>> aOnB;
        makeAOnB (*b, channels, length, scratch, aOnB);

        // Every measurement below takes both signals times the map's
        // signalScale, so that their powers stay within float whatever the
        // captures hold.
        const AlignedReader reader (a, channels, alignment, 1.0f);
        float peak = 0.0f;
        if (! render (reader, bAudio, *aOnB, progress, peak))
            return fail();
        map->signalScale = headroom::scaleFor (peak);
        mark (stage);
        if (! progress.poll (renderEnd))
            return nullptr;

        stage = "tiles 1";
        if (! measureTiles (*map, bAudio, *aOnB, *alignment, progress.mapped (renderEnd, tiles1End)))
            return fail();
        mark (stage);

        stage = "estimates";
        if (! estimateLevelToneDynamics (*map))
            return fail();   // it never stops: only memory can fail it

        stage = "tone";
        bool secondPass = false;
        if (settings.matchTone && map->toneAmount > 0.0f)
        {
            if (! applyTone (*aOnB, *map, progress.fixed (toneAt)))
                return fail();
            map->toneApplied = true;
            secondPass = true;
        }
        mark (stage);
        if (! progress.poll (afterTone))
            return nullptr;

        // Its false answer means no relation found as often as a stop; the
        // poll right after it catches a real stop.
        stage = "dynamics";
        if (applyDynamics (*aOnB, bAudio, *map, *alignment, settings.matchDynamics, progress.fixed (dynamicsAt))
            && settings.matchDynamics)
        {
            map->dynamicsApplied = true;
            secondPass = true;
        }
        mark (stage);
        if (! progress.poll (afterDynamics))
            return nullptr;

        stage = "tiles 2";
        if (secondPass && ! measureTiles (*map, bAudio, *aOnB, *alignment, progress.mapped (afterDynamics, 1.0f)))
            return fail();
        mark (stage);

        stage = "pitch";
        result->pitch = measurePitch (bAudio, *aOnB, *alignment, rate, progress.fixed (tracksAt),
                                      map->signalScale);
        if (result->pitch == nullptr)
            return fail();
        mark (stage);

        stage = "single source";
        result->singleSource = isSingleSource (a->audio.getNumChannels(), bAudio, *result->pitch);
        mark (stage);

        stage = "timing";
        result->timing = measureTiming (bAudio, *aOnB, *alignment, rate, result->pitch->hop, progress.fixed (tracksAt),
                                        map->signalScale);
        if (result->timing == nullptr)
            return fail();
        mark (stage);

        // Marked at both levels of A, so that a change of Match Level only
        // re-runs the region finding.
        stage = "edit";
        result->edit = measureEdit (bAudio, *aOnB, *alignment, rate, result->pitch.get(), result->timing.get(),
                                    compensationFor (*map, true).levelGain, progress.fixed (tracksAt),
                                    map->signalScale);
        if (result->edit == nullptr)
            return fail();
        mark (stage);

        result->suitsDetail = result->singleSource || result->edit->nullShare >= 0.2f;
        result->diffMap = std::move (map);
        result->scratch = std::move (scratch);
        result->aOnB = std::move (aOnB);
        progress.poll (1.0f);   // the work is done whatever the answer
        return result;
    }
    catch (...)
    {
        // Containers too large to size throw length_error rather than
        // bad_alloc: both mean the memory is not there.
        logOutOfMemory (stage);
        return nullptr;
    }
}

void Comparison::readA (int64_t bPos, int n, float* const* dst, int nCh, float gain) const
{
    if (dst == nullptr || n <= 0 || nCh <= 0)
        return;
    // Only what lies outside A-on-B is cleared: a render block is written
    // once, not cleared and then written over. dst[from, to) reads A-on-B.
    const bool held = aOnB != nullptr && aOnB->getNumChannels() > 0;
    int from = 0, to = 0;
    if (held && bPos < aOnB->getNumSamples() && bPos > -int64_t (n))
    {
        from = bPos < 0 ? int (-bPos) : 0;
        to = int (std::min<int64_t> (n, aOnB->getNumSamples() - bPos));
    }
    const int last = held ? aOnB->getNumChannels() - 1 : 0;
    for (int c = 0; c < nCh; ++c)
    {
        if (dst[c] == nullptr)
            continue;
        juce::FloatVectorOperations::clear (dst[c], from);
        if (to > from)
            juce::FloatVectorOperations::copyWithMultiply (dst[c] + from,
                                                           aOnB->getReadPointer (std::min (c, last), int (bPos + from)),
                                                           gain, to - from);
        juce::FloatVectorOperations::clear (dst[c] + to, n - to);
    }
}

} // namespace kvr
