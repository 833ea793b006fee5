#include "host/window/WindowHost.h"

#include "host/app/FileArgument.h"
#include "host/compare/Printable.h"
#include "host/material/DemoPair.h"
#include "platform/ChildRunner.h"
#include "platform/HostWindows.h"
#include "platform/ptsl/Wire.h"
#include "session/Session.h"
#include "ui/link/ProToolsLink.h"

// JUCE's hook for hosts that run its event loop themselves (EventPump).
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <arpa/inet.h>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <netinet/in.h>
#include <optional>
#include <system_error>
#include <sys/socket.h>
#include <sys/un.h>

namespace kvr::host
{
namespace
{
    // How long the console waits for the things it waits on.
    constexpr int logWaitMs = 120000;
    constexpr int fenceWaitMs = 5000;
    constexpr int viewWaitMs = 20000;
    constexpr int idleWaitMs = 60000;
    constexpr int shotTimeoutMs = 20000;
    constexpr int pollMs = 5;
    constexpr int pumpMs = 10;

    std::optional<std::int64_t> sampleNumber (const juce::String& text)
    {
        const auto s = text.toStdString();
        std::int64_t value = 0;
        const auto [stop, error] = std::from_chars (s.data(), s.data() + s.size(), value);
        if (s.empty() || error != std::errc() || stop != s.data() + s.size() || value < 0)
            return std::nullopt;
        return value;
    }

    std::optional<int> coordinate (const juce::String& text)
    {
        const auto s = text.toStdString();
        int value = 0;
        const auto [stop, error] = std::from_chars (s.data(), s.data() + s.size(), value);
        if (s.empty() || error != std::errc() || stop != s.data() + s.size())
            return std::nullopt;
        return value;
    }

    /** The file a console command names: its bytes as they came, relative
        to the working folder unless absolute. None, with why, when the name
        holds bytes that JUCE cannot carry (FileArgument.h): read as
        characters, an overlong C0 AF is a '/', and the file written would
        be another than the one named, as compare refuses such a clip. */
    std::optional<juce::File> namedFile (const std::string& path, juce::String& refusal)
    {
        if (! holdsWhole (path))
        {
            refusal = targetNameNotHeld;
            return std::nullopt;
        }
        return fileArgument (path);
    }

    /** A program on the PATH; an empty file when there is none. */
    juce::File onPath (const juce::String& name)
    {
        juce::StringArray folders;
        folders.addTokens (juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin"), ":", "");
        for (const auto& folder : folders)
            if (folder.startsWithChar ('/'))
                if (const auto file = juce::File (folder).getChildFile (name); file.existsAsFile())
                    return file;
        return {};
    }

    juce::String selectionText (const scripting::TimelineState& state)
    {
        juce::StringArray tracks;
        for (const auto& track : state.tracks)
            if (track.selected)
                tracks.add ("\"" + juce::String (juce::CharPointer_UTF8 (track.name.c_str())) + "\"");
        return "selection " + juce::String (state.selection.in) + ".." + juce::String (state.selection.out) + " on "
               + (tracks.isEmpty() ? juce::String ("no track") : tracks.joinIntoString (", "));
    }
} // namespace

//==============================================================================
/** What JUCE made of the pointer events sent: the clicks and the pointer's
    moves that reached the components watched (kvr-host's window and the
    plug-in's view, children included), as JUCE dispatched them from the
    server's events in the order they were sent. (A desktop-wide listener
    would not do: JUCE also reports the pointer's live position to those, from
    a timer, before it has dispatched what the server sent.) */
class WindowHost::PointerFence final : private juce::MouseListener
{
public:
    ~PointerFence() override
    {
        for (auto& component : watched)
            if (component != nullptr)
                component->removeMouseListener (this);
    }

    void watch (juce::Component& component)
    {
        for (auto& c : watched)
            if (c == &component)
                return;
        component.addMouseListener (this, true);
        watched.emplace_back (&component);
    }

    /** From now on: the presses counted afresh, and the pointer expected at
        screenPoint. */
    void expect (juce::Point<int> screenPoint)
    {
        target = screenPoint;
        seen = false;
        downs = 0;
    }

