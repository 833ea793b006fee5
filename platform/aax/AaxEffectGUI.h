#pragma once

// An effect instance's user interface as the host sees it: the GUI object the
// host creates for the plug-in's window, and the view container through which
// the host hands that object its native view.
//
// The host creates the GUI object through the effect's GUI factory, calls
// Initialize once with its controller, asks GetViewSize for the window's
// size, gives it a view container with SetViewContainer when the window
// opens and a null one when it closes, and deletes the object when the
// instance closes. Every call comes from the host's user-interface thread.

#include "platform/aax/AaxEffectParameters.h"

#include <cstdint>

/** A point or a size in the host's coordinates: vertical first. */
struct AAX_Point
{
    AAX_Point() = default;
    AAX_Point (float v, float h) : vert (v), horz (h) {}

    float vert = 0.0f;
    float horz = 0.0f;
};

/** What kind of native view a container holds. Our own X11 window type
    stands beside NSView's, for hosts on X11. */
enum AAX_EViewContainer_Type : std::int32_t
{
    AAX_eViewContainer_Type_NULL = 0,
    AAX_eViewContainer_Type_NSView = 1,
    AAX_eViewContainer_Type_X11Window = 4   // GetPtr is the X window's id, widened to a pointer
};

/** The host's window for one plug-in view. Implemented by the host; lives
    from SetViewContainer with it until SetViewContainer with null. */
class AAX_IViewContainer
{
public:
    virtual ~AAX_IViewContainer() = default;

    /** An AAX_EViewContainer_Type. */
    virtual std::int32_t GetType() = 0;

    /** The native view the plug-in puts its view into, as GetType says. */
    virtual void* GetPtr() = 0;

    /** Asks the host to make its view this size. */
    virtual AAX_Result SetViewSize (AAX_Point& size) = 0;
};

/** The GUI object as the host calls it. */
class AAX_IEffectGUI
{
public:
    virtual ~AAX_IEffectGUI() = default;

    virtual AAX_Result Initialize (AAX_IController* controller) = 0;
    virtual AAX_Result Uninitialize() = 0;

    /** The window opens (a container) or closes (null). */
    virtual AAX_Result SetViewContainer (AAX_IViewContainer* container) = 0;

    /** The size the plug-in wants its view to be. */
    virtual AAX_Result GetViewSize (AAX_Point* size) const = 0;

    /** A parameter's value changed in the host. */
    virtual AAX_Result ParameterUpdated (AAX_CParamID identifier) = 0;
};

/** The factory of an effect's GUI object (see AaxDescription.h). */
using AAX_CEffectGUIFactory = AAX_IEffectGUI* (*)();

/** The base of a plug-in's GUI object: keeps the controller and the view
    container, and turns the host's calls into the plug-in's steps:
    CreateViewContents once initialised, CreateViewContainer when a window
    opens, DeleteViewContainer when it closes and when the object is
    uninitialised with a window still open. */
class AAX_CEffectGUI : public AAX_IEffectGUI
{
public:
    AAX_Result GetViewSize (AAX_Point* size) const override
    {
        return size != nullptr ? AAX_SUCCESS : AAX_ERROR_NULL_ARGUMENT;
    }

    AAX_Result ParameterUpdated (AAX_CParamID) override { return AAX_SUCCESS; }

    ~AAX_CEffectGUI() override = default;

    AAX_Result Initialize (AAX_IController* controller) override
    {
        if (controller == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        host = controller;
        CreateViewContents();
        return AAX_SUCCESS;
    }

    AAX_Result Uninitialize() override
    {
        if (container != nullptr)
            SetViewContainer (nullptr);
        host = nullptr;
        return AAX_SUCCESS;
    }

    AAX_Result SetViewContainer (AAX_IViewContainer* newContainer) override
    {
        if (newContainer == nullptr)
        {
            DeleteViewContainer();
            container = nullptr;
            return AAX_SUCCESS;
        }
        container = newContainer;
        CreateViewContainer();
        return AAX_SUCCESS;
    }

    /** The instance's parameters object; null without a controller or when
        the host has none. */
    AAX_IEffectParameters* GetEffectParameters() const
    {
        return host != nullptr ? host->GetEffectParameters() : nullptr;
    }

    /** Null while no window is open. */
    AAX_IViewContainer* GetViewContainer() const { return container; }

    AAX_IController* GetController() const { return host; }

protected:
    virtual void CreateViewContents() {}
    virtual void CreateViewContainer() {}
    virtual void DeleteViewContainer() {}

private:
    AAX_IController* host = nullptr;
    AAX_IViewContainer* container = nullptr;
};
