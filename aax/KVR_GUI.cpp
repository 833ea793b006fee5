#include "aax/KVR_GUI.h"

#include "aax/AaxConstants.h"
#include "engine/capture/ProToolsSession.h"
#include "engine/capture/Scratch.h"
#include "ui/link/ProToolsLink.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace
{
using namespace kvr::aax;

// The host parameters the editor's controls drive, by kvr::ParamId.
constexpr std::array<const char*, 4> parameterIds { "Sensitivity", "MatchLevel", "MatchTone", "MatchDynamics" };

// Sensitivity runs from -50 to -10 dB on the host's 0..1.
constexpr double sensitivityFloorDb = -50.0;
constexpr double sensitivitySpanDb = 40.0;

// How many GUI objects live, for the link's poster: open while any does.
std::mutex& instancesLock()
{
    static std::mutex lock;
    return lock;
}
int instances = 0;

// The folder of the session the host has open, or none: cache files of long
// captures go there unless the user chose a folder.
juce::File openSessionFolder()
{
    const auto file = kvr::proToolsSessionFileFromWindows();
    return file == juce::File() ? juce::File() : file.getParentDirectory();
}
} // namespace

const char* const KVR_GUI::usageHint =
    "Select the earlier version in Pro Tools and press CAPTURE A, then the new version and CAPTURE B.\n"
    "RENDER prints what MONITOR is set to: B, A aligned onto B, or DIFF (B - A).";

KVR_GUI::KVR_GUI()
{
    const std::lock_guard<std::mutex> hold (instancesLock());
    if (instances++ == 0)
        kvr::ProToolsLink::openReplies();
}

KVR_GUI::~KVR_GUI()
{
    DeleteViewContainer();
    // Link replies are posted from threads of their own: none may reach a
    // message manager that the last initialiser is taking down.
    const std::lock_guard<std::mutex> hold (instancesLock());
    if (--instances == 0)
        kvr::ProToolsLink::closeReplies();
}

AAX_IEffectGUI* KVR_GUI_Create()
{
    try
    {
        return new KVR_GUI();
    }
    catch (...)
    {
        return nullptr;
    }
}

//==============================================================================
AAX_Result KVR_GUI::GetViewSize (AAX_Point* size) const
{
    if (size == nullptr)
        return missingObject;

    juce::Point<int> wanted;
    if (editor != nullptr)
        wanted = { editor->getWidth(), editor->getHeight() };
    else
        wanted = kvr::Prefs().viewSize();

    using View = kvr::MainView;
    size->vert = (float) std::clamp (wanted.y, View::minHeight, View::maxHeight);
    size->horz = (float) std::clamp (wanted.x, View::minWidth, View::maxWidth);
    return ok;
}

AAX_Result KVR_GUI::ParameterUpdated (AAX_CParamID)
{
    return ok;
}

void KVR_GUI::CreateViewContents()
{
}

void KVR_GUI::CreateViewContainer()
{
    if (auto* messages = juce::MessageManager::getInstanceWithoutCreating())
        messages->setCurrentThreadAsMessageThread();

    auto* container = viewContainer (*this);
    if (container == nullptr || container->GetType() != nativeViewType)
        return;

    if (editor == nullptr)
    {
        auto* session = findSession();
        if (session == nullptr)
            return;
        buildEditor (*session);
    }

    editor->setVisible (true);
    editor->addToDesktop (0, container->GetPtr());
}

void KVR_GUI::DeleteViewContainer()
{
    if (editor == nullptr)
        return;
    editor->removeFromDesktop();
    editor.reset();
}

//==============================================================================
kvr::Session* KVR_GUI::findSession() const
{
    auto* parameters = effectParameters (*this);
    if (parameters == nullptr)
        return nullptr;
    kvr::Session* session = nullptr;
    std::uint32_t written = 0;
    if (parameters->GetCustomData (sessionBlock, sizeof (session), &session, &written) != ok
        || written != sizeof (session))
        return nullptr;
    return session;
}

void KVR_GUI::buildEditor (kvr::Session& session)
{
    kvr::Scratch::setSessionFolder (openSessionFolder());
    kvr::Scratch::sweepKnownRoots();

    const double started = juce::Time::getMillisecondCounterHiRes();
    editor = std::make_unique<kvr::MainView> (session);
    const auto builtMs = (juce::int64) (juce::Time::getMillisecondCounterHiRes() - started);
    kvr::ProToolsLink::log ("view built in " + juce::String (builtMs) + " ms");

    editor->onParamChange = [this] (kvr::ParamId id, float value) { sendParameter (id, value); };
    editor->usageHint = usageHint;
    editor->syncFromSession();
    editor->resizer.setVisible (true);
    // Hosted by the host the plug-in is made for: the captures' origins are
    // asked of it, and chosen changes follow on its timeline.
    editor->setProToolsHost (true);
    editor->onSizeChange = [this] (int width, int height) { sendSize (width, height); };
    sendSize (editor->getWidth(), editor->getHeight());
    editor->onCapture = [this, s = &session] (kvr::Slot slot) { requestCapture (*s, slot); };
}

void KVR_GUI::sendParameter (kvr::ParamId id, float value)
{
    auto* parameters = effectParameters (*this);
    const auto index = (size_t) id;
    if (parameters == nullptr || index >= parameterIds.size())
        return;

    const double normalised = id == kvr::ParamId::Sensitivity
                                  ? ((double) value - sensitivityFloorDb) / sensitivitySpanDb
                                  : (value > 0.5f ? 1.0 : 0.0);
    const char* identifier = parameterIds[index];
    parameters->TouchParameter (identifier);
    parameters->SetParameterNormalizedValue (identifier, std::clamp (normalised, 0.0, 1.0));
    parameters->ReleaseParameter (identifier);
}

void KVR_GUI::sendSize (int width, int height)
{
    if (auto* container = viewContainer (*this))
    {
        AAX_Point size ((float) height, (float) width);
        container->SetViewSize (size);
    }
}

void KVR_GUI::requestCapture (kvr::Session& session, kvr::Slot slot)
{
    // The user may have opened another session since the window opened.
    kvr::Scratch::setSessionFolder (openSessionFolder());

    session.pendingSlot.store (slot);
    session.captureArmed.store (true);
    editor->showCapturing (slot);
    switch (session.requestAnalysis())
    {
        case kvr::Session::AnalysisRequest::asked:
            break;
        case kvr::Session::AnalysisRequest::unavailable:
            // The capture stays armed: the next analysis pass the user starts
            // by hand is captured.
            editor->setStatus ("Host analysis is unavailable. Use ANALYZE in the AudioSuite window.");
            break;
        case kvr::Session::AnalysisRequest::refused:
        {
            // No pass will come, and the next one the host runs of its own
            // (before a render) must not become this capture.
            session.captureArmed.store (false);
            const juce::String name = slot == kvr::A ? "A" : "B";
            editor->setStatus ("The host ran no analysis pass: nothing was captured as " + name
                               + ". Select audio and press CAPTURE " + name + " again.");
            break;
        }
    }
}
