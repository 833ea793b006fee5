// Moves of the host's selection, one at a time: a request made while one runs
// waits, a newer one replaces it, and only the latest request's reply is
// handed on. The runner here answers when the test says so.

#include "ui/editor/MainViewChoosingQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kvr
{
namespace
{

// Stands in for the runner the queue calls. It records each run and holds that run's completion
// until the test calls answer, unless answerAtOnce is set.
struct FakeRunner
{
    struct Run
    {
        juce::int64 in, out;
        juce::String track;
        std::function<void (juce::String)> done;
    };
    std::vector<Run> runs;
    bool answerAtOnce = false;

    SelectQueue::Runner runner()
    {
        // The runner captures this, so the FakeRunner must outlive every run the queue starts;
        // each test declares it before the queue.
        return [this] (juce::int64 in, juce::int64 out, const juce::String& track,
                       std::function<void (juce::String)> done)
        {
            // Answering inside the call, before request returns, checks that a queue answered at
            // once is not left running.
            if (answerAtOnce)
            {
                runs.push_back ({ in, out, track, nullptr });
                done ({});
                return;
            }
            runs.push_back ({ in, out, track, std::move (done) });
        };
    }

    /** The last run started answers. */
    void answer (const juce::String& error = {})
    {
        // The completion is moved out before it is called, so runs.back() holds an empty one
        // afterwards. Each run must be answered once, and only after a run was started.
        auto done = std::move (runs.back().done);
        done (error);
    }
};

TEST (SelectQueue, OneRunsANewerRequestReplacesTheWaitingOneAndOnlyTheLatestReplies)
{
    FakeRunner fake;
    SelectQueue queue (fake.runner());
    std::vector<std::string> replies;
    const auto reply = [&replies] (const char* name)
    {
        // Each reply records "name:error", so a success reads as "tenth:".
        return [&replies, name] (const juce::String& error) { replies.push_back (std::string (name) + ":" + error.toStdString()); };
    };

    queue.request (1, 2, "T", reply ("first"));
    EXPECT_TRUE (queue.running());
    EXPECT_FALSE (queue.waiting());
    // Eight more requests come while the first runs. Each replaces the one waiting, so only the
    // tenth is left.
    for (int i = 3; i <= 10; ++i)
        queue.request (i, i + 1, {}, reply (i == 10 ? "tenth" : "between"));
    ASSERT_EQ (fake.runs.size(), 1u) << "one select at a time";
    EXPECT_TRUE (queue.waiting());

    fake.answer ("late");
    EXPECT_TRUE (replies.empty()) << "the first was overtaken: its outcome is not where the selection ends";
    ASSERT_EQ (fake.runs.size(), 2u) << "the waiting request runs next; those it replaced never do";
    EXPECT_EQ (fake.runs[1].in, 10);
    EXPECT_EQ (fake.runs[1].out, 11);
    EXPECT_FALSE (queue.waiting());

    fake.answer();
    EXPECT_EQ (replies, (std::vector<std::string> { "tenth:" }));
    EXPECT_FALSE (queue.running());

    // Nothing waiting: a request runs at once, and its error is handed on.
    queue.request (5, 6, {}, reply ("alone"));
    ASSERT_EQ (fake.runs.size(), 3u);
    fake.answer ("Pro Tools did not answer.");
    EXPECT_EQ (replies.back(), "alone:Pro Tools did not answer.");
}

TEST (SelectQueue, ARunnerThatAnswersAtOnceLeavesNothingRunning)
{
    FakeRunner fake;
    fake.answerAtOnce = true;
    SelectQueue queue (fake.runner());
    int replies = 0;
    queue.request (1, 2, "Mix v1", [&replies] (const juce::String&) { ++replies; });
    queue.request (3, 4, "Mix v1", [&replies] (const juce::String&) { ++replies; });
    EXPECT_EQ (replies, 2);
    EXPECT_EQ (fake.runs.size(), 2u);
    EXPECT_EQ (fake.runs[0].track, "Mix v1");
    EXPECT_FALSE (queue.running());
}

TEST (SelectQueue, AReplyAfterTheQueueWentIsDropped)
{
    FakeRunner fake;
    int replies = 0;
    {
        SelectQueue queue (fake.runner());
        queue.request (1, 2, {}, [&replies] (const juce::String&) { ++replies; });
    }
    // The completion still held by the fake is called after the queue is destroyed, and it must
    // not reach the reply.
    fake.answer();
    EXPECT_EQ (replies, 0);
}

} // namespace
} // namespace kvr
