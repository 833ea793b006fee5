/*
 * Runs host-selection requests one at a time: State keeps at most one running request and one
 * waiting, and a request made while one runs replaces the waiting one. start gives the runner
 * copies and a callback that holds only a weak pointer, so replies that arrive after the queue is
 * gone are dropped. finished then either starts the waiting request, dropping the finished one's
 * reply, or hands the error to that reply.
 */
#include "ui/editor/MainViewChoosingQueue.h"

#include <optional>

namespace kvr
{

struct SelectQueue::State
{
    struct Request
    {
        juce::int64 in = 0, out = 0;
        juce::String track;
        Reply reply;
    };

    Runner runner;
    std::optional<Request> current;   // running
    std::optional<Request> next;      // waiting

    static void start (const std::shared_ptr<State>& self, Request request)
    {
        // The runner gets copies: a runner that answers at once ends this
        // request before it returns.
        const auto in = request.in, out = request.out;
        const auto track = request.track;
        self->current = std::move (request);
        self->runner (in, out, track, [weak = std::weak_ptr<State> (self)] (juce::String error)
        {
            if (auto alive = weak.lock())
                finished (alive, error);
        });
    }

    static void finished (const std::shared_ptr<State>& self, const juce::String& error)
    {
        // A done called with nothing running is ignored.
        if (! self->current)
            return;
        auto done = std::move (*self->current);
        self->current.reset();
        if (self->next)
        {
            // Overtaken: its outcome no longer says where the selection is.
            auto following = std::move (*self->next);
            self->next.reset();
            start (self, std::move (following));
            return;
        }
        if (done.reply)
            done.reply (error);
    }
};

SelectQueue::SelectQueue (Runner runner) : state (std::make_shared<State>())
{
    state->runner = std::move (runner);
}

SelectQueue::~SelectQueue() = default;

void SelectQueue::request (juce::int64 in, juce::int64 out, const juce::String& track, Reply reply)
{
    State::Request r { in, out, track, std::move (reply) };
    // With three quick requests A, B and C, A runs, B waits, then C replaces B, so B never runs or
    // replies.
    if (state->current)
        state->next = std::move (r);
    else
        State::start (state, std::move (r));
}

bool SelectQueue::running() const
{
    return state->current.has_value();
}

bool SelectQueue::waiting() const
{
    return state->next.has_value();
}

} // namespace kvr
