// The part of a resource id that names the client which created it, from the
// resource-id mask the server sent in its connection set-up (read through the
// XCB connection under the Xlib display).
// x11_support.hpp first: it reads Xlib without the macros that clash with ours.
#include "platform/linux/x11_support.hpp"

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

namespace dovize::platform::x11 {

XID client_part(Display* display, XID id) {
  const xcb_setup_t* setup = xcb_get_setup(XGetXCBConnection(display));
  return id & ~static_cast<XID>(setup->resource_id_mask);
}

}  // namespace dovize::platform::x11