    bool arrived() const { return seen; }
    int pressed() const { return downs; }

private:
    void note (const juce::MouseEvent& e)
    {
        if (e.getScreenPosition() == target)
            seen = true;
    }

    void mouseMove (const juce::MouseEvent& e) override { note (e); }
    void mouseDrag (const juce::MouseEvent& e) override { note (e); }
    void mouseEnter (const juce::MouseEvent& e) override { note (e); }
    void mouseDown (const juce::MouseEvent&) override { ++downs; }

    std::vector<juce::Component::SafePointer<juce::Component>> watched;
    juce::Point<int> target;
    bool seen = false;
    int downs = 0;
};

/** Hands JUCE the X events that wait in Xlib's queue. JUCE dispatches its X
    events when its connection's socket turns readable, but Xlib also reads
    the socket whenever JUCE sends a request (a paint, a question about a
    window), and what it reads then waits in Xlib's queue, the socket empty,
    until the server sends something more: a click followed by nothing else
    is not dispatched at all. A host with its own copy of JUCE would suffer
    it too. Every few milliseconds, the callback JUCE registered for its
    connection runs; with nothing queued it returns at once. */
class WindowHost::EventPump final : private juce::Timer
{
public:
    EventPump() { startTimer (pumpMs); }

private:
    void timerCallback() override
    {
        if (connection < 0)
            for (const auto fd : juce::LinuxEventLoopInternal::getRegisteredFds())
                if (isXConnection (fd))
                    connection = fd;
        if (connection >= 0)
            juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (connection);
    }

    /** A socket to an X server: a local one's path names the X11 socket
        folder, a network one's port is 6000 + the display's number. */
    static bool isXConnection (int fd)
    {
        sockaddr_storage peer {};
        socklen_t length = sizeof (peer);
        if (::getpeername (fd, reinterpret_cast<sockaddr*> (&peer), &length) != 0)
            return false;
        if (peer.ss_family == AF_UNIX)
        {
            const auto* local = reinterpret_cast<const sockaddr_un*> (&peer);
            const auto pathLength = length > offsetof (sockaddr_un, sun_path) ? length - offsetof (sockaddr_un, sun_path) : 0;
            return std::string (local->sun_path, pathLength).find (".X11-unix/X") != std::string::npos;
        }
        int port = -1;
        if (peer.ss_family == AF_INET)
            port = ntohs (reinterpret_cast<const sockaddr_in*> (&peer)->sin_port);
        if (peer.ss_family == AF_INET6)
            port = ntohs (reinterpret_cast<const sockaddr_in6*> (&peer)->sin6_port);
        return port >= 6000 && port < 6100;
    }

    int connection = -1;
};

/** Checks a condition every few milliseconds until it holds or time is up;
    then calls done (true when it held) from a message of its own, so that
    done may start the next wait, which replaces this one. */
class WindowHost::Poll final : private juce::Timer
{
public:
    Poll (std::function<bool()> check, int timeoutMs, std::function<void (bool)> done)
        : condition (std::move (check)), finished (std::move (done)),
          deadline (juce::Time::getMillisecondCounterHiRes() + timeoutMs)
    {
        startTimer (pollMs);
    }

private:
    void timerCallback() override
    {
        const bool held = condition();
        if (! held && juce::Time::getMillisecondCounterHiRes() < deadline)
            return;
        stopTimer();
        juce::MessageManager::callAsync ([done = finished, held] { done (held); });
    }

