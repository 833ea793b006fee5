#pragma once

// What the session tests need beside the public interface: the private
// fields, to seed results the way the workers would store them and to see
// which ones an operation keeps; the workers' test hook and a way to wait for
// them; and a count of change messages.

#include "session/Session.h"

#include <utility>

namespace kvr
{

struct SessionTestAccess
{
    static auto& rawClicks (Session& s) { return s.rawClicks; }
    static auto& shownClicks (Session& s) { return s.shownClicks; }
    static auto& measuredLevels (Session& s) { return s.measuredLevels; }
    static auto& spectrograms (Session& s) { return s.spectrograms; }
    static auto& channelSpectrograms (Session& s) { return s.channelSpectrograms; }
    static auto& alignedFrom (Session& s) { return s.alignedFrom; }
    static auto& alignment (Session& s) { return s.alignment; }
    static auto& comparisonResult (Session& s) { return s.comparisonResult; }
    static auto& regionList (Session& s) { return s.regionList; }
    static auto& origins (Session& s) { return s.origins; }
    static auto& lastError (Session& s) { return s.lastError; }
    static auto& diffSettings (Session& s) { return s.diffSettings; }
    static auto& clickFilter (Session& s) { return s.clickFilter; }
    static auto& analysisGeneration (Session& s) { return s.analysisGeneration; }
    static auto& scanGenerations (Session& s) { return s.scanGenerations; }
    static auto& spectrogramGenerations (Session& s) { return s.spectrogramGenerations; }
    static auto& requesterLock (Session& s) { return s.requesterLock; }
    static bool captureUnderWay (const Session& s) { return s.pendingCapture != nullptr; }
    static bool indexing (const Session& s) { return s.indexing.load(); }
    static auto& flagCeilings (Session& s) { return s.flagCeilings; }
    static auto& regionCache (Session& s) { return s.regionCache; }
    static auto& spectrogramBusy (Session& s) { return s.spectrogramBusy; }
    static auto& knownOffset (Session& s) { return s.knownOffset; }
    static auto& searchResult (Session& s) { return s.searchResult; }
    /** Whether the session holds a whole placement index, of whatever capture. */
    static bool holdsPlacementIndex (Session& s)
    {
        const std::lock_guard<std::mutex> hold (s.indexLock);
        return s.placementIndex != nullptr;
    }

    /** Installs the workers' test hook; before any worker starts. */
    static void setHook (Session& s, std::function<void (Session::WorkerPoint, int)> hook)
    {
        s.workerHook = std::move (hook);
    }

    /** Every scan, per-channel spectrogram and comparison stops at its
        start, as a cancelled one does, and stores nothing: for tests of what
        operations themselves keep and drop, and for tests that put results
        into the session as the workers would. */
    static void quietWorkers (Session& s)
    {
        setHook (s, [&s] (Session::WorkerPoint point, int slot)
        {
            if (point == Session::WorkerPoint::scanBegins)
                ++s.scanGenerations[size_t (slot)];
            else if (point == Session::WorkerPoint::channelSpectrogramBegins)
                ++s.spectrogramGenerations[size_t (slot)];
            else if (point == Session::WorkerPoint::comparisonBegins)
                ++s.analysisGeneration;
        });
    }

    /** Waits for every worker the session has started to end, from the
        thread that would start the next ones (it stands for the publishing,
        message and render threads). */
    static void joinWorkers (Session& s)
    {
        s.waitForAnalysis();
        {
            const std::lock_guard<std::mutex> serial (s.scanLock);
            for (auto& thread : s.scanThreads)
                if (thread.joinable())
                    thread.join();
        }
        for (auto& thread : s.spectrogramThreads)
            if (thread.joinable())
                thread.join();
        if (s.searchThread.joinable())
            s.searchThread.join();
        if (s.indexThread.joinable())
            s.indexThread.join();
    }
};

namespace test
{
    /** Counts the session's change messages as the message thread would
        receive them: take() delivers what is pending, then answers how many
        arrived since the last take(). Messages sent between two takes arrive
        as one, as they do in the plug-in. The thread that makes the first
        counter becomes the message thread. */
    class ChangeCounter : private juce::ChangeListener
    {
    public:
        explicit ChangeCounter (Session& s) : session (s)
        {
            juce::MessageManager::getInstance();
            session.addChangeListener (this);
        }

        ~ChangeCounter() override { session.removeChangeListener (this); }

        int take()
        {
            session.dispatchPendingMessages();
            return std::exchange (count, 0);
        }

    private:
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }

        Session& session;
        int count = 0;
    };
} // namespace test

} // namespace kvr
