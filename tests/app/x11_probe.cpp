#include "x11_probe.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace dovize::testing::x11 {

int input_rectangles(const std::string& display, unsigned long window) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return -1;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy, window, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  XCloseDisplay(dpy);
  return count;
}

bool request_close(const std::string& display, unsigned long window) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XEvent through_wm{};
  through_wm.xclient.type = ClientMessage;
  through_wm.xclient.window = window;
  through_wm.xclient.message_type = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
  through_wm.xclient.format = 32;
  through_wm.xclient.data.l[0] = CurrentTime;
  through_wm.xclient.data.l[1] = 2;  // source: a pager or another tool
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureNotifyMask | SubstructureRedirectMask, &through_wm);
  XEvent direct{};
  direct.xclient.type = ClientMessage;
  direct.xclient.window = window;
  direct.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  direct.xclient.format = 32;
  direct.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  direct.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &direct);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace dovize::testing::x11
