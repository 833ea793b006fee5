#pragma once

// The object the host creates for the plug-in's offline (AudioSuite) passes,
// and the only place where host audio enters or leaves the plug-in:
//
//   capture road   an analysis pass that the editor armed (CAPTURE A or B)
//                  becomes a capture in the session; a pass nobody armed (the
//                  host's own, before a render) leaves the captures alone.
//   render road    a render or preview pass outputs what MONITOR is set to:
//                  B, A aligned onto B (level-matched when Match Level is
//                  on) or DIFF (B - A); the host's input passes through with
//                  Bypass on or without a comparison.
//
// It also registers itself with the session as the analyse requester, whose
// request asks the host, through its host-processing delegate, to run an
// analysis pass (ForceAnalyze). The host must only queue that pass: the
// session calls the request under its requester lock, and a pass run inside
// the call would re-enter the session. The request answers what the host
// said: a host that will run no pass (nothing is selected) refuses it.
//
// Who owns what. The processor never owns the session: it finds it through
// the effect parameters' custom data "sess" at the start of each pass and
// entry, and holds the pointer only from PreRender to PostRender. The host
// must therefore delete the processor before the parameters object (its
// destructor unregisters the requester through the session).
//
// Threads. The analysis entries run on the host's analysis thread, the render
// entries on its render thread; the processor's own fields belong to the pass
// that uses them and take no lock. Everything shared with other threads is an
// atomic of the session. PreRender may block while a comparison runs (an
// offline render of A or DIFF waits for it); an offline RenderAudio block may
// wait, 10 ms at a time and at most 3000 times, for the session's search of
// the block in capture B; once a block is placed, the pass keeps its offset.
// A preview never waits for the search.
//
// Buffers. The host may hand an output that is an input's own memory: the
// inputs a block reads after it starts writing are copied first. The block
// buffers are sized in PreRender (at least 256 samples) and only grow.
//
// Failures. No exception leaves an entry; a failure that would lose the
// host's audio (no memory for a block buffer) passes the input through.

#include "aax/AaxPlatform.h"
#include "engine/compare/Comparison.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kvr
{
class Session;
}

class KVR_HostProcessor : public AAX_CHostProcessor
{
public:
    /** The host-processor factory of the effect description: a new processor,
        or null when it cannot be made. */
    static AAX_IHostProcessor* Create();

    KVR_HostProcessor() = default;

    /** Unregisters the analyse requester when the session is still found. */
    ~KVR_HostProcessor() override;

    KVR_HostProcessor (const KVR_HostProcessor&) = delete;
    KVR_HostProcessor& operator= (const KVR_HostProcessor&) = delete;

    /** The base's Initialize, then, on success with a session, registers this
        processor as the session's analyse requester; the base's result. */
    AAX_Result Initialize (AAX_IController* controller) override;

    /** Unregisters the analyse requester while the session can still be
        found, then the base's: a requester left behind would call a processor
        the host deletes next. */
    AAX_Result Uninitialize() override;

    /** -20004 without a session. An armed pass begins a capture at the
        controller's rate (48000 when it reports none, or one that is not
        positive and finite) for the source range's length, with the stem
        format's index (-1 when none); a pass nobody armed is logged and
        captures nothing. */
    AAX_Result PreAnalyze (std::int32_t numChannels, std::int32_t windowSize) override;

    /** -20004 without a session or a window; otherwise the block goes to the
        capture under way (the session ignores it when none is, and a null
        input array). The window is never changed. */
    AAX_Result AnalyzeAudio (const float* const inputs[], std::int32_t numChannels,
                             std::int32_t* ioWindowSize) override;

    /** Finishes the capture at the source range's length; 0 in every case. */
    AAX_Result PostAnalyze() override;

