// The GUI object as a host drives it, on a virtual X server: the view size it
// reports, the editor it builds into the host's window (or refuses to), and
// the three callbacks to the host: parameters, view size and captures.

#include "aax/KVR_GUI.h"
#include "host/aaxhost/RecordingCollection.h"
#include "host/aaxhost/ViewContainer.h"
#include "tests/aax/PluginFixture.h"
#include "ui/link/ProToolsLink.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kvr::test
{
namespace
{

using Gestures = std::vector<std::string>;

// Runs the message loop in 5 ms slices until done returns true, and gives up after 10 seconds. The
// result tells whether done was reached, so callers can assert on it. Posted results, such as link
// replies and a finished capture reaching the editor, only arrive while this loop runs.
bool pumpUntil (const std::function<bool()>& done)
{
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

// A top-level window of the host's own, whose X window is the native view.
struct HostWindow
{
    // Puts a 1400 by 1000 component on the desktop so that it gets a native X window.
    // nativeContainer hands that window's handle to the GUI object as the host's view.
    HostWindow()
    {
        window.setBounds (0, 0, 1400, 1000);
        window.addToDesktop (0);
        window.setVisible (true);
    }

    juce::Component window;
};

class ViewContainerTest : public PluginTest
{
protected:
    // Makes the test's thread the message thread, so component calls and runDispatchLoopUntil in
    // the test body run where JUCE expects them.
    ViewContainerTest() { juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread(); }

    /** A GUI object as the host makes it, initialised with the instance's
        controller. */
    std::unique_ptr<KVR_GUI> makeGui (host::ParameterDriver& driver)
    {
        // KVR_GUI_Create returns a base pointer. The cast reaches KVR_GUI's editor member, which
        // the tests inspect. Initialize must return 0; it is an EXPECT because this helper returns
        // a value.
        auto gui = std::unique_ptr<KVR_GUI> (static_cast<KVR_GUI*> (KVR_GUI_Create()));
        EXPECT_EQ (gui->Initialize (&driver), 0);
        return gui;
    }

    host::ViewContainer nativeContainer()
    {
        // The X11 type is the only container type these tests show getting an editor. The same
        // handle given as an NSView gets none.
        return host::ViewContainer (AAX_eViewContainer_Type_X11Window, host.window.getWindowHandle());
    }

    static juce::StringArray logLines()
    {
        // Reads the link's whole log file and splits it into lines, so a test can look for an
        // entry such as the editor's build time.
        juce::StringArray lines;
        lines.addLines (ProToolsLink::logFile().loadFileAsString());
        return lines;
    }

    HostWindow host;
};

TEST_F (ViewContainerTest, TheViewSizeComesFromTheStoredSizeUntilAnEditorExists)
{
    struct Case
    {
        const char* what;
        int storedWidth, storedHeight;   // 0: not stored
        float width, height;
    };
    // A stored size of 0 means not stored. A stored size is used only when both sides are stored;
    // otherwise the default is 1120 by 780. The clamped case shows the bounds: 3000 by 500 comes
    // back as 2560 by 680.
    const Case cases[] = {
        { "no preferences", 0, 0, 1120.0f, 780.0f },
        { "both stored, clamped", 3000, 500, 2560.0f, 680.0f },
        { "the width alone is not used", 1300, 0, 1120.0f, 780.0f },
        { "both stored", 1300, 900, 1300.0f, 900.0f },
    };
    auto& driver = open();
    auto gui = makeGui (driver);
    for (const auto& c : cases)
    {
        {
            // Prefs lives only in this block, so it is gone before the GUI object reads the size.
            Prefs prefs;
            prefs.setUiSize (c.storedWidth, c.storedHeight);
        }
        AAX_Point size;
        EXPECT_EQ (gui->GetViewSize (&size), 0) << c.what;
        // The returned point is checked side by side, so a height and width swapped in the reply
        // fails here.
        EXPECT_EQ (size.vert, c.height) << c.what << ": height first";
        EXPECT_EQ (size.horz, c.width) << c.what;
    }
    // A null out-pointer is refused with a nonzero code rather than written through.
    EXPECT_EQ (gui->GetViewSize (nullptr), -20004);

    // With an editor its own size counts.
    auto container = nativeContainer();
    gui->SetViewContainer (&container);
    ASSERT_NE (gui->editor, nullptr);
    // 1500 by 1000 lies outside the stored-size cases above. The reply must carry this size, which
    // shows the editor's own size is read once an editor exists.
    gui->editor->setSize (1500, 1000);
    AAX_Point size;
    EXPECT_EQ (gui->GetViewSize (&size), 0);
    EXPECT_EQ (size.horz, 1500.0f);
    EXPECT_EQ (size.vert, 1000.0f);
    // Detaching with null destroys the editor. The later tests check this.
    gui->SetViewContainer (nullptr);
}

TEST_F (ViewContainerTest, AWindowGetsTheEditorWiredToTheHost)
{
    auto& driver = open();
    auto gui = makeGui (driver);
    auto container = nativeContainer();
    gui->SetViewContainer (&container);

    ASSERT_NE (gui->editor, nullptr);
    auto& editor = *gui->editor;
    EXPECT_EQ (&editor.session, sessionOf (driver));
    EXPECT_TRUE (editor.isOnDesktop());
    EXPECT_TRUE (editor.isVisible());
    EXPECT_TRUE (editor.resizer.isVisible());
    EXPECT_TRUE (editor.proToolsHost) << "hosted: origins are asked of the host, changes followed there";
    EXPECT_EQ (editor.usageHint, "Select the earlier version in Pro Tools and press CAPTURE A, then the new version "
                                 "and CAPTURE B.\nRENDER prints what MONITOR is set to: B, A aligned onto B, or "
                                 "DIFF (B - A).");
    // requests() records each size the GUI object asked of the container. The first is the
    // editor's starting size, the 1120 by 780 default.
    ASSERT_FALSE (container.requests().empty()) << "the host's view takes the editor's size at once";
    EXPECT_EQ (container.requests()[0].vert, 780.0f);
    EXPECT_EQ (container.requests()[0].horz, 1120.0f);
    const auto lines = logLines();
    bool logged = false;
    // The text after the first double space must match the pattern, case-sensitively, so the
    // leading prefix of a log line is skipped.
    for (const auto& line : lines)
        if (line.fromFirstOccurrenceOf ("  ", false, false).matchesWildcard ("view built in * ms", false))
            logged = true;
    EXPECT_TRUE (logged) << lines.joinIntoString ("\n");

    // A size change of the editor reaches the host's view.
    editor.setSize (1200, 800);
    EXPECT_EQ (container.width(), 1200);
    EXPECT_EQ (container.height(), 800);

    gui->SetViewContainer (nullptr);
    EXPECT_EQ (gui->editor, nullptr);
}

TEST_F (ViewContainerTest, ControlChangesReachTheHostAsTouchSetRelease)
{
    struct Case
    {
        ParamId id;
        float value;
        Gestures gestures;
    };
    // Sensitivity runs from -50 to -10 and is sent normalised: -30 becomes 0.5, and -60 clamps to
    // 0. The match switches send 0 or 1; 0.7 gives 1 and 0.5 gives 0. Id 4 makes no gestures at
    // all.
    const Case cases[] = {
        { ParamId::Sensitivity, -30.0f, { "touch Sensitivity", "set Sensitivity 0.5", "release Sensitivity" } },
        { ParamId::Sensitivity, -50.0f, { "touch Sensitivity", "set Sensitivity 0", "release Sensitivity" } },
        { ParamId::Sensitivity, -10.0f, { "touch Sensitivity", "set Sensitivity 1", "release Sensitivity" } },
        { ParamId::Sensitivity, -60.0f, { "touch Sensitivity", "set Sensitivity 0", "release Sensitivity" } },
        { ParamId::MatchTone, 0.0f, { "touch MatchTone", "set MatchTone 0", "release MatchTone" } },
        { ParamId::MatchLevel, 0.7f, { "touch MatchLevel", "set MatchLevel 1", "release MatchLevel" } },
        { ParamId::MatchDynamics, 0.5f, { "touch MatchDynamics", "set MatchDynamics 0", "release MatchDynamics" } },
        { (ParamId) 4, 1.0f, {} },
    };
    auto& driver = open();
    auto gui = makeGui (driver);
    auto container = nativeContainer();
    gui->SetViewContainer (&container);
    ASSERT_NE (gui->editor, nullptr);

    for (const auto& c : cases)
    {
        // The driver's gesture list only grows, so each case compares just the entries appended
        // after its own call.
        const auto before = driver.gestures().size();
        gui->editor->onParamChange (c.id, c.value);
        const Gestures made (driver.gestures().begin() + (long) before, driver.gestures().end());
        EXPECT_EQ (made, c.gestures) << (int) c.id << " " << c.value;
    }

    // The editor's own control goes the same way.
    const auto before = driver.gestures().size();
    gui->editor->coarseButton.onClick();
    const Gestures made (driver.gestures().begin() + (long) before, driver.gestures().end());
    // 0.65 on the Sensitivity mapping above is -50 + 0.65 × 40 = -24.
    EXPECT_EQ (made, (Gestures { "touch Sensitivity", "set Sensitivity 0.65", "release Sensitivity" }));
    gui->SetViewContainer (nullptr);
}

TEST_F (ViewContainerTest, ACaptureIsArmedAndAskedOfTheHost)
{
    {
        Prefs prefs;   // no origin asked of the helper, whose answer would take the status line
        prefs.setProToolsLink (false);
    }
    auto& driver = open();
    auto* session = sessionOf (driver);
    ASSERT_NE (session, nullptr);
    auto gui = makeGui (driver);
    auto container = nativeContainer();
    gui->SetViewContainer (&container);
    ASSERT_NE (gui->editor, nullptr);
    auto& editor = *gui->editor;

    using Request = Session::AnalysisRequest;
    const juce::String unavailable = "Host analysis is unavailable. Use ANALYZE in the AudioSuite window.";
    struct Case
    {
        const char* what;
        std::optional<Request> answer;   // none: no host processor has registered a requester
        Slot slot;
        bool armed;                      // the next pass is captured
        juce::String status;
    };
    const Case cases[] = {
        { "no requester: the next pass the user starts is captured", std::nullopt, B, true, unavailable },
        { "a requester without a way to the host", Request::unavailable, B, true, unavailable },
        { "the host takes the request", Request::asked, A, true, "Capturing the selection as A..." },
        { "the host will run no pass: nothing is armed for the next", Request::refused, B, false,
          "The host ran no analysis pass: nothing was captured as B. Select audio and press CAPTURE B again." },
    };
    const int owner = 0;
    for (const auto& c : cases)
    {
        int asked = 0;
        // A requester is registered under the owner's address. A case with no answer clears it, so
        // no earlier case's requester remains.
        if (c.answer)
            session->setAnalyzeRequester (&owner, [&asked, answer = *c.answer] {
                ++asked;
                return answer;
            });
        else
            session->clearAnalyzeRequester (&owner);
        // Cleared before each case, so the armed check reflects only this capture.
        session->captureArmed = false;
        editor.onCapture (c.slot);
        EXPECT_EQ (asked, c.answer ? 1 : 0) << c.what;
        // The pending slot is set in every case, including the refusal. Only armed and the status
        // line differ between the cases.
        EXPECT_EQ (session->pendingSlot.load(), (int) c.slot) << c.what;
        EXPECT_EQ (session->captureArmed.load(), c.armed) << c.what;
        EXPECT_EQ (editor.statusLabel.getText(), c.status) << c.what;
    }

    // After the refusal shown, a capture the host takes: once its pass has
    // come, the line no longer says it is on its way.
    session->setAnalyzeRequester (&owner, [] { return Request::asked; });
    editor.onCapture (A);
    EXPECT_EQ (editor.statusLabel.getText(), "Capturing the selection as A...");
    // 4800 silent frames at 48 kHz, 0.1 seconds of stereo, are fed through begin, append and
    // finish, as a host pass would.
    juce::AudioBuffer<float> audio (2, 4800);
    audio.clear();
    session->beginCapture (48000.0, 2, audio.getNumSamples(), -1);
    session->appendCapture (audio.getArrayOfReadPointers(), 2, audio.getNumSamples());
    session->finishCapture (audio.getNumSamples());
    // The captured take reaches the editor through the message loop, hence the pumping before its
    // status line is checked.
    ASSERT_TRUE (pumpUntil ([&] { return editor.shownA != nullptr; }));
    EXPECT_EQ (editor.statusLabel.getText(), "");
    session->clearAnalyzeRequester (&owner);
    gui->SetViewContainer (nullptr);
}

TEST_F (ViewContainerTest, NoEditorWithoutAWindowOfThisPlatformOrASession)
{
    // No window at all.
    auto& driver = open();
    auto gui = makeGui (driver);
    gui->SetViewContainer (nullptr);
    EXPECT_EQ (gui->editor, nullptr);

    // A window of another kind.
    host::ViewContainer nsView (AAX_eViewContainer_Type_NSView, host.window.getWindowHandle());
    gui->SetViewContainer (&nsView);
    EXPECT_EQ (gui->editor, nullptr);
    // A refused container also gets no size request.
    EXPECT_TRUE (nsView.requests().empty());

    // No parameters object, hence no session.
    host::ParameterDriver bare (nullptr);
    auto lone = std::unique_ptr<KVR_GUI> (static_cast<KVR_GUI*> (KVR_GUI_Create()));
    ASSERT_EQ (lone->Initialize (&bare), 0);
    auto container = nativeContainer();
    lone->SetViewContainer (&container);
    EXPECT_EQ (lone->editor, nullptr);

    // Never initialised: no controller.
    auto uninitialised = std::unique_ptr<KVR_GUI> (static_cast<KVR_GUI*> (KVR_GUI_Create()));
    // SetViewContainer before Initialize has no controller to work with and builds nothing.
    uninitialised->SetViewContainer (&container);
    EXPECT_EQ (uninitialised->editor, nullptr);
}

TEST_F (ViewContainerTest, AnotherWindowReusesTheEditorAndAClosedOneRebuildsIt)
{
    auto& driver = open();
    auto gui = makeGui (driver);
    auto container = nativeContainer();
    gui->SetViewContainer (&container);
    auto* first = gui->editor.get();
    ASSERT_NE (first, nullptr);

    // The same container again keeps the editor object and leaves it on the desktop.
    gui->SetViewContainer (&container);
    EXPECT_EQ (gui->editor.get(), first) << "only attached again";
    EXPECT_TRUE (first->isOnDesktop());

    gui->SetViewContainer (nullptr);
    EXPECT_EQ (gui->editor, nullptr);
    // After a null detach, a new editor is built from scratch.
    gui->SetViewContainer (&container);
    ASSERT_NE (gui->editor, nullptr);
    EXPECT_TRUE (gui->editor->isOnDesktop());

    // Uninitialize also destroys an editor still attached.
    EXPECT_EQ (gui->Uninitialize(), 0);
    EXPECT_EQ (gui->editor, nullptr) << "an open window closes with the object";
}

TEST_F (ViewContainerTest, TheDescriptionsFactoryMakesTheGuiObject)
{
    host::RecordingCollection collection;
    // Exactly one effect is described, and its GUI factory must yield the KVR_GUI type.
    ASSERT_EQ (GetEffectDescriptions (&collection), 0);
    ASSERT_EQ (collection.effects().size(), 1u);
    auto gui = host::RecordingCollection::createEffectGUI (collection.effects()[0]);
    ASSERT_NE (gui, nullptr);
    EXPECT_NE (dynamic_cast<KVR_GUI*> (gui.get()), nullptr);
}

// The link's replies come from threads of their own.
class ViewContainerThreads : public ViewContainerTest
{
};

TEST_F (ViewContainerThreads, LinkRepliesReachAWindowOpenedAfterTheLastOneWent)
{
    // A fake helper that answers at once.
    const auto helper = home.base().getChildFile ("kvr-ptsl");
    // A shell script that prints a done reply and exits, so the link's request completes at once.
    helper.replaceWithText ("#!/bin/sh\necho '{\"done\":true}'\n", false, false, "\n");
    helper.setExecutePermission (true);
    ProToolsLink::setHelperForTests (helper, 3000);

    auto& driver = open();
    {
        auto first = makeGui (driver);
        auto second = makeGui (driver);
        // The first object goes while the second still lives, and the reply must still reach its
        // callback.
        first.reset();   // another object still lives: replies still come
        bool replied = false;
        ProToolsLink::select (1, 2, {}, [&replied] (juce::String) { replied = true; });
        EXPECT_TRUE (pumpUntil ([&replied] { return replied; }));
    }
    auto again = makeGui (driver);   // the last went; a first one opens the poster again
    bool replied = false;
    ProToolsLink::select (1, 2, {}, [&replied] (juce::String) { replied = true; });
    EXPECT_TRUE (pumpUntil ([&replied] { return replied; }));
    // An empty file puts the link back to its normal helper, so later tests do not run this
    // script.
    ProToolsLink::setHelperForTests ({});
}

} // namespace
} // namespace kvr::test
