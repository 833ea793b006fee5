#pragma once

// The one object through which everything in the plug-in meets: the two
// capture slots A and B, everything the background workers derive from them,
// the comparison and flag settings, where on the host's timeline each capture
// came from, the state of the host's preview, and the callback that asks the
// host for an analysis pass.
//
// Who owns what. The parameters object owns the session through a shared
// pointer (and parks it while the plug-in is closed); the host processor and
// the view container hold a raw pointer only. The session owns its worker
// threads and joins them in its destructor. Captures and results are
// immutable once published and are handed out as shared pointers to const:
// a reader copies the pointer under the lock and uses the object without it,
// and whatever it holds stays alive after the session has let it go.
//
// Threads.
//   analysis  the host's AudioSuite analysis thread: beginCapture,
//             appendCapture, finishCapture (the capture road). Only this
//             thread touches pendingCapture, captureSlot and writtenSamples,
//             without a lock.
//   render    the host's render thread: waitForAnalysis, previewOffsetFor and
//             the search state behind it (probe, searchTarget, searchThread,
//             indexThread).
//   message   the JUCE message thread (the host's user-interface thread):
//             the editor's calls, marked below.
//   workers   the session's own threads: one scan and one per-channel
//             spectrogram worker per slot, one comparison worker, the
//             preview placement search and the placement index. Each holds a raw pointer to the
//             session, never an owning one, so that a last release can never
//             run the destructor on a worker (which would join its own
//             thread); the destructor's joins keep the pointer valid.
// Change messages (juce::ChangeBroadcaster) are sent from whichever of these
// finished the work; JUCE delivers them on the message thread.
//
// Locks, outermost first; a thread holding one never takes one above it.
//   analysisLock   starting the comparison worker and waiting for it.
//   scanLock       starting the slots' scans and joining them (the publishing
//                  thread, or the message thread for a level rescan). Never
//                  held together with analysisLock; either may be held
//                  around mutex.
//   mutex          captures, results, settings, host origins, sourceSession
//                  and lastError. Held only to copy pointers and small values:
//                  never while the engine runs, while a thread is joined,
//                  while a change message is sent, or while anything a
//                  capture or result owns is released (a capture in cache
//                  files takes the cache folders' lock as it goes).
//   requesterLock  requesterOwner and requester, and nothing else: it is held
//                  while the requester runs.
//   indexLock      placementIndex, and nothing else; taken under mutex by the
//                  operations that let capture B go, alone by the others.
//   (a RegionCache kept with the comparison has its own lock, taken with
//   none of the above held.)
// Every field marked "atomic" is read and written without a lock.
//
// Cancelling. Every worker but the placement search and index is cancelled by a
// generation counter: adding 1 makes the running worker stop at its next
// progress check and store nothing. A worker also stores only what is still
// true when it stores, checked under mutex in the step that stores: the
// slots still hold the very captures it started from; its generation is
// current (except for a scan's spectrogram and peak levels, which stay true
// of their capture whatever happened since); and flags and regions were made
// with the settings now in force (else they are made again first). A late
// result of an old capture is therefore never shown.
//
// Failures. Nothing is thrown to the host. Bad input and refused captures
// leave a user-facing text in lastError (taken by the editor's timer with
// takeLastError); the slot keeps what it held. A slot other than A or B
// reads as empty, and any other operation on it does nothing (loadCapture
// says so in lastError). A worker that runs out of memory, or whose thread
// the system refuses, says so in lastError too and publishes nothing in
// place of what it could not make.

#include "engine/alignment/Alignment.h"
#include "engine/capture/CapturedAudio.h"
#include "engine/check/ClickDetect.h"
#include "engine/compare/Comparison.h"
#include "engine/overview/Spectrogram.h"
#include "engine/regions/ChangeRegion.h"
#include "engine/regions/RegionCache.h"
#include "engine/toolkit/DiagLog.h"
#include "session/FormatTime.h"