    /** Takes the session's comparison, monitor source, preview state and
        Bypass for the pass (waiting for a running comparison when MONITOR is
        A or DIFF and none is published), sizes the block buffers and decides
        where B comes from: the capture when the source range is B's length
        within 2 samples, else the host's input placed in B by search. 0.
        A range of B's length is B's own only while the host's input is:
        RenderAudio reads B from the capture for a block only when the
        input is capture B's there, every channel within the placement's
        tolerance; the first block that is not turns the rest of the pass
        to the host's input, placed as any other range's. */
    AAX_Result PreRender (std::int32_t numInputs, std::int32_t numOutputs, std::int32_t windowSize) override;

    /** One block: -20004 without inputs, a window, an input array or an output
        array; 0 otherwise (a window below 1 writes nothing). Output channel c
        reads input min(c, numInputs - 1). A block the host sends without a
        PreRender passes its input through. */
    AAX_Result RenderAudio (const float* const inputs[], std::int32_t numInputs, float* const outputs[],
                            std::int32_t numOutputs, std::int32_t* ioWindowSize) override;

    /** Drops the comparison and the session, ends the preview playhead; 0. */
    AAX_Result PostRender() override;

    /** The session through the effect parameters' custom data "sess": null
        without parameters, or when the call fails or writes other than 8
        bytes. */
    kvr::Session* session() const;

    /** Test seams of the two waits; empty members give the product's. */
    struct Waits
    {
        std::function<void()> beforeComparisonWait;   // PreRender, just before it waits for the comparison
        std::function<void()> searchPause;            // in place of one 10 ms pause while B is searched
    };
    void setWaitsForTesting (Waits waits) { testWaits = std::move (waits); }

private:
    AAX_Result render (const float* const inputs[], int numInputs, float* const outputs[], int numOutputs, int n);
    void place (const float* const inputs[], int numInputs, int n, std::int64_t location);
    std::int64_t searchAndWait (const float* const inputs[], int numInputs, int n, std::int64_t location);
    void renderSource (int source, bool rendering, bool placed, int c, const float* in, float* out, int n) const;
    void logBlock (const float* input, const float* output, bool rendering, bool placed, int n,
                   std::int64_t location) const;
    const float* const* inputsSafeFrom (const float* const inputs[], int numInputs, float* const outputs[],
                                        int numOutputs, int n);
    std::int64_t rangeLength() const;
    double controllerRate() const;

    // The pass: what it renders and how.
    std::shared_ptr<const kvr::Comparison> comparison;   // the comparison rendered in this pass
    float gainA = 1.0f;                                  // linear gain applied to A
    bool bypass = false;                                 // the host's Bypass for this pass
    bool previewing = false;                             // this pass is an AudioSuite preview
    int source = 1;                                      // monitor source in force: 0 A, 1 B, 2 DIFF
    int fadeFrom = -1;                                   // source being faded out; -1 none
    int fadePos = 0;                                     // samples of the running crossfade output so far
    int fadeLength = 960;                                // crossfade length in samples
    std::vector<float> fadeBuffer;                       // the outgoing source for the channel being written
    int blockCount = 0;                                  // blocks since PreRender
    std::vector<std::vector<float>> aBuffers;            // A for the block, one per output channel
    std::vector<std::vector<float>> bBuffers;            // B from the capture for a block that B's ends cut
    bool bFromCapture = false;                           // B comes from capture B, not the host's input (while the input is B)
    bool captureHeard = false;                           // a block with sound in it was B on every channel compared
    std::int64_t bOffset = 0;                            // block position in B = location + bOffset; INT64_MIN unplaced
    kvr::Session* renderSession = nullptr;               // found in PreRender, cleared in PostRender; not owned

    // Ours.
    std::vector<float*> aChannels;             // readA's destinations, one per output channel
    std::vector<const float*> bChannels;       // B from the capture for the block, one per output channel
    std::vector<std::vector<float>> inCopies;  // the inputs of a block whose outputs overlap them
    std::vector<const float*> inChannels;      // the inputs the block reads: the host's or the copies
    Waits testWaits;
};
