/*
 * Queries windows on an X server and sends them close requests, pointer drags and key events, over
 * connections that are separate from the application's own. Each exported function opens a
 * connection through open_display, does one job and closes it before returning, so callers hold no
 * X resources. A display that cannot be opened shows only in the return value: -1, false or an
 * empty optional. X errors are swallowed, so a request on a vanished window surfaces as an empty
 * result, or not at all.
 */
#include "x11_probe.hpp"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <chrono>
#include <thread>

namespace dovize::testing::x11 {

namespace {
// A window that went away between two requests is an answer, not the end
// of the test program (Xlib's default handler exits).
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }
// The error handler is global to the process, so it also replaces one that another library in the
// same process has set. The caller closes a non-null result.
Display* open_display(const std::string& display) {
  XSetErrorHandler(ignore_x_errors);
  return XOpenDisplay(display.c_str());
}
}  // namespace

int input_rectangles(const std::string& display, unsigned long window) {
  Display* dpy = open_display(display);
  if (!dpy) return -1;
  int count = 0, ordering = 0;
  // On failure the call returns null, so count keeps its initial 0: a window that has gone reads
  // the same as one with an empty input shape.
  XRectangle* rects = XShapeGetRectangles(dpy, window, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  XCloseDisplay(dpy);
  return count;
}

bool request_close(const std::string& display, unsigned long window) {
  Display* dpy = open_display(display);
  if (!dpy) return false;
  XEvent through_wm{};
  through_wm.xclient.type = ClientMessage;
  through_wm.xclient.window = window;
  through_wm.xclient.message_type = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
  through_wm.xclient.format = 32;
  through_wm.xclient.data.l[0] = CurrentTime;
  through_wm.xclient.data.l[1] = 2;  // source: a pager or another tool
  // The substructure masks on the root window are what route the message to the window manager,
  // which selects for them there.
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureNotifyMask | SubstructureRedirectMask, &through_wm);
  XEvent direct{};
  direct.xclient.type = ClientMessage;
  direct.xclient.window = window;
  direct.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  direct.xclient.format = 32;
  direct.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  direct.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers to the client that created the window, whatever
  // events it selected.
  XSendEvent(dpy, window, False, NoEventMask, &direct);
  // Waits until the server has processed both sends. The true that follows means they were sent,
  // not that the window existed or closed.
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

bool drag_with_primary_button(const std::string& display, int x, int y, int dx, int dy,
                              const std::function<void()>& while_down) {
  Display* dpy = open_display(display);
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
    // Multiplying before dividing makes the last step land exactly: dx = 150 gives 15, 30, … 150,
    // and dx = 7 starts at 0 but still ends at 7.
    XTestFakeMotionEvent(dpy, -1, x + dx * i / steps, y + dy * i / steps, CurrentTime);
    XSync(dpy, False);
    pause();
  }
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

bool fake_key(const std::string& display, const std::string& keysym, bool down) {
  Display* dpy = open_display(display);
  if (!dpy) return false;
  // An unknown name gives NoSymbol and so keycode 0, reported as false. No modifier is pressed:
  // "A" finds the same key as "a".
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(keysym.c_str()));
  bool ok = code != 0 && XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return ok;
}

std::optional<WindowPixels> window_pixels(const std::string& display, unsigned long window) {
  Display* dpy = open_display(display);
  if (!dpy) return std::nullopt;
  std::optional<WindowPixels> out;
  XWindowAttributes attrs{};
  // XGetImage on a window that is not viewable is a BadMatch error, so such a window yields no
  // pixels.
  if (XGetWindowAttributes(dpy, window, &attrs) && attrs.map_state == IsViewable) {
    XImage* image = XGetImage(dpy, window, 0, 0, static_cast<unsigned>(attrs.width),
                              static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (image) {
      WindowPixels px;
      px.width = attrs.width;
      px.height = attrs.height;
      px.depth = attrs.depth;
      px.rgba.reserve(static_cast<std::size_t>(px.width) * px.height * 4);
      for (int y = 0; y < px.height; ++y)
        for (int x = 0; x < px.width; ++x) {
          // Reads red, green and blue from the high to the low byte: 0x80402010 at depth 32
          // becomes 40 20 10 with alpha 80 (hex); at depth 24 alpha is ff.
          unsigned long p = XGetPixel(image, x, y);
          px.rgba.push_back(static_cast<std::uint8_t>((p >> 16) & 0xff));
          px.rgba.push_back(static_cast<std::uint8_t>((p >> 8) & 0xff));
          px.rgba.push_back(static_cast<std::uint8_t>(p & 0xff));
          px.rgba.push_back(attrs.depth == 32 ? static_cast<std::uint8_t>((p >> 24) & 0xff) : 0xff);
        }
      XDestroyImage(image);
      // A shaped window shows only inside its bounding shape: the rest of it
      // reads as transparent.
      Bool bounding = False, clip = False;
      int bx, by, cx, cy;
      unsigned bw, bh, cw, ch;
      if (XShapeQueryExtents(dpy, window, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) && bounding) {
        // One flag per pixel, row by row: at width 160, pixel (5, 2) is entry 325, and its alpha
        // is rgba[1303].
        std::vector<std::uint8_t> inside(static_cast<std::size_t>(px.width) * px.height, 0);
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(dpy, window, ShapeBounding, &count, &ordering);
        // Shape rectangles may reach past the window, so they are clamped to it: x = -4 with width
        // 10 marks columns 0 to 5.
        for (int i = 0; i < count; ++i)
          for (int y = std::max(0, int{rects[i].y}); y < std::min(px.height, rects[i].y + int{rects[i].height}); ++y)
            for (int x = std::max(0, int{rects[i].x}); x < std::min(px.width, rects[i].x + int{rects[i].width}); ++x)
              inside[static_cast<std::size_t>(y) * px.width + x] = 1;
        if (rects) XFree(rects);
        for (std::size_t i = 0; i < inside.size(); ++i)
          if (!inside[i]) px.rgba[i * 4 + 3] = 0;
      }
      out = std::move(px);
    }
  }
  XCloseDisplay(dpy);
  return out;
}

}  // namespace dovize::testing::x11
