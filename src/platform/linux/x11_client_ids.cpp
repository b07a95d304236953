// The part of a resource id that names the client which created it. Xlib
// keeps the server's resource-id mask only in its private display record, so
// this file alone reads that header. It declares with Xlib's `Status` macro,
// which xlib.hpp removes: the macro is there only while it is read.
#include "platform/linux/x11_support.hpp"

#define Status int
#include <X11/Xlibint.h>
#undef Status

namespace dovize::platform::x11 {

XID client_part(Display* display, XID id) { return id & ~display->resource_mask; }

}  // namespace dovize::platform::x11
