#pragma once

// The host's side of a plug-in's window: the view container the host hands
// the GUI object, holding the native view the plug-in's editor goes into.
// Records every size the plug-in asks for and passes on only a size that
// differs from the one it has, so an editor that lays itself out again at
// the same size calls nothing back. Plays the host's user-interface thread
// for tests and the host stand-in.

#include "platform/aax/AaxInterface.h"

#include <functional>
#include <vector>

namespace kvr::host
{

class ViewContainer final : public AAX_IViewContainer
{
public:
    /** A container of the given type (an AAX_EViewContainer_Type) around
        native, which for an X11 window is its id widened to a pointer. */
    ViewContainer (std::int32_t type, void* native) : kind (type), view (native) {}

    /** Called with (width, height) when the plug-in asks for another size
        than the one the container has. */
    std::function<void (int width, int height)> onResize;

    /** The size the container has: the last one passed on, or the one the
        host gave it. */
    void setSize (int width, int height)
    {
        currentWidth = width;
        currentHeight = height;
    }

    int width() const { return currentWidth; }
    int height() const { return currentHeight; }

    /** Every SetViewSize, as asked (vertical first). */
    const std::vector<AAX_Point>& requests() const { return asked; }

    std::int32_t GetType() override { return kind; }
    void* GetPtr() override { return view; }

    AAX_Result SetViewSize (AAX_Point& size) override
    {
        asked.push_back (size);
        const int w = (int) size.horz, h = (int) size.vert;
        if (w == currentWidth && h == currentHeight)
            return AAX_SUCCESS;
        setSize (w, h);
        if (onResize)
            onResize (w, h);
        return AAX_SUCCESS;
    }

private:
    std::int32_t kind;
    void* view;
    int currentWidth = 0, currentHeight = 0;
    std::vector<AAX_Point> asked;
};

} // namespace kvr::host
