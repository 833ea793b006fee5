#pragma once

// `kvr-host window`: the plug-in opened as a host opens it, with its view in
// a window of kvr-host's own (HostWindow.h) under a strip of the host's
// timeline, driven by a person with the mouse or by a script on standard
// input (Console.h).
//
// What it plays of a host: the session's document registered as the open
// session's window (the plug-in places its cache files beside it); the
// timeline served to the kvr-ptsl helper on the scripting service's port; the
// analysis and render passes run on threads of their own (HostPasses.h),
// which the plug-in's CAPTURE starts through its host processor; the GUI
// object made through the effect's factory, sized by its GetViewSize, given
// the view's X window in a view container (ViewContainer.h), whose
// SetViewSize resizes the window only when the size changes.
//
// What it prints on standard output, a line each: the selection whenever it
// changes, whoever changed it ("selection IN..OUT on \"TRACK\""), the end of
// every pass, "ok COMMAND" or "error: COMMAND: why" for every console
// command, and the line a wait-log found ("log: ...").
//
// A render (render FILE, preview FILE) is checked as compare's is before
// anything is done (RenderFile.h: no clip's file under any name, nothing but
// a regular file the user may write, links written through; a name JUCE
// cannot carry is refused, as compare refuses such a clip), goes to a file
// of its own in the target's folder, and takes the target's place only once
// its pass has handed over every sample and the target, checked again, is
// still what it may replace. Its command ends with its pass, so
// the console's next command (quit, the end of input) waits for it: "ok" once
// the file is in place; a pass that fails, or that the window's closing cuts
// short, answers the error and leaves whatever was at the path as it was.
//
// Closing (quit, the end of input, the window's close button): the console
// stops, the view goes, the passes stop, the plug-in's work comes to its end,
// then the processor and the parameters object go, the service stops, the
// window and the session's document go. The plug-in's shared object stays
// loaded, as a host leaves it.
//
// Message thread only; the passes and the service call back from their own
// threads and are handed over to it.

#include "host/aaxhost/ViewContainer.h"
#include "host/app/HostPasses.h"
#include "host/compare/RenderFile.h"
#include "host/service/ScriptingService.h"
#include "host/window/Console.h"
#include "host/window/HostWindow.h"
#include "host/window/LogWatch.h"
#include "host/window/WatchedTimeline.h"
#include "host/window/WindowOptions.h"
#include "host/window/XInput.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <ostream>
#include <thread>

namespace kvr::host
{

class WindowHost final
{
public:
    WindowHost (WindowOptions options, std::ostream& out, std::ostream& err);
    ~WindowHost();

    WindowHost (const WindowHost&) = delete;
    WindowHost& operator= (const WindowHost&) = delete;

    /** Opens everything and runs the message loop until the window closes;
        the exit status: 0, or 1 when something could not be opened (the
        reason on the error stream). Memory or a thread refused on the
        message thread ends the process at once with status 1, saying so
        ("Not enough memory to keep the window open"). */
    int run();

private:
    class PointerFence;
    class EventPump;
    class Poll;
    struct Render;

    bool open();
    bool openClips();
    bool openSession();
    void serve();
    bool openPlugin();
    bool openView();
    void whenViewShows();
    void close();
    void finishClosing();
    bool pluginIdle() const;

    using End = std::function<void (juce::String error)>;
    void runCommand (const std::string& line, std::function<void()> done);
    void select (const juce::StringArray& words, End end);
    void click (const juce::StringArray& words, End end);
    void key (const juce::StringArray& words, End end);
    void waitLog (const juce::String& text, End end);
    void shot (const std::string& file, End end);
    void render (const std::string& file, bool preview, End end);
    /** The files the clips on the timeline play, which a render must not
        replace. */
    std::vector<RenderSource> clipSources() const;
    /** The render under way has ended with its pass: put in place when the
        pass handed over every sample, else let go. */
    void renderEnded (const PassReport& report);
    /** The render under way, if any, is over without its pass's end. */
    void dropRender();
    /** A point one pixel beside point, inside kvr-host's window. */
    juce::Point<int> nextTo (juce::Point<int> point);
    /** After a click or a key: moves the pointer to target and ends once
        JUCE has dispatched that move (and so everything sent before), and,
        for a click, a press reached the window or the view. */
    void settle (juce::Point<int> target, bool click, End end);
    /** The plug-in's view: the component on JUCE's desktop whose window is
        inside the view's; null before it opens. */
    juce::Component* viewComponent() const;

    void keepViewInFront();
    void selectionMayHaveChanged();
    void passEnded (const PassReport& report);
    void say (const juce::String& line);
    /** A line of bytes, as they are, made printable. */
    void sayBytes (const std::string& line);
    void sayError (const juce::String& line);

    WindowOptions options;
    std::ostream& out;
    std::ostream& err;

    juce::String sessionName = "kvr-host";
    juce::File document;
    int documentWindow = -1;
    std::unique_ptr<HostTimeline> timeline;
    std::unique_ptr<WatchedTimeline> watched;
    std::unique_ptr<scripting::ScriptingService> service;
    std::unique_ptr<scripting::ScriptingServer> server;

    std::unique_ptr<PluginBundle> bundle;   // never unloaded
    std::unique_ptr<HostPasses> passes;
    std::unique_ptr<PluginInstance> instance;
    std::unique_ptr<HostWindow> window;
    std::unique_ptr<ViewContainer> container;
    std::unique_ptr<XInput> input;
    std::unique_ptr<PointerFence> fence;
    std::unique_ptr<EventPump> pump;
    std::unique_ptr<LogWatch> log;
    std::unique_ptr<Console> console;
    std::unique_ptr<Poll> waiting;
    std::thread shooter;                    // takes a shot with import
    std::unique_ptr<Render> rendering;      // one at a time: the console waits for its end

    juce::String shownSelection;   // the selection last printed
    bool closing = false;
    std::shared_ptr<int> alive = std::make_shared<int> (0);
};

} // namespace kvr::host
