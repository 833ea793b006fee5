#include "ui/link/ProToolsLink.h"

#include "platform/ChildRunner.h"
#include "ui/link/HelperReply.h"

#include <juce_events/juce_events.h>

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace kvr
{
namespace
{
    // Output past this is read and dropped, keeping its last lines: the reply
    // is one short line at the end.
    constexpr std::size_t keptOutputBytes = 64 * 1024;

    struct Poster
    {
        std::mutex lock;
        bool open = true;
    };

    Poster& poster()
    {
        // Never destroyed: link threads may still post while the process exits.
        static auto* made = new Poster();
        return *made;
    }

    /** Posts to the message thread, or drops the message (destroying it
        outside the lock) while the poster is closed or JUCE is not running. */
    void post (std::function<void()> message)
    {
        {
            auto& p = poster();
            const std::lock_guard<std::mutex> hold (p.lock);
            if (p.open && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            {
                juce::MessageManager::callAsync (std::move (message));
                return;
            }
        }
    }

    struct TestHelper
    {
        std::mutex lock;
        juce::File helper;
        int timeoutMs = ProToolsLink::requestTimeoutMs;
    };

    TestHelper& testHelper()
    {
        static auto* made = new TestHelper();
        return *made;
    }

    int requestTimeout()
    {
        auto& t = testHelper();
        const std::lock_guard<std::mutex> hold (t.lock);
        return t.timeoutMs;
    }

    juce::File moduleHoldingThisCode()
    {
        Dl_info info {};
        if (::dladdr (reinterpret_cast<void*> (&ProToolsLink::findHelper), &info) == 0 || info.dli_fname == nullptr
            || info.dli_fname[0] == 0)
            return {};
        const juce::String name (juce::CharPointer_UTF8 (info.dli_fname));
        // A relative name is the one the module was opened or started with,
        // which the loader resolved against the working folder.
        return name.startsWithChar ('/') ? juce::File (name)
                                         : juce::File::getCurrentWorkingDirectory().getChildFile (name);
    }

    juce::String howItEnded (const platform::ChildResult& result)
    {
        if (result.timedOut)
            return "  [timed out]";
        if (result.signal != 0)
            return "  signal " + juce::String (result.signal);
        if (result.exitCode >= 0)
            return "  exit " + juce::String (result.exitCode);
        return "  exit unknown";
    }

    /** One run, owning copies of all it uses: its caller may be gone. */
    struct Run
    {
        juce::File helper;
        juce::StringArray args;
        int timeoutMs;
        std::function<void (juce::var)> done;

        juce::String runLine() const
        {
            juce::StringArray commandLine (helper.getFullPathName());
            commandLine.addArray (args);
            return "run " + link::escapeControls (commandLine.joinIntoString (" "));
        }

        void reply (juce::var value)
        {
            if (done)
                post ([done = std::move (done), value = std::move (value)] { done (value); });
        }

        void notStarted()
        {
            ProToolsLink::log (runLine() + "  [start failed]");
            reply ({});
        }

        void go()
        {
            if (! helper.existsAsFile())
            {
                ProToolsLink::log (runLine() + "  [helper missing]");
                reply ({});
                return;
            }

            platform::ChildRequest request;
            request.path = helper.getFullPathName().toStdString();
            for (const auto& arg : args)
                request.args.push_back (arg.toStdString());
            request.timeout = std::chrono::milliseconds (std::max (0, timeoutMs));
            request.keepBytes = keptOutputBytes;
            const auto result = platform::runChild (request, [this] (bool started)
                                                    { ProToolsLink::log (runLine() + (started ? "" : "  [start failed]")); });
            if (! result.started)
            {
                reply ({});
                return;
            }

            // Decoded once, whole: pieces decoded apart would split characters.
            const auto decoded = link::validUtf8 (result.output);
            ProToolsLink::log ("  -> " + link::loggedOutput (decoded, result.droppedBytes > 0) + howItEnded (result));
            reply (link::lastObjectLine (decoded));
        }
    };
} // namespace

juce::File ProToolsLink::findHelper()
{
    {
        auto& t = testHelper();
        const std::lock_guard<std::mutex> hold (t.lock);
        if (t.helper != juce::File())
            return t.helper;
    }
    const auto module = moduleHoldingThisCode();
    if (module == juce::File())
        return {};
    // Contents/<platform folder>/<module> -> Contents/Resources/kvr-ptsl
    const auto helper = module.getParentDirectory().getParentDirectory().getChildFile ("Resources").getChildFile ("kvr-ptsl");
    return helper.existsAsFile() ? helper : juce::File();
}

void ProToolsLink::run (juce::StringArray args, int timeoutMs, std::function<void (juce::var)> done)
{
    auto task = std::make_shared<Run> (Run { findHelper(), std::move (args), timeoutMs, std::move (done) });
    // A plain detached thread: JUCE 7's Thread::launch lets a quick task
    // delete its thread object, and the lock inside it, while launch still
    // holds that lock.
    try
    {
        std::thread ([task] { task->go(); }).detach();
    }
    catch (const std::system_error&)
    {
        task->notStarted();
    }
}

void ProToolsLink::querySelection (std::function<void (Outcome)> done)
{
    run ({ "--selection" }, requestTimeout(), [done = std::move (done)] (juce::var reply)
         {
             if (done)
                 done (link::readSelection (reply));
         });
}

void ProToolsLink::select (juce::int64 in, juce::int64 out, const juce::String& track,
                           std::function<void (juce::String error)> done)
{
    juce::StringArray args { "--select", juce::String (in), juce::String (out) };
    if (track.isNotEmpty())
        args.add (track);
    run (std::move (args), requestTimeout(), [done = std::move (done)] (juce::var reply)
         {
             if (done)
                 done (link::readSelect (reply));
         });
}

void ProToolsLink::closeReplies()
{
    auto& p = poster();
    const std::lock_guard<std::mutex> hold (p.lock);
    p.open = false;
}

void ProToolsLink::openReplies()
{
    auto& p = poster();
    const std::lock_guard<std::mutex> hold (p.lock);
    p.open = true;
}

void ProToolsLink::setHelperForTests (const juce::File& helper, int timeoutMs)
{
    auto& t = testHelper();
    const std::lock_guard<std::mutex> hold (t.lock);
    t.helper = helper;
    t.timeoutMs = helper == juce::File() ? requestTimeoutMs : timeoutMs;
}

} // namespace kvr
