/*
 * Sets Xlib up for threads and replaces its exit-on-error handler with one that ignores errors.
 */
#include "tests/window/support/XErrors.h"

#include <X11/Xlib.h>

namespace kvr::test
{
namespace
{
    int ignore (Display*, XErrorEvent*)
    {
        return 0;
    }
} // namespace

void keepGoingOnXErrors()
{
    XInitThreads();
    XSetErrorHandler (ignore);
}

} // namespace kvr::test