    std::function<bool()> condition;
    std::function<void (bool)> finished;
    double deadline;
};

/** A render under way: the file it goes to until it takes the target's place,
    and the command's end, called once the pass has ended. */
struct WindowHost::Render
{
    juce::File target;   // as the user named it
    std::unique_ptr<RenderFile> file;
    std::unique_ptr<juce::AudioFormatWriter> writer;   // writes into file; the pass's until it ends
    std::int64_t length = 0;                           // the samples the pass is to hand over
    End end;
};

//==============================================================================
WindowHost::WindowHost (WindowOptions o, std::ostream& output, std::ostream& errors)
    : options (std::move (o)), out (output), err (errors)
{
}

WindowHost::~WindowHost()
{
    alive.reset();
    finishClosing();
}

int WindowHost::run()
{
    // What the process is refused on the message thread (memory, a thread)
    // comes out of JUCE's loop, which catches nothing: the window cannot go
    // on, and says why, where the refusal would end it by std::terminate.
    juce::String failure;
    try
    {
        if (! open())
        {
            finishClosing();
            return 1;
        }
        juce::MessageManager::getInstance()->runDispatchLoop();
        return 0;
    }
    catch (const std::bad_alloc&)
    {
        failure = "Not enough memory to keep the window open";
    }
    catch (const std::system_error& refused)
    {
        failure = "Not enough memory to keep the window open (" + juce::String (refused.code().message()) + ")";
    }
    // JUCE's state is whatever the refusal left: nothing of it is closed,
    // and the process ends at once. The render under way, if any, goes
    // first, so that its hidden file does not stay.
    sayError (failure);
    out.flush();
    err.flush();
    rendering.reset();
    std::_Exit (1);
}

bool WindowHost::open()
{
    std::string portError;
    if (! PTSLC_CPP::wire::servicePort (portError))
    {
        err << "kvr-host: " << printable (portError) << "\n";
        return false;
    }
    // From here on the plug-in's lines count for wait-log.
    log = std::make_unique<LogWatch> (ProToolsLink::logFile());
    // Without a display there is no window to open: JUCE's would be made on
    // a connection it does not have.
    juce::String inputError;
    input = XInput::open (inputError);
    if (input == nullptr)
    {
        err << "kvr-host: " << printable (inputError) << "\n";
        return false;
    }
    if (! input->canPress())
        err << "kvr-host: click and key will not work: the X server has no XTest extension\n";
    fence = std::make_unique<PointerFence>();
    pump = std::make_unique<EventPump>();
    if (! openSession() || ! openClips())
        return false;
    serve();
    return openPlugin() && openView();
}

bool WindowHost::openSession()
{
    if (options.session)
    {
        const auto given = *options.session;
        const auto extension = given.getFileExtension().toLowerCase();
        const bool isDocument = ! given.isDirectory() && (extension == ".ptx" || extension == ".pts");
        const auto folder = isDocument ? given.getParentDirectory() : given;
        sessionName = isDocument ? given.getFileNameWithoutExtension() : given.getFileName();
        document = isDocument ? given : folder.getChildFile (sessionName + ".ptx");
        // A host makes the session's folder and document when it creates one.
        if (const auto made = folder.createDirectory(); made.failed())
        {
            err << "kvr-host: " << printable ("cannot make the session folder " + folder.getFullPathName() + ": " + made.getErrorMessage())
                << "\n";
            return false;
        }
        if (const auto made = document.existsAsFile() ? juce::Result::ok() : document.create(); made.failed())
        {
            err << "kvr-host: "
                << printable ("cannot make the session document " + document.getFullPathName() + ": "
                              + made.getErrorMessage())
                << "\n";
            return false;
        }
        documentWindow = platform::HostWindows::open (document.getFullPathName());
    }
    timeline = std::make_unique<HostTimeline> (sessionName.toStdString());
    return true;
}

bool WindowHost::openClips()
{
    if (options.clips.empty())
    {
        auto pair = material::makeDemoPair();
        const auto rate = pair.sampleRate;
        const auto aLength = std::int64_t (pair.a.getNumSamples());
        // B a little after A's end, as a second bounce further down a session.
        const auto bStart = (aLength / std::int64_t (rate) + 10) * std::int64_t (rate);
        timeline->addTrack (memoryClip (std::move (pair.a), rate, "demo A"), 0, "demo A");
        timeline->addTrack (memoryClip (std::move (pair.b), rate, "demo B"), bStart, "demo B");
    }
    for (const auto& option : options.clips)
    {
        juce::String error;
        std::shared_ptr<ClipAudio> clip = openAudioFile (option.file, error);
        if (clip == nullptr)
        {
            err << "kvr-host: " << printable (option.track + ": " + option.file.getFullPathName() + ": " + error) << "\n";
            return false;
        }
        if (clip->warning().isNotEmpty())
            err << "kvr-host: "
                << printable ("warning: " + option.track + ": " + option.file.getFullPathName() + ": " + clip->warning()) << "\n";
        const auto start = option.position.at (clip->sampleRate());
        if (! start || clip->length() > HostTimeline::end - *start)
        {
            err << "kvr-host: "
                << printable (option.track + ": " + option.file.getFullPathName() + ": at " + option.position.text
                              + " it would end past the end of the host's timeline (sample "
                              + juce::String (HostTimeline::end) + ")")
                << "\n";
            return false;
        }
        timeline->addTrack (std::move (clip), *start, option.track.toStdString());
    }
    timeline->selectClip (0);
    return true;
}

void WindowHost::serve()
{
    watched = std::make_unique<WatchedTimeline> (*timeline, [this, token = std::weak_ptr<int> (alive)] {
        juce::MessageManager::callAsync ([this, token] {
            if (token.lock() != nullptr)
                selectionMayHaveChanged();
        });
    });
    service = std::make_unique<scripting::ScriptingService> (*watched);
    std::string error;
    const auto port = PTSLC_CPP::wire::servicePort (error);   // a number: open checked it
    server = port ? scripting::ScriptingServer::start (*port, service->handler(), error) : nullptr;
    if (server == nullptr)
        err << "kvr-host: the timeline is not served: " << error << "\n";
}

bool WindowHost::openPlugin()
{
    std::string loadError;
    bundle = PluginBundle::load (bundledPlugin().getFullPathName().toStdString(), loadError);
    if (bundle == nullptr)
    {
        err << "kvr-host: " << printable (loadError.empty() ? "the plug-in could not be loaded" : loadError) << "\n";
        return false;
    }
    passes = std::make_unique<HostPasses> (*timeline, [this, token = std::weak_ptr<int> (alive)] (const PassReport& r) {
        juce::MessageManager::callAsync ([this, token, r] {
            if (token.lock() != nullptr)
                passEnded (r);
        });
    });
    juce::String error;
    instance = PluginInstance::open (*bundle, *passes, error);
    if (instance == nullptr)
    {
        err << "kvr-host: " << printable (error) << "\n";
        return false;
    }
    passes->attach (instance.get());
    return true;
}

bool WindowHost::openView()
{
    juce::String error;
    auto* gui = instance->openView (error);
    if (gui == nullptr)
    {
        err << "kvr-host: " << printable (error) << "\n";
        return false;
    }
    AAX_Point size;
    if (const auto result = gui->GetViewSize (&size); result != AAX_SUCCESS)
    {
        err << "kvr-host: the plug-in gave no view size (" << result << ")\n";
        return false;
    }
    const juce::Point<int> viewSize { int (size.horz), int (size.vert) };

    window = std::make_unique<HostWindow> (*timeline, sessionName, viewSize);
    window->onClose = [this] { close(); };
    window->onBroughtToFront = [this] { keepViewInFront(); };
    fence->watch (*window);
    window->strip().onChange = [this] { selectionMayHaveChanged(); };

    container = std::make_unique<ViewContainer> (AAX_eViewContainer_Type_X11Window,
                                                 (void*) (juce::pointer_sized_uint) window->viewWindow());
    container->setSize (viewSize.x, viewSize.y);
    container->onResize = [this] (int width, int height) {
        if (window != nullptr)
            window->setViewSize (width, height);
    };
    gui->SetViewContainer (container.get());
    whenViewShows();
    return true;
}

void WindowHost::whenViewShows()
{
    const auto ready = [this, token = std::weak_ptr<int> (alive)] (bool shown) {
        if (token.lock() == nullptr || closing)
            return;
        if (! shown)
            sayError ("the plug-in's view did not show in its window");
        keepViewInFront();
        if (auto* view = viewComponent())
            fence->watch (*view);
        say ("kvr-host: window open, session \"" + sessionName + "\", view " + juce::String (container->width())
             + " x " + juce::String (container->height()) + "; "
             + (server != nullptr ? "serving the timeline on 127.0.0.1:" + juce::String (server->port())
                                  : juce::String ("running without the scripting service"))
             + "; commands on standard input (kvr-host window --help)");
        selectionMayHaveChanged();
        console = std::make_unique<Console> (
            [this] (const std::string& line, std::function<void()> done) { runCommand (line, std::move (done)); },
            [this] (const std::string& shown, const std::string& why) { sayBytes ("error: " + shown + ": " + why); },
            [this] { close(); });
        console->start();
    };
    // Ready once the plug-in's window is up inside the view's: clicks from
    // then on land on it.
    waiting = std::make_unique<Poll> ([this] { return window != nullptr && input->viewableChild (window->viewWindow()).has_value(); },
                                      viewWaitMs, ready);
}

//==============================================================================
void WindowHost::runCommand (const std::string& bytes, std::function<void()> done)
{
    const auto line = stringOfBytes (bytes);
    const auto end = [this, line, done] (const juce::String& error) {
        if (error.isEmpty())
            say ("ok " + line);
        else
            say ("error: " + line + ": " + error);
        done();
    };
    const auto words = consoleWords (line);
    const auto verb = words[0];
    // A wait-log finds what the plug-in wrote since the last action began.
    if (verb == "select" || verb == "click" || verb == "key" || verb == "analyze" || verb == "render"
        || verb == "preview")
        log->mark();
    if (verb == "select")
        select (words, end);
    else if (verb == "click")
        click (words, end);
    else if (verb == "key")
        key (words, end);
    else if (verb == "wait-log")
        waitLog (stringOfBytes (consoleArgument (bytes)), end);
    else if (verb == "shot")
        shot (consoleArgument (bytes), end);
    else if (verb == "render" || verb == "preview")
        render (consoleArgument (bytes), verb == "preview", end);
    else if (verb == "analyze")
    {
        passes->ForceAnalyze();
        end ({});
    }
    else if (verb == "quit")
    {
        say ("ok quit");
        close();
    }
    else
        end ("unknown command (kvr-host window --help lists them)");
}

void WindowHost::select (const juce::StringArray& words, End end)
{
    const auto in = words.size() >= 3 ? sampleNumber (words[1]) : std::nullopt;
    const auto out = words.size() >= 3 ? sampleNumber (words[2]) : std::nullopt;
    if (! in || ! out || *out < *in)
    {
        end ("give IN and OUT in samples, OUT not before IN");
        return;
    }
    juce::StringArray rest;
    for (int i = 3; i < words.size(); ++i)
        rest.add (words[i]);
    const auto track = rest.joinIntoString (" ").toStdString();
    auto state = timeline->state();
    if (! track.empty()
        && std::none_of (state.tracks.begin(), state.tracks.end(), [&] (const auto& t) { return t.name == track; }))
    {
        end ("no track is called " + juce::String (track));
        return;
    }
    if (! track.empty())
        timeline->selectOnly ({ track });
    auto selection = state.selection;
    selection.in = selection.preRollStart = *in;
    selection.out = selection.postRollStop = *out;
    timeline->setSelection (selection);
    selectionMayHaveChanged();
    end ({});
}

void WindowHost::click (const juce::StringArray& words, End end)
{
    const auto x = words.size() == 3 ? coordinate (words[1]) : std::nullopt;
    const auto y = words.size() == 3 ? coordinate (words[2]) : std::nullopt;
    if (! x || ! y)
    {
        end ("give X and Y in the view");
        return;
    }
    if (! input->canPress())
    {
        end ("no XTest on this display");
        return;
    }
    // Where the view's corner is, and the point from there: X carries
    // coordinates in 16 bits, and would take a point beyond them for another
    // (65636 for 100), and a point off the screen for one on its edge.
    const auto corner = input->toScreen (window->viewWindow(), { 0, 0 });
    if (! corner)
    {
        end ("the view's window is gone");
        return;
    }
    const auto screen = input->screenArea();
    const auto sx = std::int64_t (corner->x) + *x, sy = std::int64_t (corner->y) + *y;
    if (sx < screen.getX() || sx >= screen.getRight() || sy < screen.getY() || sy >= screen.getBottom())
    {
        end (juce::String (*x) + " " + juce::String (*y) + " is off the screen (" + juce::String (screen.getWidth())
             + " x " + juce::String (screen.getHeight()) + ", the view's top left corner at "
             + juce::String (corner->x) + " " + juce::String (corner->y) + ")");
        return;
    }
    const juce::Point<int> at { int (sx), int (sy) };
    const auto target = nextTo (at);
    fence->expect (target);
    input->click (at);
    settle (target, true, end);
}

void WindowHost::key (const juce::StringArray& words, End end)
{
    if (words.size() != 2)
    {
        end ("give one key name");
        return;
    }
    if (! input->canPress())
    {
        end ("no XTest on this display");
        return;
    }
    // Keys go where the keyboard's focus is, and without a window manager
    // that may be wherever the pointer is: keep it over the view.
    const auto view = input->screenBounds (window->viewWindow());
    if (! view.contains (input->pointer()))
        input->move (view.getCentre());
    const auto target = nextTo (input->pointer());
    fence->expect (target);
    juce::String error;
    if (! input->key (words[1], error))
    {
        end (error);
        return;
    }
    settle (target, false, end);
}

juce::Point<int> WindowHost::nextTo (juce::Point<int> point)
{
    const auto area = input->screenBounds (window->topWindow());
    const auto right = point + juce::Point<int> (1, 0);
    return area.contains (right) ? right : point - juce::Point<int> (1, 0);
}

void WindowHost::settle (juce::Point<int> target, bool click, End end)
{
    // The pointer's move to target is sent after what came before: once JUCE
    // has dispatched it, it has dispatched those too.
    input->move (target);
    input->sync();
    waiting = std::make_unique<Poll> ([this, click] { return fence->arrived() && (! click || fence->pressed() > 0); },
                                      fenceWaitMs, [this, click, end] (bool done) {
                                          if (done)
                                              end ({});
                                          else if (click && fence->pressed() == 0)
                                              end ("the window took no click there");
                                          else
                                              end ("the window did not take the events in time");
                                      });
}

void WindowHost::waitLog (const juce::String& text, End end)
{
    if (text.isEmpty())
    {
        end ("give the text to wait for");
        return;
    }
    auto found = std::make_shared<juce::String>();
    waiting = std::make_unique<Poll> (
        [this, text, found] {
            if (const auto line = log->find (text))
            {
                *found = *line;
                return true;
            }
            return false;
        },
        logWaitMs,
        [this, found, end] (bool seen) {
            if (! seen)
            {
                end ("no such line in " + juce::String (logWaitMs / 1000) + " s");
                return;
            }
            say ("log: " + *found);
            end ({});
        });
}

void WindowHost::shot (const std::string& path, End end)
{
    if (path.empty())
    {
        end ("give a file");
        return;
    }
    const auto import = onPath ("import");
    if (import == juce::File())
    {
        end ("no ImageMagick import on the PATH");
        return;
    }
    // What JUCE still has to paint goes to the server first (a round trip
    // on JUCE's connection sends it); the picture is taken on a thread of
    // its own, while the message thread goes on painting. On a server with
    // the shared-memory extension JUCE may hold back a window's paint until
    // the server confirms the one before: import, which takes a while to
    // start, usually comes after it, but nothing waits for it.
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        juce::ComponentPeer::getPeer (i)->performAnyPendingRepaintsNow();
    juce::Desktop::getMousePosition();

    juce::String refusal;
    const auto named = namedFile (path, refusal);
    if (! named)
    {
        end ("cannot write " + stringOfBytes (path) + ": " + refusal);
        return;
    }
    const auto file = *named;
    platform::ChildRequest request;
    request.path = import.getFullPathName().toStdString();
    request.args = { "-silent", "-window",
                     "0x" + juce::String::toHexString ((juce::int64) window->topWindow()).toStdString(),
                     file.getFullPathName().toStdString() };
    request.timeout = std::chrono::milliseconds (shotTimeoutMs);
    if (shooter.joinable())
        shooter.join();
    shooter = std::thread ([this, request, file, end, token = std::weak_ptr<int> (alive)] {
        const auto result = platform::runChild (request);
        juce::String error;
        if (! result.started)
            error = "import did not start";
        else if (result.exitCode != 0 || ! file.existsAsFile())
            error = "import failed (" + (result.timedOut ? juce::String ("timed out") : "exit " + juce::String (result.exitCode)) + ")";
        juce::MessageManager::callAsync ([token, end, error] {
            if (token.lock() != nullptr)
                end (error);
        });
    });
}

void WindowHost::render (const std::string& path, bool preview, End end)
{
    const auto source = timeline->passSource();
    if (path.empty())
    {
        end ("give a file");
        return;
    }
    // A path that ends in a slash names a folder: the file before the slash
    // is not what was asked for.
    if (path.back() == '/')
    {
        end ("give the path of a file, not one that ends in a slash");
        return;
    }
    if (! source)
    {
        end ("nothing is selected on a clip");
        return;
    }
    juce::String refusal;
    const auto named = namedFile (path, refusal);
    if (! named)
    {
        end ("cannot write " + stringOfBytes (path) + ": " + refusal);
        return;
    }
    const auto target = *named;
    const auto cannotWrite = [&end, &target] (const juce::String& why) {
        end ("cannot write " + target.getFullPathName() + ": " + why);
    };
    const auto resolved = checkRenderTarget (target, clipSources(), "the console's answers are written into", refusal);
    if (! resolved)
    {
        cannotWrite (refusal);
        return;
    }
    auto job = std::make_unique<Render>();
    std::string error;
    job->file = RenderFile::open (*resolved, error);
    if (job->file == nullptr)
    {
        cannotWrite (juce::String (error));
        return;
    }
    const auto& clip = *source->clip;
    auto stream = job->file->createStream();
    // 32-bit WAV is float: a render keeps every sample as the plug-in made it.
    job->writer.reset (juce::WavAudioFormat().createWriterFor (stream.get(), clip.sampleRate(),
                                                               unsigned (clip.numChannels()), 32, {}, 0));
    if (job->writer == nullptr)
    {
        cannotWrite ("no WAV writer for " + juce::String (clip.numChannels()) + " channels at "
                     + juce::String (clip.sampleRate()) + " Hz");
        return;
    }
    stream.release();   // the writer owns it now
    job->target = target;
    job->length = source->length();
    job->end = std::move (end);

    // The pass's thread writes through these until the pass ends; the job
    // outlives the pass (renderEnded, dropRender).
    auto* writer = job->writer.get();
    const auto* file = job->file.get();
    rendering = std::move (job);
    const auto write = [writer, file, order = clip.hostOrder().fileChannel, fileOrder = std::vector<float*>()] (
                           const float* const* channels, int numChannels, int n, juce::String& failure) mutable {
        // Host order back to the file's.
        fileOrder.resize (size_t (numChannels));
        for (int h = 0; h < numChannels; ++h)
            fileOrder[size_t (order[size_t (h)])] = const_cast<float*> (channels[h]);
        if (writer->writeFromFloatArrays (fileOrder.data(), numChannels, n))
            return true;
        const auto why = file->writeFailure();
        failure = "writing the render failed" + (why.empty() ? juce::String() : ": " + juce::String (why));
        return false;
    };
    passes->render (*source, preview, write);
}

std::vector<RenderSource> WindowHost::clipSources() const
{
    std::vector<RenderSource> sources;
    for (const auto& lane : timeline->lanes())
        if (lane.clip != nullptr && lane.clip->origin().isNotEmpty())
            sources.push_back ({ "the clip on \"" + juce::String (juce::CharPointer_UTF8 (lane.name.c_str())) + "\"",
                                 juce::File (lane.clip->origin()) });
    return sources;
}

void WindowHost::renderEnded (const PassReport& report)
{
    auto job = std::move (rendering);
    if (job == nullptr)
        return;
    const auto untouched = "; nothing was written to " + job->target.getFullPathName();
    if (report.error.isNotEmpty())
    {
        job->end (report.error + untouched);
        return;
    }
    if (report.samples < job->length)
    {
        job->end ("the window closed at " + juce::String (report.samples) + " of " + juce::String (job->length)
                  + " samples" + untouched);
        return;
    }
    // The writer's end writes the header's sizes and hands the rest to the
    // file.
    job->writer.reset();
    std::string error;
    if (! job->file->finish (error))
    {
        job->end ("cannot write " + job->target.getFullPathName() + ": " + juce::String (error));
        return;
    }
    job->end ({});
}

void WindowHost::dropRender()
{
    if (auto job = std::move (rendering))
        job->end ("the window closed before the render pass ran; nothing was written to "
                  + job->target.getFullPathName());
}

//==============================================================================
void WindowHost::keepViewInFront()
{
    // One JUCE serves both windows here, where a host and its plug-in would
    // each have their own, and JUCE decides whether one of its windows is
    // covered by another by their order on its desktop, not by how the X
    // windows nest: once kvr-host's window comes after the plug-in's view in
    // that order (it was shown or clicked), JUCE takes the view for covered
    // and drops every click and move in it. The view goes back after it.
    auto* view = viewComponent();
    if (view == nullptr)
        return;
    auto& desktop = juce::Desktop::getInstance();
    int ours = -1, theirs = -1;
    for (int i = 0; i < desktop.getNumComponents(); ++i)
    {
        ours = desktop.getComponent (i) == window.get() ? i : ours;
        theirs = desktop.getComponent (i) == view ? i : theirs;
    }
    if (theirs < ours)
        view->toFront (false);
}

juce::Component* WindowHost::viewComponent() const
{
    if (window == nullptr || input == nullptr)
        return nullptr;
    const auto view = window->viewWindow();
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* peer = desktop.getComponent (i)->getPeer(); peer != nullptr && desktop.getComponent (i) != window.get())
            if (input->parentOf ((unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle()) == view)
                return desktop.getComponent (i);
    return nullptr;
}

void WindowHost::selectionMayHaveChanged()
{
    if (timeline == nullptr)
        return;
    const auto text = selectionText (timeline->state());
    if (window != nullptr)
        window->strip().refresh();
    if (text == shownSelection)
        return;
    shownSelection = text;
    say (text);
}

void WindowHost::passEnded (const PassReport& report)
{
    const bool analysis = report.kind == PassReport::Kind::analysis;
    const juce::String kind = analysis ? "analysis pass" : "render pass";
    const auto* job = analysis ? nullptr : rendering.get();
    if (report.error.isNotEmpty())
        say (kind + " failed: " + report.error);
    else if (job != nullptr && report.samples < job->length)
        say (kind + " cut short: " + juce::String (report.samples) + " of " + juce::String (job->length)
             + " samples in " + juce::String (report.seconds, 2) + " s");
    else
        say (kind + ": " + juce::String (report.samples) + " samples"
             + (job != nullptr ? " into " + job->target.getFullPathName() : juce::String()) + " in "
             + juce::String (report.seconds, 2) + " s");
    if (! analysis)
        renderEnded (report);
}

void WindowHost::say (const juce::String& line)
{
    out << printable (line) << std::endl;
}

void WindowHost::sayBytes (const std::string& line)
{
    out << printable (line) << std::endl;
}

void WindowHost::sayError (const juce::String& line)
{
    err << "kvr-host: " << printable (line) << std::endl;
}

//==============================================================================
void WindowHost::close()
{
    if (closing)
        return;
    closing = true;
    if (console != nullptr)
        console->stop();
    waiting.reset();
    // The view first, then no pass runs any more; the plug-in's own work is
    // let end before its objects go.
    if (instance != nullptr)
        instance->closeView();
    passes.reset();
    waiting = std::make_unique<Poll> ([this] { return pluginIdle(); }, idleWaitMs,
                                      [this, token = std::weak_ptr<int> (alive)] (bool) {
                                          if (token.lock() == nullptr)
                                              return;
                                          finishClosing();
                                          juce::MessageManager::getInstance()->stopDispatchLoop();
                                      });
}

bool WindowHost::pluginIdle() const
{
    auto* session = instance != nullptr ? instance->session() : nullptr;
    if (session == nullptr)
        return true;
    if (session->analysisRunning.load())
        return false;
    // A scan that fails says so in the last error (nobody shows it now); one
    // that finishes stores its flags.
    if (session->takeLastError().isNotEmpty())
        return true;
    for (const auto slot : { A, B })
        if (session->capture (slot) != nullptr && session->clicks (slot) == nullptr)
            return false;
    return true;
}

void WindowHost::finishClosing()
{
    if (shooter.joinable())
        shooter.join();
    console.reset();
    waiting.reset();
    if (instance != nullptr)
        instance->closeView();
    passes.reset();
    dropRender();
    instance.reset();
    server.reset();
    service.reset();
    watched.reset();
    container.reset();
    window.reset();
    pump.reset();
    fence.reset();
    input.reset();
    if (documentWindow >= 0)
        platform::HostWindows::close (documentWindow);
    documentWindow = -1;
}

} // namespace kvr::host