#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kvr
{
namespace placement
{
    class KeyIndex;
    class BlockSearch;
    struct Found;
}

/** Which capture: the index of every per-slot array. */
enum Slot : int
{
    A = 0,   // the earlier version
    B = 1    // the new version
};

/** The editor's names for the four host parameters, handed to the view
    container's parameter callback. */
enum class ParamId : int
{
    Sensitivity = 0,     // host parameter "Sensitivity"
    MatchLevel = 1,      // "MatchLevel"
    MatchTone = 2,       // "MatchTone"
    MatchDynamics = 3    // "MatchDynamics"
};

class Session : public juce::ChangeBroadcaster
{
public:
    /** Where one capture lies on the host's timeline. */
    struct HostOrigin
    {
        int64_t in = -1;      // timeline position of the capture's start, samples; -1 unknown
        int64_t out = -1;     // timeline position of its end, samples; -1 unknown
        juce::String track;   // the host track it came from; empty unknown
    };

    /** The session's log sink: empty at load, pointed at the log writer by
        the parameters object; called only while set. Safe to set while it is
        being called from any thread. */
    static LogHook logger;

    Session();

    /** Tells every worker to stop and joins them all, in this order: the
        comparison, the scans of A and B, the per-channel spectrograms of A
        and B, the placement search (which stops early: its answer would have
        no reader); returns only when none is left. Runs wherever the last
        owner lets go, which is never one of the session's own workers: they
        hold no owning pointer. */
    ~Session() override;

    Session (const Session&) = delete;
    Session& operator= (const Session&) = delete;

    //==========================================================================
    // The capture road, on the host's analysis thread only.

    /** An armed analysis pass starts: a capture for the slot pendingSlot names
        is made ready for length samples per channel (at least 1 channel; a
        rate that is not positive and finite counts as 48000). In memory up to
        the memory budget, else in cache files. A rate above maxCaptureRate
        (UsableRate.h), a length of 2^31 - 64 or more, cache files that cannot
        be made, or memory that cannot be had refuse the capture: lastError
        says why and the rest of the pass is ignored.
        stemIndex is the host's stem format shifted right by 16 bits, or -1
        when the host gave none; it chooses the channel layout. */
    void beginCapture (double sampleRate, int numChannels, int64_t length, int stemIndex);

    /** One block of the pass. Capture channel c takes host channel
        min(c, numChannels - 1), so a mono block fills every channel; a null
        channel pointer leaves its channel silent. Samples that are not finite
        are written as 0 (everything downstream assumes finite samples). A null
        block, fewer than 1 channel or 1 sample, or no capture under way are
        ignored. Grows the memory buffer by doubling up to the budget, then
        moves the capture into cache files, grown by doubling; a failure there
        refuses the capture as beginCapture does. */
    void appendCapture (const float* const* data, int numChannels, int numSamples);

    /** The pass has ended. The capture is cut to hostLength when the host
        wrote more (a hostLength below 1 cuts nothing) and published into its
        slot; with nothing written it is dropped and the slot keeps what it
        held. Sends a change message in every case. Logs the count of samples
        written as 0 for not being finite, when there were any. */
    void finishCapture (int64_t hostLength);

    /** Publishes a capture made elsewhere into the slot, exactly as the end
        of a capture does. A capture without channels or samples, with more
        than CapturedAudio::maxSamples, without a usable rate or with one
        above maxCaptureRate, is refused with a lastError text; so is a slot
        other than A or B. Any thread that may wait for the slot's previous
        scan and comparison to stop. */
    void loadCapture (Slot slot, std::shared_ptr<const CapturedAudio> capture);

    //==========================================================================
    // Accessors: each copies under mutex. Any thread unless marked.

    /** The last user-facing error, cleared as it is taken; empty when none.
        Message thread (the editor's timer). */
    juce::String takeLastError();

    std::shared_ptr<const CapturedAudio> capture (Slot slot) const;
    std::shared_ptr<const Comparison> comparison() const;
    /** The change regions of comparison() for the current settings; null
        without a comparison, and when memory ran out finding them (lastError
        says so). */
    std::shared_ptr<const std::vector<ChangeRegion>> regions() const;
    DiffSettings settings() const;
    /** The flags the editor lists: the slot's flags filtered by
        clickSettings. Null until the slot's scan has ended, and when it
        failed (lastError says so): an empty list means a clean clip. */
    std::shared_ptr<const std::vector<Click>> clicks (Slot slot) const;
    std::optional<PeakLevels> peakLevels (Slot slot) const;
    /** The spectrogram of the slot's whole capture, all channels together. */
    std::shared_ptr<const Spectrogram> spectrogram (Slot slot) const;
    ClickSettings clickSettings() const;

    //==========================================================================
    // Settings. Message thread, and the host's parameter thread for
    // updateSettings.

    /** Edits a copy of the settings. No change in any of the five fields:
        nothing happens. A change of match tone or match dynamics restarts the
        comparison (reusing this pair's alignment) and sends a change message;
        any other change re-finds the regions on the calling thread
        (recomputeRegions). An empty edit is ignored. edit runs under mutex:
        it may only change the settings it is handed. */
    void updateSettings (const std::function<void (DiffSettings&)>& edit);

    /** A new value re-filters both slots' flags on the calling thread
        (refilterClicks); the same value does nothing. */
    void setClickSensitivity (float sensitivity);
    /** As setClickSensitivity; a ceiling below the level a slot's true peaks
        were detected at (the lower of -3 dBTP and the ceiling of its scan)
        also scans that slot's level flags again on its scan thread, joining
        the slot's previous scan first: peaks between the new ceiling and the
        old detection level were never looked for. */
    void setTruePeakCeiling (float ceilingDb);

    //==========================================================================
    // Clearing. Message thread. None of these joins a worker: running ones
    // are told to stop and store nothing when they see it.

    /** CLEAR ALL: both captures and everything derived from them go; the host
        origins, sourceSession, lastError and both settings stay. Logs
        "clear: captures let go". Sends a change message. */
    void clear();

    /** One slot's capture and everything derived from it go, and with them
        the comparison; the other slot is untouched. Sends a change message. */
    void clearSlot (Slot slot);

    /** A and B change places with their flags, levels and spectrograms; the
        comparison, its alignment and the per-channel spectrograms go and the
        comparison starts again. Host origins stay with their slots and so no
        longer answer for the swapped captures. Sends a change message. */
    void swapSlots();

    //==========================================================================
    // Host origins. Message thread. No change message.

    /** Stores where the capture came from, but only while that very capture
        is in the slot; an origin for a capture already replaced is dropped. */
    void setHostOrigin (Slot slot, std::shared_ptr<const CapturedAudio> capture, HostOrigin origin);

    /** The origin stored for this very capture in this slot; {-1, -1, ""} for
        a null capture, another capture, or one that has since been freed. */
    HostOrigin hostOrigin (Slot slot, const std::shared_ptr<const CapturedAudio>& capture) const;

    //==========================================================================
    // The analyse requester: how a capture request makes the host run its
    // analysis pass.
    //
    // requestAnalysis calls the requester while holding requesterLock, so the
    // host processor that registered it cannot be destroyed while it runs. A
    // requester must therefore only queue the host's pass and return: it must
    // not run the pass itself, wait for it, or call any of these four
    // operations (that would lock requesterLock again and deadlock).

    /** What came of a request for the host's analysis pass. */
    enum class AnalysisRequest
    {
        unavailable,   // nobody can ask the host: no requester, or no way to the host
        refused,       // the host was asked and will run no pass (nothing is selected)
        asked          // the host has the pass in hand
    };

    /** Registers request for owner, replacing any earlier requester. The
        host processor's initialisation. */
    void setAnalyzeRequester (const void* owner, std::function<AnalysisRequest()> request);

    /** Unregisters, but only when owner registered the current requester;
        another owner's call does nothing. The host processor's destructor. */
    void clearAnalyzeRequester (const void* owner);

    bool canRequestAnalysis() const;

    /** Calls the requester when one is set and passes on its answer;
        unavailable without one. Message thread (the capture request). */
    AnalysisRequest requestAnalysis();

    //==========================================================================
    // The workers (session/SessionWorkers.cpp, SessionScans.cpp,
    // SessionComparison.cpp, SessionPreview.cpp). A worker thread that cannot
    // be started throws nothing into the caller: it is logged, lastError
    // says so, and no busy flag is left set.

    /** Starts the slot's scan of capture, cancelling and joining the slot's
        previous scan first; a null capture starts nothing. The publishing
        thread, which may wait here for the cancelled scan's next check.

        The scan, at the utility class: the overview peaks, the spectrogram
        of all channels (stored and announced on its own), the glitch flags,
        the level flags (true peaks detected at the lower of -3 dBTP and the
        flag settings' ceiling), the peak levels; then every flag sorted
        stably by position (glitches before level flags at one position) and
        filtered with the flag settings. Logs "<X> scan done in <ms> ms (<n>
        flags)" or "<X> scan cancelled in spectrogram|clicks after <ms> ms".
        A spectrogram that cannot be made (memory) is logged and the flags
        go on without it. A stage that fails while current (memory) publishes
        no flag list, which would read as a clean clip: lastError says
        "Not enough memory to check <X> for flags." and the log says where. */
    void startClickScan (Slot slot, std::shared_ptr<const CapturedAudio> capture);

    /** Starts the comparison of the two slots' captures: cancels the running
        one, then, unless a slot is empty or the pair cannot be compared,
        joins it (under analysisLock) and starts the worker. Records in
        lastError why a pair cannot be compared: "A and B have different
        sample rates." (more than 0.5 Hz apart), or "A is <layout>, B is
        <layout>: capture the same channel layout for both." (different
        widths, neither mono). Any thread but the comparison worker's own.

        The worker: the alignment (progress 0 to 0.3; reused when the stored
        one was made from these very captures, progress then starting at
        0.3), the comparison (0.3 to 1), the regions for the settings current
        when they are stored. analysisProgress never goes backwards. Logs
        "analysis done in <ms> ms (<n> samples x <c> ch)" or "analysis
        cancelled in align|compare after <ms> ms". Out of memory (an empty
        alignment or a null comparison while current): lastError says "Not
        enough memory to compare A and B.", the log says "analysis out of
        memory in align|compare after <ms> ms", nothing is published. In every
        ending analysisRunning goes false. */
    void startComparison();

    /** The cached spectrogram of one channel of the slot. Null when the
        channel is negative or past the capture's channels, when the slot is
        empty, while another channel of the slot is being made (nothing new
        starts), and when this call has just started its worker: a change
        message follows when the worker ends, and asking again then finds it.
        Message thread. */
    std::shared_ptr<const Spectrogram> channelSpectrogram (Slot slot, int channel);

    /** Re-filters both slots' flags with the current flag settings on the
        calling thread, then sends a change message. A slot whose flags or
        settings change meanwhile is filtered again before it is stored. */
    void refilterClicks();

    /** Re-finds the regions of the published comparison with the current
        settings on the calling thread, then sends a change message (also
        without a comparison). Regions are stored only while the settings
        are still the ones they were found with; otherwise they are found
        again. The grids and envelopes behind OVERALL are kept with the
        comparison (RegionCache), so only a change of level matching, or the
        first visit of a mode, costs a full search. */
    void recomputeRegions();

    /** Waits until the comparison worker has ended (done or cancelled). Holds
        analysisLock while it waits, so no comparison starts meanwhile.
        Render thread, before it renders A or DIFF; never the comparison
        worker itself. */
    void waitForAnalysis();

    /** Where the host's block lies in capture b: the offset with position in
        B = location + offset, or INT64_MIN while there is no answer. Render
        thread; never waits for the search it may start.

        INT64_MIN at once for null inputs, fewer than 1 input or sample, a
        null b or one without channels or samples, and while a search runs.
        A block whose every channel is quieter than 0.001 (silence) is never
        placed, in place or otherwise, and leaves the offset kept as it was.
        A block that continues the last placed one is placed in place (by the
        channel last searched for, or by the loudest when that one is silent
        in this block). The block asked about last gets the answer of its
        search (INT64_MIN when it was not found, found more than once, or is
        still being looked for). Otherwise the loudest input channel is the
        probe, searched for in b's
        channel of that index (or its last), with every sample within 0.0001.
        While b is the capture in slot B, the first call after its first
        search has answered starts the index thread, which makes an index of
        the keys of each of b's channels beside the searches (the first
        answer, a plain scan, never shares the memory with it); until it is
        whole every block is searched for by a scan on the search thread, and
        none waits for it, but a scan that sees it become whole leaves off
        and looks the block up in it. Once it is whole, later blocks are
        looked up in it on the calling thread, in turns with a scan of b
        (placement::BlockSearch), and answered at once (the offset, or
        INT64_MIN when the block is nowhere in b or more than once), save
        for the one that needs more work than this thread may do
        (placement::renderWork: a block whose samples lie near the edges of
        their cells, or one shaped as a great many places of b are, on a
        long b), which the search thread goes on with from where the render
        thread left off, so that no block costs more than about twice its
        scan, the scan's early end at a second match included. Either way
        the answer is an exhaustive search's. The search state belongs to
        one b: asking about another forgets the offset, the probe and the
        outcome. The index
        belongs to slot B's capture and goes with it: publishing another
        capture B, clearing B or swapping the slots drops it and stops the
        index thread within a few thousand places, and stops a search started
        for that capture as slot B's, which then answers nothing: its block,
        asked about again, is searched for afresh.

        answered, when given, is set to whether the answer is the block's
        own, which asking again would only repeat: false while a search for
        it runs, or when none could be started. */
    int64_t previewOffsetFor (const std::shared_ptr<const CapturedAudio>& b, const float* const* inputs,
                              int numInputs, int numSamples, int64_t location, bool* answered = nullptr);

    /** Waits until the placement search has ended, or for at most limit:
        the pause of an offline render that waits for its block's search,
        which ends early when the search does. Render thread. */
    void waitForSearch (std::chrono::milliseconds limit);

    /** How the last placement search ended; kept beside searching for the
        host processor. */
    enum class SearchOutcome : int
    {
        none = 0,     // no search has ended for the current probe, or the state started over for a new b
        placed,       // found exactly once: the offset is the answer for its block, and later blocks are placed in place
        notFound,     // the block is nowhere in b
        repeated,     // the block occurs more than once in b (a loop): it cannot be placed
        notStarted    // the system refused the search its thread
    };

    /** The points of the workers where the tests step in (see workerHook). */
    enum class WorkerPoint : int
    {
        scanBegins,              // scan worker, before its first stage
        storeSpectrogram,        // scan worker, before the spectrogram is stored
        storeLevels,             // scan worker, before the peak levels are stored
        storeFlags,              // scan worker, before the flag lists are stored
        channelSpectrogramBegins,// per-channel spectrogram worker, before it starts
        storeChannelSpectrogram, // per-channel spectrogram worker, before it stores
        comparisonBegins,        // comparison worker, before the alignment
        comparisonProgress,      // comparison worker, at every progress report, after analysisProgress is set
        afterAlign,              // comparison worker, once align has returned
        storeAlignment,          // comparison worker, before the alignment is stored
        storeComparison,         // comparison worker, before the comparison and its regions are stored
        storeRegions,            // recomputeRegions, before the regions are stored
        searchBegins,            // placement search worker, before it scans b
        searchLeavesScan,        // placement search worker, as it leaves its scan to ask b's index, whole
        startScanThread,         // before a thread is made for the worker of that kind;
        startSpectrogramThread,  //   a throw here stands for a thread the system refuses
        startComparisonThread,
        startSearchThread,
        indexBegins,             // placement index worker, before it indexes b
        startIndexThread
    };

    //==========================================================================
    // Fields, in declaration order. Those that are public are read or written
    // directly by the host processor, the parameters object, the view
    // container or the editor.

    /** The next analysis pass is a capture: set with pendingSlot by the
        capture request, exchanged to false by the pre-analysis call. */
    std::atomic<bool> captureArmed { false };
    /** The host's AudioSuite preview is running (the parameters object's
        notification handler writes it). */
    std::atomic<bool> previewing { false };
    /** What a render outputs: 0 A aligned onto B, 1 B, 2 DIFF (B - A). */
    std::atomic<int> monitorSource { 1 };
    /** Position in capture B of the host's preview; -1 none. */
    std::atomic<int64_t> previewPlayhead { -1 };
    /** Guards the fields marked "mutex" below. The editor locks it itself to
        look at captures and to read or write sourceSession. */
    mutable std::mutex mutex;

private:
    std::unique_ptr<CapturedAudio> pendingCapture;   // analysis thread: the capture being built

public:
    /** Where the next capture goes (a Slot); set with captureArmed. */
    std::atomic<int> pendingSlot { A };

private:
    int captureSlot = A;          // analysis thread: pendingSlot as the capture began
    int64_t writtenSamples = 0;   // analysis thread: samples per channel written so far
    int64_t nonFiniteSamples = 0; // analysis thread: samples written as 0 for not being finite
    juce::String lastError;       // mutex

public:
    /** The published captures (mutex); null = the slot is empty. */
    std::array<std::shared_ptr<const CapturedAudio>, 2> captures;

private:
    // mutex: results, always of the captures in the slots or null.
    std::array<std::shared_ptr<const CapturedAudio>, 2> alignedFrom;   // the pair alignment was made from
    std::shared_ptr<const Alignment> alignment;
    std::shared_ptr<const Comparison> comparisonResult;
    std::shared_ptr<RegionCache> regionCache;   // comparisonResult's, with the grids its regions are made from
    std::shared_ptr<const std::vector<ChangeRegion>> regionList;
    DiffSettings diffSettings;
    std::array<std::shared_ptr<const std::vector<Click>>, 2> rawClicks;     // sorted by position
    std::array<std::shared_ptr<const std::vector<Click>>, 2> shownClicks;   // rawClicks through clickFilter
    std::array<float, 2> flagCeilings { -1.0f, -1.0f };   // the ceiling rawClicks' true peaks were found with
    std::array<std::optional<PeakLevels>, 2> measuredLevels;
    std::array<std::shared_ptr<const Spectrogram>, 2> spectrograms;
    std::array<HostOrigin, 2> origins;
    std::array<std::weak_ptr<const CapturedAudio>, 2> originCaptures;     // the capture each origin is for

    std::thread searchThread;   // render thread: the preview placement search

public:
    /** The placement search is running; the render pass reads it to decide
        whether waiting is worthwhile. Set by previewOffsetFor as it starts a
        search, cleared by the search as it ends, after searchOutcome. */
    std::atomic<bool> searching { false };
    /** How the last search ended (atomic). Once searching reads false it
        belongs to that search: none until a search of the current b has
        ended, and again from the start of each new search. */
    std::atomic<SearchOutcome> searchOutcome { SearchOutcome::none };

private:
    std::atomic<int64_t> searchResult { INT64_MIN };   // the answer for probe; INT64_MIN none
    std::atomic<int64_t> knownOffset { INT64_MIN };    // the last offset found; INT64_MIN none
    std::weak_ptr<const CapturedAudio> searchTarget;   // render thread: the B the search state is for
    bool targetSearched = false;                       // render thread: a search of searchTarget has run
    std::atomic<bool> closing { false };               // the destructor runs: a search stops early
    // The running search stops early, its answer untold: raised by the
    // destructor, and under mutex whenever slot B lets go of the capture
    // the search was started for as slot B's (searchOfSlotB, under mutex).
    std::atomic<bool> searchStop { false };
    bool searchOfSlotB = false;
    // The last search stopped before its answer: its block is asked about
    // afresh (render thread, once the search is joined).
    std::atomic<bool> searchAbandoned { false };
    // A scan stops early to ask the index: raised once an index is whole
    // (and by the destructor), lowered as the next index starts.
    std::atomic<bool> scanLeaves { false };
    std::vector<float> probe;                          // render thread: the host block searched for
    int64_t probeLocation = -1;                        // render thread
    int probeChannel = 0;                              // render thread
    // The index of the keys of slot B's capture, one per channel (null
    // where none could be had), made by the index thread and dropped with
    // the capture. indexGeneration is raised under mutex, and indexStop set,
    // whenever slot B lets its capture go; the index thread publishes only
    // under the generation it started with.
    struct PlacementIndex;
    std::thread indexThread;                           // render thread: the placement index worker
    std::atomic<bool> indexing { false };              // the index worker runs
    std::atomic<bool> indexStop { false };             // the index worker stops soon
    std::atomic<uint64_t> indexGeneration { 0 };
    std::mutex indexLock;
    std::shared_ptr<const PlacementIndex> placementIndex;   // indexLock
    std::weak_ptr<const CapturedAudio> indexStarted;   // render thread: the B the index worker last ran for,
    uint64_t indexStartedGeneration = 0;               //   and the generation it ran under
    std::mutex searchEndLock;                 // only to wake waitForSearch without missing the end
    std::condition_variable searchEnded;

public:
    /** The host session the current captures were taken in (mutex); the
        editor writes and reads it. */
    juce::String sourceSession;

private:
    std::array<std::map<int, std::shared_ptr<const Spectrogram>>, 2> channelSpectrograms;   // mutex
    std::array<std::thread, 2> spectrogramThreads;                   // caller of channelSpectrogram
    std::array<std::atomic<uint64_t>, 2> spectrogramGenerations {};   // atomic
    std::array<bool, 2> spectrogramBusy {};                          // mutex
    ClickSettings clickFilter;                                       // mutex
    std::mutex scanLock;                                             // starting and joining the scans
    std::array<std::thread, 2> scanThreads;                          // scanLock
    std::array<std::atomic<uint64_t>, 2> scanGenerations {};          // atomic
    std::thread comparisonThread;                                    // analysisLock
    std::mutex analysisLock;
    std::atomic<uint64_t> analysisGeneration { 0 };

public:
    /** A comparison is running; read by the render pass and the editor. */
    std::atomic<bool> analysisRunning { false };
    /** Comparison progress 0 to 1; read by the editor's timer. */
    std::atomic<float> analysisProgress { 0.0f };

private:
    mutable std::mutex requesterLock;
    const void* requesterOwner = nullptr;   // requesterLock
    std::function<AnalysisRequest()> requester;   // requesterLock

    // Tests only: called at the workers' named points when set, on the
    // worker's thread (or the thread starting one). Set before any worker
    // starts; empty in the product, where each point costs one test.
    std::function<void (WorkerPoint, int slot)> workerHook;

    //==========================================================================
    struct Leftovers;

    void refuseCapture (const juce::String& message);
    bool makeRoom (int64_t total);
    bool spill (int64_t capacity);
    void publishSlot (Slot slot, std::shared_ptr<const CapturedAudio> capture);
    void dropSlotResults (Slot slot, Leftovers& leftovers);
    void dropComparison (Leftovers& leftovers);

    // The workers' own steps.
    void at (WorkerPoint point, int slot = -1) const
    {
        if (workerHook)
            workerHook (point, slot);
    }
    template <typename Body>
    bool startThread (std::thread& thread, WorkerPoint point, int slot, const char* what, Body&& body);
    void startLevelScan (Slot slot, std::shared_ptr<const CapturedAudio> capture,
                         std::shared_ptr<const std::vector<Click>> earlier);
    void scanWorker (Slot slot, uint64_t generation, std::shared_ptr<const CapturedAudio> capture);
    void levelScanWorker (Slot slot, uint64_t generation, std::shared_ptr<const CapturedAudio> capture,
                          std::shared_ptr<const std::vector<Click>> earlier);
    struct ScanRun;
    void publishFlags (ScanRun& run, std::vector<Click> glitches, std::vector<Click> levelFlags, float ceiling);
    void scanFailed (const ScanRun& run, const char* stage);
    void spectrogramWorker (Slot slot, uint64_t generation, std::shared_ptr<const CapturedAudio> capture,
                            int channel);
    void comparisonWorker (std::shared_ptr<const CapturedAudio> a, std::shared_ptr<const CapturedAudio> b,
                           uint64_t generation, std::shared_ptr<const Alignment> reuse, DiffSettings settings);
    void searchWorker (std::shared_ptr<const CapturedAudio> b, placement::BlockSearch search, int channel,
                       int64_t location);
    int64_t settleSearch (const placement::Found& found, int64_t location);
    void startIndex (const std::shared_ptr<const CapturedAudio>& b);
    void indexWorker (std::shared_ptr<const CapturedAudio> b, uint64_t generation);
    void dropPlacementIndex (Leftovers& leftovers);

    friend struct SessionTestAccess;   // the tests' view of the private fields
};

} // namespace kvr
