// The client behind a resource id: the part of the id that names the client
// which created it, from the resource-id mask the server sent in its
// connection set-up (read through the XCB connection under the Xlib
// display), and the client's process, from the X resource extension or as
// the window states it.
// x11_support.hpp first: it reads Xlib without the macros that clash with ours.
#include "platform/linux/x11_support.hpp"

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

namespace dovize::platform::x11 {

XID client_part(Display* display, XID id) {
  const xcb_setup_t* setup = xcb_get_setup(XGetXCBConnection(display));
  return id & ~static_cast<XID>(setup->resource_id_mask);
}

bool knows_client_processes(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return false;
  if (!XResQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 2);
}

std::optional<uint32_t> client_process(Display* display, XID id) {
  XResClientIdSpec wanted{id, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  ErrorTrap trap(display);
  std::optional<uint32_t> pid;
  if (XResQueryClientIds(display, 1, &wanted, &count, &values) == Success && values) {
    for (long i = 0; i < count; ++i)
      if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID)
        if (const pid_t p = XResGetClientPid(&values[i]); p > 0) pid = static_cast<uint32_t>(p);
    XResClientIdsDestroy(count, values);
  }
  if (trap.finish() != 0) return std::nullopt;
  return pid;
}

uint32_t stated_process(Display* display, Window window) {
  if (auto p = read_property(display, window, atom(display, "_NET_WM_PID")); p && p->format == 32 && p->items() >= 1)
    return p->as_u32()[0];
  return 0;
}

}  // namespace dovize::platform::x11
