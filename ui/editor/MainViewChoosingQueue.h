#pragma once

// The editor's requests to move the host's selection, one at a time. Each
// request runs the link's helper, which takes a while; stepping through
// changes quickly would otherwise start a helper per step, flood the host
// with them, and leave its selection wherever the last one to arrive put it.
// So one select runs at a time; a request made meanwhile waits, and a newer
// one replaces it; and only the reply of the latest request is handed on
// (the replies of requests overtaken by a newer one are dropped).
//
// Message thread only: requests are made there and the runner's replies
// arrive there. Replies that arrive after the queue is gone are dropped.

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace kvr
{

class SelectQueue
{
public:
    /** Moves the host's selection to in..out on track (none: the track stays)
        and later calls done with an empty text on success, else the error. */
    using Runner = std::function<void (juce::int64 in, juce::int64 out, const juce::String& track,
                                       std::function<void (juce::String error)> done)>;
    using Reply = std::function<void (const juce::String& error)>;

    explicit SelectQueue (Runner runner);
    ~SelectQueue();
    SelectQueue (const SelectQueue&) = delete;
    SelectQueue& operator= (const SelectQueue&) = delete;

    /** Runs the request now when nothing runs, else makes it the one that
        waits. reply gets the outcome only if no newer request came before
        this one finished. */
    void request (juce::int64 in, juce::int64 out, const juce::String& track, Reply reply);

    /** A select runs. */
    bool running() const;
    /** A request waits for the one that runs. */
    bool waiting() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace kvr
