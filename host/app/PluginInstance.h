#pragma once

// One instance of the plug-in, made as a host makes it: the bundle's entry
// describes the effect into a collection of the instance's own, the host
// checks what was registered, then makes the parameters object and the host
// processor through their factories and initialises both with its controller.
//
// The instance is closed view first, then host processor, then parameters
// object: the processor's destructor reaches the session through the
// parameters, and deleting the parameters parks the session, so that an
// instance opened within the minute adopts it with its captures.
//
// The session is the plug-in's own (custom data "sess"); the host reads it as
// the plug-in's view does, which is safe only because the plug-in and the host
// share one copy of the code (the core library).

#include "host/aaxhost/ParameterDriver.h"
#include "host/aaxhost/PluginBundle.h"
#include "host/aaxhost/RecordingCollection.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace kvr
{
class Session;
}

namespace kvr::host
{

/** The plug-in's shared object in the bundle built beside this program. */
juce::File bundledPlugin();

/** What a pass drives of an instance: its parameters object's host side
    (which is also its controller) and its host processor. */
class PassTarget
{
public:
    virtual ~PassTarget() = default;
    virtual ParameterDriver& parameters() = 0;
    virtual AAX_IHostProcessor& processor() = 0;
};

class PluginInstance final : public PassTarget
{
public:
    /** A new instance whose controller hands the processor delegate; null,
        with the reason in error, when the description fails, registers other
        than one effect with a parameters object and a host processor, or an
        object cannot be made or initialised. */
    static std::unique_ptr<PluginInstance> open (const PluginBundle& bundle, AAX_IHostProcessorDelegate& delegate,
                                                 juce::String& error);

    /** Closes the instance: view (when open), processor, then parameters. */
    ~PluginInstance() override;

    PluginInstance (const PluginInstance&) = delete;
    PluginInstance& operator= (const PluginInstance&) = delete;

    /** The instance's session as its objects reach it; null when the
        parameters object hands none. */
    Session* session() const;

    /** The parameters object's host side, which is also the controller. */
    ParameterDriver& parameters() override { return *driver; }
    AAX_IHostProcessor& processor() override { return *hostProcessor; }

    /** The instance's GUI object, made through the effect's factory and
        initialised with the controller on the first call; null, with the
        reason in error, when the effect registered none or it failed to
        start. The host gives it a window with SetViewContainer. */
    AAX_IEffectGUI* openView (juce::String& error);

    /** Takes the GUI object's window away (when it has one) and deletes it. */
    void closeView();

private:
    PluginInstance() = default;

    RecordingCollection collection;
    std::unique_ptr<ParameterDriver> driver;
    std::unique_ptr<AAX_IHostProcessor> hostProcessor;
    std::unique_ptr<AAX_IEffectGUI> view;   // goes first
};

} // namespace kvr::host
