#include "x11_probe.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <chrono>
#include <thread>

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

bool drag_with_primary_button(const std::string& display, int x, int y, int dx, int dy,
                              const std::function<void()>& while_down) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XSync(dpy, False);
  pause();
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XSync(dpy, False);
  pause();
  while_down();
  pause();
  const int steps = 10;
  for (int i = 1; i <= steps; ++i) {
    XTestFakeMotionEvent(dpy, -1, x + dx * i / steps, y + dy * i / steps, CurrentTime);
    XSync(dpy, False);
    pause();
  }
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace dovize::testing::x11
