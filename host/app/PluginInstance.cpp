/*
 * Builds one plug-in instance step by step in open, refusing it with a reason at the first step
 * that fails. The destructor tears it down in a fixed order. The view is made on demand by
 * openView and dropped by closeView. session() reads the plug-in's session pointer back from the
 * parameters object through custom data.
 */
#include "host/app/PluginInstance.h"

namespace kvr::host
{
namespace
{
    constexpr AAX_CTypeID sessionBlock = 0x73657373;   // 'sess'
}

juce::File bundledPlugin()
{
    // The program's own file: JUCE's "current executable" names the library
    // JUCE itself lives in, which here is the core library.
    return juce::File ("/proc/self/exe").getLinkedTarget().getParentDirectory().getChildFile (KVR_HOST_PLUGIN_RELATIVE);
}

std::unique_ptr<PluginInstance> PluginInstance::open (const PluginBundle& bundle,
                                                      AAX_IHostProcessorDelegate& delegate, juce::String& error)
{
    // The constructor is private, so make_unique cannot reach it. On any early return the partly
    // built instance is destroyed, and its destructor handles members that are still null.
    std::unique_ptr<PluginInstance> instance (new PluginInstance());
    if (const auto result = bundle.describe (&instance->collection); result != AAX_SUCCESS)
    {
        error = "the plug-in's description failed (" + juce::String (result) + ")";
        return nullptr;
    }
    const auto& effects = instance->collection.effects();
    if (effects.size() != 1)
    {
        error = "the plug-in described " + juce::String (int (effects.size())) + " effects, not one";
        return nullptr;
    }
    const auto& effect = effects.front();
    if (effect.descriptor->procedure (effectParametersProc) == nullptr
        || effect.descriptor->procedure (hostProcessorProc) == nullptr)
    {
        error = "the plug-in's effect has no parameters object or no host processor";
        return nullptr;
    }

    instance->driver = std::make_unique<ParameterDriver> (RecordingCollection::createEffectParameters (effect));
    if (instance->driver->parameters() == nullptr)
    {
        error = "the plug-in made no parameters object";
        return nullptr;
    }
    // The delegate is set before initialize, so it is already in place when the parameters object
    // starts.
    instance->driver->setHostProcessorDelegate (&delegate);
    if (const auto result = instance->driver->initialize(); result != AAX_SUCCESS)
    {
        error = "the plug-in's parameters object failed to start (" + juce::String (result) + ")";
        return nullptr;
    }
    instance->hostProcessor = RecordingCollection::createHostProcessor (effect);
    if (instance->hostProcessor == nullptr)
    {
        error = "the plug-in made no host processor";
        return nullptr;
    }
    if (const auto result = instance->hostProcessor->Initialize (instance->driver.get()); result != AAX_SUCCESS)
    {
        error = "the plug-in's host processor failed to start (" + juce::String (result) + ")";
        return nullptr;
    }
    // This is checked last, after both objects have started: an instance whose parameters hand out
    // no session is refused even though it initialised.
    if (instance->session() == nullptr)
    {
        error = "the plug-in hands out no session";
        return nullptr;
    }
    return instance;
}

PluginInstance::~PluginInstance()
{
    // The order a host closes an instance in: the view, then the processor,
    // which still reaches the session through the parameters as it goes.
    closeView();
    hostProcessor.reset();
    driver.reset();
}

AAX_IEffectGUI* PluginInstance::openView (juce::String& error)
{
    // A second call returns the view already made, without initialising it again.
    if (view != nullptr)
        return view.get();
    const auto& effects = collection.effects();
    auto gui = effects.size() == 1 ? RecordingCollection::createEffectGUI (effects.front()) : nullptr;
    if (gui == nullptr)
    {
        error = "the plug-in made no view";
        return nullptr;
    }
    if (const auto result = gui->Initialize (driver.get()); result != AAX_SUCCESS)
    {
        error = "the plug-in's view failed to start (" + juce::String (result) + ")";
        return nullptr;
    }
    // The view is stored only once Initialize succeeded, so it never holds a GUI object that
    // failed to start.
    view = std::move (gui);
    return view.get();
}

void PluginInstance::closeView()
{
    // This does nothing when no view is open, so the destructor can call it whether or not a view
    // was made.
    if (view == nullptr)
        return;
    // Uninitialize takes the window away first when one is open.
    view->Uninitialize();
    view.reset();
}

Session* PluginInstance::session() const
{
    Session* pointer = nullptr;
    std::uint32_t written = 0;
    // The driver copies pointer-sized custom data into pointer. Anything but success with exactly
    // that many bytes written gives null, as does a missing driver.
    if (driver == nullptr || driver->customData (sessionBlock, sizeof (pointer), &pointer, &written) != AAX_SUCCESS
        || written != sizeof (pointer))
        return nullptr;
    return pointer;
}

} // namespace kvr::host
