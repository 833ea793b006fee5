#pragma once

// The plug-in's GUI object: places the editor (kvr::MainView) into the host's
// native view, tells the host the view's size, and connects the editor to the
// host through three callbacks: control changes to the host parameters, the
// editor's size to the host's view, and capture requests to the session and
// the host processor.
//
// Who owns what. The object owns the editor from the first window with a
// session until the window closes (DeleteViewContainer) or the object goes.
// The session belongs to the parameters object, found through its custom
// data "sess"; the host deletes the GUI object before the parameters object,
// so the session outlives every editor made here.
//
// JUCE. Every object keeps JUCE's GUI layer initialised while it lives
// (juceInit), so the message manager exists whenever an editor does. The
// link's replies come back from threads of their own: the last object closes
// the link's poster before it lets JUCE go, and the first one opens it again.
//
// Threads. Everything runs on the host's user-interface thread, which
// CreateViewContainer makes JUCE's message thread. The capture request only
// writes the session's atomics and asks the session for an analysis pass.
//
// Failures. No window (no container, or one of another type than this
// platform's native views), no parameters object or no session: no editor,
// nothing reported. GetViewSize without a point answers -20004.

#include "aax/AaxPlatform.h"
#include "ui/editor/MainView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class KVR_GUI : public AAX_CEffectGUI
{
public:
    /** The editor's size when there is one, else the stored size when both
        keys are set, else 1120 x 780; clamped to 1000..2560 x 680..1600 and
        written height first. */
    AAX_Result GetViewSize (AAX_Point* size) const override;

    /** The editor learns of host changes from the session: nothing. */
    AAX_Result ParameterUpdated (AAX_CParamID identifier) override;

    KVR_GUI();
    /** As DeleteViewContainer, then JUCE is let go (after the link's poster
        when this is the last object). */
    ~KVR_GUI() override;

    /** Keeps JUCE initialised; declared first, so it goes last. */
    juce::ScopedJuceInitialiser_GUI juceInit;
    /** Null until a window with a session opens. */
    std::unique_ptr<kvr::MainView> editor;

    /** The usage text the editor shows while nothing is captured. */
    static const char* const usageHint;

protected:
    void CreateViewContents() override;
    /** The editor, made on the first window and reused by later ones, joins
        the host's native view. */
    void CreateViewContainer() override;
    /** The editor leaves the desktop and goes; the session stays. */
    void DeleteViewContainer() override;

private:
    kvr::Session* findSession() const;
    void buildEditor (kvr::Session& session);
    void sendParameter (kvr::ParamId id, float value);
    void sendSize (int width, int height);
    void requestCapture (kvr::Session& session, kvr::Slot slot);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KVR_GUI)
};

/** The GUI factory of the effect description: a KVR_GUI with no editor; null
    when it cannot be made. */
AAX_IEffectGUI* KVR_GUI_Create();
