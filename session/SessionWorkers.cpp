/*
 * Raises every stop flag and generation so running workers give up at their next check, then joins
 * each thread the session holds.
 */
#include "session/SessionWorkers.h"

namespace kvr
{

Session::~Session()
{
    closing.exchange (true);
    scanLeaves.exchange (true);
    indexStop.exchange (true);
    searchStop.exchange (true);
    ++analysisGeneration;
    // Scan and spectrogram workers check their generation in the progress callback, so they stop
    // before the joins wait for them.
    for (auto& generation : scanGenerations)
        ++generation;
    for (auto& generation : spectrogramGenerations)
        ++generation;

    {
        const std::lock_guard<std::mutex> serial (analysisLock);
        if (comparisonThread.joinable())
            comparisonThread.join();
    }
    for (auto& thread : scanThreads)
        if (thread.joinable())
            thread.join();
    for (auto& thread : spectrogramThreads)
        if (thread.joinable())
            thread.join();
    if (searchThread.joinable())
        searchThread.join();
    if (indexThread.joinable())
        indexThread.join();
}

} // namespace kvr
